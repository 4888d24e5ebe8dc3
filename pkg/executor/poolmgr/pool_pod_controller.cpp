/*
 * Turns informer events on functions, Environments, ReplicaSets and pods into work on the pools
 * and the specialised pods. Make registers handlers that put keys into three queues, and the
 * workers started by Run take the keys out and act through the pool manager and the API server.
 * Both ReplicaSets scaled to zero and deleted Environments feed the queue for pod cleanup. The
 * listers, the states of deleted Environments and the manager pointer are shared between handlers
 * and workers under mu_. InjectGpm supplies the manager; until then the code that needs it retries
 * or skips that step.
 */
#include "pkg/executor/poolmgr/pool_pod_controller.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <thread>
#include <utility>

#include "lib/kube/labels/selector.h"
#include "lib/kube/rest/errors.h"
#include "lib/kube/rest/resource.h"
#include "pkg/crd/cache_key.h"
#include "pkg/executor/executortype/blocking.h"
#include "pkg/executor/poolmgr/generic_pool_manager.h"
#include "pkg/utils/nsresolver/nsresolver.h"
#include "pkg/utils/utils.h"

namespace quarvel::executor::poolmgr {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Pause before Worker enters its loop again when a queue has ended but the context has not.
constexpr Duration kWorkerRestart = std::chrono::seconds(1);

// A pod without a phase counts as active, since the missing value reads as an empty string. One
// with a deletionTimestamp is already on its way out and needs no second delete. The pod must have
// a metadata object: operator[] on a const json cannot add one.
bool ActivePod(const json& pod) {
  const std::string phase = pod.value("/status/phase"_json_pointer, "");
  return phase != "Succeeded" && phase != "Failed" && !pod["metadata"].contains("deletionTimestamp");
}

// The part of a pod name before its first ".", which is how pod events and the pod map name pods.
struct PoolAnswer {
  // A pool or an error in one plain value. When err is set, ref is left empty and its pool is
  // null.
  GenericPoolManager::PoolRef ref;
  Error err;
};

// Takes the manager by value, so the coroutine frame keeps it alive until GetPool has finished.
asio::awaitable<PoolAnswer> GetPoolFor(std::shared_ptr<GenericPoolManager> gpm, Context ctx,
                                       v1::Environment env) {
  Result<GenericPoolManager::PoolRef> got = co_await gpm->GetPool(std::move(ctx), std::move(env));
  if (!got.ok()) co_return PoolAnswer{{}, got.error()};
  co_return PoolAnswer{std::move(got).value(), Error()};
}

// A function that names no executor type belongs to the pool manager, so an empty string counts as
// a match.
bool UsesPoolmgr(const v1::Function& fn) {
  const std::string& type = fn.spec.invoke_strategy.execution_strategy.executor_type;
  return type.empty() || type == kPoolmgr;
}

}  // namespace

// Registers no handlers: they need a weak pointer to the controller, which exists once a
// shared_ptr owns it. Make does that step afterwards.
PoolPodController::PoolPodController(const Context& ctx, log::Logger logger, kube::RestClientPtr kube_client,
                                     bool enable_istio, const utils::nsresolver::NamespaceResolver* resolver)
    : ctx_(ctx),
      logger_(logger.Named("pool_pod_controller")),
      kube_client_(std::move(kube_client)),
      enable_istio_(enable_istio),
      resolver_(resolver != nullptr ? resolver : &utils::nsresolver::DefaultNSResolver()),
      env_create_update_queue_(
          kube::workqueue::NewDefaultRateLimitingQueue<std::string>("EnvAddUpdateQueue")),
      env_delete_queue_(kube::workqueue::NewDefaultRateLimitingQueue<std::string>("EnvDeleteQueue")),
      sp_cleanup_pod_queue_(
          kube::workqueue::NewDefaultRateLimitingQueue<std::string>("SpecializedPodCleanupQueue")) {}

// The tasks added by Run hold a shared_ptr to the controller, so this runs after they have let go
// of it, or when Run started none.
PoolPodController::~PoolPodController() { ShutDownQueues(); }

