#include "pkg/router/trigger_set.h"

#include <fmt/format.h>

#include <utility>

#ifdef QUARVEL_HAVE_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

#include "pkg/generated/informers/factory.h"
#include "pkg/generated/informers/lister.h"
#include "pkg/utils/nsresolver/nsresolver.h"

namespace quarvel::router {

namespace {
// Rebuild requests that may wait while a rebuild runs; more would change nothing, since every rebuild
// reads the whole state.
constexpr int kMaxPendingRebuilds = 10;

// The objects of the table a rebuild replaced go back to the rebuild thread's allocator cache; handing
// the cache back lets the pages they fill become free pages, which ReleaseFreePages can return.
void ReturnThreadCache() {
#ifdef QUARVEL_HAVE_TCMALLOC
  MallocExtension::instance()->MarkThreadIdle();
#endif
}

// The allocator keeps free pages for later use, so after a rebuild the process would go on holding the
// replaced table (about 30 MB with 10,000 triggers) as free memory. Returning it costs the next rebuild
// the page faults of its new table (a rebuild with 10,000 triggers took several times as long), so it is
// done once rebuilds have paused, and in steps, so that no step holds the allocator's page lock long.
void ReleaseFreePages() {
#ifdef QUARVEL_HAVE_TCMALLOC
  constexpr size_t kStep = size_t{4} << 20;
  size_t free_bytes = 0;
  if (!MallocExtension::instance()->GetNumericProperty("tcmalloc.pageheap_free_bytes", &free_bytes)) return;
  for (size_t released = 0; released < free_bytes; released += kStep) {
    MallocExtension::instance()->ReleaseToSystem(kStep);
  }
#endif
}
}  // namespace

Debouncer::Debouncer(Duration quiet, ClockPtr clock, std::function<void()> fire)
    : quiet_(quiet), clock_(std::move(clock)), fire_(std::move(fire)) {}

Debouncer::~Debouncer() {
  MutexLock lock(mu_);
  if (timer_) timer_->Stop();
}

void Debouncer::Call() {
  MutexLock lock(mu_);
  if (timer_) timer_->Stop();
  timer_ = clock_->AfterFunc(quiet_, fire_);
}

// The function watch caches as the resolver reads them, under the set's informer lock.
class HTTPTriggerSet::Caches final : public FunctionCaches {
 public:
  explicit Caches(HTTPTriggerSet* set) : set_(set) {}
  bool HasNamespace(const std::string& ns) const override {
    ReaderMutexLock lock(set_->informers_mu_);
    return set_->informers_.contains(ns);
  }
  Result<FunctionPtr> Get(const std::string& ns, const std::string& name) const override {
    kube::SharedIndexInformerPtr informer;
    {
      ReaderMutexLock lock(set_->informers_mu_);
      auto it = set_->informers_.find(ns);
      if (it == set_->informers_.end()) return Errorf("informer for namespace {} not found", ns);
      informer = it->second.functions;
    }
    return generated::Typed<v1::Function>(informer->GetIndexer()->GetByKey(ns + "/" + name));
  }

