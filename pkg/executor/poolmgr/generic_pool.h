// GenericPool: the warm reserve of one Environment, a Deployment of generic pods that each run the
// Environment's runtime image beside an idle fetcher, waiting to be specialised for a function.
//
// The pool Deployment, in the pool's function namespace:
//   name         GetPoolName: "poolmgr-<name>-<namespace>-<resourceVersion>", lower-cased, name and
//                namespace cut to 18 bytes each when together they exceed 36
//   labels       the pool label set (below); annotations: the Environment's plus executorInstanceId
//   owner        the Environment (controller, blocking its deletion) while owner references are enabled
//                and the pool lives in the Environment's own namespace
//   replicas     the pool size for Environments of version 3 and later, else 3; 1 when one pod may load any
//                number of functions ("infinite")
//   selector     the pool label set
//   pods         labels: the Environment's plus the pool label set; annotations: the Environment's (plus
//                "sidecar.istio.io/inject": "false" with Istio on for Environments reaching outside);
//                service account "quarvel-fetcher"; termination grace period the Environment's when 0 or
//                more, else 360 s; containers: the runtime container (the Environment's name and runtime
//                image, its resources, ports "http-fetcher" 8000 and "http-env" 8888, a pre-stop sleep of
//                the grace period) with the Environment's runtime container merged over it, then the
//                fetcher, then what the Environment's runtime pod template adds. The runtime pod-template
//                patch file is merged before the fetcher is added (a failure only logged), the Environment's
//                image pull secret replaces any list, and the Environment's runtime pod template is merged
//                last.
// Pool label set: the Environment's labels, then executorType "poolmgr", environmentName,
// environmentNamespace, environmentUid and managed "true".
//
// Cold start (GetFuncSvc): the ready-pod watch (Setup) follows the pool's running pods (pool labels, phase
// Running) and queues their keys 100 ms after they appear; a pod that leaves the set (relabelled, deleted,
// no longer running) is marked done. A cold start takes the next key within its pod deadline (now plus
// the pod-ready timeout, or the context's deadline less 1 s when earlier): a pod gone from the cache or
// terminated is dropped, one not yet ready is queued again after 100 ms, 200 ms, 400 ms, ... A ready pod
// is relabelled for the function (labels: the pool label set with managed "false", functionName,
// functionUid, functionNamespace; annotations: the Environment's plus executorInstanceId), unless one pod
// serves any number of functions; the patched pod must carry every label and annotation asked for. The
// function's ConfigMaps and Secrets must be in the pool's namespace; the pod's fetcher is then asked to
// specialise it. A pod that failed specialisation is deleted at once; a specialised one gets the
// annotations svcHost (its address "<podIP>:8888", IPv6 in brackets, or the function's mesh Service with
// Istio) and functionResourceVersion, and is recorded in the function-service cache.
//
// CPU accounting (Setup): every interval the pool reads the CPU use of the specialised pods of its namespace
// from the metrics API and hands that of the pods it specialised to the pod accounting. While the metrics
// API is missing it checks again at a longer interval. It ends with the pool.
//
// Lifecycle: made (nothing started) -> Deployment created or taken over (CreatePoolDeployment) and the
// ready-pod watch started (Setup) -> updated any number of times -> destroyed (the watch ends). A Deployment
// found with another executor instance's id is replaced and stamped with this one's; with this instance's id
// it is taken as it is. Deployment operations on one pool run one at a time (held across their calls to the
// API server).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "lib/core/context.h"
#include "lib/core/result.h"
#include "lib/core/thread_annotations.h"
#include "lib/kube/informer/informer.h"
#include "lib/kube/rest/client.h"
#include "lib/kube/workqueue/delaying_queue.h"
#include "lib/log/logger.h"
#include "pkg/apis/core/v1/types.h"
#include "pkg/crd/cache_key.h"
#include "pkg/executor/fscache/function_service_cache.h"
#include "pkg/executor/poolmgr/async_lock.h"
#include "pkg/fetcher/config/config.h"

