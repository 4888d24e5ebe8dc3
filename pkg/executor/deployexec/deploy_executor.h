// DeployExecutor: the executor type that runs each function as a Deployment, a Service and an autoscaler
// of its own. The two such types, "newdeploy" (the Environment's runtime image, the function's code loaded
// by the fetcher when a pod starts) and "container" (the function's own image in its own pod template), are
// one engine told apart by a Traits table; MakeNewDeploy and MakeContainer (pkg/executor/newdeploy,
// pkg/executor/container) fill it.
//
//   cold start    GetFuncSvc: per function UID one creator at a time (the throttler); the Service, then
//                 the Deployment (waited for until enough pods are available), then the autoscaler; the
//                 record goes into the type's own function-service cache. The address is "<svc>.<ns>".
//   lookups       GetFuncSvcFromCache, IsValid (the Service and a Deployment with an available pod are
//                 in the type's listers), TapService.
//   updates       Function events: an add creates at once, an update rolls the Deployment or rewrites the
//                 autoscaler, a delete removes the record and the objects. newdeploy also rolls the
//                 functions of an Environment whose runtime image changed.
//   idle reaper   every reaper interval, functions unused for their idle timeout are scaled down to their
//                 minimum scale; the next request scales them up again.
//   start-up      AdoptExistingResources takes over another instance's objects of existing functions;
//                 CleanupOldExecutorObjects deletes another instance's objects whose function is gone.
//   refresh       RefreshFuncPods rewrites RESOURCE_VERSION_COUNT in the pod template when a referenced
//                 ConfigMap or Secret changed, which rolls the pods.
//
// Every operation may run on many tasks at once; the lister table has its own lock, everything else lives
// in the cache and the throttler.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/clock.h"
#include "lib/core/context.h"
#include "lib/core/result.h"
#include "lib/core/thread_annotations.h"
#include "lib/kube/informer/informer.h"
#include "lib/kube/rest/client.h"
#include "lib/log/logger.h"
#include "pkg/executor/deployexec/objects.h"
#include "pkg/executor/executortype/executor_type.h"
#include "pkg/executor/fscache/function_service_cache.h"
#include "pkg/executor/hpa/hpa_operations.h"
#include "pkg/fetcher/config/config.h"
#include "pkg/generated/clientset.h"
#include "pkg/generated/informers/factory.h"
#include "pkg/throttler/throttler.h"
#include "pkg/utils/informers/informers.h"

namespace quarvel::utils::nsresolver {
class NamespaceResolver;
}

namespace quarvel::executor::deployexec {

// Everything that differs between the two types, texts included.
struct Traits {
  Kind kind;
  const char* logger_name;  // "new_deploy" / "CaaF"
  Duration default_idle;    // 120 s / 60 s
  const char* cleanup_start;
  const char* create_error;  // the format of createFunction's error; "{}" is "ns/name"
  const char* type_change_created;
  const char* type_change_failed;
  const char* roll_text;
  const char* update_cache_miss;  // "{}" is "ns/name", then ": <cause>"
  const char* delete_cache_miss;
  const char* delete_svc_failed;
  const char* delete_hpa_failed;
  const char* delete_deploy_failed;
  const char* adopt_deploy_failed;
  const char* adopt_deploy_key;
  const char* handler_add_failed;  // construction; empty: the informer's error unchanged