 private:
  HTTPTriggerSet* set_;
};

HTTPTriggerSet::HTTPTriggerSet(TriggerSetOptions options) : options_(std::move(options)) {
  options_.logger = options_.logger.Named("http_trigger_set");
}

HTTPTriggerSet::~HTTPTriggerSet() {
  debouncer_.reset();
  release_.reset();
}

Result<std::shared_ptr<HTTPTriggerSet>> HTTPTriggerSet::Make(TriggerSetOptions options,
                                                             const std::vector<std::string>& namespaces) {
  std::shared_ptr<HTTPTriggerSet> set(new HTTPTriggerSet(std::move(options)));
  set->caches_ = std::make_shared<Caches>(set.get());
  set->resolver_ =
      std::make_unique<FunctionReferenceResolver>(set->options_.logger, set->caches_, set->options_.clock);
  std::weak_ptr<HTTPTriggerSet> weak = set;
  set->debouncer_ = std::make_unique<Debouncer>(set->options_.debounce, set->options_.clock, [weak] {
    auto self = weak.lock();
    if (!self) return;
    MutexLock lock(self->tokens_mu_);
    if (self->tokens_ < kMaxPendingRebuilds) ++self->tokens_;
    self->tokens_cv_.NotifyAll();
  });
  // The release runs on the rebuild loop's thread, not on the clock's, whose other timers it would hold up.
  set->release_ = std::make_unique<Debouncer>(set->options_.release_after, set->options_.clock, [weak] {
    auto self = weak.lock();
    if (!self) return;
    MutexLock lock(self->tokens_mu_);
    self->release_pending_ = true;
    self->tokens_cv_.NotifyAll();
  });
  for (const std::string& ns : namespaces) {
    Result<Informers> informers = set->MakeInformers(ns);
    if (!informers.ok()) return informers.error();
    if (Error err = set->AddHandlers(*informers)) return err;
    WriterMutexLock lock(set->informers_mu_);
    set->informers_[ns] = *informers;
  }
  return set;
}

Result<HTTPTriggerSet::Informers> HTTPTriggerSet::MakeInformers(const std::string& ns) {
  // The factory only builds the informers, on the client's executor; the group manager runs them.
  kube::FactoryOptions factory_options;
  factory_options.ns = ns;
  factory_options.executor = options_.clients->rest()->executor();
  kube::SharedInformerFactory factory(options_.clients->rest(), options_.resync, std::move(factory_options));
  // The router reads only the records: with thousands of triggers and functions, keeping every whole
  // document beside its record would double what the caches hold.
  kube::InformerOptions triggers;
  triggers.decode = generated::DecodeAs<v1::HTTPTrigger>();
  triggers.transform = kube::KeepOnlyMetadata();
  kube::InformerOptions functions;
  functions.decode = generated::DecodeAs<v1::Function>();
  functions.transform = kube::KeepOnlyMetadata();
  return Informers{factory.InformerFor(generated::V1Traits<v1::HTTPTrigger>::resource(), std::move(triggers)),
                   factory.InformerFor(generated::V1Traits<v1::Function>::resource(), std::move(functions))};
}

Error HTTPTriggerSet::AddHandlers(const Informers& informers) {
  std::weak_ptr<HTTPTriggerSet> weak = weak_from_this();
  Error err = informers.triggers->AddEventHandler({
      .add_func =
          [weak](const kube::ObjectPtr& obj, bool) {
            auto self = weak.lock();
            if (!self) return;
            if (self->options_.ingress)
              self->options_.ingress->Created(generated::Typed<v1::HTTPTrigger>(obj));
            self->SyncTriggers();
          },
      .update_func =
          [weak](const kube::ObjectPtr& old_obj, const kube::ObjectPtr& new_obj) {
            auto self = weak.lock();
            auto old_t = generated::Typed<v1::HTTPTrigger>(old_obj);
            auto new_t = generated::Typed<v1::HTTPTrigger>(new_obj);
            if (!self || !old_t || !new_t) return;
            if (old_t->metadata.resource_version == new_t->metadata.resource_version) return;
            if (self->options_.ingress) self->options_.ingress->Updated(old_t, new_t);
            self->SyncTriggers();
          },
      .delete_func =
          [weak](const kube::DeleteEvent& event) {
            auto self = weak.lock();
            if (!self) return;
            self->SyncTriggers();
            auto t = generated::Typed<v1::HTTPTrigger>(kube::DeletedObject(event));
            if (self->options_.ingress && t) self->options_.ingress->Deleted(t);
          },
  });
  if (err) return err;
  return informers.functions->AddEventHandler({
      .add_func =
          [weak](const kube::ObjectPtr&, bool) {
            if (auto self = weak.lock()) self->SyncTriggers();
          },
      .update_func =
          [weak](const kube::ObjectPtr& old_obj, const kube::ObjectPtr& new_obj) {
            auto self = weak.lock();
            auto old_fn = generated::Typed<v1::Function>(old_obj);
            auto new_fn = generated::Typed<v1::Function>(new_obj);
            if (!self || !old_fn || !new_fn) return;
            if (old_fn->metadata.resource_version == new_fn->metadata.resource_version) return;
            self->resolver_->InvalidateFunction(new_fn->metadata.namespace_, new_fn->metadata.name,
                                                new_fn->metadata.resource_version);
            self->SyncTriggers();
          },
      .delete_func =
          [weak](const kube::DeleteEvent& event) {
            auto self = weak.lock();
            if (!self) return;
            // Triggers naming a deleted function leave the table at the next rebuild instead of routing to
            // its last record until their kept answers expire.
            if (auto fn = generated::Typed<v1::Function>(kube::DeletedObject(event))) {
              self->resolver_->InvalidateFunction(fn->metadata.namespace_, fn->metadata.name, "");
            }
            self->SyncTriggers();
          },
  });
}

void HTTPTriggerSet::SyncTriggers() { debouncer_->Call(); }

void HTTPTriggerSet::SubscribeRouter(const Context& ctx, utils::manager::Interface& group,
                                     http::MutableRouter* holder) {
  holder_ = holder;
  std::shared_ptr<HTTPTriggerSet> self = shared_from_this();
  group.Add(ctx, [self](const Context& task_ctx) { self->UpdateRouterLoop(task_ctx); });
  SyncTriggers();
  std::map<std::string, kube::SharedIndexInformerPtr> functions;
  std::map<std::string, kube::SharedIndexInformerPtr> triggers;
  {
    ReaderMutexLock lock(informers_mu_);
    for (const auto& [ns, informers] : informers_) {
      functions[ns] = informers.functions;
      triggers[ns] = informers.triggers;
    }
  }
  group.AddInformers(ctx, functions);
  group.AddInformers(ctx, triggers);
}

Error HTTPTriggerSet::AddNamespace(const Context& ctx, const std::string& ns,
                                   utils::manager::Interface& group) {
  {
    ReaderMutexLock lock(informers_mu_);
    if (informers_.contains(ns)) return Error();
  }
  // The process's resolver learns of the namespace; whether this set watches it is the set's own record,
  // so a namespace whose first addition failed is tried again.
  utils::nsresolver::DefaultNSResolver().AddNamespace(ns);
  options_.logger.Info("router.AddNamespace: setting up informers", log::String("namespace", ns));
  Result<Informers> informers = MakeInformers(ns);
  if (!informers.ok()) return informers.error();
  if (Error handlers = AddHandlers(*informers)) {
    // Not recorded: the next event for the namespace tries again.
    return Errorf("router.AddNamespace {}: {}", ns, handlers);
  }
  {
    WriterMutexLock lock(informers_mu_);
    if (!informers_.emplace(ns, *informers).second) return Error();
  }
  group.Add(ctx, [i = informers->functions](const Context& task_ctx) { i->Run(task_ctx); });
  group.Add(ctx, [i = informers->triggers](const Context& task_ctx) { i->Run(task_ctx); });
  // The caches fill on their own; each object they list asks for a rebuild, so nothing waits for them here
  // (a namespace that never syncs must not hold up the next one).
  options_.logger.Info("router.AddNamespace: done", log::String("namespace", ns));
  SyncTriggers();
  return Error();
}

void HTTPTriggerSet::UpdateRouterLoop(const Context& ctx) {
  Registration wake = ctx.OnDone([this] {
    MutexLock lock(tokens_mu_);
    tokens_cv_.NotifyAll();
  });
  for (;;) {
    bool release = false;
    {
      MutexLock lock(tokens_mu_);
      while (tokens_ == 0 && !release_pending_ && !ctx.Done()) tokens_cv_.Wait(lock);
      if (ctx.Done()) return;
      // A rebuild goes first; its own pause then decides the release.
      release = tokens_ == 0;
      release_pending_ = false;
      if (!release) --tokens_;
    }
    if (release) {
      ReleaseFreePages();
      continue;
    }
    Rebuild();
    ReturnThreadCache();
    release_->Call();
  }
}

void HTTPTriggerSet::Rebuild() {
  RouteTableInput input;
  {
    ReaderMutexLock lock(informers_mu_);
    for (const auto& [ns, informers] : informers_) {
      for (const kube::ObjectPtr& obj : informers.triggers->GetIndexer()->List()) {
        if (auto t = generated::Typed<v1::HTTPTrigger>(obj)) input.triggers.push_back(std::move(t));
      }
      for (const kube::ObjectPtr& obj : informers.functions->GetIndexer()->List()) {
        if (auto fn = generated::Typed<v1::Function>(obj)) input.functions.push_back(std::move(fn));
      }
    }
  }
  Result<featureconfig::FeatureConfig> config =
      featureconfig::GetFeatureConfig(options_.logger, options_.feature_config_path);
  if (!config.ok()) {
    options_.logger.Error("error updating router", log::Error(config.error()));
    return;
  }
  input.config = std::move(config).value();
  input.use_encoded_path = options_.use_encoded_path;
  http::RouterPtr table = BuildRouteTable(options_.table, input, *resolver_);
  if (holder_) holder_->Store(std::move(table));
  ++rebuilds_;
}

}  // namespace quarvel::router

