// The HTTP trigger set: watches HTTP triggers and functions in every watched namespace and keeps the route
// table current. Every change asks for a rebuild through a 20 ms debouncer; one rebuild loop lists the watch
// caches, builds a whole new table and swaps it into the table holder, so a request never sees a half-built
// table. The set also starts the Ingress work of HTTP triggers, and drops the resolver's kept answers that
// hold an older record of a function that changed or went away.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/core/clock.h"
#include "lib/core/context.h"
#include "lib/core/thread_annotations.h"
#include "lib/http/mux.h"
#include "lib/kube/informer/informer.h"
#include "lib/kube/rest/client.h"
#include "lib/log/logger.h"
#include "pkg/generated/clientset.h"
#include "pkg/router/function_reference_resolver.h"
#include "pkg/router/route_table.h"
#include "pkg/utils/manager/manager.h"

namespace quarvel::router {

// Coalesces calls: each call restarts the quiet period; when it passes, `fire` runs once (on a clock
// thread).
class Debouncer final {
 public:
  Debouncer(Duration quiet, ClockPtr clock, std::function<void()> fire);
  ~Debouncer();
  void Call();

 private:
  const Duration quiet_;
  const ClockPtr clock_;
  const std::function<void()> fire_;
  Mutex mu_;
  TimerPtr timer_ GUARDED_BY(mu_);
};

// Ingress work of HTTP triggers, started for each trigger event.
class IngressHooks {
 public:
  virtual ~IngressHooks() = default;
  virtual void Created(TriggerPtr trigger) = 0;
  virtual void Updated(TriggerPtr old_trigger, TriggerPtr new_trigger) = 0;
  virtual void Deleted(TriggerPtr trigger) = 0;
};

struct TriggerSetOptions {
  log::Logger logger;
  generated::ClientsetPtr clients;
  RouteTableDeps table;
  // Where the feature configuration is read at every rebuild.
  std::string feature_config_path = std::string(featureconfig::kFeatureConfigPath);
  bool use_encoded_path = false;
  // Null: no Ingress work.
  std::shared_ptr<IngressHooks> ingress;
  ClockPtr clock = RealClock();
  Duration resync = std::chrono::minutes(30);
  Duration debounce = std::chrono::milliseconds(20);
  // How long the rebuilds must pause before the memory the replaced tables left free goes back to the
  // system.
  Duration release_after = std::chrono::milliseconds(250);
};

class HTTPTriggerSet final : public std::enable_shared_from_this<HTTPTriggerSet> {
 public:
  // Makes the informers of `namespaces` with their handlers; nothing runs yet.
  static Result<std::shared_ptr<HTTPTriggerSet>> Make(TriggerSetOptions options,
                                                      const std::vector<std::string>& namespaces);
  ~HTTPTriggerSet();

  // Attaches the table holder: adds the rebuild loop and the informers to `group` and asks for a first
  // rebuild. Everything runs until `ctx` ends.
  void SubscribeRouter(const Context& ctx, utils::manager::Interface& group, http::MutableRouter* holder);

  // Starts watching one more namespace (once; a failed addition is tried again by the next call).
  Error AddNamespace(const Context& ctx, const std::string& ns, utils::manager::Interface& group);

  // Asks for a rebuild (debounced).
  void SyncTriggers();

  // Rebuilds done so far.
  uint64_t rebuilds() const { return rebuilds_.load(); }

 private:
  class Caches;
  struct Informers {
    kube::SharedIndexInformerPtr triggers;
    kube::SharedIndexInformerPtr functions;
  };

  explicit HTTPTriggerSet(TriggerSetOptions options);
  Result<Informers> MakeInformers(const std::string& ns);
  Error AddHandlers(const Informers& informers);
  void UpdateRouterLoop(const Context& ctx);
  void Rebuild();

  TriggerSetOptions options_;
  std::shared_ptr<Caches> caches_;
  std::unique_ptr<FunctionReferenceResolver> resolver_;
  std::unique_ptr<Debouncer> debouncer_;
  std::unique_ptr<Debouncer> release_;
  http::MutableRouter* holder_ = nullptr;

  mutable SharedMutex informers_mu_;
  std::map<std::string, Informers> informers_ GUARDED_BY(informers_mu_);

  Mutex tokens_mu_;
  CondVar tokens_cv_;
  int tokens_ GUARDED_BY(tokens_mu_) = 0;
  // Rebuilds have paused: the free pages may go back to the system.
  bool release_pending_ GUARDED_BY(tokens_mu_) = false;
  std::atomic<uint64_t> rebuilds_{0};
};

}  // namespace quarvel::router

namespace quarvel::router {

// Watches namespaces labelled "<api group>/managed" = "true" and gives each to the set's AddNamespace (on
// its first sight and whenever an update shows the label). Registers one group task that runs the watch
// until `ctx` ends. A namespace that loses the label keeps its watch.
void StartNSWatcher(const Context& ctx, const log::Logger& logger, kube::RestClientPtr client,
                    std::shared_ptr<HTTPTriggerSet> set, utils::manager::Interface& group);

}  // namespace quarvel::router