// Registers the handlers for each namespace and stops at the first error. The controller is then
// dropped, and handlers already registered find their weak pointer expired and do nothing.
Result<std::shared_ptr<PoolPodController>> PoolPodController::Make(
    const Context& ctx, log::Logger logger, kube::RestClientPtr kube_client, bool enable_istio,
    const std::map<std::string, generated::SharedInformerFactoryPtr>& shared_factories,
    const utils::InformerFactoryMap& pool_factories, const utils::nsresolver::NamespaceResolver* resolver) {
  std::shared_ptr<PoolPodController> c(
      new PoolPodController(ctx, std::move(logger), std::move(kube_client), enable_istio, resolver));
  // Handlers hold a weak pointer because the controller itself keeps informers, in pod_informers_
  // and synced_. Strong pointers in the handlers would close a cycle and neither side would be
  // freed.
  std::weak_ptr<PoolPodController> weak = c;
  for (const auto& [ns, factory] : shared_factories) {
    generated::FunctionInformer functions = factory->CoreV1().Functions();
    // The mesh handlers come in addition to the delete handler below: with Istio on, a deleted
    // function loses its Service and also has its pods' account marked.
    if (enable_istio) {
      Error err = functions.Informer()->AddEventHandler({
          .add_func =
              [weak](const kube::ObjectPtr& obj, bool) {
                auto self = weak.lock();
                auto fn = generated::Typed<v1::Function>(obj);
                if (self && fn) self->CreateMeshService(*fn);
              },
          .delete_func =
              [weak](const kube::DeleteEvent& event) {
                auto self = weak.lock();
                auto fn = generated::Typed<v1::Function>(kube::DeletedObject(event));
                if (self && fn) self->DeleteMeshService(*fn);
              },
      });
      if (err) return err;
    }
    Error err = functions.Informer()->AddEventHandler({.delete_func = [weak](const kube::DeleteEvent& event) {
      if (auto self = weak.lock()) self->HandleFuncDelete(event);
    }});
    if (err) return err;
    if (Error env_err = c->RegisterEnvHandlers(ns, factory->CoreV1().Environments())) return env_err;
  }
  for (const auto& [ns, factory] : pool_factories) {
    if (Error err = c->RegisterPoolHandlers(ns, factory)) return err;
  }
  c->logger_.Info("pool pod controller handlers registered");
  return c;
}

// Adds and updates share one queue and one path, because the worker finds out by itself whether a
// pool has to be made or changed. Deletes take another way, since the lister no longer has the
// object by then.
Error PoolPodController::RegisterEnvHandlers(const std::string& ns, generated::EnvironmentInformer envs) {
  std::weak_ptr<PoolPodController> weak = weak_from_this();
  auto enqueue = [weak](const kube::ObjectPtr& obj, const char* what) {
    auto self = weak.lock();
    if (!self) return;
    // Only the namespace/name key is queued. The worker reads the Environment from the lister, so
    // it acts on the newest cached state and not on the one that came with the event.
    Result<std::string> key = kube::MetaNamespaceKeyFunc(obj->raw);
    if (!key.ok()) {
      self->logger_.Error("error retrieving key from object in poolPodController", log::Error(key.error()));
      return;
    }
    self->logger_.Debug(what, log::String("key", *key));
    self->env_create_update_queue_->Add(*key);
  };
  Error err = envs.Informer()->AddEventHandler({
      .add_func = [enqueue](const kube::ObjectPtr& obj, bool) { enqueue(obj, "enqueue env add"); },
      .update_func = [enqueue](const kube::ObjectPtr&,
                               const kube::ObjectPtr& obj) { enqueue(obj, "enqueue env update"); },
      .delete_func =
          [weak](const kube::DeleteEvent& event) {
            if (auto self = weak.lock()) self->EnqueueEnvDelete(event);
          },
  });
  if (err) return err;
  // mu_ is taken after the handlers are registered and not around it, as EnqueueEnvDelete takes
  // mu_ itself.
  MutexLock lock(mu_);
  env_listers_.insert_or_assign(ns, envs.Lister());
  synced_.push_back([informer = envs.Informer()] { return informer->HasSynced(); });
  return Error();
}