namespace quarvel::router {

void StartNSWatcher(const Context& ctx, const log::Logger& logger, kube::RestClientPtr client,
                    std::shared_ptr<HTTPTriggerSet> set, utils::manager::Interface& group) {
  const std::string label = std::string(kube::kQuarvelGroup) + "/managed";
  const std::string selector = label + "=true";
  auto factory = std::make_shared<kube::SharedInformerFactory>(
      client, std::chrono::minutes(30),
      kube::FactoryOptions{
          .tweak_list_options = [selector](kube::ListOptions& o) { o.label_selector = selector; }});
  auto informer = factory->InformerFor(kube::resources::kNamespaces);
  utils::manager::Interface* g = &group;
  auto add = [ctx, logger, set, g](const std::string& ns) {
    if (ns.empty()) return;
    if (Error err = set->AddNamespace(ctx, ns, *g)) {
      logger.Error("router.NSWatcher: AddNamespace failed", log::String("namespace", ns), log::Error(err));
    }
  };
  auto name_of = [](const kube::ObjectPtr& obj) -> std::string {
    if (!obj) return "";
    return obj->raw.value("/metadata/name"_json_pointer, std::string());
  };
  Error err = informer->AddEventHandler(
      {.add_func = [add, name_of](const kube::ObjectPtr& obj, bool) { add(name_of(obj)); },
       .update_func =
           [add, name_of, label](const kube::ObjectPtr&, const kube::ObjectPtr& obj) {
             const nlohmann::json::json_pointer p("/metadata/labels/" + label.substr(0, label.find('/')) +
                                                  "~1" + label.substr(label.find('/') + 1));
             if (obj && obj->raw.contains(p) && obj->raw[p] == "true") add(name_of(obj));
           }});
  if (err) logger.Error("router.NSWatcher: cannot watch namespaces", log::Error(err));
  group.Add(ctx, [factory, informer, logger, selector](const Context& task_ctx) {
    logger.Info("router.NSWatcher: started", log::String("label", selector));
    factory->Start(task_ctx);
    kube::WaitForCacheSync(task_ctx, {[informer] { return informer->HasSynced(); }});
    logger.Info("router.NSWatcher: cache synced \u2014 watching for new namespaces");
    task_ctx.Wait();
    logger.Info("router.NSWatcher: stopped");
    factory->Shutdown();
  });
}

}  // namespace quarvel::router
