/*
 * Brings the executor up in one pass: clients, the wait for the CRDs, an instance id, informer
 * factories, the executor types, a bounded clean-up, and then the long-running tasks. Construction
 * comes before the informers start, and the informers start before the types run. Client, CRD,
 * selector, type and controller errors end the start, while a missing metrics client or pod spec
 * patch does not. Lasting work is handed to the task group, so a successful return means started,
 * not finished.
 */
#include "pkg/executor/start.h"

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include "lib/core/strconv.h"
#include "pkg/crd/client_generator.h"
#include "pkg/crd/crd.h"
#include "pkg/executor/cms/configmap_secret_controller.h"
#include "pkg/executor/container/container.h"
#include "pkg/executor/executor.h"
#include "pkg/executor/executortype/blocking.h"
#include "pkg/executor/multitenant/ns_watcher.h"
#include "pkg/executor/newdeploy/newdeploy.h"
#include "pkg/executor/poolmgr/poolmgr_type.h"
#include "pkg/executor/util/utils.h"
#include "pkg/utils/metrics/http/serve_metrics.h"
#include "pkg/utils/nsresolver/nsresolver.h"
#include "pkg/utils/serviceaccount/serviceaccount.h"

namespace quarvel::executor {

namespace {

// Used for the shared factories, the per-type factories and the configmap and secret informers
// alike, so a change here affects them all.
constexpr Duration kResync = std::chrono::minutes(30);

// Takes its arguments by value so that the coroutine's frame owns them while it is suspended.
boost::asio::awaitable<Error> WaitCRDs(Context ctx, log::Logger logger, generated::ClientsetPtr client) {
  co_return co_await crd::WaitForFunctionCRDs(std::move(ctx), std::move(logger), std::move(client));
}

// Ends once the permission call has handed back its future, which is not waited on here. The 0 is
// a constant that StartExecutor discards, so it says nothing about the outcome.
boost::asio::awaitable<int> CheckServiceAccounts(Context ctx, kube::RestClientPtr client,
                                                 log::Logger logger) {
  std::shared_future<void> done =
      co_await utils::CreateMissingPermissionForSA(std::move(ctx), std::move(client), std::move(logger));
  (void)done;
  co_return 0;
}

}  // namespace

namespace {

// The deployment types' dependencies from what every type is given.
deployexec::DeployDeps DeployDepsOf(const TypeDeps& d) {
  // The metrics client is the one dependency not passed on, so only the pool manager receives it.
  // The runtime patch goes in under the name pod_spec_patch.
  return deployexec::DeployDeps{.ctx = d.ctx,
                                .logger = d.logger,
                                .quarvel_client = d.quarvel_client,
                                .kube_client = d.kube_client,
                                .instance_id = d.instance_id,
                                .shared_factories = d.shared_factories,
                                .own_factories = d.own_factories,
                                .pod_spec_patch = d.runtime_patch};
}

}  // namespace

// StartExecutor skips a type whose constructor is empty, so a caller can clear an entry of this
// set to leave that type out.
TypeConstructors DefaultTypeConstructors() {
  TypeConstructors c;
  c.newdeploy = [](const TypeDeps& d) { return newdeploy::MakeNewDeploy(DeployDepsOf(d)); };
  c.container = [](const TypeDeps& d) { return container::MakeContainer(DeployDepsOf(d)); };
  c.poolmgr = [](const TypeDeps& d) {
    // Filled by position, so the order must follow the fields of PoolmgrOptions. The kube and
    // metrics clients have the same type, and swapping them would compile.
    return poolmgr::MakeGenericPoolManager({d.ctx, d.logger, d.quarvel_client, d.kube_client,
                                            d.metrics_client, d.instance_id, d.shared_factories,
                                            d.own_factories, d.runtime_patch});
  };
  return c;
}

// Tasks capture the group and the io context by reference, so both must outlive those tasks. The
// clean-up tasks are added before the configmap and secret controller is made, so the group may
// already hold running work when an error is returned.
Error StartExecutor(const Context& ctx, crd::ClientGeneratorInterface& clients,
                    const log::Logger& base_logger, utils::manager::Interface& group,
                    boost::asio::io_context& io, StartOptions options) {
  const log::Logger logger = base_logger.Named("executor");
  Result<generated::ClientsetPtr> quarvel_client = clients.GetQuarvelClient();
  if (!quarvel_client.ok()) return Errorf("error making the quarvel client: {}", quarvel_client.error());
  Result<kube::RestClientPtr> kube_client = clients.GetKubernetesClient();
  if (!kube_client.ok()) return Errorf("error making the kube client: {}", kube_client.error());
  // Stays null when the client cannot be made, which the pool manager takes as no CPU accounting.
  kube::RestClientPtr metrics_client;
  if (Result<kube::RestClientPtr> m = clients.GetMetricsClient(); m.ok()) {
    metrics_client = *m;
  } else {
    logger.Error("error making the metrics client", log::Error(m.error()));
  }
  const boost::asio::any_io_executor executor = io.get_executor();

  Error crd_err = executortype::RunBlocking(executor, WaitCRDs(ctx, logger, *quarvel_client));
  if (crd_err) return Errorf("error waiting for CRDs: {}", crd_err);

  // Made once and given to every type. Clean-up tells foreign objects by comparing ids, so types
  // with different ids would take each other's objects for leftovers.
  const std::string instance_id = MakeInstanceID();

  std::optional<nlohmann::json> patch;
  // A missing file is the normal case of no patch and passes silently. Any other failure is
  // logged, and the start goes on with the patch empty.
  if (Result<nlohmann::json> spec = util::GetSpecFromConfigMap(options.runtime_patch_path); spec.ok()) {
    patch = std::move(spec).value();
  } else if (!Is(spec.error(), util::FileNotExist())) {
    logger.Warn("error reading data for pod spec patch", log::String("path", options.runtime_patch_path),
                log::Error(spec.error()));
  }

  logger.Info("Starting executor", log::String("instanceID", instance_id));

  std::map<std::string, generated::SharedInformerFactoryPtr> shared_factories;
  // Called without options, this gives the watched namespaces only, not the function, builder and
  // default ones that GetReaperNamespace adds.
  for (const auto& [ns, unused] : utils::nsresolver::DefaultNSResolver().QuarvelNSWithOptions()) {
    // On the client's executor: the client's pooled connections keep the executor they last served, and
    // the client outlives the factories.
    shared_factories[ns] = std::make_shared<generated::SharedInformerFactory>(
        *quarvel_client, kResync,
        kube::FactoryOptions{.ns = ns, .executor = (*quarvel_client)->rest()->executor()});
  }

  // The name selects the informer label. The failure text is a format string with one placeholder
  // for the error; as it is picked at run time, it has to go through fmt::runtime.
  struct Slot {
    const char* name;
    const TypeConstructor* make;
    const char* failure;
  };
  const Slot slots[] = {
      {v1::ExecutorTypePoolmgr, &options.constructors.poolmgr, "pool manager creation failed: {}"},
      {v1::ExecutorTypeNewdeploy, &options.constructors.newdeploy, "new deploy manager creation failed: {}"},
      {v1::ExecutorTypeContainer, &options.constructors.container, "container manager creation failed: {}"}};
  executortype::ExecutorTypes types;
  std::vector<utils::InformerFactoryMap> type_factories;
  for (const Slot& slot : slots) {
    Result<kube::labels::Selector> selector = utils::GetInformerLabelByExecutor(slot.name);
    if (!selector.ok()) return selector.error();
    // The selector is worked out before this test, so a selector error ends the start even for a
    // type without a constructor.
    if (!*slot.make) {
      logger.Warn("executor type is not built yet; its functions are answered as an unknown executor type",
                  log::String("executor", slot.name));
      continue;
    }
    TypeDeps deps{ctx,
                  logger,
                  *quarvel_client,
                  *kube_client,
                  metrics_client,
                  instance_id,
                  shared_factories,
                  utils::GetInformerFactoryByExecutor(*kube_client, *selector, kResync),
                  patch};
    // deps dies at the end of this iteration. The copied map shares the same factories, and is
    // what later starts them and shuts them down.
    type_factories.push_back(deps.own_factories);
    Result<executortype::ExecutorTypePtr> type = (*slot.make)(deps);
    if (!type.ok()) return Wrap(type.error(), fmt::format(fmt::runtime(slot.failure), type.error().Text()));
    // The key is the name the type itself reports, not the slot's.
    types[(*type)->GetTypeName(ctx)] = *type;
  }

  // Adoption (when asked for) and clean-up of earlier executors' objects, all types at once, waited for at
  // most the start-up bound; a type that takes longer goes on by itself.
  bool adopt = false;
  // An unset variable and a value that does not parse both mean no adoption.
  if (const char* v = std::getenv("ADOPT_EXISTING_RESOURCES")) adopt = strconv::ParseBool(v).value_or(false);
  // Shared with the tasks because the wait below may give up first, and a late Done must still
  // find a live WaitGroup. The full count, 3 when all types are built, is added before any task
  // starts, so it cannot reach zero early.
  auto cleanup = std::make_shared<util::WaitGroup>();
  cleanup->Add(static_cast<int>(types.size()));
  for (const auto& [name, type] : types) {
    group.Add(ctx, [type = type, adopt, cleanup](const Context& task_ctx) {
      // Adoption must come first: it stamps existing pods with this instance's id, and clean-up
      // run before it would delete those pods as another instance's.
      if (adopt) type->AdoptExistingResources(task_ctx);
      type->CleanupOldExecutorObjects(task_ctx);
      cleanup->Done();
    });
  }
  if (!types.empty())
    util::WaitTimeout(*cleanup, options.startup_cleanup_timeout, options.clock ? options.clock : RealClock());

  // Only created here; AddInformers starts them further down, once the controller has been given
  // them.
  utils::InformerMap configmaps = utils::GetK8sInformersForNamespaces(*kube_client, kResync, "configmaps");
  utils::InformerMap secrets = utils::GetK8sInformersForNamespaces(*kube_client, kResync, "secrets");
  Result<std::shared_ptr<cms::ConfigSecretController>> cms =
      cms::MakeConfigSecretController(ctx, logger, *quarvel_client, *kube_client, types, configmaps, secrets);
  if (!cms.ok()) return Errorf("error creating configmap and secret controller: {}", cms.error());

  // Started only after the types and the controller exist, so that handlers registered during
  // their construction are in place before the first events arrive.
  for (auto& [ns, factory] : shared_factories) factory->Start(ctx);
  for (auto& factories : type_factories) {
    for (auto& [ns, factory] : factories) factory->Start(ctx);
  }
  // The informers run until `ctx` ends; this task then waits for them, so that none outlives the group,
  // and holds the factories until they have stopped. Left to the factories' destructors, the wait would
  // fall to whoever drops the last reference to a type that holds them, which may be a task on an I/O
  // thread that the informers' own work needs.
  group.Add(ctx, [shared_factories, type_factories](const Context& task_ctx) {
    task_ctx.Wait();
    for (const auto& [ns, factory] : shared_factories) factory->Shutdown();
    for (const auto& factories : type_factories) {
      for (const auto& [ns, factory] : factories) factory->Shutdown();
    }
  });

  std::shared_ptr<Executor> exec = Executor::Make(ctx, logger, types);
  group.AddInformers(ctx, configmaps);
  group.AddInformers(ctx, secrets);
  // Run waits for caches that fill only once the factories above have started, so it has its own
  // task and comes after them. It gets the group so that it can add its own background work.
  for (const auto& [name, type] : types) {
    group.Add(ctx, [type = type, &group](const Context& task_ctx) { type->Run(task_ctx, group); });
  }

  executortype::RunBlocking(executor, CheckServiceAccounts(ctx, *kube_client, logger));

  // The callback holds its own reference, since the local result goes away when StartExecutor
  // returns.
  std::shared_ptr<cms::ConfigSecretController> controller = *cms;
  multitenant::StartNSWatcher(ctx, logger, *kube_client, types, group,
                              {.on_namespace = [controller, logger](const std::string& ns) {
                                // The callback returns nothing, so a namespace that cannot be
                                // watched is logged and the watcher carries on.
                                if (Error err = controller->AddNamespace(ns)) {
                                  logger.Error("error watching configmaps and secrets",
                                               log::String("namespace", ns), log::Error(err));
                                }
                              }});

  if (options.serve_metrics) {
    group.Add(ctx, [logger, &group, &io](const Context& task_ctx) {
      (void)utils::metrics::ServeMetrics(task_ctx, "executor", logger, group, io);
    });
  }
  // Copied out because the server task runs on after options is gone; exec is likewise held by
  // value and kept alive by the task.
  const int port = options.port;
  group.Add(ctx, [exec, port, &group, &io](const Context& task_ctx) {
    (void)exec->Serve(task_ctx, group, port, io);
  });
  return Error();
}

}  // namespace quarvel::executor
