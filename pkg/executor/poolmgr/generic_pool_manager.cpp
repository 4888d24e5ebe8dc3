/*
 * Finds or builds the warm pool behind a function and answers requests for pods from the cache or
 * by specialising a pod. A cold start runs GetFunctionEnv, GetPool and the pool's own GetFuncSvc
 * in turn, while a warm call goes straight to fs_cache_. Two locks guard the pools: registry_lock_
 * is held across the awaits of set-up and teardown, and mu_ covers just the short accesses to the
 * map. The idle reaper walks the same cache and starts ReleaseIdle tasks, which share ownership of
 * what they use and so do not depend on the manager's lifetime.
 */
#include "pkg/executor/poolmgr/generic_pool_manager.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cctype>
#include <cstdlib>
#include <set>
#include <utility>

#include "lib/core/asio_context.h"
#include "lib/core/strconv.h"
#include "lib/kube/rest/resource.h"
#include "pkg/apis/core/v1/codec.h"
#include "pkg/executor/reaper/reaper.h"
#include "pkg/utils/nsresolver/nsresolver.h"
#include "pkg/utils/utils.h"

namespace quarvel::executor::poolmgr {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// status.podIP, or empty when the pod has none (yet).
std::string_view PodIP(const json& pod) {
  auto status = pod.find("status");
  if (status == pod.end() || !status->is_object()) return {};
  auto ip = status->find("podIP");
  if (ip == status->end() || !ip->is_string()) return {};
  // The view points into the pod's JSON, so the caller must keep that object alive while it uses
  // the result.
  return ip->get_ref<const std::string&>();
}

// UID, resource version and generation together name one version of a function. After an edit the
// key differs, so the pods of the old version are not found under the new one.
crd::CacheKeyURG KeyURG(const v1::ObjectMeta& meta) {
  return crd::CacheKeyURG{meta.uid, meta.resource_version, meta.generation};
}

// Releases one idle pool pod: its account, then its objects. Holds what it uses itself, so it may outlive
// the manager's pass (and the manager).
asio::awaitable<void> ReleaseIdle(std::shared_ptr<fscache::FunctionServiceCache> fs_cache, log::Logger logger,
                                  kube::RestClientPtr client, fscache::FuncSvcPtr fsvc, Duration idle) {
  // Tested again: the pod may have been used, or taken by a call, since it was listed.
  if (!fs_cache->DeleteOldPoolCache(*fsvc, idle)) co_return;
  // The account is already gone at this point; without recorded objects there is nothing to delete
  // in the cluster.
  if (fsvc->kubernetes_objects == nullptr) co_return;
  for (const fscache::ObjectReference& ref : *fsvc->kubernetes_objects) {
    logger.Info("release idle function resources",
                log::String("function", fsvc->function ? fsvc->function->name : ""),
                log::String("address", fsvc->address), log::String("executor", fsvc->executor),
                log::String("pod", fsvc->name));
    // Run on the background context, so the end of the reaper pass, or of its context, does not
    // cut a deletion short once the account has been removed.
    co_await reaper::CleanupKubeObject(Context::Background(), logger, client, ref);
    (co_await SleepFor(Context::Background(), std::chrono::milliseconds(50))).IgnoreError();
  }
}

}  // namespace

// The initialisers depend on the order of the fields: logger_ is declared before deps_, so the
// logger is read from deps before deps is moved from.
GenericPoolManager::GenericPoolManager(ManagerDeps deps)
    : logger_(deps.logger.Named("generic_pool_manager")), deps_(std::move(deps)) {
  const char* istio = std::getenv("ENABLE_ISTIO");
  // An unset and an empty variable are treated alike: both leave enable_istio_ at false without a
  // log line.
  if (istio != nullptr && *istio != '\0') {
    Result<bool> parsed = strconv::ParseBool(istio);
    if (parsed.ok()) {
      enable_istio_ = *parsed;
    } else {
      logger_.Error("failed to parse 'ENABLE_ISTIO', set to false", log::Error(parsed.error()));
    }
  }
  // The defaults must be filled in before the cache is made below, since it is handed
  // deps_.metrics.
  if (deps_.ns_resolver == nullptr) deps_.ns_resolver = &utils::nsresolver::DefaultNSResolver();
  if (deps_.metrics == nullptr) deps_.metrics = &metrics::Shared();
  fs_cache_ = std::make_shared<fscache::FunctionServiceCache>(logger_, deps_.clock, deps_.metrics);
  function_env_ =
      cache::MakeCache<crd::CacheKeyUR, v1::Environment>(kFunctionEnvExpiry, Duration(0), deps_.clock);
  logger_.Debug("inside MakeGenericPoolManager");
}

