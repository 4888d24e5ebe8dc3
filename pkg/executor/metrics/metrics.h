// The executor types' per-function metrics: cold starts, cold-start errors and how long function services
// lived. Created in the shared registry once, at process start (the process entry calls Register before it
// chooses a service), so every service of the executable carries them; only the executor writes them.
#pragma once

#include "lib/core/result.h"
#include "pkg/utils/metrics/metric_registry.h"

namespace quarvel::executor::metrics {

struct Metrics {
  // "quarvel_function_cold_starts_total" {function_name, function_namespace}.
  utils::metrics::CounterVec cold_starts;
  // "quarvel_function_running_seconds" {function_name, function_namespace}: last access minus creation.
  utils::metrics::SummaryVec func_running_summary;
  // "quarvel_function_cold_start_errors_total" {function_name, function_namespace}.
  utils::metrics::CounterVec cold_starts_error;

  // Creates the three in `registry`, in this order; the first failure is returned.
  static Result<Metrics> Register(utils::metrics::MetricRegistry& registry);
};

// The metrics in the shared registry, created by the first call (which the process entry makes at start);
// a failed creation stops the process.
const Metrics& Shared();

}  // namespace quarvel::executor::metrics
