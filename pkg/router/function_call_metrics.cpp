#include "pkg/router/function_call_metrics.h"

#include <string>
#include <vector>

namespace quarvel::router {

namespace {
const std::vector<std::string>& LabelNames() {
  static const std::vector<std::string> names{"function_namespace", "function_name", "path", "method",
                                              "code"};
  return names;
}
}  // namespace

Result<std::shared_ptr<FunctionCallMetrics>> FunctionCallMetrics::Register(
    utils::metrics::MetricRegistry& registry) {
  std::shared_ptr<FunctionCallMetrics> m(new FunctionCallMetrics());
  Result<utils::metrics::CounterVec> calls =
      registry.NewCounterVec("quarvel_function_calls_total", "Count of Quarvel function calls", LabelNames());
  if (!calls.ok()) return calls.error();
  m->calls_ = std::move(calls).value();
  Result<utils::metrics::CounterVec> errors = registry.NewCounterVec(
      "quarvel_function_errors_total", "Count of Quarvel function errors", LabelNames());
  if (!errors.ok()) return errors.error();
  m->errors_ = std::move(errors).value();
  Result<utils::metrics::SummaryVec> overhead = registry.NewSummaryVec(
      "quarvel_function_overhead_seconds", "The function call delay caused by quarvel.", LabelNames());
  if (!overhead.ok()) return overhead.error();
  m->overhead_ = std::move(overhead).value();
  return m;
}

void FunctionCallMetrics::Record(std::string_view function_namespace, std::string_view function_name,
                                 std::string_view path, std::string_view method, int code,
                                 double seconds) const {
  const std::string code_text = std::to_string(code);
  const std::string_view values[] = {function_namespace, function_name, path, method, code_text};
  calls_.With(values).Inc();
  if (code >= 400) errors_.With(values).Inc();
  overhead_.With(values).Observe(seconds);
}

}  // namespace quarvel::router