  static const Traits& NewDeploy();
  static const Traits& Container();
};

struct DeployDeps {
  Context ctx;
  log::Logger logger;
  generated::ClientsetPtr quarvel_client;
  kube::RestClientPtr kube_client;
  std::string instance_id;
  // Namespace -> informer factory of the system's kinds (Functions, Environments); started by the caller.
  std::map<std::string, generated::SharedInformerFactoryPtr> shared_factories;
  // Namespace -> informer factory of objects labelled executorType=<type>; started by the caller.
  utils::InformerFactoryMap own_factories;
  // newdeploy only.
  std::shared_ptr<const fetcher::Config> fetcher_config;
  std::optional<nlohmann::json> pod_spec_patch;
  // Null: the process-wide resolver.
  const utils::nsresolver::NamespaceResolver* ns_resolver = nullptr;
  ClockPtr clock = RealClock();
  // The throttler's lock expiry; see kDefaultCreateLockExpiry.
  std::optional<Duration> create_lock_expiry;
};

// A creator holds the function's lock for as long as it waits for the Deployment (at least 120 s), so the
// lock must outlive that wait: with a shorter expiry a second caller gives up while creation is going
// well, and a third one creates concurrently.
inline constexpr Duration kDefaultCreateLockExpiry = std::chrono::minutes(6);

class DeployExecutor final : public executortype::ExecutorType,
                             public std::enable_shared_from_this<DeployExecutor> {
  struct Passkey {};

 public:
  // Reads ENABLE_ISTIO, RUNTIME_IMAGE_PULL_POLICY, the reaper interval and DISABLE_OWNER_REFERENCES;
  // registers the Function handlers (and newdeploy's Environment handler) on every shared factory. The
  // error of a handler that cannot be added (worded by the traits).
  static Result<std::shared_ptr<DeployExecutor>> Make(const Traits& traits, DeployDeps deps);
  DeployExecutor(Passkey, const Traits& traits, DeployDeps deps);
  ~DeployExecutor() override;

  Error AddNamespace(const Context& ctx, const std::string& ns, utils::manager::Interface& group) override;
  void AdoptExistingResources(const Context& ctx) override;
  void CleanupOldExecutorObjects(const Context& ctx) override;
  void DeleteFuncSvcFromCache(const Context& ctx, const fscache::FuncSvc& fsvc) override;
  Error DumpDebugInfo(const Context&) override { return Error(); }
  boost::asio::awaitable<executortype::FuncSvcResult> GetFuncSvc(Context ctx,
                                                                 executortype::FunctionPtr fn) override;
  boost::asio::awaitable<executortype::FuncSvcResult> GetFuncSvcFromCache(
      Context ctx, executortype::FunctionPtr fn) override;
  std::string GetTypeName(const Context&) override { return TypeName(traits_.kind); }
  bool IsValid(const Context& ctx, const fscache::FuncSvc& fsvc) override;
  void MarkSpecializationFailure(const Context&, const v1::ObjectMeta&) override {}
  Error RefreshFuncPods(const Context& ctx, const log::Logger& logger, const v1::Function& fn) override;
  void Run(const Context& ctx, utils::manager::Interface& group) override;
  Error TapService(const Context& ctx, const std::string& address) override;
  void UnTapService(const Context&, const v1::ObjectMeta&, const std::string&) override {}

  // The operations behind the handlers and the reaper, for tests and the handlers' tasks.
  boost::asio::awaitable<executortype::FuncSvcResult> CreateFunction(Context ctx,
                                                                     executortype::FunctionPtr fn);
  boost::asio::awaitable<Error> UpdateFunction(Context ctx, executortype::FunctionPtr old_fn,
                                               executortype::FunctionPtr new_fn);
  boost::asio::awaitable<Error> DeleteFunction(Context ctx, executortype::FunctionPtr fn);
  boost::asio::awaitable<Error> UpdateFuncDeployment(Context ctx, v1::Function fn,
                                                     std::optional<v1::Environment> env);
  boost::asio::awaitable<void> DoIdleObjectReaper(Context ctx);
  // The pod template (whole Deployment) of a function as the type builds it.
  boost::asio::awaitable<Result<nlohmann::json>> GetDeploymentSpec(Context ctx, v1::Function fn,
                                                                   std::optional<v1::Environment> env,
                                                                   int32_t replicas, std::string name,
                                                                   Labels labels, Labels annotations);

  const std::shared_ptr<fscache::FunctionServiceCache>& fs_cache() const { return fs_cache_; }
  bool use_istio() const { return use_istio_; }
  const std::string& image_pull_policy() const { return pull_policy_; }
  Duration reaper_interval() const { return reaper_interval_; }

 private:
  struct Listers {
    kube::SharedIndexInformerPtr deployments;
    kube::SharedIndexInformerPtr services;
  };
  struct Created {
    nlohmann::json object;
    bool created = false;  // by this call (the clean-up after a failure removes only such objects)
  };
  // CreateOrGetDeployment's `created_uid` (the caller's, alive while it awaits) gets the UID of a
  // Deployment this call created, also when the wait for it failed afterwards.

  Error AddFunctionHandlers(generated::SharedInformerFactory& factory);
  Error AddEnvironmentHandler(generated::SharedInformerFactory& factory);
  void SetListers(const std::string& ns, kube::SharedInformerFactory& factory);
  std::optional<Listers> ListersOf(const std::string& ns) const;
  bool OwnType(const v1::Function& fn) const;
  std::string FunctionNS(const std::string& ns) const;
  std::optional<nlohmann::json> Owner(const v1::Function& fn) const;

  boost::asio::awaitable<Result<executortype::FuncSvcPtr>> FnCreate(Context ctx,
                                                                    executortype::FunctionPtr fn);
  boost::asio::awaitable<Result<Created>> CreateOrGetSvc(Context ctx, v1::Function fn, Labels labels,
                                                         Labels annotations, std::string name,
                                                         std::string ns);
  boost::asio::awaitable<Result<Created>> CreateOrGetDeployment(Context ctx, v1::Function fn,
                                                                std::optional<v1::Environment> env,
                                                                std::string name, Labels labels,
                                                                Labels annotations, std::string ns,
                                                                std::string* created_uid);
  boost::asio::awaitable<Result<nlohmann::json>> WaitForDeploy(Context ctx, nlohmann::json deployment,
                                                               int32_t replicas, int64_t timeout);
  boost::asio::awaitable<Error> ScaleDeployment(Context ctx, std::string ns, std::string name,
                                                int32_t replicas);
  // Deletes the Service, the autoscaler and the Deployment of that name; not-found counts as done. With
  // `only`, an object is deleted only while it is the one of that UID (a clean-up after a failed create
  // removes what that create made, never a later create's objects).
  boost::asio::awaitable<Error> Cleanup(Context ctx, std::string ns, std::string name,
                                        std::map<std::string, std::string> only);
  boost::asio::awaitable<Error> FnDelete(Context ctx, executortype::FunctionPtr fn);
  boost::asio::awaitable<void> Adopt(Context ctx);
  boost::asio::awaitable<void> CleanupOld(Context ctx);
  boost::asio::awaitable<Error> Refresh(Context ctx, v1::Function fn);
  boost::asio::awaitable<void> RollEnvironment(Context ctx, v1::Environment env);
  void Spawn(std::function<boost::asio::awaitable<void>()> task);

  const Traits& traits_;
  DeployDeps deps_;
  log::Logger logger_;
  std::shared_ptr<fscache::FunctionServiceCache> fs_cache_;
  throttler::ThrottlerPtr throttler_;
  hpa::HpaOperations hpaops_;
  std::string pull_policy_;
  bool use_istio_ = false;
  bool owner_references_ = true;
  Duration reaper_interval_;

  mutable Mutex mu_;
  std::map<std::string, Listers> listers_ GUARDED_BY(mu_);
  // Factories of namespaces added at run time, whose informers fill the listers; a task of the group
  // AddNamespace was given stops them when its context ends.
  std::vector<std::shared_ptr<void>> added_factories_ GUARDED_BY(mu_);
};

}  // namespace quarvel::executor::deployexec