namespace quarvel::executor::poolmgr {

inline constexpr char kExecutorTypeLabel[] = "executorType";
inline constexpr char kExecutorInstanceIdKey[] = "executorInstanceId";
inline constexpr char kEnvironmentNameLabel[] = "environmentName";
inline constexpr char kEnvironmentNamespaceLabel[] = "environmentNamespace";
inline constexpr char kEnvironmentUidLabel[] = "environmentUid";
inline constexpr char kManagedLabel[] = "managed";
inline constexpr char kPoolmgr[] = "poolmgr";
inline constexpr Duration kDefaultPodReadyTimeout = std::chrono::minutes(5);
inline constexpr int64_t kDefaultTerminationGracePeriod = 360;

using Labels = std::map<std::string, std::string>;

std::string GetPoolName(const v1::Environment& env);
Labels GetEnvironmentPoolLabels(const v1::Environment& env);
Labels GetDeployAnnotations(const v1::Environment& env, const std::string& instance_id);
int64_t GetEnvPoolSize(const v1::Environment& env);

struct PoolDeps {
  log::Logger logger;
  kube::RestClientPtr kube_client;
  std::shared_ptr<const fetcher::Config> fetcher_config;
  std::string instance_id;
  bool use_istio = false;
  // The runtime pod-template patch file's content, when there was one.
  std::optional<nlohmann::json> pod_spec_patch;
  // The pool manager's function-service cache, where specialised pods are recorded.
  std::shared_ptr<fscache::FunctionServiceCache> fs_cache;
  // Where the CPU use of specialised pods is read (metrics.k8s.io); null: not read.
  kube::RestClientPtr metrics_client;
  // The CPU updater's period while the metrics API is there, and while it is not.
  Duration cpu_update_interval = std::chrono::seconds(30);
  Duration metrics_recheck_interval = std::chrono::seconds(180);
};

// Pod name -> (function key, service address) of the pods a pool specialised.
using PodFsvcMap = fscache::ConcurrentMap<std::string, std::pair<crd::CacheKeyURG, std::string>>;

// The labels of a pod specialised for `fn`: the pool label set, managed "false", and the function's name,
// UID and namespace.
Labels LabelsForFunction(const v1::Environment& env, const v1::ObjectMeta& fn);
// True when `text` is an IP address with a ":".
bool IsIPv6(const std::string& text);
// `fraction` of a CPU quantity, in whole millicores rounded up.
Result<kube::Quantity> GetPercent(const kube::Quantity& cpu, double fraction);

class GenericPool final {
 public:
  // Reads POD_READY_TIMEOUT (a duration; unset or unreadable: 5 minutes, logged), RUNTIME_IMAGE_PULL_POLICY
  // and whether owner references are enabled. Starts nothing.
  GenericPool(PoolDeps deps, v1::Environment env, std::string fn_namespace);
  // Ends the ready-pod watch and the CPU updater.
  ~GenericPool();
  GenericPool(const GenericPool&) = delete;
  GenericPool& operator=(const GenericPool&) = delete;

  const std::string& fn_namespace() const { return fn_namespace_; }
  Duration pod_ready_timeout() const { return pod_ready_timeout_; }
  // The Environment served and the Deployment as last read or written (a consistent snapshot).
  v1::Environment env() const;
  nlohmann::json deployment() const;

  // The Deployment's metadata and spec for `env`. Spec errors: the runtime container's merge, "runtime
  // container <name> not found in pod spec", the fetcher's main-container error, the runtime pod spec's
  // merge.
  nlohmann::json GenDeploymentMeta(const v1::Environment& env) const;
  Result<nlohmann::json> GenDeploymentSpec(const v1::Environment& env) const;

  // Creates the pool Deployment, or takes over the one of the pool's name.
  boost::asio::awaitable<Error> CreatePoolDeployment(Context ctx, v1::Environment env);
  // Rewrites the Deployment for a changed Environment (same name); nothing when its resource version is
  // the pool's.
  boost::asio::awaitable<Error> UpdatePoolDeployment(Context ctx, v1::Environment env);
  // Deletes the Deployment (propagation "Background"), ends the ready-pod watch and the CPU updater.
  boost::asio::awaitable<Error> Destroy(Context ctx);

