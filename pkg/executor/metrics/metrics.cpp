/*
 * Creates the cold-start and running-time metrics in a given registry, all with the same two
 * labels in the same order, and keeps one set for the whole process.
 */
#include "pkg/executor/metrics/metrics.h"

#include <string>
#include <utility>
#include <vector>

namespace quarvel::executor::metrics {

Result<Metrics> Metrics::Register(utils::metrics::MetricRegistry& registry) {
  const std::vector<std::string> labels = {"function_name", "function_namespace"};
  Metrics m;
  // Each result is checked before it is dereferenced, so a set is returned only when complete.
  auto cold =
      registry.NewCounterVec("quarvel_function_cold_starts_total",
                             "How many cold starts are made by function_name, function_namespace.", labels);
  if (!cold.ok()) return cold.error();
  m.cold_starts = *cold;
  auto running =
      registry.NewSummaryVec("quarvel_function_running_seconds",
                             "The running time (last access - create) in seconds of the function.", labels);
  if (!running.ok()) return running.error();
  m.func_running_summary = *running;
  auto errors = registry.NewCounterVec("quarvel_function_cold_start_errors_total",
                                       "Count of quarvel cold start errors", labels);
  if (!errors.ok()) return errors.error();
  m.cold_starts_error = *errors;
  return m;
}

const Metrics& Shared() {
  // The language runs this initialiser once even if several threads arrive together; the others
  // wait until it has finished.
  static const Metrics metrics = utils::metrics::Must(Metrics::Register(utils::metrics::Registry()));
  return metrics;
}

}  // namespace quarvel::executor::metrics