// Sends added, updated and deleted ReplicaSets through ProcessRS alike, which acts on those whose
// desired count is 0. Pods get no handler here; their informer serves the lookups by name and by
// label.
Error PoolPodController::RegisterPoolHandlers(const std::string& ns,
                                              const kube::SharedInformerFactoryPtr& factory) {
  std::weak_ptr<PoolPodController> weak = weak_from_this();
  auto process = [weak](const kube::ObjectPtr& obj) {
    auto self = weak.lock();
    if (self && obj) self->ProcessRS(obj->raw);
  };
  kube::SharedIndexInformerPtr replicasets = factory->InformerFor(kube::resources::kReplicaSets);
  Error err = replicasets->AddEventHandler({
      .add_func = [process](const kube::ObjectPtr& obj, bool) { process(obj); },
      .update_func = [process](const kube::ObjectPtr&, const kube::ObjectPtr& obj) { process(obj); },
      .delete_func = [process](const kube::DeleteEvent& event) { process(kube::DeletedObject(event)); },
  });
  if (err) return err;
  kube::SharedIndexInformerPtr pods = factory->InformerFor(kube::resources::kPods);
  MutexLock lock(mu_);
  // A namespace registered again gets its lister and informer replaced, so lookups go to the
  // latest ones.
  pod_listers_.insert_or_assign(
      ns, std::make_shared<const kube::GenericNamespaceLister>(pods->Lister().ByNamespace(ns)));
  pod_informers_.insert_or_assign(ns, pods);
  synced_.push_back([pods] { return pods->HasSynced(); });
  return Error();
}

// Until this is called gpm() returns null: ProcessEnvCreateUpdate then retries its key with a
// growing requeue count, and HandleFuncDelete returns without doing anything.
void PoolPodController::InjectGpm(std::shared_ptr<GenericPoolManager> gpm) {
  MutexLock lock(mu_);
  gpm_ = std::move(gpm);
}

// Returns a copy of the pointer, so callers use the manager without holding mu_, and it stays
// alive while they do.
std::shared_ptr<GenericPoolManager> PoolPodController::gpm() const {
  MutexLock lock(mu_);
  return gpm_;
}

bool PoolPodController::HasEnvLister(const std::string& ns) const {
  MutexLock lock(mu_);
  return env_listers_.contains(ns);
}

// Copies the lister under mu_ and queries it after the lock is released. The Environment is
// returned as a copy, so callers may move or change it without touching the informer's cache.
Result<v1::Environment> PoolPodController::GetEnvironment(const std::string& ns,
                                                          const std::string& name) const {
  std::optional<generated::EnvironmentLister> lister;
  {
    MutexLock lock(mu_);
    if (auto it = env_listers_.find(ns); it != env_listers_.end()) lister = it->second;
  }
  if (!lister) {
    logger_.Error("no environment lister found for namespace", log::String("namespace", ns));
    return New(fmt::format("no environment lister found for namespace {}", ns));
  }
  Result<std::shared_ptr<const v1::Environment>> env = lister->ByNamespace(ns).Get(name);
  if (!env.ok()) return env.error();
  return **env;
}

// Unlike GetEnvironment this hands out the cached object itself, so it must be treated as
// read-only. A namespace without a lister gives a plain error, which the pod cleanup retries up to
// its limit.
Result<kube::ObjectPtr> PoolPodController::GetPod(const std::string& ns, const std::string& name) const {
  std::shared_ptr<const kube::GenericNamespaceLister> lister;
  {
    MutexLock lock(mu_);
    if (auto it = pod_listers_.find(ns); it != pod_listers_.end()) lister = it->second;
  }
  if (!lister) return New(fmt::format("no pod lister found for namespace {}", ns));
  return lister->Get(name);
}

// A namespace without an informer counts as synced. A caller that holds back until the first list
// then goes on to GetPod, which reports the missing lister, and does not wait for a list that will
// not come.
bool PoolPodController::PodCacheSynced(const std::string& ns) const {
  kube::SharedIndexInformerPtr informer;
  {
    MutexLock lock(mu_);
    if (auto it = pod_informers_.find(ns); it != pod_informers_.end()) informer = it->second;
  }
  return informer == nullptr || informer->HasSynced();
}