  // CreatePoolDeployment for the pool's Environment, then the ready-pod watch and the CPU updater.
  boost::asio::awaitable<Error> Setup(Context ctx);
  // The cold start: a ready pod of the pool specialised for `fn` and recorded in the function-service cache.
  // Errors: "ready pod lister not synced", "timeout: waited too long to get a ready pod", "context canceled
  // while waiting for pod: <cause>", "failed to relabel pod: <cause>", the relabel check's mismatch, "pod
  // <name> in namespace <ns> has no IP", "configmap <name> must be in same namespace as function
  // namespace", "secret <name> ...", the fetcher client's errors.
  boost::asio::awaitable<Result<fscache::FuncSvcPtr>> GetFuncSvc(Context ctx,
                                                                 std::shared_ptr<const v1::Function> fn);

  // The service address recorded for a specialised pod: (function key, address), by pod name.
  std::optional<std::pair<crd::CacheKeyURG, std::string>> PodFsvc(const std::string& pod) const {
    return pod_fsvc_map_->Load(pod);
  }

 private:
  nlohmann::json Deployment(nlohmann::json meta, nlohmann::json spec) const;
  struct Chosen {
    std::string key;
    nlohmann::json pod;
  };
  boost::asio::awaitable<Error> SetupReadyPodController(Context ctx);
  boost::asio::awaitable<Result<Chosen>> ChoosePod(Context ctx, Labels labels, v1::Environment env);
  // The next key of the ready-pod queue, or the deadline's or the context's error.
  boost::asio::awaitable<Result<std::string>> TakeKey(Context ctx, WallTime pod_deadline, Labels labels,
                                                      Duration timeout);
  boost::asio::awaitable<Error> SpecializePod(Context ctx, nlohmann::json pod,
                                              std::shared_ptr<const v1::Function> fn, v1::Environment env);
  void ScheduleDeletePod(std::string name);
  // The bodies of the operations, run with lock_ held.
  boost::asio::awaitable<Error> CreateLocked(Context ctx, v1::Environment env);
  boost::asio::awaitable<Error> UpdateLocked(Context ctx, v1::Environment env);

  log::Logger logger_;
  PoolDeps deps_;
  const std::string fn_namespace_;
  Duration pod_ready_timeout_ = kDefaultPodReadyTimeout;
  std::string runtime_image_pull_policy_;
  bool enable_owner_references_ = true;
  AsyncLock lock_;  // held by the Deployment operations for their whole run
  mutable Mutex mu_;
  v1::Environment env_ GUARDED_BY(mu_);
  nlohmann::json deployment_ GUARDED_BY(mu_);
  // The ready-pod watch and the queue it feeds; the queue outlives the watch (keys left in it stay).
  std::shared_ptr<kube::workqueue::DelayingQueue<std::string>> ready_pod_queue_;
  kube::SharedInformerFactoryPtr ready_pod_factory_ GUARDED_BY(mu_);
  kube::SharedIndexInformerPtr ready_pod_informer_ GUARDED_BY(mu_);
  CancelFunc stop_ready_pod_watch_ GUARDED_BY(mu_);
  // Shared with the CPU updater, which may outlive the pool by one pass.
  std::shared_ptr<PodFsvcMap> pod_fsvc_map_ = std::make_shared<PodFsvcMap>();
  CancelFunc stop_cpu_updater_ GUARDED_BY(mu_);
};

// The string at a JSON pointer ("/metadata/name") of `obj`, "" when it is absent or not a string.
std::string StringAt(const nlohmann::json& obj, const char* pointer);
// The pod's own name in a "<pod>.<namespace>" name, as connection events and the pod accounting give it.
std::string PodNameOf(const std::string& name);

}  // namespace quarvel::executor::poolmgr
