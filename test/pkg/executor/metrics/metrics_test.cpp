/*
 * Checks the executor's metrics as a scrape would show them: Metrics::Register fills a registry,
 * samples are made through the label handles, and the registry's text is searched for the expected
 * lines. The gather with no sample has to come before the increments, since a labelled series
 * shows up in the text only after it has been used.
 */
#include "pkg/executor/metrics/metrics.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/utils/metrics/collector_registry.h"

namespace quarvel::executor::metrics {
namespace {

// Builds a new collector registry for each call, so the same metric registry can be gathered twice
// in one test without being registered twice in one collector.
std::string Gather(utils::metrics::MetricRegistry& registry) {
  utils::metrics::CollectorRegistry collectors;
  EXPECT_FALSE(collectors.Register(registry.Collectable()));
  return collectors.Gather().value();
}

TEST(ExecutorMetricsTest, NamesHelpTextsAndSamples) {
  utils::metrics::MetricRegistry registry;
  Metrics m = Metrics::Register(registry).value();
  // Nothing observed yet: no samples.
  EXPECT_EQ(std::string::npos, Gather(registry).find("quarvel_function_cold_starts_total{"));

  m.cold_starts.WithLabelValues("hello", "ns").Inc();
  m.cold_starts_error.WithLabelValues("hello", "ns").Inc();
  // With a single observation the 0.99 quantile and the sum are the same number, 1.5.
  m.func_running_summary.WithLabelValues("hello", "ns").Observe(1.5);
  const std::string text = Gather(registry);
  for (const char* line : {
           "# HELP quarvel_function_cold_starts_total How many cold starts are made by function_name, "
           "function_namespace.",
           "quarvel_function_cold_starts_total{function_name=\"hello\",function_namespace=\"ns\"} 1",
           "# HELP quarvel_function_cold_start_errors_total Count of quarvel cold start errors",
           "quarvel_function_cold_start_errors_total{function_name=\"hello\",function_namespace=\"ns\"} 1",
           "# HELP quarvel_function_running_seconds The running time (last access - create) in seconds of "
           "the "
           "function.",
           "# TYPE quarvel_function_running_seconds summary",
           "quarvel_function_running_seconds{function_name=\"hello\",function_namespace=\"ns\",quantile=\"0."
           "99\"} 1.5",
           "quarvel_function_running_seconds_sum{function_name=\"hello\",function_namespace=\"ns\"} 1.5",
       }) {
    // A substring search: the order of the lines is not checked, and a failure prints the whole
    // text.
    EXPECT_NE(std::string::npos, text.find(line)) << line << "\nin:\n" << text;
  }
  // Registering twice in one registry fails.
  EXPECT_FALSE(Metrics::Register(registry).ok());
}

}  // namespace
}  // namespace quarvel::executor::metrics