// Used when a pool is made. The pod controller resolves the namespace in the same way when it
// looks for the pods of a deleted Environment, so the two must stay in step.
std::string GenericPoolManager::PoolNamespace(const v1::Environment& env) const {
  return deps_.ns_resolver->GetFunctionNS(env.metadata.namespace_);
}

// Takes the registry's turn, looks the UID up, and builds a pool on a miss while still holding the
// turn. Two requests for the same new Environment therefore give one pool: the second waits, then
// finds the first one's entry and gets created = false. Every return after the lock is gained has
// to unlock it by hand.
asio::awaitable<Result<GenericPoolManager::PoolRef>> GenericPoolManager::GetPool(Context ctx,
                                                                                 v1::Environment env) {
  if (Error err = co_await registry_lock_.Lock(ctx)) co_return err;
  {
    MutexLock lock(mu_);
    if (auto it = pools_.find(env.metadata.uid); it != pools_.end()) {
      PoolRef found{it->second, false};
      // mu_ is let go before the turn passes on, so the next holder does not run into it.
      lock.Unlock();
      registry_lock_.Unlock();
      co_return found;
    }
  }
  PoolDeps pool_deps{deps_.logger,      deps_.kube_client,   deps_.fetcher_config,
                     deps_.instance_id, enable_istio_,       deps_.pod_spec_patch,
                     fs_cache_,         deps_.metrics_client};
  // UID and namespace are read out first because env is moved into the pool in the next statement.
  const std::string uid = env.metadata.uid;
  const std::string fn_namespace = PoolNamespace(env);
  auto pool = std::make_shared<GenericPool>(std::move(pool_deps), std::move(env), fn_namespace);
  // Set up under the registry's turn and the asking request's context; a pool that failed is not kept.
  Error err = co_await pool->Setup(ctx);
  if (err) {
    registry_lock_.Unlock();
    co_return err;
  }
  {
    // No second look at the map is needed: the turn has been held since the lookup, so no other
    // GetPool can have added this UID meanwhile.
    MutexLock lock(mu_);
    pools_[uid] = pool;
  }
  registry_lock_.Unlock();
  co_return PoolRef{std::move(pool), true};
}

asio::awaitable<void> GenericPoolManager::CleanupPool(Context ctx, v1::Environment env) {
  logger_.Info("destroying pool", log::String("environment", env.metadata.name),
               log::String("namespace", env.metadata.namespace_));
  // An error means the turn was not gained, so this path must not unlock.
  if (co_await registry_lock_.Lock(ctx)) co_return;
  std::shared_ptr<GenericPool> pool;
  {
    // The entry leaves the map before Destroy starts, and mu_ is not held across the await. The
    // turn is, so a GetPool for the same Environment waits for the teardown and then builds a new
    // pool.
    MutexLock lock(mu_);
    if (auto it = pools_.find(env.metadata.uid); it != pools_.end()) {
      pool = std::move(it->second);
      pools_.erase(it);
    }
  }
  if (pool == nullptr) {
    logger_.Error("Could not find pool", log::String("environment", env.metadata.name),
                  log::String("namespace", env.metadata.namespace_));
  } else if (Error err = co_await pool->Destroy(ctx)) {
    logger_.Error("failed to destroy pool", log::String("environment", env.metadata.name),
                  log::String("namespace", env.metadata.namespace_), log::Error(err));
  }
  registry_lock_.Unlock();
}

void GenericPoolManager::CleanupPoolAsync(v1::Environment env) {
  // The task keeps the manager alive: it may still be deleting the Deployment when the manager's owner
  // lets go of it.
  std::shared_ptr<GenericPoolManager> self = weak_from_this().lock();
  // The lambda takes its data as parameters and captures nothing. Parameters are moved into the
  // coroutine's frame, whereas captures would live in the temporary closure, which is gone before
  // the task has finished.
  asio::co_spawn(
      deps_.kube_client->executor(),
      [](std::shared_ptr<GenericPoolManager> keep, GenericPoolManager* gpm,
         v1::Environment e) -> asio::awaitable<void> {
        co_await gpm->CleanupPool(Context::Background(), std::move(e));
        keep.reset();
      }(self, this, std::move(env)),
      asio::detached);
}