// For namespaces that are added after Make. Run copies the list of caches when it starts to wait,
// so a namespace added later is not part of that wait.
Error PoolPodController::AddNamespaceInformers(const std::string& ns,
                                               const generated::SharedInformerFactoryPtr& shared,
                                               const kube::SharedInformerFactoryPtr& pool) {
  if (Error err = RegisterEnvHandlers(ns, shared->CoreV1().Environments())) {
    return Errorf("AddNamespaceInformers {}: add env handler: {}", ns, err);
  }
  if (Error err = RegisterPoolHandlers(ns, pool)) {
    return Errorf("AddNamespaceInformers {}: add RS handler: {}", ns, err);
  }
  logger_.Info("AddNamespaceInformers: registered informers for namespace", log::String("namespace", ns));
  return Error();
}

void PoolPodController::EnqueueEnvDelete(const kube::DeleteEvent& event) {
  // A deletion missed while the watch was down arrives as a tombstone holding the last state seen; its
  // pool must go all the same, or its Deployment and watch would outlive the Environment.
  const kube::ObjectPtr& obj = kube::DeletedObject(event);
  std::shared_ptr<const v1::Environment> env = generated::Typed<v1::Environment>(obj);
  if (env == nullptr) {
    logger_.Error("unexpected type when deleting env to pool pod controller");
    return;
  }
  Result<std::string> key = kube::MetaNamespaceKeyFunc(obj->raw);
  if (!key.ok()) return;
  logger_.Debug("enqueue env delete", log::String("key", *key));
  {
    // The last state is stored before the key is queued, so the worker finds it when it takes the
    // key. It needs the whole Environment: pools are kept by UID, and the key has just namespace
    // and name.
    MutexLock lock(mu_);
    deleted_envs_[*key] = *env;
  }
  env_delete_queue_->Add(*key);
}

// A ReplicaSet scaled to 0, as an old one is after a rollout of its Deployment, marks the
// specialised pods made from it as outdated. They are found by the ReplicaSet's own match labels
// with the managed label set to "false", and queued for deletion. With a count of 3 the method
// returns at once.
void PoolPodController::ProcessRS(const json& rs) {
  const json replicas = rs.value("/spec/replicas"_json_pointer, json());
  // Without a desired count (the API server always writes one) the ReplicaSet is taken as scaled up.
  if (!replicas.is_number_integer() || replicas.get<int64_t>() != 0) return;
  const std::string ns = rs.value("/metadata/namespace"_json_pointer, "");
  logger_.Debug("replica set has zero replica count",
                log::String("rs", rs.value("/metadata/name"_json_pointer, "")), log::String("namespace", ns));
  kube::labels::Set set;
  const json* match = nullptr;
  if (auto spec = rs.find("spec"); spec != rs.end() && spec->is_object()) {
    if (auto sel = spec->find("selector"); sel != spec->end() && sel->is_object()) {
      if (auto m = sel->find("matchLabels"); m != sel->end() && m->is_object()) match = &*m;
    }
  }
  if (match != nullptr) {
    for (auto it = match->begin(); it != match->end(); ++it) {
      // One unreadable label stops the whole step. Leaving it out would make the selector wider
      // and could pick pods of another pool.
      if (!it->is_string()) {
        logger_.Error("Failed to parse label selector");
        return;
      }
      set[it.key()] = it->get<std::string>();
    }
  }
  // Set after the copy, so it replaces the value that the ReplicaSet's selector may hold for this
  // label. A pod that no longer matches that selector is not removed when the ReplicaSet scales
  // down, which is why it has to be cleaned up here.
  set[kManagedLabel] = "false";
  Result<kube::labels::Selector> selector = kube::labels::Selector::FromSet(set);
  if (!selector.ok()) {
    logger_.Error("Failed to parse label selector", log::Error(selector.error()));
    return;
  }
  std::shared_ptr<const kube::GenericNamespaceLister> lister;
  {
    MutexLock lock(mu_);
    if (auto it = pod_listers_.find(ns); it != pod_listers_.end()) lister = it->second;
  }
  if (!lister) {
    logger_.Error("Failed to list specialized pods", log::String("namespace", ns));
    return;
  }
  std::vector<kube::ObjectPtr> pods = lister->List(*selector);
  if (!pods.empty()) {
    logger_.Info("specialized pods identified for cleanup with RS",
                 log::Int("numPods", int64_t(pods.size())));
  }
  QueueActivePods(pods);
}

