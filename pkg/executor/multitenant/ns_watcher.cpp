/*
 * Watches the namespaces that carry the managed label and registers each with the resolver, the
 * service account setup and the executor types. The informer's handlers share one registrar, and
 * both added and updated namespaces end in its same method. That method therefore runs again for
 * namespaces it already knows, and its steps have to bear repetition. One group task owns the run:
 * it starts the factory, waits for the first sync, sleeps until its context ends and then shuts
 * the factory down.
 */
#include "pkg/executor/multitenant/ns_watcher.h"

#include <chrono>
#include <memory>
#include <utility>

#include "lib/kube/rest/resource.h"
#include "pkg/executor/executortype/blocking.h"
#include "pkg/utils/serviceaccount/serviceaccount.h"

namespace quarvel::executor::multitenant {

namespace {

// Shared by both handlers. `group` and `resolver` are plain pointers, so what they point to must
// outlive the watch.
struct Registrar {
  Context ctx;
  log::Logger logger;
  kube::RestClientPtr client;
  executortype::ExecutorTypes types;
  utils::manager::Interface* group;
  utils::nsresolver::NamespaceResolver* resolver;
  std::function<void(const std::string&)> on_namespace;

  void Register(const std::string& ns) {
    resolver->AddNamespace(ns);
    // The coroutine takes its values as parameters, which are copied into its frame; captures
    // would belong to a temporary closure that the coroutine does not keep alive.
    executortype::RunBlocking(
        client->executor(),
        [](Context c, kube::RestClientPtr k, log::Logger l, std::string n) -> boost::asio::awaitable<int> {
          co_await utils::setupSAAndRoleBindings(std::move(c), std::move(k), std::move(l), std::move(n),
                                                 utils::fetcherCheck);
          co_return 0;
        }(ctx, client, logger, ns));
    for (const auto& [name, type] : types) {
      // A type that fails is logged and the others still get the namespace; a later update event
      // tries all of them again.
      Error err = type->AddNamespace(ctx, ns, *group);
      if (err) {
        logger.Error("multitenant.NSWatcher: AddNamespace failed", log::String("namespace", ns),
                     log::Error(err));
      }
    }
    // Calling an empty std::function would throw, and the option may be left unset.
    if (on_namespace) on_namespace(ns);
    logger.Info("multitenant.NSWatcher: registered namespace", log::String("namespace", ns));
  }
};

// A null object or one without a name gives an empty string, which the add handler uses to skip
// it.
std::string NameOf(const kube::ObjectPtr& obj) {
  return obj ? obj->raw.value("/metadata/name"_json_pointer, "") : "";
}

}  // namespace

std::string ManagedLabel() { return std::string(kube::kQuarvelGroup) + "/managed"; }

void StartNSWatcher(const Context& ctx, const log::Logger& logger, kube::RestClientPtr client,
                    const executortype::ExecutorTypes& types, utils::manager::Interface& group,
                    NSWatcherOptions options) {
  const std::string selector = ManagedLabel() + "=true";
  auto registrar = std::make_shared<Registrar>(
      Registrar{ctx, logger, client, types, &group,
                options.resolver ? options.resolver : &utils::nsresolver::DefaultNSResolver(),
                std::move(options.on_namespace)});
  // The half-hourly resynchronisation replays known namespaces as updates, and so repeats their
  // registration.
  auto factory = std::make_shared<kube::SharedInformerFactory>(
      client, std::chrono::minutes(30),
      kube::FactoryOptions{
          .tweak_list_options = [selector](kube::ListOptions& o) { o.label_selector = selector; },
          // The client's own executor, not a thread of the factory: the client's pooled connections keep
          // the executor they last served, and the client outlives this factory.
          .executor = client->executor()});
  auto informer = factory->InformerFor(kube::resources::kNamespaces);
  const std::string label = ManagedLabel();
  Error err = informer->AddEventHandler(
      {.add_func =
           [registrar](const kube::ObjectPtr& obj, bool) {
             const std::string name = NameOf(obj);
             if (!name.empty()) registrar->Register(name);
           },
       .update_func =
           [registrar, label](const kube::ObjectPtr&, const kube::ObjectPtr& obj) {
             // A slash inside a JSON pointer's key is written "~1": "quarvel.io/managed" becomes
             // "/metadata/labels/quarvel.io~1managed". Left as it is, it would point one level
             // deeper.
             const nlohmann::json::json_pointer p("/metadata/labels/" + label.substr(0, label.find('/')) +
                                                  "~1" + label.substr(label.find('/') + 1));
             if (obj && obj->raw.contains(p) && obj->raw[p] == "true") registrar->Register(NameOf(obj));
           }});
  if (err) logger.Error("multitenant.NSWatcher: cannot watch namespaces", log::Error(err));
  // The captures keep the factory and the informer alive after this function has returned.
  group.Add(ctx, [factory, informer, logger, selector](const Context& task_ctx) {
    logger.Info("multitenant.NSWatcher: started", log::String("label", selector));
    factory->Start(task_ctx);
    kube::WaitForCacheSync(task_ctx, {[informer] { return informer->HasSynced(); }});
    logger.Info("multitenant.NSWatcher: cache synced \u2014 watching for new namespaces");
    task_ctx.Wait();
    logger.Info("multitenant.NSWatcher: stopped");
    factory->Shutdown();
  });
}

}  // namespace quarvel::executor::multitenant