// The key holds the function's UID and resource version, so an edited function misses at once and
// its new Environment reference is followed. A change to the Environment itself shows when the
// entry expires, after up to 10 seconds. A failed lookup is not cached, and a failed Set costs
// just another lookup next time.
Result<v1::Environment> GenericPoolManager::GetFunctionEnv(const v1::Function& fn) {
  const crd::CacheKeyUR key{fn.metadata.uid, fn.metadata.resource_version};
  if (Result<v1::Environment> cached = function_env_->Get(key); cached.ok()) return cached;
  Result<v1::Environment> env =
      deps_.get_environment(fn.spec.environment.namespace_, fn.spec.environment.name);
  if (!env.ok()) return env.error();
  if (auto set = function_env_->Set(key, *env); set.error) {
    logger_.Error("failed to set the key", log::String("function", fn.metadata.name), log::Error(set.error));
  }
  return env;
}

// Failures are gathered in result and not returned early, so that each run that reaches the end
// raises exactly one of the two counters.
asio::awaitable<executortype::FuncSvcResult> GenericPoolManager::GetFuncSvc(Context ctx,
                                                                            executortype::FunctionPtr fn) {
  executortype::FuncSvcResult result;
  logger_.Debug("getting environment for function", log::String("function", fn->metadata.name));
  Result<v1::Environment> env = GetFunctionEnv(*fn);
  if (!env.ok()) {
    result.err = env.error();
  } else {
    Result<PoolRef> pool = co_await GetPool(ctx, *env);
    if (!pool.ok()) {
      result.err = pool.error();
    } else {
      if (pool->created) {
        logger_.Info("created pool for the environment", log::String("env", env->metadata.name),
                     log::String("namespace", deps_.ns_resolver->ResolveNamespace(
                                                  deps_.ns_resolver->FunctionNamespace())));
      }
      logger_.Debug("getting function service from pool", log::String("function", fn->metadata.name));
      // PoolRef shares ownership of the pool, so it stays in memory through this await even if
      // CleanupPool takes it out of the map.
      Result<fscache::FuncSvcPtr> svc = co_await pool->pool->GetFuncSvc(ctx, fn);
      if (svc.ok()) {
        result.svc = std::move(*svc);
      } else {
        result.err = svc.error();
      }
    }
  }
  const std::vector<std::string_view> labels = {fn->metadata.name, fn->metadata.namespace_};
  (result.err ? deps_.metrics->cold_starts_error : deps_.metrics->cold_starts).With(labels).Inc();
  co_return result;
}

asio::awaitable<executortype::FuncSvcResult> GenericPoolManager::GetFuncSvcFromCache(
    Context ctx, executortype::FunctionPtr fn) {
  // Zero stands for "not set". A function with both fields at 0 is looked up with 1 request per
  // pod and a concurrency of 500; other values are passed on as they are.
  const int64_t requests_per_pod = fn->spec.requests_per_pod == 0 ? 1 : fn->spec.requests_per_pod;
  const int64_t concurrency = fn->spec.concurrency == 0 ? kDefaultConcurrency : fn->spec.concurrency;
  // The version's key alone: the function's whole metadata is not needed to find its pods.
  Result<fscache::FuncSvc> got =
      co_await fs_cache_->GetFuncSvc(std::move(ctx), KeyURG(fn->metadata), requests_per_pod, concurrency);
  if (!got.ok()) co_return executortype::FuncSvcResult{nullptr, got.error()};
  co_return executortype::FuncSvcResult{std::make_shared<fscache::FuncSvc>(std::move(got).value()), Error()};
}

// One good pod is enough: the loop returns true at the first object that passes and false when
// none does. Objects of other kinds are skipped, with the kind compared in lower case, so "Pod"
// and "pod" both count.
bool GenericPoolManager::IsValid(const fscache::FuncSvc& fsvc) const {
  if (fsvc.kubernetes_objects == nullptr) return false;
  for (const fscache::ObjectReference& ref : *fsvc.kubernetes_objects) {
    if (strconv::AsciiLower(ref.kind) != "pod") continue;
    if (deps_.pod_cache_synced && !deps_.pod_cache_synced(ref.namespace_)) {
      logger_.Debug("pod cache not synced yet, address taken as valid", log::String("address", fsvc.address));
      return true;
    }
    Result<kube::ObjectPtr> pod = deps_.get_pod(ref.namespace_, ref.name);
    // A failed lookup or a pod that is not ready does not settle the answer; a later object in the
    // list may still pass.
    if (!pod.ok() || !utils::IsReadyPod((*pod)->raw)) continue;
    if (!enable_istio_ && fsvc.address.find(PodIP((*pod)->raw)) == std::string::npos) continue;
    logger_.Debug("valid address", log::String("address", fsvc.address),
                  log::String("executor", fsvc.executor));
    return true;
  }
  return false;
}