// Shared by ProcessRS and ProcessEnvDelete. Pods that have ended or are being deleted are left out
// here, and the worker tests again, because a key can wait in the queue while its pod changes.
void PoolPodController::QueueActivePods(const std::vector<kube::ObjectPtr>& pods) {
  for (const kube::ObjectPtr& pod : pods) {
    if (!ActivePod(pod->raw)) continue;
    Result<std::string> key = kube::MetaNamespaceKeyFunc(pod->raw);
    if (!key.ok()) {
      logger_.Error("Failed to get key for pod", log::Error(key.error()));
      continue;
    }
    sp_cleanup_pod_queue_->Add(*key);
  }
}

void PoolPodController::HandleFuncDelete(const kube::DeleteEvent& event) {
  std::shared_ptr<const v1::Function> fn = generated::Typed<v1::Function>(kube::DeletedObject(event));
  if (fn == nullptr) return;
  // The this-> is needed: the local variable hides the method of the same name from its own
  // initialiser on.
  std::shared_ptr<GenericPoolManager> gpm = this->gpm();
  if (gpm == nullptr) {
    // Before the manager is handed over no pod was specialised, so there is no account to flag.
    logger_.Info("function deleted before the pool manager started",
                 log::String("function", fn->metadata.name));
    return;
  }
  // Flags the account and deletes no pod itself. The key must have the same three fields as the
  // one the manager builds for its lookups, or the flag would miss the function's pods.
  gpm->fs_cache()->MarkFuncDeleted(
      crd::CacheKeyURG{fn->metadata.uid, fn->metadata.resource_version, fn->metadata.generation});
}

// Makes one ClusterIP Service for the function and blocks the calling handler until the API server
// has answered. The check on the executor type matters even though the handler is registered just
// with Istio on, as the informer delivers functions of other executors too.
void PoolPodController::CreateMeshService(const v1::Function& fn) {
  if (!enable_istio_ || !UsesPoolmgr(fn)) return;
  const std::string name = utils::GetFunctionIstioServiceName(fn.metadata.name, fn.metadata.namespace_);
  // A Service selects pods of its own namespace, so it goes where the function's Environment has
  // its pods and not where the function lives.
  const std::string ns = resolver_->GetFunctionNS(fn.spec.environment.namespace_);
  // With the UID in the selector, a function deleted and made again under the same name does not
  // get the pods of its predecessor.
  const json selector = {{"functionName", fn.metadata.name}, {"functionUid", fn.metadata.uid}};
  json svc = {
      {"apiVersion", "v1"},
      {"kind", "Service"},
      {"metadata", {{"name", name}, {"labels", {{"functionName", fn.metadata.name}}}}},
      {"spec",
       {{"type", "ClusterIP"},
        {"selector", selector},
        {"ports",
         json::array({{{"name", "http-fetcher"}, {"protocol", "TCP"}, {"port", 8000}, {"targetPort", 8000}},
                      {{"name", "http-env"}, {"protocol", "TCP"}, {"port", 8888}, {"targetPort", 8888}}})}}}};
  Error created = executortype::RunBlocking(
      kube_client_->executor(),
      [](kube::RestClientPtr c, Context ctx, std::string n, json body) -> asio::awaitable<Error> {
        co_return (co_await c->Create(ctx, kube::resources::kServices, n, std::move(body))).error();
      }(kube_client_, ctx_, ns, std::move(svc)));
  // An existing Service is the normal case after a restart, when the informer reports the
  // functions already there as added.
  if (created && !kube::IsAlreadyExists(created)) {
    logger_.Error("error creating istio service for function", log::Error(created),
                  log::String("service_name", name), log::String("function_name", fn.metadata.name),
                  log::Object("selectors", selector));
  }
}

// Derives name and namespace exactly as CreateMeshService does; a change to one must be made in
// the other, or Services are left behind.
void PoolPodController::DeleteMeshService(const v1::Function& fn) {
  if (!enable_istio_ || !UsesPoolmgr(fn)) return;
  const std::string name = utils::GetFunctionIstioServiceName(fn.metadata.name, fn.metadata.namespace_);
  const std::string ns = resolver_->GetFunctionNS(fn.spec.environment.namespace_);
  Error deleted = executortype::RunBlocking(
      kube_client_->executor(),
      [](kube::RestClientPtr c, Context ctx, std::string n, std::string nm) -> asio::awaitable<Error> {
        co_return (co_await c->Delete(ctx, kube::resources::kServices, n, nm)).error();
      }(kube_client_, ctx_, ns, name));
  // A Service that is already gone is the wanted outcome, so it is not logged as an error.
  if (deleted && !kube::IsNotFound(deleted)) {
    logger_.Error("error deleting istio service for function", log::Error(deleted),
                  log::String("service_name", name), log::String("function_name", fn.metadata.name));
  }
}

