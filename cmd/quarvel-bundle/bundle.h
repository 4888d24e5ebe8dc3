// The process entry of quarvel-bundle: parse the options, set up logging, signals, profiling and tracing,
// run the one chosen service, and wind the process down in a fixed order once the first shutdown signal
// arrives.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "cmd/quarvel-bundle/services.h"
#include "lib/core/context.h"
#include "lib/core/result.h"
#include "lib/log/logger.h"

namespace quarvel::bundle {

// Flushes and stops tracing; called once, at the end, with the (by then ended) process context.
using TracerShutdown = std::function<void(const Context&)>;

struct Dependencies {
  // Sets tracing up under the given service name; the returned shutdown may be empty.
  std::function<Result<TracerShutdown>(const Context&, log::Logger, const std::string&)> init_provider;
  std::vector<ServiceRow> services;
};

// Tracing through pkg/utils/otel and DefaultServices().
Dependencies DefaultDependencies();

// Runs the process with `args` (the program name not included) and returns its exit status:
//   0  version printed; help asked for; orderly end after the first SIGINT or SIGTERM.
//   1  the chosen service's entry failed, or tracing could not be set up (see below); a second shutdown
//      signal ends the process with 1 at once, without returning; a fatal log entry does the same.
//   2  an option that is not defined, or a value that does not parse.
//
// A process that serves nothing must not look healthy to whatever supervises it. So when the service's
// entry fails, or tracing cannot be set up, the failure is logged, the process context is cancelled as if
// the shutdown signal had come, the usual shutdown runs, and the status is 1 rather than 0.
//
// Test hook (never set it in a deployment): QUARVEL_TEST_SLOW_SHUTDOWN_MS=<n> adds a task that ends n
// milliseconds after the process context, so tests can signal a process in the middle of its shutdown.
int Run(std::span<const std::string> args, const Dependencies& deps);

}  // namespace quarvel::bundle
