// GenericPoolManager: the pool manager's core. It keeps one warm pool per Environment (by UID), made and
// set up the first time a function of the Environment needs a pod, answers the executor's lookups from its
// function-service cache (a request slot on a specialised pod) and its cold starts by specialising a pod of
// the pool, and checks and releases pod addresses.
//
//   GetPool       the pool of an Environment, made and set up (Deployment, ready-pod watch) when there is
//                 none; pool set-ups run one at a time and hold up every other GetPool and CleanupPool. A
//                 failed set-up keeps no pool (the next call tries again). The pool's namespace is the
//                 configured function namespace for Environments in "default", else their own.
//   CleanupPool   takes the pool out and destroys it ("Could not find pool" logged when there is none).
//   GetFuncSvc    the Environment of the function (kept 10 s per function version), its pool, and the
//                 pool's cold start; counted as a cold start or a cold-start error.
//   GetFuncSvcFromCache
//                 a slot on a specialised pod within the function's requests per pod (1 for 0) and
//                 concurrency (500 for 0).
//   IsValid       a recorded pod that is still ready (and, without Istio, whose IP is in the address). Before
//                 the pod cache of its namespace has its first list (an executor's first moments) a
//                 recorded pod is taken as valid: it was read from the API server when it was recorded, and
//                 dropping it would leave it running unaccounted while another pod is specialised.
//
// The executor type around it, with the pool pod controller and the scheduled background work, is in
// poolmgr_type.h.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "lib/core/context.h"
#include "lib/core/result.h"
#include "lib/core/thread_annotations.h"
#include "lib/kube/informer/store.h"
#include "lib/kube/rest/client.h"
#include "lib/log/logger.h"
#include "pkg/cache/cache.h"
#include "pkg/crd/cache_key.h"
#include "pkg/executor/executortype/executor_type.h"
#include "pkg/executor/fscache/function_service_cache.h"
#include "pkg/executor/metrics/metrics.h"
#include "pkg/executor/poolmgr/async_lock.h"
#include "pkg/executor/poolmgr/generic_pool.h"
#include "pkg/fetcher/config/config.h"

namespace quarvel::utils::nsresolver {
class NamespaceResolver;
}

namespace quarvel::executor::poolmgr {

inline constexpr Duration kFunctionEnvExpiry = std::chrono::seconds(10);
inline constexpr int64_t kDefaultConcurrency = 500;
inline constexpr Duration kDefaultIdlePodReapTime = std::chrono::minutes(2);

// The Environment of that namespace and name, as the Environment listers have it.
using EnvironmentGetter =
    std::function<Result<v1::Environment>(const std::string& ns, const std::string& name)>;
// The pool pod of that namespace and name, as the listers of pods labelled executorType=poolmgr have it:
// the cached object itself, shared, since every warm lookup reads one and a pod's JSON is large to copy.
using PodGetter = std::function<Result<kube::ObjectPtr>(const std::string& ns, const std::string& name)>;

struct ManagerDeps {
  log::Logger logger;
  kube::RestClientPtr kube_client;
  kube::RestClientPtr metrics_client;  // null: the pools account no CPU use
  std::shared_ptr<const fetcher::Config> fetcher_config;
  std::string instance_id;
  std::optional<nlohmann::json> pod_spec_patch;
  const utils::nsresolver::NamespaceResolver* ns_resolver = nullptr;  // null: the process-wide one
  EnvironmentGetter get_environment;
  PodGetter get_pod;
  // Whether the pod lister of a namespace has its first list yet; null: always.
  std::function<bool(const std::string& ns)> pod_cache_synced;
  const metrics::Metrics* metrics = nullptr;  // null: the shared executor metrics
  ClockPtr clock = RealClock();
};

class GenericPoolManager final : public std::enable_shared_from_this<GenericPoolManager> {
 public:
  // Reads ENABLE_ISTIO (a value that is not a boolean is logged "failed to parse 'ENABLE_ISTIO', set to
  // false" and read as false).
  explicit GenericPoolManager(ManagerDeps deps);
  GenericPoolManager(const GenericPoolManager&) = delete;
  GenericPoolManager& operator=(const GenericPoolManager&) = delete;

  struct PoolRef {
    std::shared_ptr<GenericPool> pool;
    bool created = false;
  };
  boost::asio::awaitable<Result<PoolRef>> GetPool(Context ctx, v1::Environment env);
  boost::asio::awaitable<void> CleanupPool(Context ctx, v1::Environment env);
  // CleanupPool as a task of its own, not waited for.
  void CleanupPoolAsync(v1::Environment env);
  Result<v1::Environment> GetFunctionEnv(const v1::Function& fn);

  std::string GetTypeName() const { return kPoolmgr; }
  bool istio() const { return enable_istio_; }
  boost::asio::awaitable<executortype::FuncSvcResult> GetFuncSvc(Context ctx, executortype::FunctionPtr fn);
  boost::asio::awaitable<executortype::FuncSvcResult> GetFuncSvcFromCache(Context ctx,
                                                                          executortype::FunctionPtr fn);
  bool IsValid(const fscache::FuncSvc& fsvc) const;
  void DeleteFuncSvcFromCache(const fscache::FuncSvc& fsvc) { fs_cache_->DeleteFunctionSvc(fsvc); }
  void MarkSpecializationFailure(const v1::ObjectMeta& fn);
  Error TapService(const std::string& address) { return fs_cache_->TouchByAddress(address); }
  void UnTapService(const v1::ObjectMeta& fn, const std::string& address);

  // One pass of the idle reaper: pool pods without an active call, beyond the ones each function retains,
  // unused for their function's idle timeout (2 minutes when it sets none) are released (their account
  // removed, the pod deleted), unless a websocket was seen on them or one pod serves any number of
  // functions. Environments and Functions are listed in every watched namespace; a list error ends the
  // pass. Releases run as tasks of their own; the pass does not wait for them.
  boost::asio::awaitable<void> DoIdleObjectReaper(Context ctx);

  const std::shared_ptr<fscache::FunctionServiceCache>& fs_cache() const { return fs_cache_; }

 private:
  std::string PoolNamespace(const v1::Environment& env) const;

  log::Logger logger_;
  ManagerDeps deps_;
  bool enable_istio_ = false;
  std::shared_ptr<fscache::FunctionServiceCache> fs_cache_;
  cache::CachePtr<crd::CacheKeyUR, v1::Environment> function_env_;
  // Serialises the registry's requests (a pool's set-up included), as one owner would.
  AsyncLock registry_lock_;
  Mutex mu_;
  std::map<std::string, std::shared_ptr<GenericPool>> pools_ GUARDED_BY(mu_);  // by Environment UID
};

}  // namespace quarvel::executor::poolmgr