// Brings one Environment's pool in line with its spec. The return value speaks of the queue and
// not of the work: true means the queue was shut down, and false, also after an error, tells
// Worker to go on. Each path that took a key calls done() once, and either forgets the key or adds
// it again with a delay before that.
bool PoolPodController::ProcessEnvCreateUpdate() {
  auto& queue = *env_create_update_queue_;
  kube::workqueue::GetResult<std::string> got = queue.Get();
  if (got.shutdown) return true;
  const std::string key = got.item;
  auto done = [&] { queue.Done(key); };
  auto [ns, name] = kube::SplitMetaNamespaceKey(key);
  // A malformed key stays malformed, so it is forgotten and not retried.
  if (name.empty()) {
    logger_.Error("error splitting key", log::String("key", key));
    queue.Forget(key);
    done();
    return false;
  }
  if (!HasEnvLister(ns)) {
    logger_.Error("error getting environment lister", log::String("namespace", ns));
    queue.Forget(key);
    done();
    return false;
  }
  Result<v1::Environment> env = GetEnvironment(ns, name);
  if (!env.ok()) {
    // A missing Environment was deleted after its key was queued. The delete queue deals with its
    // pool, so there is nothing to retry.
    if (kube::IsNotFound(env.error())) {
      logger_.Info("env not found", log::String("key", key));
      queue.Forget(key);
    } else if (queue.NumRequeues(key) >= kMaxEnvRetries) {
      queue.Forget(key);
      logger_.Error("error getting env, retrying, max retries reached", log::String("key", key),
                    log::Error(env.error()));
    } else {
      queue.AddRateLimited(key);
      logger_.Error("error getting env, retrying", log::String("key", key), log::Error(env.error()));
    }
    done();
    return false;
  }
  logger_.Debug("env reconsile request processing", log::String("env", name), log::String("namespace", ns));
  Error err;
  std::shared_ptr<GenericPoolManager> gpm = this->gpm();
  if (gpm == nullptr) {
    // Treated as an error on purpose: the key goes back with a delay and has another chance once
    // InjectGpm has been called.
    err = New("pool manager not started");
  } else {
    // The outcome picks the next step. A pool just created was set up from this same Environment
    // and needs no update. One that was there before gets its Deployment updated, or is removed
    // when the wanted size is 0.
    PoolAnswer pool = executortype::RunBlocking(kube_client_->executor(), GetPoolFor(gpm, ctx_, *env));
    if (pool.err) {
      logger_.Error("error getting pool", log::String("key", key), log::Error(pool.err));
      err = pool.err;
    } else if (pool.ref.created) {
      logger_.Info("created pool for the environment", log::String("env", name),
                   log::String("namespace", ns));
    } else if (GetEnvPoolSize(*env) != 0) {
      err = executortype::RunBlocking(kube_client_->executor(),
                                      pool.ref.pool->UpdatePoolDeployment(ctx_, *env));
      if (err) logger_.Error("error updating pool", log::String("key", key), log::Error(err));
    } else {
      logger_.Info("pool size is zero", log::String("env", name), log::String("namespace", ns));
      // Not waited for, so the worker is free for the next key. GetPool builds the pool again if a
      // function asks for a pod later.
      gpm->CleanupPoolAsync(*env);
    }
  }
  if (!err) {
    queue.Forget(key);
  } else if (queue.NumRequeues(key) >= kMaxEnvRetries) {
    // The count is checked before adding again, so a key that keeps failing is dropped once it has
    // been requeued kMaxEnvRetries times. A later event for the Environment queues it anew, with
    // the count reset by Forget.
    queue.Forget(key);
    logger_.Error("error handling env from envInformer, max retries reached", log::String("key", key),
                  log::Error(err));
  } else {
    queue.AddRateLimited(key);
    logger_.Error("error handling env from envInformer, retrying", log::String("key", key), log::Error(err));
  }
  done();
  return false;
}

