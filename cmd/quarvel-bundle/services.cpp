/*
 * Builds the table of services and starts at most one of them. DefaultServices pairs a test on the
 * parsed options with a callable for each service; StartRequestedService scans the rows in order,
 * calls the first match and logs its error. The webhook, router and executor entries translate
 * ServiceEnv into the arguments of their start functions, while the others end in NotBuiltYet. Row
 * order is therefore behaviour: moving a row changes which service wins when several options are
 * given.
 */
#include "cmd/quarvel-bundle/services.h"

#include <fmt/format.h>

#include <utility>

#include "lib/core/io_pool.h"
#include "pkg/executor/start.h"
#include "pkg/router/start.h"
#include "pkg/webhook/webhook.h"

namespace quarvel::bundle {
namespace {

// The closure owns the name, because the error text is only formatted when the entry runs, after
// the argument is gone.
ServiceEntry Unbuilt(std::string service) {
  return [service = std::move(service)](const ServiceEnv&) { return NotBuiltYet(service); };
}

// `selected` is a plain function pointer, so a test passed here must be a lambda without captures.
ServiceRow Row(std::string option, bool (*selected)(const CommandLineArgs&), ServiceEntry start,
               std::string failure_message) {
  return ServiceRow{std::move(option), selected, std::move(start), std::move(failure_message)};
}

}  // namespace

// The match is exact and case-sensitive: "S3" yields no back end.
std::optional<ArchiveBackend> ChooseArchiveBackend(std::string_view storage_type) {
  if (storage_type == "s3") return ArchiveBackend{ArchiveBackend::Kind::kS3, ""};
  if (storage_type == "local") return ArchiveBackend{ArchiveBackend::Kind::kLocal, "/quarvel"};
  return std::nullopt;
}

// An unknown storage type is not refused here; the empty optional is passed on for `storage` to
// judge.
Error StartStorageService(const ServiceEnv& env, const StorageEntry& storage) {
  return storage(env, ChooseArchiveBackend(env.args.storage_type));
}

Error NotBuiltYet(std::string_view service) { return New(fmt::format("{} is not built yet", service)); }

std::vector<ServiceRow> DefaultServices() {
  StorageEntry storage = [](const ServiceEnv&, const std::optional<ArchiveBackend>&) {
    return NotBuiltYet("storage service");
  };
  std::vector<ServiceRow> rows;
  rows.push_back(Row(
      "webhookPort", [](const CommandLineArgs& a) { return a.webhook_port != 0; },
      [](const ServiceEnv& e) {
        webhook::Options options;
        options.port = static_cast<int>(e.args.webhook_port);
        // `clients` is null by default in ServiceEnv, so it is checked before the dereference and
        // reported as an ordinary error, which StartRequestedService logs.
        if (e.clients == nullptr) return New("the webhook needs the cluster client factory");
        return webhook::Start(e.ctx, *e.clients, e.logger, options, e.io.io_context());
      },
      "webhook server exited:"));
  // An unbuilt row still takes its turn: with both canaryConfig and routerPort given, this row is
  // chosen and fails, and the router is not tried.
  rows.push_back(Row(
      "canaryConfig", [](const CommandLineArgs& a) { return a.canary_config; },
      Unbuilt("canary config manager"), "canary config server exited with error: "));
  // The router and the executor are also handed `e.group` for their long-running tasks. The
  // webhook is not, being one of the entries that block until the context ends.
  rows.push_back(Row(
      "routerPort", [](const CommandLineArgs& a) { return a.router_port != 0; },
      [](const ServiceEnv& e) {
        if (e.clients == nullptr) return New("the router needs the cluster client factory");
        router::StartOptions options;
        options.port = static_cast<int>(e.args.router_port);
        options.executor_url = e.args.executor_url;
        return router::Start(e.ctx, *e.clients, e.logger, e.group, nullptr, e.io.io_context(),
                             std::move(options));
      },
      "router exited"));
  rows.push_back(Row(
      "executorPort", [](const CommandLineArgs& a) { return a.executor_port != 0; },
      [](const ServiceEnv& e) {
        if (e.clients == nullptr) return New("the executor needs the cluster client factory");
        executor::StartOptions options;
        options.port = static_cast<int>(e.args.executor_port);
        return executor::StartExecutor(e.ctx, *e.clients, e.logger, e.group, e.io.io_context(),
                                       std::move(options));
      },
      "executor exited"));
  rows.push_back(Row(
      "kubewatcher", [](const CommandLineArgs& a) { return a.kubewatcher; },
      Unbuilt("kubernetes watch trigger"), "kubewatcher exited"));
  rows.push_back(Row(
      "timer", [](const CommandLineArgs& a) { return a.timer; }, Unbuilt("timer trigger"), "timer exited"));
  rows.push_back(Row(
      "mqt", [](const CommandLineArgs& a) { return a.mqt; }, Unbuilt("message queue trigger"),
      "message queue manager exited"));
  rows.push_back(Row(
      "mqt_keda", [](const CommandLineArgs& a) { return a.mqt_keda; }, Unbuilt("keda scaler manager"),
      "mqt scaler manager exited"));
  rows.push_back(Row(
      "builderMgr", [](const CommandLineArgs& a) { return a.builder_mgr; }, Unbuilt("builder manager"),
      "builder manager exited"));
  rows.push_back(Row(
      "logger", [](const CommandLineArgs& a) { return a.logger; }, Unbuilt("log-link service"),
      "logger exited"));
  // The entry captures `storage` by value because the returned rows outlive this function's local.
  rows.push_back(Row(
      "storageServicePort", [](const CommandLineArgs& a) { return a.storage_service_port != 0; },
      [storage](const ServiceEnv& env) { return StartStorageService(env, storage); },
      "storage service exited"));
  return rows;
}

// The return sits inside the loop, so a failed entry does not fall through to a later matching
// row.
Error StartRequestedService(const ServiceEnv& env, const std::vector<ServiceRow>& services) {
  for (const ServiceRow& row : services) {
    if (!row.selected(env.args)) continue;
    Error err = row.start(env);
    // A clean return (the process context ended, as on SIGTERM) is no failure and is not logged as one.
    if (err) env.logger.Error(row.failure_message, log::Error(err));
    return err;
  }
  // Reached when no row matched: nothing was started, and that counts as success.
  return Error();
}

}  // namespace quarvel::bundle
