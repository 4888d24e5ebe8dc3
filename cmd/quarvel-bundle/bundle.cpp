#include "cmd/quarvel-bundle/bundle.h"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <utility>
#include <variant>

#include "cmd/quarvel-bundle/args.h"
#include "cmd/quarvel-bundle/signal_handler.h"
#include "lib/core/io_pool.h"
#include "lib/core/strconv.h"
#include "pkg/crd/client_generator.h"
#include "pkg/executor/metrics/metrics.h"
#include "pkg/info/info.h"
#include "pkg/utils/loggerfactory/loggerfactory.h"
#include "pkg/utils/manager/manager.h"
#include "pkg/utils/otel/otel.h"
#include "pkg/utils/profile/profile.h"

namespace quarvel::bundle {
namespace {

// See QUARVEL_TEST_SLOW_SHUTDOWN_MS in bundle.h.
void AddTestShutdownDelay(const Context& ctx, utils::manager::Interface& group) {
  const char* text = std::getenv("QUARVEL_TEST_SLOW_SHUTDOWN_MS");
  if (text == nullptr) return;
  Result<int64_t> ms = strconv::ParseInt(text);
  if (!ms.ok() || *ms <= 0) return;
  group.Add(ctx, [delay = std::chrono::milliseconds(*ms)](const Context& task_ctx) {
    task_ctx.Wait();
    RealClock()->Sleep(delay);
  });
}

}  // namespace

Dependencies DefaultDependencies() {
  Dependencies deps;
  deps.init_provider = [](const Context& ctx, log::Logger logger,
                          const std::string& service_name) -> Result<TracerShutdown> {
    Result<utils::otel::ShutdownFunc> shutdown =
        utils::otel::InitProvider(ctx, std::move(logger), service_name);
    if (!shutdown.ok()) return shutdown.error();
    return TracerShutdown(std::move(shutdown).value());
  };
  deps.services = DefaultServices();
  return deps;
}

int Run(std::span<const std::string> args, const Dependencies& deps) {
  // First, while this is the only thread: every thread started later inherits the mask, so a shutdown
  // signal can only ever reach the handler's thread.
  SignalHandler::BlockShutdownSignals();

  // The group's tasks use the I/O threads, so the pool is declared first and goes last. It is made once
  // the process is past printing its version or usage.
  std::optional<IoPool> io_pool;
  const utils::manager::GroupManagerPtr group = utils::manager::New();

  std::variant<ParsedCommandLine, int> parsed = SetupCommandLineArgs(args, std::cout, std::cerr);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const CommandLineArgs& options = std::get<ParsedCommandLine>(parsed).args;
  const std::string& kubeconfig = std::get<ParsedCommandLine>(parsed).kubeconfig;

  if (options.show_version) {
    std::cout << fmt::format("Quarvel Bundle Version: {}\n", info::BuildInfo().String()) << std::flush;
    return 0;
  }

  const log::Logger logger = utils::loggerfactory::GetLogger();
  // Every service of the executable carries the executor's metrics; made now, before a service is chosen.
  (void)executor::metrics::Shared();
  IoPool& io = io_pool.emplace();

  auto [ctx, cancel] = WithCancel(Context::Background());
  // The second signal skips the shutdown steps: whoever sends it wants the process gone now.
  SignalHandler signals(cancel, [] { _exit(1); });
  io.Start();

  utils::profile::ProfileIfEnabled(ctx, logger, *group, io);
  AddTestShutdownDelay(ctx, *group);

  Result<TracerShutdown> tracer = deps.init_provider(ctx, logger, GetServiceNameFromArgs(options));
  if (!tracer.ok()) {
    logger.Error("error initializing provider for OTLP", log::Error(tracer.error()));
    // No service starts without tracing; rather than idle until a signal (with only the profiling
    // endpoint, if any, keeping the process up), end now and say it failed.
    cancel();
    logger.Sync();
    group->Wait();
    return 1;
  }

  // One factory for the process: every client the service makes shares its one REST configuration.
  crd::ClientGenerator clients(io.io_context().get_executor(), {.kubeconfig = kubeconfig});

  int status = 0;
  const ServiceEnv env{ctx, options, logger, *group, io, &clients};
  if (StartRequestedService(env, deps.services)) {
    // Logged by StartRequestedService. The service this process exists for is not running, so shut down
    // in the usual order now instead of idling until a signal, and end with a failure status.
    cancel();
    status = 1;
  }

  ctx.Wait();
  logger.Error("exiting");
  if (*tracer) (*tracer)(ctx);
  logger.Sync();
  group->Wait();
  return status;
}

}  // namespace quarvel::bundle