// Removes the pool of a deleted Environment and queues its specialised pods. The two are separate
// because those pods carry the managed label "false" and are found by label, not through the pool.
bool PoolPodController::ProcessEnvDelete() {
  auto& queue = *env_delete_queue_;
  kube::workqueue::GetResult<std::string> got = queue.Get();
  if (got.shutdown) return true;
  const std::string key = got.item;
  std::optional<v1::Environment> env;
  {
    // The state is taken out of the map, so one deletion is handled once. A key that comes again
    // without a new state ends at the check below.
    MutexLock lock(mu_);
    if (auto it = deleted_envs_.find(key); it != deleted_envs_.end()) {
      env = std::move(it->second);
      deleted_envs_.erase(it);
    }
  }
  // The key is finished before the work starts: nothing below puts it back, and failures there are
  // logged.
  queue.Forget(key);
  queue.Done(key);
  if (!env) return false;
  logger_.Debug("env delete request processing", log::String("key", key));
  // Without a manager no pool was made by it, so this step is skipped; the search for pods left
  // from earlier still runs.
  if (std::shared_ptr<GenericPoolManager> gpm = this->gpm()) gpm->CleanupPoolAsync(*env);
  // The UID label keeps the search to the deleted Environment. One created since with the same
  // name and namespace has another UID, and its pods stay.
  kube::labels::Set set = {{kExecutorTypeLabel, kPoolmgr},
                           {kEnvironmentNameLabel, env->metadata.name},
                           {kEnvironmentNamespaceLabel, env->metadata.namespace_},
                           {kEnvironmentUidLabel, env->metadata.uid},
                           {kManagedLabel, "false"}};
  // The pods live where the pool did: the function namespace for Environments in "default" when one is
  // configured, else the Environment's own.
  const std::string ns = resolver_->GetFunctionNS(env->metadata.namespace_);
  std::shared_ptr<const kube::GenericNamespaceLister> lister;
  {
    MutexLock lock(mu_);
    if (auto it = pod_listers_.find(ns); it != pod_listers_.end()) lister = it->second;
  }
  if (!lister) {
    logger_.Error("no pod lister found for namespace", log::String("namespace", ns));
    return false;
  }
  Result<kube::labels::Selector> selector = kube::labels::Selector::FromSet(set);
  if (!selector.ok()) {
    logger_.Error("failed to list specialized pods", log::Error(selector.error()));
    return false;
  }
  std::vector<kube::ObjectPtr> pods = lister->List(*selector);
  if (!pods.empty()) {
    logger_.Info("specialized pods identified for cleanup after env delete",
                 log::String("env", env->metadata.name), log::String("namespace", ns),
                 log::Int("count", int64_t(pods.size())));
  }
  QueueActivePods(pods);
  return false;
}

// Deletes one specialised pod and its account. The pod is read again from the cache first, because
// it may have ended or vanished since QueueActivePods added its key.
bool PoolPodController::ProcessSpecializedPodCleanup() {
  auto& queue = *sp_cleanup_pod_queue_;
  kube::workqueue::GetResult<std::string> got = queue.Get();
  if (got.shutdown) return true;
  const std::string key = got.item;
  auto [ns, name] = kube::SplitMetaNamespaceKey(key);
  Result<kube::ObjectPtr> pod = GetPod(ns, name);
  if (!pod.ok()) {
    if (kube::IsNotFound(pod.error())) {
      logger_.Info("pod not found", log::String("key", key));
      queue.Forget(key);
    } else if (queue.NumRequeues(key) >= kMaxEnvRetries) {
      // Same limit as for Environments: after kMaxEnvRetries requeues the pod is given up and its
      // count cleared.
      queue.Forget(key);
      logger_.Error("error getting pod, max retries reached", log::String("key", key),
                    log::Error(pod.error()));
    } else {
      queue.AddRateLimited(key);
      logger_.Error("error getting pod, retrying", log::String("key", key), log::Error(pod.error()));
    }
    queue.Done(key);
    return false;
  }
  if (!ActivePod((*pod)->raw)) {
    logger_.Info("pod not active", log::String("key", key));
    queue.Forget(key);
    queue.Done(key);
    return false;
  }
  if (std::shared_ptr<GenericPoolManager> gpm = this->gpm()) {
    const std::shared_ptr<fscache::FunctionServiceCache>& fs = gpm->fs_cache();
    if (std::optional<fscache::FuncSvcPtr> fsvc = fs->PodToFsvc.Load(PodNameOf(std::string(name)))) {
      // The account goes before the pod does. In the other order the cache could still hand out
      // the address of a pod that is being deleted.
      fs->DeleteFunctionSvc(**fsvc);
      fs->DeleteEntry(**fsvc);
    }
  }
  Error deleted = executortype::RunBlocking(
      kube_client_->executor(),
      [](kube::RestClientPtr c, Context ctx, std::string n, std::string nm) -> asio::awaitable<Error> {
        co_return (co_await c->Delete(ctx, kube::resources::kPods, n, nm)).error();
      }(kube_client_, ctx_, std::string(ns), std::string(name)));
  // Not found counts as done, as the pod has gone by other means.
  if (deleted && !kube::IsNotFound(deleted)) {
    logger_.Error("failed to delete pod", log::Error(deleted), log::String("pod", std::string(name)),
                  log::String("pod_namespace", std::string(ns)));
  } else {
    logger_.Info("cleaned specialized pod as environment update/deleted",
                 log::String("pod", std::string(name)), log::String("pod_namespace", std::string(ns)),
                 log::String("address", (*pod)->raw.value("/status/podIP"_json_pointer, "")));
    queue.Forget(key);
  }
  queue.Done(key);
  return false;
}

