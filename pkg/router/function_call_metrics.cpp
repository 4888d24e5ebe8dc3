/*
 * Turns an answered function call into a call count, an error count for codes of 400 and up, and
 * an observed duration. FunctionCallMetrics registers the three metrics and resolves label values
 * to their series; FunctionCallSite fixes the path and goes back to Resolve only when its cache
 * has no match. Both routes end in the same static Record, which keeps the counting rule in one
 * place.
 */
#include "pkg/router/function_call_metrics.h"

#include <charconv>
#include <string>
#include <utility>
#include <vector>

namespace quarvel::router {

namespace {
// The order matters: Resolve passes its values by position, so a change here must be made there
// too.
const std::vector<std::string>& LabelNames() {
  static const std::vector<std::string> names{"function_namespace", "function_name", "path", "method",
                                              "code"};
  return names;
}
}  // namespace

Result<std::shared_ptr<FunctionCallMetrics>> FunctionCallMetrics::Register(
    utils::metrics::MetricRegistry& registry) {
  // The constructor is private, which std::make_shared could not reach.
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

FunctionCallMetrics::Series FunctionCallMetrics::Resolve(std::string_view function_namespace,
                                                         std::string_view function_name,
                                                         std::string_view path, std::string_view method,
                                                         int code) const {
  // An int needs at most 11 characters, sign included, so the conversion always fits. to_chars
  // writes no terminator; the length comes from the returned pointer, 3 for 404.
  char buf[16];
  const std::string_view code_text(buf, std::to_chars(buf, buf + sizeof(buf), code).ptr - buf);
  const std::string_view values[] = {function_namespace, function_name, path, method, code_text};
  return Series{.calls = calls_.With(values),
                .errors = code >= 400 ? errors_.With(values) : utils::metrics::Counter(nullptr),
                .overhead = overhead_.With(values)};
}

// `code` must be the one the series was resolved with: a series made for 200 holds no error
// counter, so recording 500 into it would count on an empty handle.
void FunctionCallMetrics::Record(const Series& series, int code, double seconds) {
  series.calls.Inc();
  if (code >= 400) series.errors.Inc();
  series.overhead.Observe(seconds);
}

void FunctionCallMetrics::Record(std::string_view function_namespace, std::string_view function_name,
                                 std::string_view path, std::string_view method, int code,
                                 double seconds) const {
  Record(Resolve(function_namespace, function_name, path, method, code), code, seconds);
}

FunctionCallSite::FunctionCallSite(FunctionCallMetricsPtr metrics, std::string path)
    : metrics_(std::move(metrics)), path_(std::move(path)) {}

void FunctionCallSite::Record(std::string_view function_namespace, std::string_view function_name,
                              std::string_view method, int code, double seconds) const {
  // The path is not part of the match because it is the same for the whole site.
  const Entry* e = cache_.Find([&](const Entry& e) {
    return e.code == code && e.method == method && e.function_name == function_name &&
           e.function_namespace == function_namespace;
  });
  // Declared outside the branch, so that an entry Insert leaves in it is still alive when `e` is
  // used below.
  std::unique_ptr<Entry> made;
  if (e == nullptr) {
    // The entry owns copies of the names, since the caller's views may end with the request while
    // the entry is kept for later calls.
    made = std::make_unique<Entry>(Entry{
        .function_namespace = std::string(function_namespace),
        .function_name = std::string(function_name),
        .method = std::string(method),
        .code = code,
        .series = metrics_->Resolve(function_namespace, function_name, path_, method, code),
    });
    e = cache_.Insert(made);
  }
  FunctionCallMetrics::Record(e->series, code, seconds);
}

}  // namespace quarvel::router
