// The "poolmgr" executor type: the pool manager, its pool pod controller and its background work, behind
// the interface the executor core calls.
//
//   Run            waits for the pool pods' caches, hands the manager to the controller, and starts in the
//                  group: the websocket and no-active-connection event checkers, the idle reaper (a pass at
//                  once, then one each reaper interval after the previous pass ended) and the controller.
//   AddNamespace   informers of a namespace watched from now on, registered with the controller, whose
//                  pod listers then also serve IsValid for that namespace.
//   AdoptExistingResources
//                  pools of the watched Environments, and the ready pool pods earlier executors left:
//                  stamped with this instance's id; a specialised one (with its function, Environment and
//                  address on it) is served and reaped as if this executor had specialised it.
//   CleanupOldExecutorObjects
//                  pool Deployments and pods of other executor instances deleted.
//   RefreshFuncPods
//                  the function's recorded service dropped and every specialised pod of it deleted (a pod
//                  already gone is skipped), so the next call specialises a fresh one.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "lib/core/context.h"
#include "lib/core/result.h"
#include "lib/kube/rest/client.h"
#include "lib/log/logger.h"
#include "pkg/executor/executortype/executor_type.h"
#include "pkg/generated/clientset.h"
#include "pkg/generated/informers/factory.h"
#include "pkg/utils/informers/informers.h"

namespace quarvel::executor::poolmgr {

struct PoolmgrOptions {
  Context ctx;
  log::Logger logger;
  generated::ClientsetPtr quarvel_client;
  kube::RestClientPtr kube_client;
  kube::RestClientPtr metrics_client;  // may be null: no CPU accounting
  std::string instance_id;
  // Namespace -> factory of the system's kinds; namespace -> factory of objects labelled
  // executorType=poolmgr. Both started by the caller.
  std::map<std::string, generated::SharedInformerFactoryPtr> shared_factories;
  utils::InformerFactoryMap pool_factories;
  std::optional<nlohmann::json> pod_spec_patch;
};

// Errors: the fetcher configuration's, the pool pod controller's handler registration.
Result<executortype::ExecutorTypePtr> MakeGenericPoolManager(PoolmgrOptions options);

}  // namespace quarvel::executor::poolmgr
