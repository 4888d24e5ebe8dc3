// PoolPodController: keeps the warm pools in step with their Environments and removes the pods that were
// specialised from a pool that is gone.
//
//   Environment added/updated  its key is reconciled by one of four workers: the pool is made when missing,
//                              its Deployment rewritten when the Environment changed, or the pool removed
//                              when the Environment (version 3 and later) asks for no pods. Failures are
//                              retried, rate-limited, three times.
//   Environment deleted        its pool is removed and its specialised pods queued for deletion. A deletion
//                              seen only as a tombstone (missed while the watch was down) counts too.
//   ReplicaSet at 0 replicas   a pool's old ReplicaSet (its Deployment got a new template, or was deleted):
//                              the pods specialised from it are queued for deletion.
//   Function deleted           its pod accounting is flagged, so its pods go with their last call.
//   With Istio                 one mesh Service per pool-manager function, "istio-<name>-<namespace>".
//
// Handlers only enqueue (or make one API call, for mesh Services); the queues are worked by tasks of the
// group manager from Run until the context ends. Events that arrive before the pool manager is handed over
// (InjectGpm) find no manager: a Function deletion is then only logged, since nothing was specialised yet.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "lib/core/context.h"
#include "lib/core/result.h"
#include "lib/core/thread_annotations.h"
#include "lib/kube/informer/informer.h"
#include "lib/kube/rest/client.h"
#include "lib/kube/workqueue/rate_limiting_queue.h"
#include "lib/log/logger.h"
#include "pkg/apis/core/v1/types.h"
#include "pkg/generated/informers/factory.h"
#include "pkg/utils/informers/informers.h"
#include "pkg/utils/manager/manager.h"

namespace quarvel::utils::nsresolver {
class NamespaceResolver;
}

namespace quarvel::executor::poolmgr {

class GenericPoolManager;

inline constexpr int kMaxEnvRetries = 3;

class PoolPodController final : public std::enable_shared_from_this<PoolPodController> {
 public:
  // Registers the handlers on the informers of both maps (the system's kinds by namespace; Kubernetes
  // objects labelled executorType=poolmgr by namespace); starts nothing. The first registration error is
  // returned.
  static Result<std::shared_ptr<PoolPodController>> Make(
      const Context& ctx, log::Logger logger, kube::RestClientPtr kube_client, bool enable_istio,
      const std::map<std::string, generated::SharedInformerFactoryPtr>& shared_factories,
      const utils::InformerFactoryMap& pool_factories,
      const utils::nsresolver::NamespaceResolver* resolver = nullptr);
  ~PoolPodController();

  void InjectGpm(std::shared_ptr<GenericPoolManager> gpm);
  // Waits for the caches (false when `ctx` ended first), then starts the six workers in `group`; returns.
  bool Run(const Context& ctx, utils::manager::Interface& group);
  // Registers on the informers of a namespace watched from now on (the caller starts both factories).
  Error AddNamespaceInformers(const std::string& ns, const generated::SharedInformerFactoryPtr& shared,
                              const kube::SharedInformerFactoryPtr& pool);

  bool HasEnvLister(const std::string& ns) const;
  // The Environment as the lister of its namespace has it; "no environment lister found for namespace %s".
  Result<v1::Environment> GetEnvironment(const std::string& ns, const std::string& name) const;
  // The pool pod as the lister of its namespace has it (shared, never changed); an error when no lister
  // covers the namespace.
  Result<kube::ObjectPtr> GetPod(const std::string& ns, const std::string& name) const;
  // Whether the pod lister of `ns` has its first list; true for a namespace without one (nothing to wait
  // for: GetPod refuses it).
  bool PodCacheSynced(const std::string& ns) const;

  // The handlers of Environment and Function deletions (a deletion tombstone counts as the deletion).
  void EnqueueEnvDelete(const kube::DeleteEvent& event);
  void HandleFuncDelete(const kube::DeleteEvent& event);

  // One item of each queue (blocking until there is one); true once the queue is shut down. For tests.
  bool ProcessEnvCreateUpdate();
  bool ProcessEnvDelete();
  bool ProcessSpecializedPodCleanup();
  void ShutDownQueues();

 private:
  PoolPodController(const Context& ctx, log::Logger logger, kube::RestClientPtr kube_client,
                    bool enable_istio, const utils::nsresolver::NamespaceResolver* resolver);
  Error RegisterEnvHandlers(const std::string& ns, generated::EnvironmentInformer envs);
  Error RegisterPoolHandlers(const std::string& ns, const kube::SharedInformerFactoryPtr& factory);
  void ProcessRS(const nlohmann::json& rs);
  void QueueActivePods(const std::vector<kube::ObjectPtr>& pods);
  void CreateMeshService(const v1::Function& fn);
  void DeleteMeshService(const v1::Function& fn);
  std::shared_ptr<GenericPoolManager> gpm() const;
  void Worker(const Context& ctx, const char* name, bool (PoolPodController::*process)());

  Context ctx_;
  log::Logger logger_;
  kube::RestClientPtr kube_client_;
  bool enable_istio_;
  const utils::nsresolver::NamespaceResolver* resolver_;

  mutable Mutex mu_;
  std::map<std::string, generated::EnvironmentLister> env_listers_ GUARDED_BY(mu_);
  // Made once per namespace and shared: every warm lookup reads a pod through one, and a lister's copy
  // (its resource's strings) cost more than the read.
  std::map<std::string, std::shared_ptr<const kube::GenericNamespaceLister>> pod_listers_ GUARDED_BY(mu_);
  std::map<std::string, kube::SharedIndexInformerPtr> pod_informers_ GUARDED_BY(mu_);
  std::vector<std::function<bool()>> synced_ GUARDED_BY(mu_);
  // The last state seen of each deleted Environment, by key, while its deletion waits in the queue.
  std::map<std::string, v1::Environment> deleted_envs_ GUARDED_BY(mu_);
  std::shared_ptr<GenericPoolManager> gpm_ GUARDED_BY(mu_);

  std::unique_ptr<kube::workqueue::RateLimitingQueue<std::string>> env_create_update_queue_;
  std::unique_ptr<kube::workqueue::RateLimitingQueue<std::string>> env_delete_queue_;
  std::unique_ptr<kube::workqueue::RateLimitingQueue<std::string>> sp_cleanup_pod_queue_;
};

}  // namespace quarvel::executor::poolmgr
