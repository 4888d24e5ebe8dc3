// Counts every answer to a function call and how long the router took to get it. The canary rollouts read
// the two counters back through Prometheus, so their names, labels and the error rule (status 400 and up)
// are an interface.
#pragma once

#include <memory>
#include <string_view>

#include "lib/core/result.h"
#include "pkg/utils/metrics/metric_registry.h"

namespace quarvel::router {

class FunctionCallMetrics final {
 public:
  // Registers "quarvel_function_calls_total", "quarvel_function_errors_total" and
  // "quarvel_function_overhead_seconds" in `registry`, labelled function_namespace, function_name, path,
  // method and code.
  static Result<std::shared_ptr<FunctionCallMetrics>> Register(utils::metrics::MetricRegistry& registry);

  // One answer: a call, an error too when `code` is 400 or more, and the seconds it took.
  void Record(std::string_view function_namespace, std::string_view function_name, std::string_view path,
              std::string_view method, int code, double seconds) const;

 private:
  FunctionCallMetrics() = default;

  utils::metrics::CounterVec calls_;
  utils::metrics::CounterVec errors_;
  utils::metrics::SummaryVec overhead_;
};
using FunctionCallMetricsPtr = std::shared_ptr<const FunctionCallMetrics>;

}  // namespace quarvel::router