// Wakes the workers blocked in Get, whose process methods then return true. Both the last task of
// Run and the destructor call this, so a second shutdown of the same queue has to do no harm.
void PoolPodController::ShutDownQueues() {
  sp_cleanup_pod_queue_->ShutDown();
  env_delete_queue_->ShutDown();
  env_create_update_queue_->ShutDown();
}

// Runs process for one key after another until it reports that its queue has ended. The context is
// not looked at between keys, so a worker stops through ShutDownQueues. If the queue ends while
// the context is still live, the loop starts again after one second, and so on until the context
// is done.
void PoolPodController::Worker(const Context& ctx, const char* name, bool (PoolPodController::*process)()) {
  while (!ctx.Done()) {
    logger_.Debug("Starting worker with func", log::String("name", name));
    while (!(this->*process)()) {
    }
    logger_.Info("Shutting down worker", log::String("name", name));
    if (ctx.Done()) return;
    std::this_thread::sleep_for(kWorkerRestart);
  }
}

// Waits for the registered caches before starting workers, since a half-filled lister would make
// existing Environments look deleted and their keys would be forgotten. Returns false, with no
// worker started, when the wait fails, for instance because the context ended.
bool PoolPodController::Run(const Context& ctx, utils::manager::Interface& group) {
  logger_.Info("Waiting for informer caches to sync");
  std::vector<std::function<bool()>> synced;
  {
    // Copied so that mu_ is free during the wait, as lookups and AddNamespaceInformers need it.
    MutexLock lock(mu_);
    synced = synced_;
  }
  if (!kube::WaitForCacheSync(ctx, synced)) {
    logger_.Error("failed to wait for caches to sync");
    return false;
  }
  std::shared_ptr<PoolPodController> self = shared_from_this();
  // Four workers share this queue because each blocks while its pool is set up or updated. Set-ups
  // still run one after another behind the manager's registry lock, but updates of existing pools
  // can overlap.
  for (int i = 0; i < 4; ++i) {
    group.Add(ctx, [self](const Context& c) {
      self->Worker(c, "envCreateUpdate", &PoolPodController::ProcessEnvCreateUpdate);
    });
  }
  group.Add(ctx, [self](const Context& c) {
    self->Worker(c, "envDeleteQueue", &PoolPodController::ProcessEnvDelete);
  });
  group.Add(ctx, [self](const Context& c) {
    self->Worker(c, "spCleanupPodQueue", &PoolPodController::ProcessSpecializedPodCleanup);
  });
  // The queues end with the context: their workers then return.
  group.Add(ctx, [self](const Context& c) {
    self->logger_.Info("Started workers for poolPodController");
    // Get takes no context, so without this task the workers would stay blocked on empty queues
    // after the context has ended.
    c.Wait();
    self->logger_.Info("Shutting down workers for poolPodController");
    self->ShutDownQueues();
  });
  return true;
}

}  // namespace quarvel::executor::poolmgr
