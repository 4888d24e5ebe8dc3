// The request path's counter increment: a cached child looked up by label values, against asking the
// metric family for the child by label map each time.
#include <benchmark/benchmark.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>

#include <string>

#include "pkg/utils/metrics/metric_registry.h"

namespace {

using quarvel::utils::metrics::CounterVec;
using quarvel::utils::metrics::MetricRegistry;
using quarvel::utils::metrics::Must;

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

}  // namespace
