// The request path's metrics: a counter increment through a cached child looked up by label values,
// against asking the metric family for the child by label map each time; a summary observation; and the
// whole per-request work of the HTTP metrics middleware, from one to four threads at once.
#include <benchmark/benchmark.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>

#include <cstdint>
#include <string>

#include "pkg/utils/metrics/http_metrics.h"
#include "pkg/utils/metrics/metric_registry.h"

namespace {

using quarvel::utils::metrics::CounterVec;
using quarvel::utils::metrics::HTTPMetrics;
using quarvel::utils::metrics::InFlightRequest;
using quarvel::utils::metrics::MetricRegistry;
using quarvel::utils::metrics::Must;
using quarvel::utils::metrics::SummaryVec;

const std::string kPath = "/v2/functions/{function}";
const std::string kMethod = "GET";
const std::string kCode = "200";

CounterVec& Cached() {
  static MetricRegistry registry;
  static CounterVec vec = Must(registry.NewCounterVec("cached_total", "Cached.", {"path", "method", "code"}));
  return vec;
}

prometheus::Family<prometheus::Counter>& Family() {
  static prometheus::Registry registry;
  static auto& family = prometheus::BuildCounter().Name("family_total").Help("Family.").Register(registry);
  return family;
}

void BM_CachedChildIncrement(benchmark::State& state) {
  const CounterVec& vec = Cached();
  for (auto _ : state) vec.WithLabelValues(kPath, kMethod, kCode).Inc();
}
BENCHMARK(BM_CachedChildIncrement)->ThreadRange(1, 4)->UseRealTime();

void BM_FamilyAddIncrement(benchmark::State& state) {
  auto& family = Family();
  for (auto _ : state) family.Add({{"path", kPath}, {"method", kMethod}, {"code", kCode}}).Increment();
}
BENCHMARK(BM_FamilyAddIncrement)->ThreadRange(1, 4)->UseRealTime();

const HTTPMetrics& Http() {
  static MetricRegistry registry;
  static const HTTPMetrics metrics = Must(HTTPMetrics::Register(registry));
  return metrics;
}

SummaryVec& Durations() {
  static MetricRegistry registry;
  static SummaryVec vec = Must(registry.NewSummaryVec("lasted_seconds", "Lasted.", {"path", "method"}));
  return vec;
}

// Request latencies spread over two decades, from a cheap generator with a seed per thread, so the quantile
// sketch sees values landing all over its range rather than one repeated value.
void BM_SummaryObserve(benchmark::State& state) {
  const auto summary = Durations().WithLabelValues(kPath, kMethod);
  uint64_t x = 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(state.thread_index() + 1);
  for (auto _ : state) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    summary.Observe(1e-5 + static_cast<double>(x % 100000) * 1e-8);
  }
}
BENCHMARK(BM_SummaryObserve)->ThreadRange(1, 4)->UseRealTime();

// What the middleware does around every request it counts.
void BM_InFlightRequest(benchmark::State& state) {
  const HTTPMetrics& metrics = Http();
  const int status = 200;
  for (auto _ : state) {
    InFlightRequest request(metrics, nullptr, kPath, kMethod, &status);
  }
}
BENCHMARK(BM_InFlightRequest)->ThreadRange(1, 4)->UseRealTime();

}  // namespace
