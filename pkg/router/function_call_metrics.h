// Counts every answer to a function call and how long the router took to get it. The canary rollouts read
// the two counters back through Prometheus, so their names, labels and the error rule (status 400 and up)
// are an interface.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/core/result.h"
#include "pkg/utils/metrics/metric_registry.h"
#include "pkg/utils/metrics/series_cache.h"

namespace quarvel::router {

class FunctionCallMetrics final {
 public:
  // Registers "quarvel_function_calls_total", "quarvel_function_errors_total" and
  // "quarvel_function_overhead_seconds" in `registry`, labelled function_namespace, function_name, path,
  // method and code.
  static Result<std::shared_ptr<FunctionCallMetrics>> Register(utils::metrics::MetricRegistry& registry);

  // The children of one label combination. `errors` is resolved only for a code of 400 or more (a
  // successful call must not make an error series appear at zero); otherwise it holds no metric.
  struct Series {
    utils::metrics::Counter calls;
    utils::metrics::Counter errors;
    utils::metrics::Summary overhead;
  };
  Series Resolve(std::string_view function_namespace, std::string_view function_name, std::string_view path,
                 std::string_view method, int code) const;

  // One answer: a call, an error too when `code` is 400 or more, and the seconds it took.
  void Record(std::string_view function_namespace, std::string_view function_name, std::string_view path,
              std::string_view method, int code, double seconds) const;
  static void Record(const Series& series, int code, double seconds);

 private:
  FunctionCallMetrics() = default;

  utils::metrics::CounterVec calls_;
  utils::metrics::CounterVec errors_;
  utils::metrics::SummaryVec overhead_;
};
using FunctionCallMetricsPtr = std::shared_ptr<const FunctionCallMetrics>;

// The calls of one route, whose path label is fixed: the series it has recorded into are kept and found
// again by function, method and code, so a call resolves no child through the vectors (see SeriesCache).
class FunctionCallSite final {
 public:
  FunctionCallSite(FunctionCallMetricsPtr metrics, std::string path);

  // As FunctionCallMetrics::Record with this site's path.
  void Record(std::string_view function_namespace, std::string_view function_name, std::string_view method,
              int code, double seconds) const;

  const std::string& path() const { return path_; }

 private:
  struct Entry {
    std::string function_namespace;
    std::string function_name;
    std::string method;
    int code = 0;
    FunctionCallMetrics::Series series;
  };
  // A trigger calls one function (a weighted one a few), mostly with one or two methods and statuses.
  static constexpr size_t kSlots = 16;

  FunctionCallMetricsPtr metrics_;
  std::string path_;
  utils::metrics::SeriesCache<Entry, kSlots> cache_;
};

}  // namespace quarvel::router
