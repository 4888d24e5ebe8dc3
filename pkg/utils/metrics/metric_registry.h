// Metric vectors and the system's shared metrics registry.
//
// Packages create their metric vectors once, at start-up, in the shared `Registry()`; a failed creation
// (a name taken, an invalid name or label) is an error the caller usually makes fatal with `Must`. A vector
// hands out cheap child handles per combination of label values; children are created on first use and
// cached, so the request path only hashes the values and takes a shared lock on a hit.
//
// The metrics library stays behind this header: only its class names are declared here. Summaries are our
// own (summary.h): the library's takes one lock per series for every observation and does its quantile
// work under it, which serialised every request of a busy server on it.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/error.h"
#include "lib/core/result.h"

namespace prometheus {
class Collectable;
class Counter;
class Gauge;
class Histogram;
}  // namespace prometheus

namespace quarvel::utils::metrics::internal {
class SummarySeries;
}  // namespace quarvel::utils::metrics::internal

namespace quarvel::utils::metrics {

// Wrapped into every error of registering a metric name or a collector that is already registered; text
// "duplicate metrics collector registration attempted". Find it with `Is`.
const Error& AlreadyRegistered();

// A summary quantile and the rank error allowed for it.
struct Objective {
  double quantile = 0;
  double error = 0;
};

// The objectives every summary of the system uses: 0.5 ± 0.05, 0.9 ± 0.01, 0.99 ± 0.001.
const std::vector<Objective>& DefaultObjectives();

// The sliding window of summary quantiles and the number of buckets it rotates through: the metrics
// library's defaults.
inline constexpr std::chrono::milliseconds kDefaultSummaryMaxAge = std::chrono::seconds(60);
inline constexpr int kDefaultSummaryAgeBuckets = 5;

struct SummaryOpts {
  std::vector<Objective> objectives = DefaultObjectives();
  std::chrono::milliseconds max_age = kDefaultSummaryMaxAge;
  int age_buckets = kDefaultSummaryAgeBuckets;
};

// Child handles: a pointer into their vector's family, valid for the life of the registry (children are
// never removed). Equal handles are the same child.
class Counter {
 public:
  using Metric = prometheus::Counter;
  explicit Counter(Metric* metric) : metric_(metric) {}
  void Inc() const;
  // Adds `v`; a negative `v` is ignored (a counter never goes down).
  void Add(double v) const;
  double Value() const;
  friend bool operator==(const Counter&, const Counter&) = default;

 private:
  Metric* metric_;
};

class Gauge {
 public:
  using Metric = prometheus::Gauge;
  explicit Gauge(Metric* metric) : metric_(metric) {}
  void Inc() const;
  void Dec() const;
  void Add(double v) const;
  void Sub(double v) const;
  void Set(double v) const;
  double Value() const;
  friend bool operator==(const Gauge&, const Gauge&) = default;

 private:
  Metric* metric_;
};

class Summary {
 public:
  using Metric = internal::SummarySeries;
  explicit Summary(Metric* metric) : metric_(metric) {}
  void Observe(double v) const;
  friend bool operator==(const Summary&, const Summary&) = default;

 private:
  Metric* metric_;
};

class Histogram {
 public:
  using Metric = prometheus::Histogram;
  explicit Histogram(Metric* metric) : metric_(metric) {}
  void Observe(double v) const;
  friend bool operator==(const Histogram&, const Histogram&) = default;

 private:
  Metric* metric_;
};

class MetricRegistry;

// A metric family with fixed label names; a cheap, shareable handle. Safe for concurrent use.
template <typename Child>
class Vec {
 public:
  // An empty handle (for variables assigned at start-up); only assignment and `operator bool` are valid.
  Vec() = default;
  explicit operator bool() const { return state_ != nullptr; }

  const std::string& Name() const;
  const std::vector<std::string>& LabelNames() const;

  // The child for these label values, given in the order of the label names. The same values always give
  // the same child. A wrong number of values is a programming error: it stops the process.
  template <typename... Values>
  Child WithLabelValues(const Values&... values) const {
    const std::array<std::string_view, sizeof...(Values)> list{std::string_view(values)...};
    return With(list);
  }
  Child With(std::span<const std::string_view> values) const;
  // As `With`, with an error instead of a stop when the number of values is wrong.
  Result<Child> GetMetricWithLabelValues(std::span<const std::string_view> values) const;

  struct State;

 private:
  friend class MetricRegistry;
  explicit Vec(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

using CounterVec = Vec<Counter>;
using GaugeVec = Vec<Gauge>;
using SummaryVec = Vec<Summary>;
using HistogramVec = Vec<Histogram>;

extern template class Vec<Counter>;
extern template class Vec<Gauge>;
extern template class Vec<Summary>;
extern template class Vec<Histogram>;

// A registry of metric vectors, exposed as one collector. Metric names are unique within it, whatever
// their kind. Safe for concurrent use. Its metrics live while the registry or any vector from it does.
class MetricRegistry final {
 public:
  MetricRegistry();
  ~MetricRegistry();
  MetricRegistry(const MetricRegistry&) = delete;
  MetricRegistry& operator=(const MetricRegistry&) = delete;

  // Create a vector and register it. Fails, registering nothing, when the name is taken (wrapping
  // `AlreadyRegistered()`), or when the name, a label name, an objective or the buckets are invalid.
  Result<CounterVec> NewCounterVec(std::string name, std::string help, std::vector<std::string> label_names);
  Result<GaugeVec> NewGaugeVec(std::string name, std::string help, std::vector<std::string> label_names);
  Result<SummaryVec> NewSummaryVec(std::string name, std::string help, std::vector<std::string> label_names,
                                   SummaryOpts opts = {});
  // `buckets`: the upper bounds, strictly increasing; the +Inf bucket is always added.
  Result<HistogramVec> NewHistogramVec(std::string name, std::string help,
                                       std::vector<std::string> label_names, std::vector<double> buckets);

  // This registry as one collector, for a `CollectorRegistry`. The same pointer every time.
  std::shared_ptr<prometheus::Collectable> Collectable() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The system's shared registry (not the metrics library's default one), created at first use with the
// HTTP request metrics in it. Never destroyed, so metrics stay usable while the process exits.
MetricRegistry& Registry();

namespace internal {
[[noreturn]] void Fatal(const Error& err);
}  // namespace internal

// The value of a registration that must not fail: on an error it is written to stderr and the process
// stops at once (registrations run at start-up, before any service).
template <typename T>
T Must(Result<T> result) {
  if (!result.ok()) internal::Fatal(result.error());
  return std::move(result).value();
}

}  // namespace quarvel::utils::metrics
