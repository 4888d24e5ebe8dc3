/*
 * Runs functions as Kubernetes Deployments, with a Service and an autoscaler beside them, for two
 * executor kinds that differ by a Traits value. Function events, address requests and adoption
 * lead to FnCreate, which finds, makes or takes over the three objects, waits for replicas where
 * it made or scaled them, and stores a record in fs_cache_. Updates, deletion and the idle reaper
 * start from that record, so they need a create to have succeeded first. API work runs as
 * coroutines on the Kubernetes client's executor; mu_ guards the listers and the factories added
 * at run time.
 */
#include "pkg/executor/deployexec/deploy_executor.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cctype>
#include <cstdlib>
#include <set>
#include <utility>

#include "lib/core/asio_context.h"
#include "lib/core/strconv.h"
#include "lib/kube/rest/resource.h"
#include "pkg/executor/executortype/blocking.h"
#include "pkg/executor/metrics/metrics.h"
#include "pkg/executor/reaper/reaper.h"
#include "pkg/executor/util/podspec.h"
#include "pkg/executor/util/utils.h"
#include "pkg/generated/informers/lister.h"
#include "pkg/throttler/throttler_asio.h"
#include "pkg/utils/nsresolver/nsresolver.h"
#include "pkg/utils/otel/otel.h"
#include "pkg/utils/utils.h"

