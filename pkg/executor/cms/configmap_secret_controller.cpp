/*
 * Recycles the pods of functions when a ConfigMap or Secret they refer to changes. Update events
 * come from informers handed to MakeConfigSecretController or from those AddNamespace starts
 * later, and both kinds end in OnUpdate. That method lists the functions in the changed object's
 * namespace, keeps those that name the object, and has each one's executor type refresh its pods.
 * The map watched_, guarded by mu_, records the namespaces already covered, so that AddNamespace
 * does not watch one twice.
 */
#include "pkg/executor/cms/configmap_secret_controller.h"

#include <fmt/format.h>

#include <chrono>
#include <set>
#include <utility>
#include <vector>

#include "lib/kube/rest/resource.h"
#include "pkg/apis/core/v1/codec.h"
#include "pkg/executor/executortype/blocking.h"

namespace quarvel::executor::cms {

namespace {

// Each resync delivers unchanged objects as updates again; OnUpdate drops them by comparing
// resource versions.
constexpr Duration kResync = std::chrono::minutes(30);

// Looks the key up by JSON pointer, so "name" reads /metadata/name. A null object or a missing
// field gives an empty string.
std::string Meta(const kube::ObjectPtr& obj, const char* key) {
  return obj ? obj->raw.value(nlohmann::json::json_pointer(std::string("/metadata/") + key), "") : "";
}

boost::asio::awaitable<Result<std::vector<v1::Function>>> ListFunctions(generated::ClientsetPtr client,
                                                                        Context ctx, std::string ns) {
  auto list = co_await client->CoreV1().Functions(ns).List(ctx);
  if (!list.ok()) co_return list.error();
  co_return std::move(list->items);
}

// Carries the list and the error side by side; when err is set, functions is empty.
struct Listed {
  std::vector<v1::Function> functions;
  Error err;
};

boost::asio::awaitable<Listed> ListFunctionsOrError(generated::ClientsetPtr client, Context ctx,
                                                    std::string ns) {
  Result<std::vector<v1::Function>> r =
      co_await ListFunctions(std::move(client), std::move(ctx), std::move(ns));
  if (!r.ok()) co_return Listed{{}, r.error()};
  co_return Listed{std::move(r).value(), Error()};
}

}  // namespace

ConfigSecretController::ConfigSecretController(Context ctx, log::Logger logger,
                                               generated::ClientsetPtr quarvel_client,
                                               kube::RestClientPtr kube_client,
                                               executortype::ExecutorTypes types)
    : ctx_(std::move(ctx)),
      logger_(std::move(logger)),
      quarvel_client_(std::move(quarvel_client)),
      kube_client_(std::move(kube_client)),
      types_(std::move(types)) {}

void ConfigSecretController::OnConfigMapUpdate(const kube::ObjectPtr& o, const kube::ObjectPtr& n) {
  OnUpdate(false, o, n);
}
void ConfigSecretController::OnSecretUpdate(const kube::ObjectPtr& o, const kube::ObjectPtr& n) {
  OnUpdate(true, o, n);
}

void ConfigSecretController::OnUpdate(bool secret, const kube::ObjectPtr& old_obj,
                                      const kube::ObjectPtr& new_obj) {
  if (Meta(old_obj, "resourceVersion") == Meta(new_obj, "resourceVersion")) return;  // a resync
  const std::string name = Meta(new_obj, "name");
  const std::string ns = Meta(new_obj, "namespace");
  const char* name_key = secret ? "secret_name" : "configmap_name";
  const char* ns_key = secret ? "secret_namespace" : "configmap_namespace";

  // Informer handlers are plain callbacks that cannot co_await, so the calling thread waits here
  // until the list has arrived.
  Listed listed =
      executortype::RunBlocking(kube_client_->executor(), ListFunctionsOrError(quarvel_client_, ctx_, ns));
  std::vector<v1::Function> related;
  // After a failed list there are no functions to go through, so the method logs this and leaves
  // at the empty check below.
  if (listed.err) {
    logger_.Error(
        secret ? "Failed to get functions related to secret" : "Failed to get functions related to configmap",
        log::String(name_key, name), log::String(ns_key, ns));
  }
  for (v1::Function& fn : listed.functions) {
    // A flag instead of a push inside the loop: a function that refers to the same object twice is
    // still recycled once.
    bool match = false;
    if (secret) {
      for (const auto& ref : fn.spec.secrets) match = match || (ref.name == name && ref.namespace_ == ns);
    } else {
      for (const auto& ref : fn.spec.configmaps) match = match || (ref.name == name && ref.namespace_ == ns);
    }
    if (match) related.push_back(std::move(fn));
  }
  if (related.empty()) return;
  logger_.Debug(secret ? "Secret changed" : "Configmap changed", log::String(name_key, name),
                log::String(ns_key, ns));
  for (const v1::Function& fn : related) {
    const std::string& type_name = fn.spec.invoke_strategy.execution_strategy.executor_type;
    auto it = types_.find(type_name);
    // An unregistered executor type becomes an error like a failed refresh. Either is logged for
    // its function, and the loop goes on to the next.
    Error err = it == types_.end() ? New(fmt::format("unknown executor type '{}'", type_name))
                                   : it->second->RefreshFuncPods(ctx_, logger_, fn);
    if (err) {
      logger_.Error("Failed to recycle pods for function after configmap/secret changed", log::Error(err),
                    log::Any("function", v1::ToJson(fn)));
    }
  }
}

Error ConfigSecretController::AddNamespace(const std::string& ns) {
  if (ns.empty()) return Error();
  std::shared_ptr<kube::SharedInformerFactory> factory;
  {
    MutexLock lock(mu_);
    // Looking up a new namespace inserts false, and it is set to true under the same lock, so of
    // two concurrent calls for one namespace just one builds a factory. The other returns success
    // at once.
    if (watched_[ns]) return Error();
    watched_[ns] = true;
    factory =
        std::make_shared<kube::SharedInformerFactory>(kube_client_, kResync, kube::FactoryOptions{.ns = ns});
    // Kept in the controller so that the factory outlives this call.
    added_[ns] = factory;
  }
  auto self = this;
  Error err =
      factory->InformerFor(kube::resources::kConfigMaps)
          ->AddEventHandler({.update_func = [self](const kube::ObjectPtr& o, const kube::ObjectPtr& n) {
            self->OnConfigMapUpdate(o, n);
          }});
  if (err) return err;
  err = factory->InformerFor(kube::resources::kSecrets)
            ->AddEventHandler({.update_func = [self](const kube::ObjectPtr& o, const kube::ObjectPtr& n) {
              self->OnSecretUpdate(o, n);
            }});
  if (err) return err;
  // Started after both handlers are registered, so that no update arrives at an informer that has
  // none yet.
  factory->Start(ctx_);
  return Error();
}

Result<std::shared_ptr<ConfigSecretController>> MakeConfigSecretController(
    Context ctx, log::Logger logger, generated::ClientsetPtr quarvel_client, kube::RestClientPtr kube_client,
    executortype::ExecutorTypes types, const utils::InformerMap& configmap_informers,
    const utils::InformerMap& secret_informers) {
  // Logged first because the logger is moved into the controller on the next statement.
  logger.Debug("Creating ConfigMap & Secret Controller");
  auto controller = std::make_shared<ConfigSecretController>(
      std::move(ctx), std::move(logger), std::move(quarvel_client), std::move(kube_client), std::move(types));
  // The handlers capture a plain pointer and do not keep the controller alive: whoever receives it
  // must hold it for as long as these informers deliver events.
  ConfigSecretController* c = controller.get();
  for (const auto& [ns, informer] : configmap_informers) {
    Error err =
        informer->AddEventHandler({.update_func = [c](const kube::ObjectPtr& o, const kube::ObjectPtr& n) {
          c->OnConfigMapUpdate(o, n);
        }});
    if (err) return err;
    MutexLock lock(c->mu_);
    // Marks the namespace as covered. Without this, a later AddNamespace would start its own
    // informers for it, and each ConfigMap change would recycle the pods twice.
    c->watched_[ns] = true;
  }
  for (const auto& [ns, informer] : secret_informers) {
    Error err =
        informer->AddEventHandler({.update_func = [c](const kube::ObjectPtr& o, const kube::ObjectPtr& n) {
          c->OnSecretUpdate(o, n);
        }});
    if (err) return err;
  }
  return controller;
}

}  // namespace quarvel::executor::cms