void GenericPoolManager::MarkSpecializationFailure(const v1::ObjectMeta& fn) {
  const crd::CacheKeyURG key = KeyURG(fn);
  logger_.Info("marking specialization failure", log::String("key", key.String()));
  fs_cache_->MarkSpecializationFailure(key);
}

// Works in three steps: collect the UIDs of the Environments, collect the functions by UID for
// their idle timeouts, then walk the cache's candidates. The lists are fetched anew on each pass,
// so a changed timeout counts from the next pass on.
asio::awaitable<void> GenericPoolManager::DoIdleObjectReaper(Context ctx) {
  const utils::nsresolver::Namespaces namespaces = deps_.ns_resolver->QuarvelResourceNS();
  std::set<std::string> env_uids;
  for (const auto& [ns, unused] : namespaces) {
    Result<json> list = co_await deps_.kube_client->List(ctx, kube::resources::kEnvironments, ns);
    if (!list.ok()) {
      logger_.Error("failed to get environment list", log::Error(list.error()), log::String("namespace", ns));
      co_return;
    }
    for (const json& item : list->value("items", json::array())) {
      env_uids.insert(item.value("/metadata/uid"_json_pointer, ""));
    }
  }
  std::map<std::string, v1::Function> functions;
  for (const auto& [ns, unused] : namespaces) {
    Result<json> list = co_await deps_.kube_client->List(ctx, kube::resources::kFunctions, ns);
    if (!list.ok()) {
      logger_.Error("failed to get environment list", log::Error(list.error()), log::String("namespace", ns));
      // Going on with part of the functions would give the missing ones the default timeout. A
      // function that sets 600 seconds could then lose its pods after 120.
      co_return;
    }
    for (const json& item : list->value("items", json::array())) {
      Result<v1::Function> fn = v1::FromJson<v1::Function>(item);
      // A function that cannot be decoded is left out of the map, and its pods fall under the
      // default timeout.
      if (fn.ok()) functions[fn->metadata.uid] = std::move(*fn);
    }
  }
  // Read from the cache's clock, the one given in the manager's dependencies, so that a
  // substituted clock governs the idle times too.
  const WallTime now = fs_cache_->clock()->Now();
  // The 5 seconds are a first cut for the list; the function's own timeout is applied further
  // down.
  for (const fscache::FuncSvcPtr& fsvc : fs_cache_->ListOldForPool(std::chrono::seconds(5))) {
    if (fsvc->executor != kPoolmgr || fs_cache_->WebsocketFsvc.Load(fsvc->name).has_value()) continue;
    if (fsvc->environment != nullptr) {
      // A missing Environment is logged and nothing more: the pod still goes through the same idle
      // test as the others.
      if (!env_uids.contains(fsvc->environment->metadata.uid)) {
        logger_.Warn("function environment no longer exists",
                     log::String("environment", fsvc->environment->metadata.name),
                     log::String("function", fsvc->name));
      }
      if (fsvc->environment->spec.allowed_functions_per_container == v1::AllowedFunctionsPerContainerInfinite)
        continue;
    }
    // With an idle timeout of 30, a pod last used 45 seconds ago goes on to release. Without one
    // the limit is 120 seconds and the same pod stays. A deleted function is no longer in the map,
    // so its pods get the 120 seconds as well.
    Duration idle = kDefaultIdlePodReapTime;
    if (fsvc->function != nullptr) {
      if (auto it = functions.find(fsvc->function->uid);
          it != functions.end() && it->second.spec.idle_timeout) {
        idle = std::chrono::seconds(*it->second.spec.idle_timeout);
      }
    }
    // Tested here to avoid starting a task for a pod still in its time; ReleaseIdle makes the
    // deciding test when it runs.
    if (now - fsvc->atime.Load() < idle) continue;
    asio::co_spawn(deps_.kube_client->executor(),
                   ReleaseIdle(fs_cache_, logger_, deps_.kube_client, fsvc, idle), asio::detached);
  }
}

// Builds the key the way GetFuncSvcFromCache does, so fn should be the metadata of the version
// that the slot was taken under.
void GenericPoolManager::UnTapService(const v1::ObjectMeta& fn, const std::string& address) {
  fs_cache_->MarkAvailable(KeyURG(fn), address);
}

}  // namespace quarvel::executor::poolmgr