namespace quarvel::executor::deployexec {

namespace asio = boost::asio;
using executortype::FuncSvcResult;
using executortype::FunctionPtr;
using nlohmann::json;

// The initialiser is positional, so a new field in Traits needs a value at the same place here and
// in Container(). The 120 seconds are the idle time of functions that set none. create_error and
// the two cache-miss texts are format patterns filled with a function and a cause, so both
// placeholders have to stay. The last text is empty, which makes Make return a handler
// registration error as it came.
const Traits& Traits::NewDeploy() {
  static const Traits t{Kind::kNewDeploy,
                        "new_deploy",
                        std::chrono::seconds(120),
                        "Newdeploy starts to clean orphaned resources",
                        "error creating k8s resources for function {}: {}",
                        "function type changed to new deployment, creating resources",
                        "error changing the function's type to newdeploy",
                        "updating deployment due to function/environment update",
                        "error updating function due to unable to find function service cache: {}: {}",
                        "fsvc not found in cache: {}: {}",
                        "error deleting service for newdeploy function",
                        "error deleting HPA for newdeploy function",
                        "error deleting deployment for newdeploy function",
                        "error adopting deploy",
                        "deploy",
                        ""};
  return t;
}

// Differs from newdeploy in more than wording: a function without an idle timeout of its own
// counts as idle after 60 seconds, and the last text is not empty, so Make wraps a handler
// registration error in it. That text takes one placeholder, the cause.
const Traits& Traits::Container() {
  static const Traits t{Kind::kContainer,
                        "CaaF",
                        std::chrono::seconds(60),
                        "CaaF starts to clean orphaned resources",
                        "error creating k8s resources for function {}: {}",
                        "function type changed to Container, creating resources",
                        "error changing the function's type to Container",
                        "updating deployment due to function update",
                        "error updating function due to unable to find function service cache {}: {}",
                        "fsvc not found in cache {}: {}",
                        "error deleting service for Container function",
                        "error deleting HPA for Container function",
                        "error deleting deployment for Container function",
                        "error adopting cn",
                        "cn",
                        "failed to add event handler for function informer: {}"};
  return t;
}

namespace {

// Resync period of the informers that AddNamespace creates. A resync hands the handlers unchanged
// objects as updates; UpdateFunction drops them by their equal resource version, and the
// Environment handler by the equal runtime image.
constexpr Duration kResync = std::chrono::minutes(30);
// Tries of one step of a create that takes over another instance's object and meets a conflict.
constexpr int kTakeOverAttempts = 5;
// Records younger than this are never reaped, whatever the function's idle timeout.
constexpr Duration kReaperMinAge = std::chrono::seconds(5);

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for a negative char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Key(const v1::ObjectMeta& meta) { return meta.namespace_ + "/" + meta.name; }

// An object without the annotation gives an empty string, so the create path treats it like an
// object of another instance and takes it over.
std::string InstanceOf(const json& obj) {
  return obj.value("/metadata/annotations/executorInstanceId"_json_pointer, std::string());
}

// A missing field becomes an empty string, but `obj` has to be a JSON object, since value() throws
// on other JSON types. IsValid and the reaper later find the objects again by the namespace and
// name stored here, and tell them apart by the kind.
fscache::ObjectReference Ref(const char* kind, const json& obj) {
  fscache::ObjectReference ref;
  ref.kind = kind;
  ref.namespace_ = obj.value("/metadata/namespace"_json_pointer, "");
  ref.name = obj.value("/metadata/name"_json_pointer, "");
  ref.uid = obj.value("/metadata/uid"_json_pointer, "");
  ref.api_version = obj.value("apiVersion", "");
  ref.resource_version = obj.value("/metadata/resourceVersion"_json_pointer, "");
  return ref;
}

int64_t AvailableReplicas(const json& deployment) {
  // Kubernetes leaves availableReplicas out of the status while it is zero, so an absent field
  // counts as 0.
  return deployment.value("/status/availableReplicas"_json_pointer, int64_t{0});
}

// The status describes the current spec: the controller has seen the latest change (a scale included), so
// its available count no longer includes pods of before.
bool StatusCurrent(const json& deployment) {
  // A scale from 1 to 3 raises the generation from, say, 4 to 5; until the controller has written
  // observedGeneration 5, the available count in the status belongs to the old spec and is not
  // used. Both fields absent gives 0 >= 0, which counts as current.
  return deployment.value("/status/observedGeneration"_json_pointer, int64_t{0}) >=
         deployment.value("/metadata/generation"_json_pointer, int64_t{0});
}

// Returns a reference into `fn`, so the result may not outlive the function it was read from.
const std::string& TypeOf(const v1::Function& fn) {
  return fn.spec.invoke_strategy.execution_strategy.executor_type;
}

}  // namespace

// Construction has two phases: weak_from_this() is empty until a shared_ptr owns the object, so
// the handlers cannot be added in the constructor. When a registration fails the new executor is
// dropped; handlers registered before the failure hold it weakly and then do nothing.
Result<std::shared_ptr<DeployExecutor>> DeployExecutor::Make(const Traits& traits, DeployDeps deps) {
  auto self = std::make_shared<DeployExecutor>(Passkey{}, traits, std::move(deps));
  for (const auto& [ns, factory] : self->deps_.own_factories) self->SetListers(ns, *factory);
  for (const auto& [ns, factory] : self->deps_.shared_factories) {
    if (Error err = self->AddFunctionHandlers(*factory)) {
      if (*traits.handler_add_failed == '\0') return err;
      return Wrap(err, fmt::format(fmt::runtime(traits.handler_add_failed), err.Text()));
    }
  }
  // Container functions have no Environment, so only newdeploy has to follow image changes.
  if (traits.kind == Kind::kNewDeploy) {
    for (const auto& [ns, factory] : self->deps_.shared_factories) {
      if (Error err = self->AddEnvironmentHandler(*factory)) return err;
    }
  }
  return self;
}

// Settings taken from process variables are read once, here, so a later change of them has no
// effect on a running executor. `deps` has been moved from by the time the body runs; the body
// must use deps_.
DeployExecutor::DeployExecutor(Passkey, const Traits& traits, DeployDeps deps)
    : traits_(traits), deps_(std::move(deps)), logger_(deps_.logger.Named(traits.logger_name)) {
  // Unset and empty both leave use_istio_ at its default. A value that does not parse is logged
  // and start-up goes on.
  if (const char* istio = std::getenv("ENABLE_ISTIO"); istio != nullptr && *istio != '\0') {
    Result<bool> parsed = strconv::ParseBool(istio);
    if (parsed.ok()) {
      use_istio_ = *parsed;
    } else {
      logger_.Error("failed to parse 'ENABLE_ISTIO', set to false", log::Error(parsed.error()));
    }
  }
  if (deps_.ns_resolver == nullptr) deps_.ns_resolver = &utils::nsresolver::DefaultNSResolver();
  fs_cache_ = std::make_shared<fscache::FunctionServiceCache>(deps_.logger, deps_.clock);
  throttler_ =
      throttler::MakeThrottler(deps_.create_lock_expiry.value_or(kDefaultCreateLockExpiry), deps_.clock);
  // getenv returns null for an unset variable, hence the empty string passed on in that case.
  const char* policy = std::getenv("RUNTIME_IMAGE_PULL_POLICY");
  pull_policy_ = std::string(utils::ToString(utils::GetImagePullPolicy(policy ? policy : "")));
  reaper_interval_ = std::chrono::seconds(util::GetObjectReaperInterval(logger_, TypeName(traits_.kind), 5));
  owner_references_ = utils::IsOwnerReferencesEnabled();
  // Holds a reference of its own to the Kubernetes client, which is why the destructor has to drop
  // this one along with the two in deps_.
  hpaops_ = hpa::HpaOperations{deps_.logger, deps_.kube_client, deps_.instance_id, owner_references_};
}

DeployExecutor::~DeployExecutor() {
  // The clients first: their idle connections may belong to the I/O threads of informer factories this
  // type holds the last reference to, which must still exist when those connections close.
  hpaops_.kubernetes_client.reset();
  deps_.quarvel_client.reset();
  deps_.kube_client.reset();
}

// The informers are asked for before mu_ is taken, so the lock covers the map write and no call
// into the factory. A second call for the same namespace replaces its pair.
void DeployExecutor::SetListers(const std::string& ns, kube::SharedInformerFactory& factory) {
  Listers l{factory.InformerFor(kube::resources::kDeployments),
            factory.InformerFor(kube::resources::kServices)};
  MutexLock lock(mu_);
  listers_[ns] = std::move(l);
}

// Returns a copy, so callers use the informers after the lock is released. nullopt means the
// namespace is not watched: AddNamespace then sets it up, and IsValid refuses the object.
std::optional<DeployExecutor::Listers> DeployExecutor::ListersOf(const std::string& ns) const {
  MutexLock lock(mu_);
  auto it = listers_.find(ns);
  if (it == listers_.end()) return std::nullopt;
  return it->second;
}

// The comparison is exact, so a function without a type is not this executor's own, although the
// container handlers let it through. That matters for updates: when the type goes from empty to
// container, the old object passes the filter and UpdateFunction then sees a function that has
// just become its own.
bool DeployExecutor::OwnType(const v1::Function& fn) const { return TypeOf(fn) == TypeName(traits_.kind); }

std::string DeployExecutor::FunctionNS(const std::string& ns) const {
  return deps_.ns_resolver->GetFunctionNS(ns);
}

// With owner references switched off the builders get none, and the code that takes over an object
// erases the ones it finds there.
std::optional<json> DeployExecutor::Owner(const v1::Function& fn) const {
  if (!owner_references_) return std::nullopt;
  return OwnerReference(fn);
}

// Nobody awaits a spawned task, so it has to log its own errors; asio::detached discards the
// outcome, an escaping exception included. co_spawn keeps the callable alive for as long as its
// coroutine runs, so a lambda coroutine passed here may use its captures after a suspension.
void DeployExecutor::Spawn(std::function<asio::awaitable<void>()> task) {
  asio::co_spawn(deps_.kube_client->executor(), std::move(task), asio::detached);
}

// ---------------------------------------------------------------------------------------------------------
// Handlers.

Error DeployExecutor::AddFunctionHandlers(generated::SharedInformerFactory& factory) {
  // The handlers hold the executor weakly because the executor itself holds the factories they are
  // registered on, in deps_ or in added_factories_. A shared pointer in a handler would close a
  // cycle, and neither side would be freed.
  std::weak_ptr<DeployExecutor> weak = weak_from_this();
  const Context ctx = deps_.ctx;
  const bool container = traits_.kind == Kind::kContainer;
  // container takes only its own functions and those of no type (for an update the old object decides);
  // newdeploy lets createFunction and deleteFunction sort them out.
  auto wanted = [container](const v1::Function& fn) {
    // For container an empty type or "container" passes, and another type is dropped here before a
    // task is spawned for it.
    return !container || TypeOf(fn).empty() || TypeOf(fn) == v1::ExecutorTypeContainer;
  };
  kube::ResourceEventHandlerFuncs handlers;
  handlers.add_func = [weak, ctx, wanted](const kube::ObjectPtr& obj, bool) {
    FunctionPtr fn = generated::Typed<v1::Function>(obj);
    auto self = weak.lock();
    if (!fn || !self || !wanted(*fn)) return;
    // The event thread returns at once, and the create, which may wait minutes for replicas, runs
    // on the client's executor. The task holds `self` strongly, so the executor cannot go away in
    // the middle of it.
    self->Spawn([self, ctx, fn]() -> asio::awaitable<void> {
      self->logger_.Debug("create deployment for function", log::String("fn", Key(fn->metadata)));
      FuncSvcResult r = co_await self->CreateFunction(ctx, fn);
      if (r.err) {
        self->logger_.Error("error eager creating function", log::Error(r.err),
                            log::String("function", fn->metadata.name));
      }
    });
  };
  handlers.update_func = [weak, ctx, wanted](const kube::ObjectPtr& old_obj, const kube::ObjectPtr& new_obj) {
    FunctionPtr old_fn = generated::Typed<v1::Function>(old_obj);
    FunctionPtr new_fn = generated::Typed<v1::Function>(new_obj);
    auto self = weak.lock();
    // The filter looks at the old object, so a container function that changes to another type
    // still gets here and has its objects deleted.
    if (!old_fn || !new_fn || !self || !wanted(*old_fn)) return;
    self->Spawn([self, ctx, old_fn, new_fn]() -> asio::awaitable<void> {
      Error err = co_await self->UpdateFunction(ctx, old_fn, new_fn);
      if (err) {
        self->logger_.Error("error updating function", log::Error(err),
                            log::String("old_function", Key(old_fn->metadata)),
                            log::String("new_function", Key(new_fn->metadata)));
      }
    });
  };
  handlers.delete_func = [weak, ctx, wanted](const kube::DeleteEvent& event) {
    // A deletion seen only at a relist comes as its last known state: handled like any other.
    FunctionPtr fn = generated::Typed<v1::Function>(kube::DeletedObject(event));
    auto self = weak.lock();
    if (!fn || !self || !wanted(*fn)) return;
    self->Spawn([self, ctx, fn]() -> asio::awaitable<void> {
      Error err = co_await self->DeleteFunction(ctx, fn);
      if (err) {
        self->logger_.Error("error deleting function", log::Error(err),
                            log::String("function", Key(fn->metadata)));
      }
    });
  };
  return factory.CoreV1().Functions().Informer()->AddEventHandler(std::move(handlers));
}

Error DeployExecutor::AddEnvironmentHandler(generated::SharedInformerFactory& factory) {
  std::weak_ptr<DeployExecutor> weak = weak_from_this();
  const Context ctx = deps_.ctx;
  kube::ResourceEventHandlerFuncs handlers;
  handlers.update_func = [weak, ctx](const kube::ObjectPtr& old_obj, const kube::ObjectPtr& new_obj) {
    auto old_env = generated::Typed<v1::Environment>(old_obj);
    auto new_env = generated::Typed<v1::Environment>(new_obj);
    auto self = weak.lock();
    // A new runtime image is the one change that rolls functions from here; other edits of the
    // Environment end at this line.
    if (!old_env || !new_env || !self || old_env->spec.runtime.image == new_env->spec.runtime.image) return;
    self->logger_.Debug("Updating all function of the environment that changed, old env:",
                        log::String("environment", Key(old_env->metadata)));
    // Inline, on the informer's own handler thread: the rolls of one Environment finish before its next
    // event is handled.
    executortype::RunBlocking(self->deps_.kube_client->executor(), self->RollEnvironment(ctx, *new_env));
  };
  return factory.CoreV1().Environments().Informer()->AddEventHandler(std::move(handlers));
}

// `env` is taken by value because a coroutine's frame keeps values but not what its references
// point to. Functions are looked for in the Environment's own namespace, and a failure on one of
// them is logged and does not stop the others.
asio::awaitable<void> DeployExecutor::RollEnvironment(Context ctx, v1::Environment env) {
  Result<v1::FunctionList> list =
      co_await deps_.quarvel_client->CoreV1().Functions(env.metadata.namespace_).List(ctx);
  if (!list.ok()) {
    logger_.Error("Error getting functions for env", log::Error(list.error()),
                  log::String("environment", Key(env.metadata)));
    co_return;
  }
  for (const v1::Function& listed : list->items) {
    if (listed.spec.environment.name != env.metadata.name ||
        listed.spec.environment.namespace_ != env.metadata.namespace_ ||
        TypeOf(listed) != v1::ExecutorTypeNewdeploy) {
      continue;
    }
    // The listed copy may be old by now, since the rolls before it in this loop take time. The
    // function is read again so that the pod template is built from its current spec.
    Result<v1::Function> fn = co_await deps_.quarvel_client->CoreV1()
                                  .Functions(listed.metadata.namespace_)
                                  .Get(ctx, listed.metadata.name);
    if (!fn.ok()) {
      logger_.Error("Error getting function", log::Error(fn.error()),
                    log::String("function", listed.metadata.name));
      continue;
    }
    Error err = co_await UpdateFuncDeployment(ctx, *fn, env);
    if (err) {
      logger_.Error("Error updating function", log::Error(err),
                    log::String("function", listed.metadata.name));
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Contract.

Error DeployExecutor::AddNamespace(const Context& ctx, const std::string& ns,
                                   utils::manager::Interface& group) {
  // Having listers serves as the mark that a namespace was set up: they are set only after handler
  // registration succeeded, so a repeated call returns here without registering the handlers
  // twice.
  if (ns.empty() || ListersOf(ns).has_value()) return Error();
  const std::string type = TypeName(traits_.kind);
  logger_.Info(fmt::format("AddNamespace: setting up informers for new namespace ({})", type),
               log::String("namespace", ns));
  // The informers' I/O runs on the clients' own executor, not on a thread of the factory: a connection of
  // a client keeps the executor it last served when it goes back to the client's idle pool, and these
  // clients outlive the factory.
  auto shared = std::make_shared<generated::SharedInformerFactory>(
      deps_.quarvel_client, kResync,
      kube::FactoryOptions{.ns = ns, .executor = deps_.quarvel_client->rest()->executor()});
  Result<kube::labels::Selector> selector = utils::GetInformerLabelByExecutor(type);
  if (!selector.ok()) {
    return Errorf("AddNamespace {} ({}): get executor label: {}", ns, type, selector.error());
  }
  // The selector goes into the list options as text and limits this factory to the objects of the
  // executor type, so the listers need not hold every Deployment and Service of the namespace.
  const std::string text = selector->String();
  auto own = std::make_shared<kube::SharedInformerFactory>(
      deps_.kube_client, kResync,
      kube::FactoryOptions{.ns = ns,
                           .tweak_list_options = [text](kube::ListOptions& o) { o.label_selector = text; },
                           .executor = deps_.kube_client->executor()});
  // The handlers first: a namespace whose handlers failed gets no listers, so a later call tries again
  // instead of finding listers that nothing fills.
  if (Error err = AddFunctionHandlers(*shared)) {
    return Errorf("AddNamespace {} ({}): add function handler: {}", ns, type, err);
  }
  // Without it a new runtime image of an Environment here would leave its functions on the old one,
  // unlike those of the namespaces watched from the start.
  if (traits_.kind == Kind::kNewDeploy) {
    if (Error err = AddEnvironmentHandler(*shared)) {
      return Errorf("AddNamespace {} ({}): add environment handler: {}", ns, type, err);
    }
  }
  // From here on IsValid finds the namespace, though its caches may still be filling. A lookup
  // that misses in that time makes IsValid answer false, and the caller is not given an address
  // that nothing confirms.
  SetListers(ns, *own);
  shared->Start(ctx);
  own->Start(ctx);
  // A task of the group waits for the informers once `ctx` has ended, and holds the factories until then.
  // Left to the factories' destructors, that wait would fall to whoever drops the last reference to this
  // type, which may be a task on an I/O thread: blocked there until `ctx` ends, or for good when the
  // informers' own work needs that thread.
  group.Add(ctx, [shared, own](const Context& task_ctx) {
    // The task has nothing to do but wait: it gives the shutdown of both factories a thread that
    // may block.
    task_ctx.Wait();
    shared->Shutdown();
    own->Shutdown();
  });
  {
    // Keeps the factories for the lifetime of the executor, also after the group's task has
    // released its references.
    MutexLock lock(mu_);
    added_factories_.push_back(shared);
    added_factories_.push_back(own);
  }
  logger_.Info(fmt::format("AddNamespace: done ({})", type), log::String("namespace", ns));
  return Error();
}

// Blocks the caller until the caches of the namespaces known at this moment have synced, then
// leaves the reaper to the group. Without that wait IsValid could turn down live functions just
// because their objects had not been listed yet.
void DeployExecutor::Run(const Context& ctx, utils::manager::Interface& group) {
  std::vector<std::function<bool()>> synced;
  {
    // The callbacks hold copies of the informers, so the wait below runs without mu_ and
    // AddNamespace can take the lock meanwhile.
    MutexLock lock(mu_);
    for (const auto& [ns, l] : listers_) synced.push_back([i = l.deployments] { return i->HasSynced(); });
    for (const auto& [ns, l] : listers_) synced.push_back([i = l.services] { return i->HasSynced(); });
  }
  if (!kube::WaitForCacheSync(ctx, synced)) {
    // The wait ends early only with the process context: a shutdown during start-up is no failure.
    logger_.Info("stopped before the caches synced");
    return;
  }
  // The task owns a reference, so the executor lives at least until the reaper loop has ended.
  auto self = shared_from_this();
  group.Add(ctx, [self](const Context& task_ctx) {
    while (!task_ctx.Done()) {
      executortype::RunBlocking(self->deps_.kube_client->executor(), self->DoIdleObjectReaper(task_ctx));
      // The period counts from the end of a pass, so passes never overlap.
      Error slept = executortype::RunBlocking(self->deps_.kube_client->executor(),
                                              SleepFor(task_ctx, self->reaper_interval_));
      if (slept) break;
    }
  });
}

void DeployExecutor::DeleteFuncSvcFromCache(const Context& ctx, const fscache::FuncSvc& fsvc) {
  if (traits_.kind == Kind::kNewDeploy) utils::otel::SpanTrackEvent(ctx, "DeleteFuncSvcFromCache");
  fs_cache_->DeleteEntry(fsvc);
}

asio::awaitable<FuncSvcResult> DeployExecutor::GetFuncSvc(Context ctx, FunctionPtr fn) {
  // Does not consult fs_cache_ first. For a function that is already deployed FnCreate finds the
  // existing objects, and when the reaper has scaled the Deployment to 0 it scales it up again and
  // waits. This is the way an idle function comes back.
  co_return co_await CreateFunction(std::move(ctx), std::move(fn));
}

asio::awaitable<FuncSvcResult> DeployExecutor::GetFuncSvcFromCache(Context ctx, FunctionPtr fn) {
  if (traits_.kind == Kind::kContainer) {
    utils::otel::SpanTrackEvent(ctx, "GetFuncSvcFromCache",
                                [&] { return utils::otel::GetAttributesForFunction(fn.get()); });
  } else {
    utils::otel::SpanTrackEvent(ctx, "GetFuncSvcFromCache");
  }
  // Looks in the cache and nowhere else: a miss is returned as an error, and creating the function
  // is up to the caller. The result is a copy, so changing it does not change the cached record.
  Result<fscache::FuncSvc> got = fs_cache_->GetByFunctionUID(fn->metadata.uid);
  if (!got.ok()) co_return FuncSvcResult{nullptr, got.error()};
  co_return FuncSvcResult{std::make_shared<fscache::FuncSvc>(std::move(got).value()), Error()};
}

Error DeployExecutor::TapService(const Context& ctx, const std::string& address) {
  if (traits_.kind == Kind::kNewDeploy) utils::otel::SpanTrackEvent(ctx, "TapService");
  return fs_cache_->TouchByAddress(address);
}

// Answers from the informer caches without asking the API server, so the answer may lag a little
// behind the cluster. The record's Service and Deployment must both be found, and the Deployment
// needs at least one available replica: a function scaled to 0 is therefore not valid, and its old
// address is not handed out.
bool DeployExecutor::IsValid(const Context& ctx, const fscache::FuncSvc& fsvc) {
  log::Logger logger = utils::otel::LoggerWithTraceID(ctx, logger_);
  utils::otel::SpanTrackEvent(ctx, "IsValid", fscache::GetAttributesForFuncSvc(&fsvc));
  const std::string fn_name = fsvc.function ? fsvc.function->name : "";
  if (fsvc.kubernetes_objects == nullptr || fsvc.kubernetes_objects->empty()) {
    logger.Error("no kubernetes object related to function", log::String("function", fn_name));
    return false;
  }
  for (const fscache::ObjectReference& ref : *fsvc.kubernetes_objects) {
    const std::string kind = Lower(ref.kind);
    // The autoscaler in the record is passed over: it has no lister here, and a function can serve
    // without it.
    if (kind != "service" && kind != "deployment") continue;
    std::optional<Listers> listers = ListersOf(ref.namespace_);
    // A namespace this type does not watch has no lister: the object cannot be vouched for.
    if (!listers) return false;
    const bool service = kind == "service";
    Result<kube::ObjectPtr> obj = (service ? listers->services : listers->deployments)
                                      ->Lister()
                                      .ByNamespace(ref.namespace_)
                                      .Get(ref.name);
    if (!obj.ok()) {
      // A missing object is an ordinary answer here, for example just after a deletion, so other
      // errors alone are logged. The result is false in either case.
      if (!kube::IsNotFound(obj.error())) {
        logger.Error(service ? "error validating function service" : "error validating function deployment",
                     log::String("function", fn_name), log::Error(obj.error()));
      }
      return false;
    }
    if (!service && AvailableReplicas((*obj)->raw) < 1) return false;
  }
  return true;
}

// Blocks the calling thread until Refresh has finished on the client's executor, so that the
// caller gets its error directly.
Error DeployExecutor::RefreshFuncPods(const Context& ctx, const log::Logger&, const v1::Function& fn) {
  return executortype::RunBlocking(deps_.kube_client->executor(), Refresh(ctx, fn));
}

void DeployExecutor::AdoptExistingResources(const Context& ctx) {
  executortype::RunBlocking(deps_.kube_client->executor(), Adopt(ctx));
}

void DeployExecutor::CleanupOldExecutorObjects(const Context& ctx) {
  executortype::RunBlocking(deps_.kube_client->executor(), CleanupOld(ctx));
}

// ---------------------------------------------------------------------------------------------------------
// Creation.

asio::awaitable<FuncSvcResult> DeployExecutor::CreateFunction(Context ctx, FunctionPtr fn) {
  // A function of another executor type gives an empty result, neither a record nor an error. The
  // add handler relies on this, as newdeploy passes it functions of other types too.
  if (!OwnType(*fn)) co_return FuncSvcResult{};
  log::Logger logger =
      traits_.kind == Kind::kNewDeploy ? utils::otel::LoggerWithTraceID(ctx, logger_) : logger_;
  auto self = shared_from_this();
  // What a caller does depends on whether it is the first for this UID. The first one runs
  // FnCreate; one that waited for it reads the record FnCreate stored. Ten requests at once for a
  // cold function thus lead to one set of objects. If the first one failed, the others find no
  // record and return the cache's error.
  auto step = [self, ctx, fn](bool first) -> asio::awaitable<Result<executortype::FuncSvcPtr>> {
    if (first) co_return co_await self->FnCreate(ctx, fn);
    Result<fscache::FuncSvc> cached = self->fs_cache_->GetByFunctionUID(fn->metadata.uid);
    if (!cached.ok()) co_return cached.error();
    co_return executortype::FuncSvcPtr(std::make_shared<fscache::FuncSvc>(std::move(cached).value()));
  };
  Result<executortype::FuncSvcPtr> svc =
      co_await throttler::RunOnceAsync(throttler_, fn->metadata.uid, std::move(step));
  if (!svc.ok()) {
    logger.Error("error creating k8s resources for function", log::Error(svc.error()),
                 log::String("function_name", fn->metadata.name),
                 log::String("function_namespace", fn->metadata.namespace_));
    // Key would give "/hello" for a function "hello" without a namespace; for newdeploy the bare
    // name goes into the text instead.
    const std::string who = traits_.kind == Kind::kNewDeploy && fn->metadata.namespace_.empty()
                                ? fn->metadata.name
                                : Key(fn->metadata);
    co_return FuncSvcResult{nullptr, Errorf(fmt::runtime(traits_.create_error), who, svc.error())};
  }
  if (traits_.kind == Kind::kNewDeploy) {
    utils::otel::SpanTrackEvent(ctx, "fnSvcResponse", fscache::GetAttributesForFuncSvc(svc->get()));
  }
  co_return FuncSvcResult{std::move(*svc), Error()};
}

// Goes through Service, Deployment and autoscaler in that order, and a step runs only when the one
// before it succeeded. Objects that exist already are reused, so calling it for a live function is
// harmless and rebuilds the cache record. The record is stored at the very end, so the cache holds
// no function whose creation failed half-way.
asio::awaitable<Result<executortype::FuncSvcPtr>> DeployExecutor::FnCreate(Context ctx, FunctionPtr fn) {
  std::optional<v1::Environment> env;
  if (traits_.kind == Kind::kNewDeploy) {
    Result<v1::Environment> got = co_await deps_.quarvel_client->CoreV1()
                                      .Environments(fn->spec.environment.namespace_)
                                      .Get(ctx, fn->spec.environment.name);
    if (!got.ok()) co_return got.error();
    env = std::move(got).value();
  }
  // Null for container; the label, annotation and spec builders take that as a function without an
  // Environment.
  const v1::Environment* env_ptr = env ? &*env : nullptr;
  const std::string name = GetObjName(traits_.kind, *fn);
  const Labels labels = DeployLabels(traits_.kind, *fn, env_ptr);
  const Labels annotations = DeployAnnotations(traits_.kind, deps_.instance_id, *fn, env_ptr);
  const std::string ns = FunctionNS(fn->metadata.namespace_);

  // What this call made, by kind, so that a failure removes exactly that and nothing that was there before
  // (a live function whose wait merely timed out keeps its objects).
  std::map<std::string, std::string> made;
  // The failing step leaves its error and its texts in these variables, so that logging, clean-up
  // and return are written once, after the three steps.
  Error failure;
  const char* failed_log = nullptr;
  const char* failed_key = nullptr;
  const char* failed_text = nullptr;
  json svc, deployment, hpa;

  // Taking over another instance's object reads it and writes it back whole; the controllers write its
  // status all the time, so the write may meet a conflict. Each step is then run again on a fresh read:
  // given up, the function would stay with objects that name the other instance until its next create.
  auto retry = [&ctx](const Error& err, int attempt) {
    // `attempt` counts the tries made so far. With a limit of 5, a conflict on tries 1 to 4 leads
    // to another one and the fifth is final. Errors other than a conflict are not repeated, nor is
    // anything once the context has ended.
    return err && kube::IsConflict(err) && attempt < kTakeOverAttempts && !ctx.Done();
  };
  Result<Created> s = co_await CreateOrGetSvc(ctx, *fn, labels, annotations, name, ns);
  for (int attempt = 1; !s.ok() && retry(s.error(), attempt); ++attempt) {
    s = co_await CreateOrGetSvc(ctx, *fn, labels, annotations, name, ns);
  }
  if (!s.ok()) {
    failure = s.error();
    failed_log = "error creating service";
    failed_key = "service";
    failed_text = "error creating service {}: {}";
  } else {
    svc = s->object;
    // Recorded only when this call created the Service. The UID becomes the precondition of the
    // delete in Cleanup, so an object that has since replaced it under the same name is spared.
    if (s->created) made["service"] = svc.value("/metadata/uid"_json_pointer, "");
    // Passed as an out-parameter because an error result cannot carry it: the Deployment may have
    // been created and the wait for its replicas failed afterwards. Without the UID that
    // Deployment would stay behind.
    std::string deployment_made;
    Result<Created> d =
        co_await CreateOrGetDeployment(ctx, *fn, env, name, labels, annotations, ns, &deployment_made);
    for (int attempt = 1; !d.ok() && retry(d.error(), attempt); ++attempt) {
      d = co_await CreateOrGetDeployment(ctx, *fn, env, name, labels, annotations, ns, &deployment_made);
    }
    if (!deployment_made.empty()) made["deployment"] = deployment_made;
    if (!d.ok()) {
      failure = d.error();
      failed_log = "error creating deployment";
      failed_key = "deployment";
      failed_text = "error creating deployment {}: {}";
    } else {
      deployment = d->object;
      const v1::ExecutionStrategy& strategy = fn->spec.invoke_strategy.execution_strategy;
      // The autoscaler needs the Deployment object as its target, so it comes last. No step of
      // this chain follows that could fail after it, hence it has no entry in `made`.
      Result<json> h =
          co_await hpaops_.CreateOrGetHpa(ctx, *fn, name, strategy, deployment, labels, annotations);
      for (int attempt = 1; !h.ok() && retry(h.error(), attempt); ++attempt) {
        h = co_await hpaops_.CreateOrGetHpa(ctx, *fn, name, strategy, deployment, labels, annotations);
      }
      if (!h.ok()) {
        failure = h.error();
        failed_log = "error creating HPA";
        failed_key = "hpa";
        failed_text = "error creating HPA {}: {}";
      } else {
        hpa = std::move(h).value();
      }
    }
  }
  if (failure) {
    logger_.Error(failed_log, log::Error(failure), log::String(failed_key, name));
    // Awaited under the function's creation lock, so a later create of the function cannot interleave.
    // Not when the context ended: a shutdown in the middle of a create leaves the function's objects to
    // the next executor, which takes them over.
    if (!made.empty() && !ctx.Done()) {
      // Cleanup reads an empty map as "delete all three by name", so it must not be called here
      // with one; the check on `made` above sees to that.
      Error cleaned = co_await Cleanup(ctx, ns, name, made);
      if (cleaned) {
        logger_.Error("received error while cleaning function resources", log::String("namespace", ns),
                      log::String("name", name));
      }
    }
    co_return Errorf(fmt::runtime(failed_text), name, failure);
  }

  auto fsvc = std::make_shared<fscache::FuncSvc>();
  fsvc->name = name;
  fsvc->function = std::make_shared<const v1::ObjectMeta>(fn->metadata);
  if (env) fsvc->environment = std::make_shared<const v1::Environment>(*env);
  // The address is the Service's name within the cluster's DNS: a Service "hello-1" in namespace
  // "fns" gives "hello-1.fns". Both parts come from the object the API returned.
  fsvc->address = fmt::format("{}.{}", svc.value("/metadata/name"_json_pointer, ""),
                              svc.value("/metadata/namespace"_json_pointer, ""));
  fsvc->kubernetes_objects =
      std::make_shared<const std::vector<fscache::ObjectReference>>(std::vector<fscache::ObjectReference>{
          Ref("deployment", deployment), Ref("service", svc), Ref("horizontalpodautoscaler", hpa)});
  fsvc->executor = TypeName(traits_.kind);
  const std::vector<std::string_view> metric_labels = {fn->metadata.name, fn->metadata.namespace_};
  // Counted as a cold start once the record is stored, also when the objects were there before and
  // this call just found or adopted them. When the cache refuses the record the objects stay, and
  // the caller gets the error.
  Result<std::optional<fscache::FuncSvc>> added = fs_cache_->Add(*fsvc);
  if (!added.ok()) {
    logger_.Error("error adding function to cache", log::Error(added.error()),
                  log::String("function", Key(fn->metadata)));
    metrics::Shared().cold_starts_error.With(metric_labels).Inc();
    co_return added.error();
  }
  metrics::Shared().cold_starts.With(metric_labels).Inc();
  co_return executortype::FuncSvcPtr(std::move(fsvc));
}

// Ends in one of four ways: the Service is created here, another creator was faster, it is ours
// already, or it is taken over from another instance. `created` is true in the first case alone,
// because FnCreate deletes on failure what carries that mark.
asio::awaitable<Result<DeployExecutor::Created>> DeployExecutor::CreateOrGetSvc(
    Context ctx, v1::Function fn, Labels labels, Labels annotations, std::string name, std::string ns) {
  // 8888 is the containerPort GetDeploymentSpec gives the runtime container of a newdeploy
  // function. A container function brings its own port, and one without a usable port fails here
  // before anything is created.
  int32_t port = 8888;
  if (traits_.kind == Kind::kContainer) {
    Result<int32_t> p = GetSvPort(fn);
    if (!p.ok()) co_return p.error();
    port = *p;
  }
  json built = BuildService(name, labels, annotations, port, Owner(fn));
  Result<json> existing = co_await deps_.kube_client->Get(ctx, kube::resources::kServices, ns, name);
  if (!existing.ok() && !kube::IsNotFound(existing.error())) co_return existing.error();
  if (!existing.ok()) {
    bool created = true;
    Result<json> made = co_await deps_.kube_client->Create(ctx, kube::resources::kServices, ns, built);
    // Somebody created the Service between the Get and the Create. It is read back and used, but
    // not marked as created here, so a later failure will not delete it.
    if (!made.ok() && kube::IsAlreadyExists(made.error())) {
      created = false;
      made = co_await deps_.kube_client->Get(ctx, kube::resources::kServices, ns, name);
    }
    if (!made.ok()) co_return made.error();
    const char* event = traits_.kind == Kind::kContainer ? "svcCreated" : "createdService";
    utils::otel::SpanTrackEvent(ctx, event, [&] { return utils::otel::GetAttributesForSvc(*made); });
    co_return Created{std::move(made).value(), created};
  }
  json svc = std::move(existing).value();
  // A Service that carries this instance's id is returned as it stands, without comparing it to
  // `built`.
  if (InstanceOf(svc) == deps_.instance_id) co_return Created{std::move(svc), false};
  // Another instance's Service: take it over, keeping its cluster IP and so the address.
  svc["metadata"]["annotations"] = built["metadata"]["annotations"];
  svc["metadata"]["labels"] = built["metadata"]["labels"];
  // With no owner wanted the old reference has to go: left in place, it would let the garbage
  // collector delete the Service together with its former owner.
  if (built["metadata"].contains("ownerReferences")) {
    svc["metadata"]["ownerReferences"] = built["metadata"]["ownerReferences"];
  } else {
    svc["metadata"].erase("ownerReferences");
  }
  // Three fields of the spec are overwritten; the rest goes back as it was read, together with the
  // resource version. A write by someone else in between therefore shows up as a conflict, which
  // FnCreate answers by calling this method again on a fresh read.
  svc["spec"]["ports"] = built["spec"]["ports"];
  svc["spec"]["selector"] = built["spec"]["selector"];
  svc["spec"]["type"] = built["spec"]["type"];
  Result<json> updated = co_await deps_.kube_client->Update(ctx, kube::resources::kServices, ns, svc);
  if (!updated.ok()) {
    utils::otel::LoggerWithTraceID(ctx, logger_)
        .Warn("error adopting service", log::Error(updated.error()), log::String("service", name),
              log::String("ns", ns));
    co_return updated.error();
  }
  co_return Created{std::move(updated).value(), false};
}

// Builds the complete Deployment as JSON and writes nothing. For newdeploy the pod grows in a
// fixed order: runtime container, the Environment's container template, the configured patch, pull
// secret, fetcher, the Environment's pod template. Each step works on the result of the one
// before, so moving one changes what it can see and override. For container the function's own pod
// template is merged over a small base.
asio::awaitable<Result<json>> DeployExecutor::GetDeploymentSpec(Context ctx, v1::Function fn,
                                                                std::optional<v1::Environment> env,
                                                                int32_t replicas, std::string name,
                                                                Labels labels, Labels annotations) {
  const bool newdeploy = traits_.kind == Kind::kNewDeploy;
  if (newdeploy && !env) co_return New("no environment for a newdeploy function");
  if (!newdeploy && !fn.spec.pod_spec)
    co_return Errorf("podSpec is not set for function {}", fn.metadata.name);
  const v1::Environment* env_ptr = env ? &*env : nullptr;
  // The same number serves as the length of the preStop sleep and as the pod's termination grace
  // period, so a change to GracePeriod moves both.
  const int64_t grace = GracePeriod(traits_.kind, fn, env_ptr);

  json pod_annotations = json::object();
  json pod_labels = json::object();
  if (newdeploy) {
    for (const auto& [k, v] : env->metadata.annotations) pod_annotations[k] = v;
    for (const auto& [k, v] : env->metadata.labels) pod_labels[k] = v;
  }
  // Set after the Environment's annotations were copied, so it replaces a value given there for
  // the same key. For newdeploy it depends on the Environment allowing access to the external
  // network; for container use_istio_ alone decides.
  if (use_istio_ && (!newdeploy || env->spec.allow_access_to_external_network)) {
    pod_annotations["sidecar.istio.io/inject"] = "false";
  }
  // Written last, so on an equal key the executor's own label wins over one copied from the
  // Environment.
  for (const auto& [k, v] : labels) pod_labels[k] = v;

  json envfrom;
  if (!newdeploy) {
    Result<json> sources = co_await util::ConvertConfigSecrets(ctx, fn, deps_.kube_client);
    if (!sources.ok()) co_return sources.error();
    envfrom = std::move(sources).value();
  }
  // Referenced objects are looked up in the function's own namespace, where the references point.
  Result<int64_t> rv = co_await ReferencedResourcesRVSum(ctx, deps_.kube_client, fn.metadata.namespace_, fn);
  if (!rv.ok()) co_return rv.error();

  // RESOURCE_VERSION_COUNT makes changes to referenced ConfigMaps and Secrets visible in the pod
  // template. Kubernetes does not restart pods when such an object changes, but it does roll them
  // when the template changes. With versions 100 and 250 the value is "350"; when the second moves
  // to 260 it becomes "360" and new pods are made. Refresh computes the value by the same rule.
  json main = {
      {"name", newdeploy ? env->metadata.name : fn.metadata.name},
      {"imagePullPolicy", pull_policy_},
      {"terminationMessagePath", "/dev/termination-log"},
      {"lifecycle", {{"preStop", {{"exec", {{"command", {"/bin/sleep", std::to_string(grace)}}}}}}}},
      {"env", json::array({{{"name", "RESOURCE_VERSION_COUNT"}, {"value", std::to_string(*rv)}}})},
      {"resources", GetResources(newdeploy ? env->spec.resources : fn.spec.resources, fn.spec.resources)}};
  json pod_spec;
  if (newdeploy) {
    main["image"] = env->spec.runtime.image;
    main["ports"] = json::array({{{"name", "http-env"}, {"containerPort", 8888}}});
    // The result replaces `main`, so what the template sets, its name included, is what the pod
    // gets.
    if (env->spec.runtime.container) {
      util::Merged merged = util::MergeContainer(main, env->spec.runtime.container);
      if (merged.err) co_return merged.err;
      main = std::move(merged.value);
    }
    pod_spec = {{"containers", json::array({main})},
                {"serviceAccountName", fetcher::kFetcherServiceAccount},
                {"terminationGracePeriodSeconds", grace}};
    if (deps_.pod_spec_patch) {
      util::Merged merged = util::MergePodSpec(pod_spec, deps_.pod_spec_patch);
      if (merged.err) logger_.Warn("Failed to merge the specs", log::Error(merged.err));
      pod_spec = std::move(merged.value);
    }
    pod_spec = util::ApplyImagePullSecret(env->spec.image_pull_secret, std::move(pod_spec));
    // The name is worked out from the Environment again because the container template merged
    // above may have given the runtime container another name than the Environment's. The fetcher
    // has to be told the one in use.
    Result<std::string> main_name = MainContainerName(*env);
    if (!main_name.ok()) co_return main_name.error();
    if (deps_.fetcher_config == nullptr) co_return New("no fetcher configuration");
    if (Error err = deps_.fetcher_config->AddSpecializingFetcherToPodSpec(pod_spec, *main_name, fn, *env)) {
      co_return err;
    }
    // Merged after the fetcher has been added, so the Environment's pod template applies to a pod
    // that already includes it.
    if (env->spec.runtime.pod_spec) {
      util::Merged merged = util::MergePodSpec(pod_spec, env->spec.runtime.pod_spec);
      if (merged.err) co_return merged.err;
      pod_spec = std::move(merged.value);
    }
  } else {
    main["envFrom"] = envfrom;
    // `main` has no image for this kind: it has to come from the function's pod template. The base
    // contributes the container named after the function with its environment, resources and
    // preStop sleep.
    json base = {{"containers", json::array({main})}, {"terminationGracePeriodSeconds", grace}};
    util::Merged merged = util::MergePodSpec(std::move(base), fn.spec.pod_spec);
    if (merged.err) co_return merged.err;
    pod_spec = std::move(merged.value);
  }
  json pod_template = {{"metadata", {{"labels", pod_labels}, {"annotations", pod_annotations}}},
                       {"spec", std::move(pod_spec)}};
  co_return BuildDeployment(name, labels, annotations, replicas, pod_template, Owner(fn));
}

// Like CreateOrGetSvc, but with a wait: a Deployment that was just created, scaled up or found
// short of replicas is returned once enough of them are available. `created_uid` is written only
// when this call created the Deployment, and keeps its value when the caller tries again.
asio::awaitable<Result<DeployExecutor::Created>> DeployExecutor::CreateOrGetDeployment(
    Context ctx, v1::Function fn, std::optional<v1::Environment> env, std::string name, Labels labels,
    Labels annotations, std::string ns, std::string* created_uid) {
  const v1::ExecutionStrategy& strategy = fn.spec.invoke_strategy.execution_strategy;
  // A minimum of 0 is raised to 1 because a request is waiting for a pod that answers; a minimum
  // of 3 stays 3. Going down to 0 is left to the reaper.
  const int32_t min_scale = std::max<int32_t>(static_cast<int32_t>(strategy.min_scale), 1);
  // Built before the look-up, so an error in the Environment, the pod template or a referenced
  // object is reported even when a Deployment already exists.
  Result<json> spec = co_await GetDeploymentSpec(ctx, fn, env, min_scale, name, labels, annotations);
  if (!spec.ok()) co_return spec.error();
  Result<json> existing = co_await deps_.kube_client->Get(ctx, kube::resources::kDeployments, ns, name);
  if (!existing.ok() && !kube::IsNotFound(existing.error())) co_return existing.error();
  if (!existing.ok()) {
    bool created = true;
    Result<json> made = co_await deps_.kube_client->Create(ctx, kube::resources::kDeployments, ns, *spec);
    if (!made.ok() && kube::IsAlreadyExists(made.error())) {
      created = false;
      made = co_await deps_.kube_client->Get(ctx, kube::resources::kDeployments, ns, name);
    }
    if (!made.ok()) {
      logger_.Error("error while creating function deployment", log::Error(made.error()),
                    log::String("function", fn.metadata.name), log::String("deployment_name", name),
                    log::String("deployment_namespace", ns));
      co_return made.error();
    }
    // Set before the wait below, so that FnCreate can remove a Deployment whose replicas do not
    // come up in time.
    if (created) *created_uid = made->value("/metadata/uid"_json_pointer, "");
    if (traits_.kind == Kind::kContainer) {
      utils::otel::SpanTrackEvent(ctx, "deploymentCreated",
                                  [&] { return utils::otel::GetAttributesForDeployment(*made); });
    }
    Result<json> ready =
        co_await WaitForDeploy(ctx, std::move(made).value(), min_scale, strategy.specialization_timeout);
    if (!ready.ok()) co_return ready.error();
    co_return Created{std::move(ready).value(), created};
  }
  json deployment = std::move(existing).value();
  // Our own Deployment is not compared with the new spec; changes to a function reach it through
  // UpdateFuncDeployment.
  if (InstanceOf(deployment) == deps_.instance_id) {
    bool scaled = false;
    // A function the reaper scaled to 0 has 0 < 1 and goes back to 1. A count above the minimum is
    // left alone, as the autoscaler may have chosen it.
    if (deployment.value("/spec/replicas"_json_pointer, int64_t{0}) < min_scale) {
      Error err = co_await ScaleDeployment(ctx, ns, name, min_scale);
      if (err) {
        logger_.Error("error scaling up function deployment", log::Error(err),
                      log::String("function", fn.metadata.name));
        co_return err;
      }
      scaled = true;
    }
    // After a scale-up the status read before it is stale (pods of the scale-down may still count): wait.
    if (scaled || AvailableReplicas(deployment) < min_scale) {
      Result<json> ready =
          co_await WaitForDeploy(ctx, deployment, min_scale, strategy.specialization_timeout);
      if (!ready.ok()) co_return ready.error();
      co_return Created{std::move(ready).value(), false};
    }
    co_return Created{std::move(deployment), false};
  }
  // Another instance's Deployment: take it over; its replicas, selector and strategy stay.
  deployment["metadata"]["labels"] = (*spec)["metadata"]["labels"];
  deployment["metadata"]["annotations"] = (*spec)["metadata"]["annotations"];
  if ((*spec)["metadata"].contains("ownerReferences")) {
    deployment["metadata"]["ownerReferences"] = (*spec)["metadata"]["ownerReferences"];
  } else {
    deployment["metadata"].erase("ownerReferences");
  }
  // `pod` is a reference into `deployment`, so these assignments change the object that is sent
  // below. The template's labels are not touched, which keeps them matching the selector that
  // stays.
  json& pod = deployment["spec"]["template"]["spec"];
  const json& new_pod = (*spec)["spec"]["template"]["spec"];
  pod["containers"] = new_pod["containers"];
  // An empty account name where the template had none would be a change of the pod template, which
  // rolls every pod of a function that is only changing hands.
  if (new_pod.contains("serviceAccountName")) {
    pod["serviceAccountName"] = new_pod["serviceAccountName"];
  } else {
    pod.erase("serviceAccountName");
  }
  // The object still carries the resource version it was read with, so a concurrent write makes
  // the Update fail with a conflict and FnCreate starts over from a fresh read.
  pod["terminationGracePeriodSeconds"] = new_pod["terminationGracePeriodSeconds"];
  Result<json> updated =
      co_await deps_.kube_client->Update(ctx, kube::resources::kDeployments, ns, deployment);
  if (!updated.ok()) {
    logger_.Warn(traits_.adopt_deploy_failed, log::Error(updated.error()),
                 log::String(traits_.adopt_deploy_key, name), log::String("ns", ns));
    co_return updated.error();
  }
  co_return Created{std::move(updated).value(), false};
}

// Reads the Deployment once a second until it has `replicas` available. A failed read ends the
// wait at once with its error, and so does an ended context during the sleep. The Deployment
// passed in supplies the name, the namespace and the old status for the log; its own replica count
// is not trusted.
asio::awaitable<Result<json>> DeployExecutor::WaitForDeploy(Context ctx, json deployment, int32_t replicas,
                                                            int64_t timeout) {
  const bool container = traits_.kind == Kind::kContainer;
  const std::string ns = deployment.value("/metadata/namespace"_json_pointer, "");
  const std::string name = deployment.value("/metadata/name"_json_pointer, "");
  utils::otel::SpanTrackEvent(ctx, container ? "waitForDeployment" : "waitingForDeployment",
                              [&] { return utils::otel::GetAttributesForDeployment(deployment); });
  // The timeout is a number of reads with a floor of 120: 30 becomes 120, and 300 stays 300. As a
  // read takes time besides the one-second pause, the real wait is somewhat longer than that many
  // seconds.
  const int64_t reads = std::max<int64_t>(timeout, 120);
  json last = deployment;
  for (int64_t i = 0; i < reads; ++i) {
    Result<json> got = co_await deps_.kube_client->Get(ctx, kube::resources::kDeployments, ns, name);
    if (!got.ok()) co_return got.error();
    last = std::move(got).value();
    if (StatusCurrent(last) && AvailableReplicas(last) >= replicas) {
      utils::otel::SpanTrackEvent(ctx, "deploymentAvailable",
                                  [&] { return utils::otel::GetAttributesForDeployment(last); });
      co_return last;
    }
    Error slept = co_await SleepFor(ctx, std::chrono::seconds(1));
    if (slept) co_return slept;
  }
  logger_.Error("Deployment provision failed within timeout window", log::String("name", name),
                log::Any("old_status", deployment.value("status", json::object())),
                log::Any("current_status", last.value("status", json::object())), log::Int("timeout", reads));
  co_return Errorf("failed to create deployment within the timeout window of {} seconds", reads);
}

// Used in both directions: up to the minimum when a function is needed, and down to min_scale,
// possibly 0, by the reaper.
asio::awaitable<Error> DeployExecutor::ScaleDeployment(Context ctx, std::string ns, std::string name,
                                                       int32_t replicas) {
  if (traits_.kind == Kind::kNewDeploy) {
    utils::otel::SpanTrackEvent(ctx, "scaleDeployment", [&] {
      quarvel::otel::Attributes attrs = utils::otel::MapToAttributes(
          {{"deployment-name", name}, {"deployment-namespace", ns}, {"replicas", std::to_string(replicas)}});
      return attrs;
    });
  }
  logger_.Info("scaling deployment", log::String("deployment", name), log::String("namespace", ns),
               log::Int("replicas", replicas));
  // Goes through the scale subresource, so the replica count is all that is written. The body
  // names no resource version, so other writes to the Deployment in the meantime do not make it
  // fail.
  json scale = {{"apiVersion", "autoscaling/v1"},
                {"kind", "Scale"},
                {"metadata", {{"name", name}, {"namespace", ns}}},
                {"spec", {{"replicas", replicas}}}};
  Result<json> done =
      co_await deps_.kube_client->UpdateScale(ctx, kube::resources::kDeployments, ns, name, scale);
  co_return done.ok() ? Error() : done.error();
}

// An empty `only` deletes all three kinds by name, as FnDelete wants. Otherwise it maps a kind to
// the UID of the object to delete, and kinds that are not in it are left alone. A failed delete
// does not stop the steps after it; the errors are returned joined.
asio::awaitable<Error> DeployExecutor::Cleanup(Context ctx, std::string ns, std::string name,
                                               std::map<std::string, std::string> only) {
  struct Step {
    const char* kind;
    const kube::Resource* resource;
    const char* message;
  };
  const Step steps[] = {{"service", &kube::resources::kServices, traits_.delete_svc_failed},
                        {"hpa", &kube::resources::kHorizontalPodAutoscalers, traits_.delete_hpa_failed},
                        {"deployment", &kube::resources::kDeployments, traits_.delete_deploy_failed}};
  std::vector<Error> errors;
  for (const Step& step : steps) {
    kube::DeleteOptions opts;
    // With background propagation the call returns at once, and the garbage collector then removes
    // the ReplicaSets and pods.
    if (std::string_view(step.kind) == "deployment") opts.propagation_policy = "Background";
    if (!only.empty()) {
      auto it = only.find(step.kind);
      if (it == only.end()) continue;
      // If the object was deleted and made again under the same name, its UID differs, the API
      // answers with a conflict, and the newer object stays.
      opts.precondition_uid = it->second;
    }
    Result<json> deleted = co_await deps_.kube_client->Delete(ctx, *step.resource, ns, name, opts);
    // Not found, or (with a UID precondition) already replaced by another object: nothing of ours is left.
    if (deleted.ok() || kube::IsNotFound(deleted.error()) ||
        (!only.empty() && kube::IsConflict(deleted.error()))) {
      continue;
    }
    logger_.Error(step.message, log::Error(deleted.error()), log::String("function_name", name),
                  log::String("function_namespace", ns));
    errors.push_back(deleted.error());
  }
  co_return Join(std::move(errors));
}

// ---------------------------------------------------------------------------------------------------------
// Updates and deletion.

asio::awaitable<Error> DeployExecutor::UpdateFunction(Context ctx, FunctionPtr old_fn, FunctionPtr new_fn) {
  // Resyncs deliver the same version twice and end here. After that the executor type decides: a
  // function that leaves is deleted, one that arrives is created, and one that stays first has its
  // autoscaler adjusted and then, if its pod template is affected, its pods rolled.
  if (old_fn->metadata.resource_version == new_fn->metadata.resource_version) co_return Error();
  const bool old_own = OwnType(*old_fn), new_own = OwnType(*new_fn);
  if (!old_own && !new_own) co_return Error();
  if (old_own && !new_own) {
    logger_.Info("function does not use new deployment executor anymore, deleting resources",
                 log::String("function", Key(new_fn->metadata)));
    // The old object is passed on purpose: DeleteFunction ignores functions of another type, which
    // is what the new object now is.
    co_return co_await DeleteFunction(ctx, old_fn);
  }
  if (!old_own && new_own) {
    logger_.Info(traits_.type_change_created, log::String("old_function", Key(old_fn->metadata)),
                 log::String("new_function", Key(new_fn->metadata)));
    // The function has no record here yet, so the update is treated as a first creation and needs
    // no comparison of the two specs.
    FuncSvcResult created = co_await CreateFunction(ctx, new_fn);
    if (created.err) {
      logger_.Error("function status update", log::Error(created.err),
                    log::String("function", Key(old_fn->metadata)),
                    log::String("message", traits_.type_change_failed));
    }
    co_return created.err;
  }
  const v1::ExecutionStrategy& old_s = old_fn->spec.invoke_strategy.execution_strategy;
  const v1::ExecutionStrategy& new_s = new_fn->spec.invoke_strategy.execution_strategy;
  if (!(old_fn->spec.invoke_strategy == new_fn->spec.invoke_strategy)) {
    const std::string ns = FunctionNS(new_fn->metadata.namespace_);
    // The record supplies the name the objects were created under. A function that was not created
    // through this process has none, and its update fails here before anything is written.
    Result<fscache::FuncSvc> rec = fs_cache_->GetByFunctionUID(new_fn->metadata.uid);
    if (!rec.ok()) {
      co_return Errorf("error updating function due to unable to find function service cache {}: {}",
                       Key(old_fn->metadata), rec.error());
    }
    // The autoscaler is rebuilt from the new strategy by the rule creation uses (a minimum of 0 is 1, a
    // maximum of 0 is the minimum, the CPU target first among the metrics), so an update never writes
    // bounds the API refuses and never drops the CPU metric. Only what changed is written.
    const json built = hpa::BuildHpa(*new_fn, rec->name, new_s, json{{"metadata", {{"name", rec->name}}}}, {},
                                     {}, false)["spec"];
    const json old_built = hpa::BuildHpa(*old_fn, rec->name, old_s, json{{"metadata", {{"name", rec->name}}}},
                                         {}, {}, false)["spec"];
    // Fields in which the two built specs agree are not written, so the live object keeps what it
    // holds there. Example: with a maximum of 0, raising the minimum from 1 to 2 changes
    // minReplicas and also maxReplicas, since the maximum follows the minimum.
    std::vector<const char*> changed;
    for (const char* field : {"minReplicas", "maxReplicas", "metrics", "behavior"}) {
      // A field missing from one of the specs compares as null, so adding or removing it counts as
      // a change.
      if (built.value(field, json()) != old_built.value(field, json())) changed.push_back(field);
    }
    // The autoscaler controller writes the object's status all the time, so the version read here may be
    // stale by the time of the write: on a conflict the change is applied again to a fresh read rather
    // than lost until the Function's next update.
    constexpr int kAttempts = 5;
    for (int attempt = 1;; ++attempt) {
      Result<json> hpa = co_await hpaops_.GetHpa(ctx, ns, rec->name);
      if (!hpa.ok()) {
        logger_.Error("function status update", log::Error(hpa.error()),
                      log::String("function", Key(old_fn->metadata)),
                      log::String("message", "error getting HPA while updating function"));
        co_return hpa.error();
      }
      // A strategy can change in ways that leave all four fields equal. The read above has then
      // still checked that the autoscaler exists, and nothing is written.
      if (changed.empty()) break;
      json updated = std::move(hpa).value();
      for (const char* field : changed) {
        // A field the new strategy no longer produces is erased, since leaving it out of the write
        // would keep the old metrics or behavior in force.
        if (built.contains(field)) {
          updated["spec"][field] = built[field];
        } else {
          updated["spec"].erase(field);
        }
      }
      Error err = co_await hpaops_.UpdateHpa(ctx, updated);
      if (!err) break;
      // Conflicts on the first four tries go back to a fresh read; on the fifth the conflict is
      // returned like other errors, and the roll below does not happen.
      if (kube::IsConflict(err) && attempt < kAttempts) continue;
      logger_.Error("function status update", log::Error(err), log::String("function", Key(old_fn->metadata)),
                    log::String("message", "error updating HPA while updating function"));
      co_return err;
    }
  }
  // The sizes are compared first, because the loops below index both lists by the old one's
  // length. The comparison goes by position, so the same secrets in another order also cause a
  // roll.
  bool roll = old_fn->spec.secrets.size() != new_fn->spec.secrets.size() ||
              old_fn->spec.configmaps.size() != new_fn->spec.configmaps.size();
  for (size_t i = 0; !roll && i < old_fn->spec.secrets.size(); ++i) {
    roll = old_fn->spec.secrets[i].namespace_ != new_fn->spec.secrets[i].namespace_ ||
           old_fn->spec.secrets[i].name != new_fn->spec.secrets[i].name;
  }
  for (size_t i = 0; !roll && i < old_fn->spec.configmaps.size(); ++i) {
    roll = old_fn->spec.configmaps[i].namespace_ != new_fn->spec.configmaps[i].namespace_ ||
           old_fn->spec.configmaps[i].name != new_fn->spec.configmaps[i].name;
  }
  if (traits_.kind == Kind::kNewDeploy) {
    const auto& o = old_fn->spec;
    const auto& n = new_fn->spec;
    // The package's resource version counts as well as its name, so a package changed in place
    // still reaches the pods once the function refers to the new version.
    if (o.environment.namespace_ != n.environment.namespace_ || o.environment.name != n.environment.name ||
        o.package.package_ref.namespace_ != n.package.package_ref.namespace_ ||
        o.package.package_ref.name != n.package.package_ref.name ||
        o.package.package_ref.resource_version != n.package.package_ref.resource_version ||
        o.package.function_name != n.package.function_name) {
      logger_.Debug("deployment changed", log::String("msg", "deployment changed"));
      roll = true;
    }
  } else if (old_fn->spec.pod_spec != new_fn->spec.pod_spec) {
    roll = true;
  }
  // Changes that do not concern the pods end here, for example one to the strategy alone: the
  // autoscaler has been updated and the running pods stay.
  if (!roll) co_return Error();
  std::optional<v1::Environment> env;
  if (traits_.kind == Kind::kNewDeploy) {
    Result<v1::Environment> got = co_await deps_.quarvel_client->CoreV1()
                                      .Environments(new_fn->spec.environment.namespace_)
                                      .Get(ctx, new_fn->spec.environment.name);
    if (!got.ok()) {
      logger_.Error("function status update", log::Error(got.error()),
                    log::String("function", Key(old_fn->metadata)),
                    log::String("message", "failed to get environment while updating function"));
      co_return got.error();
    }
    env = std::move(got).value();
  }
  co_return co_await UpdateFuncDeployment(ctx, *new_fn, std::move(env));
}

asio::awaitable<Error> DeployExecutor::UpdateFuncDeployment(Context ctx, v1::Function fn,
                                                            std::optional<v1::Environment> env) {
  // Also called by RollEnvironment, once per function. The Deployment's name comes from the
  // record, so a function that has not been created is an error here and is not created on the
  // way.
  Result<fscache::FuncSvc> rec = fs_cache_->GetByFunctionUID(fn.metadata.uid);
  if (!rec.ok()) co_return Errorf(fmt::runtime(traits_.update_cache_miss), Key(fn.metadata), rec.error());
  const std::string name = rec->name;
  const v1::Environment* env_ptr = env ? &*env : nullptr;
  const Labels labels = DeployLabels(traits_.kind, fn, env_ptr);
  logger_.Info(traits_.roll_text, log::String("deployment", name), log::String("function", fn.metadata.name));
  const std::string ns = FunctionNS(fn.metadata.namespace_);
  Result<json> existing = co_await deps_.kube_client->Get(ctx, kube::resources::kDeployments, ns, name);
  if (!existing.ok()) co_return existing.error();
  const Labels annotations = DeployAnnotations(traits_.kind, deps_.instance_id, fn, env_ptr);
  // The current count is carried over so that a roll does not undo scaling: 7 replicas stay 7, and
  // a function resting at 0 is not woken by an update.
  const int32_t replicas = existing->value("/spec/replicas"_json_pointer, 1);
  Result<json> spec = co_await GetDeploymentSpec(ctx, fn, env, replicas, name, labels, annotations);
  if (!spec.ok()) {
    logger_.Error("function status update", log::Error(spec.error()),
                  log::String("function", Key(fn.metadata)),
                  log::String("message", "failed to get new deployment spec while updating function"));
    co_return spec.error();
  }
  // A Deployment's selector cannot change: the existing one stays, and the pod labels keep every label it
  // selects on, so a roll after a label change is accepted and still selects the new pods.
  json deployment = std::move(spec).value();
  const json selector = (*existing)["spec"]["selector"];
  deployment["spec"]["selector"] = selector;
  // If the selector asks for k=a and the new labels say k=b, the template gets k=a back. With k=b
  // the API would refuse the Deployment, because its template has to match its selector.
  const json selected = selector.value("matchLabels", json::object());
  for (const auto& [k, v] : selected.items()) {
    deployment["spec"]["template"]["metadata"]["labels"][k] = v;
  }
  // Returns once the API has accepted the object; replacing the pods is then the Deployment
  // controller's work and is not waited for.
  Result<json> updated =
      co_await deps_.kube_client->Update(ctx, kube::resources::kDeployments, ns, deployment);
  if (!updated.ok()) {
    logger_.Error("function status update", log::Error(updated.error()),
                  log::String("function", Key(fn.metadata)),
                  log::String("message", "failed to update deployment while updating function"));
    co_return updated.error();
  }
  co_return Error();
}

asio::awaitable<Error> DeployExecutor::DeleteFunction(Context ctx, FunctionPtr fn) {
  // Both kinds are told about deletions of functions that are not theirs; ending without an error
  // here keeps those out of the log.
  if (!OwnType(*fn)) co_return Error();
  Error err = co_await FnDelete(ctx, fn);
  if (err) co_return Errorf("error deleting kubernetes objects of function {}: {}", Key(fn->metadata), err);
  co_return Error();
}

asio::awaitable<Error> DeployExecutor::FnDelete(Context ctx, FunctionPtr fn) {
  Result<fscache::FuncSvc> rec = fs_cache_->GetByFunctionUID(fn->metadata.uid);
  if (!rec.ok()) co_return Errorf(fmt::runtime(traits_.delete_cache_miss), Key(fn->metadata), rec.error());
  // The record goes before the objects, so lookups stop handing out the address while the Service
  // and Deployment are being removed. `rec` is a copy and still supplies the name afterwards.
  fs_cache_->DeleteOld(*rec, Duration(0));
  co_return co_await Cleanup(ctx, FunctionNS(fn->metadata.namespace_), rec->name, {});
}

// ---------------------------------------------------------------------------------------------------------
// Reaper, adoption, clean-up, refresh.

asio::awaitable<void> DeployExecutor::DoIdleObjectReaper(Context ctx) {
  // One pass scales down functions that have been idle for long enough. newdeploy first collects
  // the UIDs of existing Environments; a list that failed half-way would make live ones look
  // deleted, so an error there gives up the pass.
  const bool newdeploy = traits_.kind == Kind::kNewDeploy;
  std::set<std::string> env_uids;
  if (newdeploy) {
    for (const auto& [ns, unused] : deps_.ns_resolver->QuarvelResourceNS()) {
      Result<v1::EnvironmentList> envs = co_await deps_.quarvel_client->CoreV1().Environments(ns).List(ctx);
      if (!envs.ok()) {
        // A passing API error ends this pass only; the next pass tries again.
        logger_.Error("failed to get environment list", log::Error(envs.error()),
                      log::String("namespace", ns));
        co_return;
      }
      for (const v1::Environment& e : envs->items) env_uids.insert(e.metadata.uid);
    }
  }
  // Taken once, so all records of the pass are measured against the same moment.
  const WallTime now = deps_.clock->Now();
  for (const fscache::FuncSvcPtr& fsvc : fs_cache_->ListOld(kReaperMinAge)) {
    if (fsvc->executor != TypeName(traits_.kind) || fsvc->function == nullptr) continue;
    // A missing Environment is worth a warning and no more; the record goes on through the idle
    // check like the others.
    if (newdeploy && fsvc->environment && !env_uids.contains(fsvc->environment->metadata.uid)) {
      logger_.Warn("function environment no longer exists",
                   log::String("environment", fsvc->environment->metadata.name),
                   log::String("function", fsvc->name));
    }
    // The current Function is read because its idle timeout and minimum may have changed since the
    // record was made. One that no longer exists is skipped quietly: removing its objects is the
    // delete handler's job.
    Result<v1::Function> fn = co_await deps_.quarvel_client->CoreV1()
                                  .Functions(fsvc->function->namespace_)
                                  .Get(ctx, fsvc->function->name);
    if (!fn.ok()) {
      if (!kube::IsNotFound(fn.error())) {
        logger_.Error("error getting function", log::Error(fn.error()),
                      log::String("function", fsvc->function->name));
      }
      continue;
    }
    // A container function without a timeout gets 60 seconds, so one last used 45 seconds ago is
    // skipped; with idle_timeout 30 it would be scaled down. A timeout of 0 is a value and not an
    // absent one: it selects records as soon as they pass the minimum age.
    const Duration idle =
        fn->spec.idle_timeout ? Duration(std::chrono::seconds(*fn->spec.idle_timeout)) : traits_.default_idle;
    if (now - fsvc->atime.Load() < idle) continue;
    auto self = shared_from_this();
    // Each scale-down is a task of its own, so a slow API call does not hold up the pass. The task
    // copies the Function, whose loop variable ends with the iteration, and holds `fsvc`, because
    // `ref` points into that record's object list.
    Spawn([self, ctx, fsvc, fn = *fn]() -> asio::awaitable<void> {
      const fscache::ObjectReference* ref = nullptr;
      for (const auto& r : *fsvc->kubernetes_objects) {
        if (Lower(r.kind) == "deployment") {
          ref = &r;
          break;
        }
      }
      if (ref == nullptr) {
        self->logger_.Error("error finding function deployment", log::String("function", fn.metadata.name));
        co_return;
      }
      Result<json> d = co_await self->deps_.kube_client->Get(ctx, kube::resources::kDeployments,
                                                             ref->namespace_, ref->name);
      if (!d.ok()) {
        self->logger_.Error("error getting function deployment", log::Error(d.error()),
                            log::String("function", fn.metadata.name));
        co_return;
      }
      const int64_t min_scale = fn.spec.invoke_strategy.execution_strategy.min_scale;
      // This only ever lowers the count: a minimum of 0 takes 3 replicas to 0, while a minimum of
      // 2 leaves 2 replicas alone. Kubernetes suspends autoscaling for a target at 0 replicas, so
      // the function stays down until the next request brings CreateOrGetDeployment to scale it
      // up.
      if (min_scale < d->value("/spec/replicas"_json_pointer, int64_t{0})) {
        Error err =
            co_await self->ScaleDeployment(ctx, ref->namespace_, ref->name, static_cast<int32_t>(min_scale));
        if (err) {
          self->logger_.Error("error scaling down function deployment", log::Error(err),
                              log::String("function", fn.metadata.name));
        }
      }
    });
  }
}

// Calls FnCreate for the existing functions of this type, which takes over objects of another
// instance and fills the cache. Failures are logged one by one, as adoption has no result to
// return.
asio::awaitable<void> DeployExecutor::Adopt(Context ctx) {
  std::vector<FunctionPtr> own;
  for (const auto& [ns, unused] : deps_.ns_resolver->QuarvelResourceNS()) {
    Result<v1::FunctionList> list = co_await deps_.quarvel_client->CoreV1().Functions(ns).List(ctx);
    if (!list.ok()) {
      logger_.Error("error getting function list", log::Error(list.error()));
      // A failed list ends the collecting, but the functions found up to then are still adopted.
      break;
    }
    for (v1::Function& fn : list->items) {
      if (OwnType(fn)) own.push_back(std::make_shared<const v1::Function>(std::move(fn)));
    }
  }
  auto group = std::make_shared<util::WaitGroup>();
  // Counted in full before the first task starts, so the group cannot reach zero while tasks are
  // still to be spawned. The group is shared because tasks may outlive this coroutine when the
  // context ends.
  group->Add(static_cast<int>(own.size()));
  auto self = shared_from_this();
  for (const FunctionPtr& fn : own) {
    Spawn([self, ctx, fn, group]() -> asio::awaitable<void> {
      Result<executortype::FuncSvcPtr> svc = co_await self->FnCreate(ctx, fn);
      if (!svc.ok()) {
        self->logger_.Warn("failed to adopt resources for function", log::Error(svc.error()));
      } else {
        self->logger_.Info("adopt resources for function", log::String("function", fn->metadata.name));
      }
      // Has to be reached on success and on failure alike; a return before it would leave the wait
      // below without its last count.
      group->Done();
    });
  }
  if (!own.empty()) {
    // Ends early only with the context; the tasks still running go on by themselves.
    Error waited = co_await group->done()->Wait(ctx);
    waited.IgnoreError();
  }
}

asio::awaitable<void> DeployExecutor::CleanupOld(Context ctx) {
  logger_.Info(traits_.cleanup_start, log::String("instanceID", deps_.instance_id));
  kube::ListOptions opts;
  opts.label_selector = fmt::format("executorType={}", TypeName(traits_.kind));
  // Objects of another instance are deleted only when their function no longer exists. That instance may
  // still be running (a second replica, or the old pod during a rollout), and deleting the objects of its
  // live functions would take them down; the objects of live functions are taken over instead by the
  // first create of this instance (the Function add handler at start, or the first request).
  std::map<std::string, bool> alive;  // functionNamespace/functionName/functionUid
  std::vector<Error> errors;
  const kube::Resource* kinds[] = {&kube::resources::kHorizontalPodAutoscalers,
                                   &kube::resources::kDeployments, &kube::resources::kServices};
  for (const kube::Resource* kind : kinds) {
    for (const auto& [ns, unused] : reaper::GetReaperNamespace(*deps_.ns_resolver)) {
      Result<json> list = co_await deps_.kube_client->List(ctx, *kind, ns, opts);
      if (!list.ok()) {
        // The error ends the listing of this kind only; the next kind is still tried, and the
        // errors are logged together at the end.
        errors.push_back(list.error());
        break;
      }
      for (const json& obj : (*list)["items"]) {
        const json& meta = obj["metadata"];
        // The instance id is looked for in the annotation first and then in a label. An object
        // with neither cannot be assigned to an instance and is kept.
        std::string owner = meta.value("/annotations/executorInstanceId"_json_pointer, std::string());
        if (owner.empty()) owner = meta.value("/labels/executorInstanceId"_json_pointer, std::string());
        if (owner.empty() || owner == deps_.instance_id) continue;
        const std::string fn_ns = meta.value("/labels/functionNamespace"_json_pointer, std::string());
        const std::string fn_name = meta.value("/labels/functionName"_json_pointer, std::string());
        const std::string fn_uid = meta.value("/labels/functionUid"_json_pointer, std::string());
        // Without the function it belongs to there is no telling whether it is still in use: left alone.
        if (fn_ns.empty() || fn_name.empty()) continue;
        // The UID is part of the key because a function may be deleted and created again under its
        // old name. Objects labelled with UID u1 are then orphans although a function of that
        // name, with UID u2, is alive.
        const std::string key = fn_ns + "/" + fn_name + "/" + fn_uid;
        // One answer serves the autoscaler, the Deployment and the Service of a function, so they
        // cost one API read together. An error is not remembered: the object at hand is kept, and
        // the next one of the same function asks again.
        if (!alive.contains(key)) {
          Result<v1::Function> fn =
              co_await deps_.quarvel_client->CoreV1().Functions(fn_ns).Get(ctx, fn_name);
          if (!fn.ok() && !kube::IsNotFound(fn.error())) {
            errors.push_back(fn.error());
            continue;
          }
          alive[key] = fn.ok() && fn->metadata.uid == fn_uid;
        }
        if (alive[key]) continue;
        fscache::ObjectReference ref;
        ref.kind = kind == &kube::resources::kHorizontalPodAutoscalers ? "horizontalpodautoscaler"
                   : kind == &kube::resources::kDeployments            ? "deployment"
                                                                       : "service";
        ref.namespace_ = meta.value("namespace", ns);
        ref.name = meta.value("name", "");
        co_await reaper::CleanupKubeObject(ctx, logger_, deps_.kube_client, ref);
      }
    }
  }
  if (Error err = Join(std::move(errors))) {
    logger_.Error("Failed to cleanup old executor objects", log::Error(err));
  }
}

// Rolls the pods by patching the image and the version sum in place, without rebuilding the whole
// template as UpdateFuncDeployment does. It goes by labels and needs no cache record, so it also
// reaches functions this process has not created. No matching Deployment counts as success.
asio::awaitable<Error> DeployExecutor::Refresh(Context ctx, v1::Function fn) {
  std::optional<v1::Environment> env;
  std::optional<std::string> image;
  // The name the container has to have in the Deployment: the function's own for container, as in
  // GetDeploymentSpec, and the runtime container's for newdeploy.
  std::string container = fn.metadata.name;
  if (traits_.kind == Kind::kNewDeploy) {
    Result<v1::Environment> got = co_await deps_.quarvel_client->CoreV1()
                                      .Environments(fn.spec.environment.namespace_)
                                      .Get(ctx, fn.spec.environment.name);
    if (!got.ok()) co_return got.error();
    env = std::move(got).value();
    image = env->spec.runtime.image;
    // The main container bears the runtime template's name when it has one: naming the Environment there
    // would make the merge add a second runtime container.
    Result<std::string> main = MainContainerName(*env);
    if (!main.ok()) co_return main.error();
    container = *main;
  }
  const Labels selector = RefreshSelector(traits_.kind, fn, env ? &*env : nullptr);
  Result<kube::labels::Selector> parsed =
      kube::labels::Selector::FromSet(kube::labels::Set(selector.begin(), selector.end()));
  if (!parsed.ok()) co_return parsed.error();
  kube::ListOptions opts;
  opts.label_selector = parsed->String();
  const std::string ns = FunctionNS(fn.metadata.namespace_);
  Result<json> list = co_await deps_.kube_client->List(ctx, kube::resources::kDeployments, ns, opts);
  if (!list.ok()) co_return list.error();
  for (const json& d : (*list)["items"]) {
    // Summed where the references point, the function's own namespace (also when its objects live in the
    // configured function namespace), the same rule that set the first value.
    Result<int64_t> sum =
        co_await ReferencedResourcesRVSum(ctx, deps_.kube_client, fn.metadata.namespace_, fn);
    if (!sum.ok()) co_return sum.error();
    // A strategic merge patch matches containers by name, so the right container is changed and
    // the others stay as they are. When neither the sum nor the image differs from what the
    // template holds, the patch changes nothing and no pod is replaced.
    const std::string patch = RefreshPatch(container, image, *sum);
    Result<json> patched = co_await deps_.kube_client->Patch(ctx, kube::resources::kDeployments, ns,
                                                             d.value("/metadata/name"_json_pointer, ""),
                                                             kube::PatchType::kStrategicMerge, patch);
    // The first failure ends the loop: Deployments patched before it keep their change, and later
    // ones wait for the next refresh.
    if (!patched.ok()) co_return patched.error();
  }
  co_return Error();
}

}  // namespace quarvel::executor::deployexec
