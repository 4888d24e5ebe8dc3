// The ConfigMap and Secret watcher: when a ConfigMap or Secret that functions reference changes (a new
// resource version: resyncs, creations and deletions do nothing), the functions of that namespace that
// reference it are listed from the API and each one's executor type replaces its running instances
// (RefreshFuncPods). Namespaces added at run time (managed-namespace watcher) are watched as well.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "lib/core/context.h"
#include "lib/core/result.h"
#include "lib/core/thread_annotations.h"
#include "lib/kube/informer/informer.h"
#include "lib/kube/rest/client.h"
#include "lib/log/logger.h"
#include "pkg/executor/executortype/executor_type.h"
#include "pkg/generated/clientset.h"
#include "pkg/utils/informers/informers.h"

namespace quarvel::executor::cms {

class ConfigSecretController final {
 public:
  ConfigSecretController(Context ctx, log::Logger logger, generated::ClientsetPtr quarvel_client,
                         kube::RestClientPtr kube_client, executortype::ExecutorTypes types);

  // Starts watching the ConfigMaps and Secrets of `ns` (informers until the controller's context ends);
  // nothing for a namespace watched already.
  Error AddNamespace(const std::string& ns);

  // Handlers, exposed for the informers given at construction.
  void OnConfigMapUpdate(const kube::ObjectPtr& old_obj, const kube::ObjectPtr& new_obj);
  void OnSecretUpdate(const kube::ObjectPtr& old_obj, const kube::ObjectPtr& new_obj);

  struct Watched;

 private:
  friend Result<std::shared_ptr<ConfigSecretController>> MakeConfigSecretController(
      Context, log::Logger, generated::ClientsetPtr, kube::RestClientPtr, executortype::ExecutorTypes,
      const utils::InformerMap&, const utils::InformerMap&);
  void OnUpdate(bool secret, const kube::ObjectPtr& old_obj, const kube::ObjectPtr& new_obj);

  Context ctx_;
  log::Logger logger_;
  generated::ClientsetPtr quarvel_client_;
  kube::RestClientPtr kube_client_;
  const executortype::ExecutorTypes types_;
  Mutex mu_;
  std::map<std::string, std::shared_ptr<kube::SharedInformerFactory>> added_ GUARDED_BY(mu_);
  std::map<std::string, bool> watched_ GUARDED_BY(mu_);
};

// Registers the update handlers on every given informer (namespace -> informer); the caller runs them. The
// first registration error is returned unchanged.
Result<std::shared_ptr<ConfigSecretController>> MakeConfigSecretController(
    Context ctx, log::Logger logger, generated::ClientsetPtr quarvel_client, kube::RestClientPtr kube_client,
    executortype::ExecutorTypes types, const utils::InformerMap& configmap_informers,
    const utils::InformerMap& secret_informers);

}  // namespace quarvel::executor::cms
