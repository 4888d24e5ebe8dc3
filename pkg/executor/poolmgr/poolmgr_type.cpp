/*
 * Puts the pool manager behind the executor's common type interface: per-call requests go straight
 * to GenericPoolManager, while start-up, namespace and refresh work is done here. After a restart,
 * Adopt rebuilds pools and cache entries from what the cluster still holds, and Cleanup then deals
 * with leftovers by instance id. Run hands the manager to the controller, waits for the
 * controller's caches, and only then starts two pod-event checkers and the idle reaper. Coroutines
 * run on the Kubernetes client's executor; synchronous entry points block a plain thread until
 * they end. MakeGenericPoolManager wires the parts together and sets the self reference that Run
 * depends on.
 */
#include "pkg/executor/poolmgr/poolmgr_type.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <random>
#include <utility>
#include <vector>

#include "lib/core/asio_context.h"
#include "lib/core/strconv.h"
#include "lib/core/thread_annotations.h"
#include "lib/kube/rest/errors.h"
#include "lib/kube/rest/resource.h"
#include "pkg/apis/core/v1/codec.h"
#include "pkg/error/error.h"
#include "pkg/executor/executortype/blocking.h"
#include "pkg/executor/poolmgr/generic_pool_manager.h"
#include "pkg/executor/poolmgr/pool_pod_controller.h"
#include "pkg/executor/reaper/reaper.h"
#include "pkg/executor/util/utils.h"
#include "pkg/fetcher/config/config.h"
#include "pkg/utils/nsresolver/nsresolver.h"
#include "pkg/utils/utils.h"

namespace quarvel::executor::poolmgr {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Resync period given to both informer factories that AddNamespace makes for a namespace added at
// run time.
constexpr Duration kResync = std::chrono::minutes(30);
constexpr Duration kReleaseGap = std::chrono::milliseconds(50);

// Releases the objects of a pool pod, 50 ms apart.
asio::awaitable<void> ReleaseObjects(log::Logger logger, kube::RestClientPtr client, fscache::FuncSvcPtr fsvc,
                                     const char* message) {
  // An entry without an object list has nothing to release, so it ends here without a log line.
  if (fsvc->kubernetes_objects == nullptr) co_return;
  for (const fscache::ObjectReference& ref : *fsvc->kubernetes_objects) {
    logger.Info(message, log::String("function", fsvc->function ? fsvc->function->name : ""),
                log::String("address", fsvc->address), log::String("executor", fsvc->executor),
                log::String("pod", fsvc->name));
    // The background context lets a release that has begun go through the whole list even while
    // the executor is shutting down.
    co_await reaper::CleanupKubeObject(Context::Background(), logger, client, ref);
    (co_await SleepFor(Context::Background(), kReleaseGap)).IgnoreError();
  }
}

// Runs a coroutine that yields nothing to its end from a plain thread.
void Block(const asio::any_io_executor& executor, asio::awaitable<void> aw) {
  // RunBlocking hands back a value, so the void coroutine is wrapped in one that returns a dummy
  // 0. The inner awaitable is passed as a parameter, not captured: parameters live in the
  // coroutine's frame, while captures would die with the temporary lambda.
  executortype::RunBlocking(executor, [](asio::awaitable<void> inner) -> asio::awaitable<int> {
    co_await std::move(inner);
    co_return 0;
  }(std::move(aw)));
}

// Owns the manager and the controller jointly with whoever else holds them, and keeps the informer
// factories of namespaces added later. Only those two factory lists need `mu_`; the other members
// are set while the object is being made and stay as they are.
class PoolmgrType final : public executortype::ExecutorType {
 public:
  // The initialisers follow the order in which the members are declared: `logger_` is derived from
  // the member `opts_`, because the parameter has been moved from by then, and the reaper interval
  // needs `logger_`.
  PoolmgrType(PoolmgrOptions opts, std::shared_ptr<GenericPoolManager> gpm,
              std::shared_ptr<PoolPodController> controller)
      : opts_(std::move(opts)),
        logger_(opts_.logger.Named("generic_pool_manager")),
        gpm_(std::move(gpm)),
        controller_(std::move(controller)),
        reaper_interval_(std::chrono::seconds(util::GetObjectReaperInterval(logger_, kPoolmgr, 5))) {}

  // Wakes workers still blocked on an empty queue: once a queue is shut down, its Process call
  // returns true instead of waiting for an item.
  ~PoolmgrType() override { controller_->ShutDownQueues(); }

  // Sets up watching for a namespace while the executor is running. The order is build, register
  // handlers, start, then hand the shutdown to the group; an error returned on the way leaves both
  // factories unstarted. An empty name, or a namespace that already has an Environment lister,
  // counts as success and changes nothing.
  Error AddNamespace(const Context& ctx, const std::string& ns, utils::manager::Interface& group) override {
    if (ns.empty() || controller_->HasEnvLister(ns)) return Error();
    logger_.Info("AddNamespace: setting up informers for new namespace", log::String("namespace", ns));
    // The informers' I/O runs on the clients' own executor, not on a thread of the factory: a connection of
    // a client keeps the executor it last served when it goes back to the client's idle pool, and these
    // clients outlive the factories.
    auto shared = std::make_shared<generated::SharedInformerFactory>(
        opts_.quarvel_client, kResync,
        kube::FactoryOptions{.ns = ns, .executor = opts_.quarvel_client->rest()->executor()});
    Result<kube::labels::Selector> selector = utils::GetInformerLabelByExecutor(kPoolmgr);
    if (!selector.ok()) return Errorf("AddNamespace {}: get executor label: {}", ns, selector.error());
    kube::FactoryOptions fo;
    fo.ns = ns;
    // The selector text is captured by value, since the informers call this long after the local
    // `selector` is gone. It limits the pool factory to objects of this executor type; the shared
    // factory has no such filter.
    fo.tweak_list_options = [text = selector->String()](kube::ListOptions& o) { o.label_selector = text; };
    fo.executor = opts_.kube_client->executor();
    auto pool = std::make_shared<kube::SharedInformerFactory>(opts_.kube_client, kResync, fo);
    // Handlers go on before either factory starts, because the informers come into being through
    // this registration and Start has only those to launch.
    if (Error err = controller_->AddNamespaceInformers(ns, shared, pool)) {
      return Errorf("AddNamespace {}: register informers: {}", ns, err);
    }
    shared->Start(ctx);
    pool->Start(ctx);
    // A task of the group stops the informers once `ctx` has ended: left to the factories' destructors,
    // that wait would fall to whoever drops the last reference to this type, possibly a task on an I/O
    // thread the informers' own work needs.
    group.Add(ctx, [shared, pool](const Context& task_ctx) {
      // The task does nothing until the context ends, and its copies of the two pointers keep the
      // factories alive until then.
      task_ctx.Wait();
      shared->Shutdown();
      pool->Shutdown();
    });
    {
      // The pointers can be moved only now, after the group's task has taken its own copies.
      // Keeping them here ties the factories' lifetime to this object as well.
      MutexLock lock(mu_);
      added_shared_.push_back(std::move(shared));
      added_pool_.push_back(std::move(pool));
    }
    logger_.Info("AddNamespace: informers started for namespace", log::String("namespace", ns));
    return Error();
  }

  // Blocks the calling thread until every pool and pod task started by Adopt has finished, so it
  // must not be called from a thread that the executor needs for those tasks.
  void AdoptExistingResources(const Context& ctx) override { Block(executor(), Adopt(ctx)); }

  void CleanupOldExecutorObjects(const Context& ctx) override { Block(executor(), Cleanup(ctx)); }

  void DeleteFuncSvcFromCache(const Context&, const executortype::FuncSvc& fsvc) override {
    gpm_->DeleteFuncSvcFromCache(fsvc);
  }
  Error DumpDebugInfo(const Context& ctx) override { return gpm_->fs_cache()->DumpDebugInfo(ctx); }
  asio::awaitable<executortype::FuncSvcResult> GetFuncSvc(Context ctx,
                                                          executortype::FunctionPtr fn) override {
    co_return co_await gpm_->GetFuncSvc(std::move(ctx), std::move(fn));
  }
  asio::awaitable<executortype::FuncSvcResult> GetFuncSvcFromCache(Context ctx,
                                                                   executortype::FunctionPtr fn) override {
    co_return co_await gpm_->GetFuncSvcFromCache(std::move(ctx), std::move(fn));
  }
  std::string GetTypeName(const Context&) override { return kPoolmgr; }
  bool IsValid(const Context&, const executortype::FuncSvc& fsvc) override { return gpm_->IsValid(fsvc); }
  void MarkSpecializationFailure(const Context&, const v1::ObjectMeta& fn) override {
    gpm_->MarkSpecializationFailure(fn);
  }
  Error RefreshFuncPods(const Context& ctx, const log::Logger&, const v1::Function& fn) override {
    return executortype::RunBlocking(executor(), Refresh(ctx, fn));
  }
  Error TapService(const Context&, const std::string& address) override { return gpm_->TapService(address); }
  void UnTapService(const Context&, const v1::ObjectMeta& fn, const std::string& address) override {
    gpm_->UnTapService(fn, address);
  }

  // Needs `self_` to be set, so it works only on an object made by MakeGenericPoolManager. The
  // tasks it adds run until `ctx` ends, and `group` has to outlive them because the event checkers
  // hold it by reference.
  void Run(const Context& ctx, utils::manager::Interface& group) override {
    // Handed over before the caches are waited for, so no Function deletion meanwhile finds no manager.
    controller_->InjectGpm(gpm_);
    if (!controller_->Run(ctx, group)) {
      // Only the end of the context ends the wait: the executor is shutting down.
      logger_.Error("failed to wait for caches to sync");
      // Neither the event checkers nor the reaper is started in this case.
      return;
    }
    // A strong reference: each task keeps this object alive for as long as it runs, even if the
    // caller has dropped its own.
    std::shared_ptr<PoolmgrType> self = std::static_pointer_cast<PoolmgrType>(self_.lock());
    group.Add(ctx, [self, &group](const Context& c) {
      if (Error err = self->EventChecker(c, group, "WsConnectionStarted")) {
        self->logger_.Error("error in checking websocket start event from pod: ", log::Error(err));
      }
    });
    group.Add(ctx, [self, &group](const Context& c) {
      if (Error err = self->EventChecker(c, group, "NoActiveConnections")) {
        self->logger_.Error("error in checking inactive event from pod: ", log::Error(err));
      }
    });
    group.Add(ctx, [self](const Context& c) {
      // The first pass comes at once and the later ones one interval after the previous pass has
      // ended, so passes never overlap. The wait reports true when the context ends, which stops
      // the loop.
      do {
        Block(self->executor(), self->gpm_->DoIdleObjectReaper(c));
      } while (!c.WaitFor(self->reaper_interval_));
    });
  }

  // Set once, right after construction. It is weak because a strong reference to itself would keep
  // the object from ever being destroyed.
  std::weak_ptr<executortype::ExecutorType> self_;

 private:
  // Shared by all coroutines started here, so their API calls run on the executor the client's
  // connections already use.
  const asio::any_io_executor& executor() const { return opts_.kube_client->executor(); }

  // Registers the handler of one pod-event reason on the event informers of every namespace; the
  // informers run in the group until the context ends.
  Error EventChecker(const Context& ctx, utils::manager::Interface& group, const std::string& reason) {
    utils::InformerMap informers = utils::GetInformerEventChecker(ctx, opts_.kube_client, reason);
    const bool started = reason == "WsConnectionStarted";
    // The handlers hold a weak reference, unlike the tasks in Run: an informer that lives on must
    // not keep this object alive, and an event arriving after its end is dropped.
    std::weak_ptr<PoolmgrType> weak = std::static_pointer_cast<PoolmgrType>(self_.lock());
    for (const auto& [ns, informer] : informers) {
      Error err = informer->AddEventHandler({.add_func = [weak, started](const kube::ObjectPtr& obj, bool) {
        if (auto self = weak.lock()) self->OnConnectionEvent(StringAt(obj->raw, "/metadata/name"), started);
      }});
      if (err) return err;
    }
    // The informers start only when every namespace has its handler. If one registration fails,
    // the earlier return leaves all of them for this reason unstarted.
    group.AddInformers(ctx, informers);
    return Error();
  }

  // Acts on one pod event, whose name leads to the pod's name and from there to the cache entry. A
  // started connection only marks the pod; an end of activity takes the pod out of the cache and
  // deletes its objects.
  void OnConnectionEvent(const std::string& event_name, bool started) {
    logger_.Info(started ? "Websocket event detected for pod" : "Inactive event detected for pod",
                 log::String("Pod name", event_name));
    const std::shared_ptr<fscache::FunctionServiceCache>& fs = gpm_->fs_cache();
    std::optional<fscache::FuncSvcPtr> fsvc = fs->PodToFsvc.Load(PodNameOf(event_name));
    // Pods that were not specialised or adopted by this executor have no entry in the map, and
    // their events end here.
    if (!fsvc) return;
    if (started) {
      // The mark is stored under the entry's own name, and the entry itself stays in the cache.
      fs->WebsocketFsvc.Store((*fsvc)->name, true);
      return;
    }
    // The entry leaves the cache before its objects are deleted, so that no lookup is given an
    // address whose pod is going away. The pointer loaded above keeps the data alive for the
    // release below.
    fs->DeleteFunctionSvc(**fsvc);
    Block(executor(), ReleaseObjects(logger_, opts_.kube_client, *fsvc,
                                     "release idle function resources due to  inactivity"));
  }

  asio::awaitable<void> Adopt(Context ctx);
  asio::awaitable<void> AdoptPod(Context ctx, json pod, std::map<std::string, v1::Environment> envs,
                                 std::map<std::string, v1::Function> functions);
  asio::awaitable<void> Cleanup(Context ctx);
  asio::awaitable<Error> Refresh(Context ctx, v1::Function fn);

  PoolmgrOptions opts_;
  log::Logger logger_;
  std::shared_ptr<GenericPoolManager> gpm_;
  std::shared_ptr<PoolPodController> controller_;
  Duration reaper_interval_;
  Mutex mu_;
  std::vector<generated::SharedInformerFactoryPtr> added_shared_ GUARDED_BY(mu_);
  std::vector<kube::SharedInformerFactoryPtr> added_pool_ GUARDED_BY(mu_);
};

// Works in two rounds. The first reads the Environments and Functions of all namespaces and makes
// the pools; the second goes through the pods. The rounds can't be merged, since a pod may live in
// another namespace than its Environment or Function and needs the complete maps.
asio::awaitable<void> PoolmgrType::Adopt(Context ctx) {
  const utils::nsresolver::Namespaces namespaces = utils::nsresolver::DefaultNSResolver().QuarvelResourceNS();
  std::map<std::string, v1::Environment> envs;
  std::map<std::string, v1::Function> functions;  // by UID
  std::vector<std::future<int>> tasks;
  // A list error ends the adoption; the tasks already started run on and are waited for.
  bool failed = false;
  for (const auto& [ns, unused] : namespaces) {
    Result<json> list = co_await opts_.kube_client->List(ctx, kube::resources::kEnvironments, ns);
    if (!list.ok()) {
      logger_.Error("error getting environment list", log::Error(list.error()));
      failed = true;
      break;
    }
    for (const json& item : list->value("items", json::array())) {
      Result<v1::Environment> env = v1::FromJson<v1::Environment>(item);
      // An Environment that can't be decoded is passed over without ending the adoption; its pods
      // then find no entry in `envs` and are refused by AdoptPod.
      if (!env.ok()) continue;
      // A size of 0 means no pool is made, but the Environment still enters the map below, so its
      // already specialised pods can be adopted.
      if (GetEnvPoolSize(*env) > 0) {
        // Pools are made concurrently. The lambda captures nothing and receives copies as
        // parameters, which the coroutine's frame keeps; `*env` is copied here before it is moved
        // into the map below.
        tasks.push_back(asio::co_spawn(
            executor(),
            [](std::shared_ptr<GenericPoolManager> gpm, log::Logger logger, Context c,
               v1::Environment e) -> asio::awaitable<int> {
              Result<GenericPoolManager::PoolRef> pool = co_await gpm->GetPool(c, e);
              if (!pool.ok()) {
                logger.Error("adopt pool failed", log::Error(pool.error()));
              } else if (pool->created) {
                logger.Info("created pool for the environment", log::String("env", e.metadata.name),
                            log::String("namespace", e.metadata.namespace_));
              }
              co_return 0;
            }(gpm_, logger_, ctx, *env),
            asio::use_future));
      }
      // Must match the key AdoptPod builds from a pod's labels: Environment "go" in namespace "fn"
      // is stored as "fn/go".
      const std::string key = env->metadata.namespace_.empty()
                                  ? env->metadata.name
                                  : env->metadata.namespace_ + "/" + env->metadata.name;
      envs[key] = std::move(*env);
    }
    // The Functions give what the pods' labels do not: each version's generation and its requests per pod.
    Result<json> fns = co_await opts_.kube_client->List(ctx, kube::resources::kFunctions, ns);
    if (fns.ok()) {
      for (const json& item : fns->value("items", json::array())) {
        if (Result<v1::Function> fn = v1::FromJson<v1::Function>(item); fn.ok()) {
          functions[fn->metadata.uid] = std::move(*fn);
        }
      }
    }
  }
  // With an incomplete Environment map, pods would be refused for want of data that exists, so
  // none is looked at after a list error.
  if (!failed) {
    for (const auto& [ns, unused] : namespaces) {
      kube::ListOptions opts;
      opts.label_selector = std::string(kExecutorTypeLabel) + "=" + kPoolmgr;
      Result<json> pods = co_await opts_.kube_client->List(ctx, kube::resources::kPods, ns, opts);
      if (!pods.ok()) {
        logger_.Error("error getting pod list", log::Error(pods.error()));
        // Ends the listing for the remaining namespaces; pods already handed to tasks are still
        // adopted and waited for.
        break;
      }
      for (const json& pod : pods->value("items", json::array())) {
        // A pod that isn't ready is left untouched: it gets neither the new instance id nor a
        // cache entry.
        if (!utils::IsReadyPod(pod)) continue;
        // The bare `this` holds because Adopt waits for these tasks before it returns. Each task
        // gets its own copy of the maps, so none shares data with another.
        tasks.push_back(asio::co_spawn(
            executor(),
            [](PoolmgrType* self, Context c, json p, std::map<std::string, v1::Environment> e,
               std::map<std::string, v1::Function> f) -> asio::awaitable<int> {
              co_await self->AdoptPod(c, std::move(p), std::move(e), std::move(f));
              co_return 0;
            }(this, ctx, pod, envs, functions),
            asio::use_future));
      }
    }
  }
  // Polled, so the wait holds no thread the tasks run on.
  for (std::future<int>& task : tasks) {
    // The pause uses the background context so that the end of `ctx` can't cut it short and turn
    // the polling into a busy loop.
    while (task.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      (co_await SleepFor(Context::Background(), std::chrono::milliseconds(5))).IgnoreError();
    }
  }
}

// Takes over one ready pod: it writes this executor's instance id on the pod, reads the function's
// identity back from labels and annotations, and enters the pod in the caches as idle. Each
// failure concerns this pod alone and is at most logged, so the other adoptions go on.
asio::awaitable<void> PoolmgrType::AdoptPod(Context ctx, json pod,
                                            std::map<std::string, v1::Environment> envs,
                                            std::map<std::string, v1::Function> functions) {
  // One generator per thread needs no lock. It is used only before the first suspension, as the
  // coroutine may resume on another thread.
  static thread_local std::mt19937 rng{std::random_device{}()};
  // A random delay of 0 to 29 ms spreads the patches, which would otherwise all reach the API
  // server together.
  const int spread = std::uniform_int_distribution<int>(0, 29)(rng);
  (co_await SleepFor(ctx, std::chrono::milliseconds(spread))).IgnoreError();
  const std::string name = StringAt(pod, "/metadata/name");
  const std::string ns = StringAt(pod, "/metadata/namespace");
  // Gives {"metadata":{"annotations":{key: instance id}}}. As a merge patch it sets this one
  // annotation and leaves the pod's others alone.
  const std::string patch =
      json{{"metadata", {{"annotations", {{kExecutorInstanceIdKey, opts_.instance_id}}}}}}.dump();
  Result<json> patched = co_await opts_.kube_client->Patch(ctx, kube::resources::kPods, ns, name,
                                                           kube::PatchType::kStrategicMerge, patch);
  if (!patched.ok()) {
    logger_.Warn("error patching executor instance ID of pod", log::Error(patched.error()),
                 log::String("pod", name), log::String("ns", ns));
    // Without the new id the pod doesn't count as this executor's, so it must not enter the cache
    // either.
    co_return;
  }
  // From here on the server's answer is read, not the listed pod: its resource version is the one
  // after the patch.
  const json& p = *patched;
  // Pods with this label get the instance id and nothing more; they are not entered as pods of a
  // function.
  if (StringAt(p, "/metadata/labels/managed") == "true") co_return;
  const std::string fn_name = StringAt(p, "/metadata/labels/functionName");
  const std::string fn_ns = StringAt(p, "/metadata/labels/functionNamespace");
  const std::string fn_uid = StringAt(p, "/metadata/labels/functionUid");
  const std::string fn_rv = StringAt(p, "/metadata/annotations/functionResourceVersion");
  const std::string env_name = StringAt(p, "/metadata/labels/environmentName");
  const std::string env_ns = StringAt(p, "/metadata/labels/environmentNamespace");
  const std::string svc_host = StringAt(p, "/metadata/annotations/svcHost");
  auto env = envs.find(env_ns.empty() ? env_name : env_ns + "/" + env_name);
  // Every one of these values goes into the cache entry or finds its Environment, so a single
  // missing one rules the pod out. The warning prints labels and annotations to show which it was.
  if (fn_name.empty() || fn_ns.empty() || fn_uid.empty() || fn_rv.empty() || env_name.empty() ||
      env_ns.empty() || svc_host.empty() || env == envs.end()) {
    logger_.Warn("failed to adopt pod for function due to lack of necessary information",
                 log::String("pod", name),
                 log::Any("labels", p.value("/metadata/labels"_json_pointer, json::object())),
                 log::Any("annotations", p.value("/metadata/annotations"_json_pointer, json::object())),
                 log::String("env", env == envs.end() ? "" : env->second.metadata.name));
    co_return;
  }
  auto meta = std::make_shared<v1::ObjectMeta>();
  meta->name = fn_name;
  meta->namespace_ = fn_ns;
  meta->uid = fn_uid;
  meta->resource_version = fn_rv;
  // Used when the Function is gone or has changed since the pod was specialised: one request per
  // pod and none retained.
  int64_t requests_per_pod = 1, retain = 0;
  // The UID alone isn't enough. If the pod was specialised at version "41" and the Function is now
  // at "57", the current generation and limits belong to the newer version and not to the code in
  // the pod.
  if (auto fn = functions.find(fn_uid);
      fn != functions.end() && fn->second.metadata.resource_version == fn_rv) {
    // Lookups key pods by the function's generation too: without it the pod would never be handed out.
    meta->generation = fn->second.metadata.generation;
    requests_per_pod = fn->second.GetRequestPerPod();
    retain = fn->second.GetRetainPods();
  }
  auto fsvc = std::make_shared<fscache::FuncSvc>();
  fsvc->name = name;
  fsvc->function = meta;
  fsvc->environment = std::make_shared<v1::Environment>(env->second);
  fsvc->address = svc_host;
  // The pod is the only object in the list, so it is all that ReleaseObjects deletes when the
  // entry is released.
  fsvc->kubernetes_objects = std::make_shared<std::vector<fscache::ObjectReference>>(
      std::vector<fscache::ObjectReference>{{.kind = "pod",
                                             .namespace_ = ns,
                                             .name = name,
                                             .uid = StringAt(p, "/metadata/uid"),
                                             .api_version = StringAt(p, "/apiVersion"),
                                             .resource_version = StringAt(p, "/metadata/resourceVersion")}});
  fsvc->executor = kPoolmgr;
  fsvc->cpu_limit = kube::Quantity::MustParse("0");
  const WallTime now = gpm_->fs_cache()->clock()->Now();
  // The pod doesn't tell when it was last called, so both times start at the adoption and its idle
  // time counts from now.
  fsvc->ctime.Store(now);
  fsvc->atime.Store(now);
  const std::shared_ptr<fscache::FunctionServiceCache>& fs = gpm_->fs_cache();
  // This comes first because it detects duplicates. A name that already exists means the function
  // is cached, which is no failure and isn't logged; the return then keeps the pod out of the map
  // and the accounting.
  Result<std::optional<fscache::FuncSvc>> added = fs->Add(*fsvc);
  if (!added.ok()) {
    const error::Error* coded = error::AsCoded(added.error());
    if (coded == nullptr || coded->code != error::ErrorNameExists) {
      logger_.Warn("failed to adopt pod for function", log::Error(added.error()), log::String("pod", name));
    }
    co_return;
  }
  // Also into the pod accounting, idle, and the pod map: lookups hand the pod out, the idle reaper and the
  // connection events release it, as for a pod this executor specialised.
  fs->PodToFsvc.Store(name, fsvc);
  fs->AddFunc(*fsvc, requests_per_pod, retain);
  // Comes after AddFunc, which enters the pod in the accounting; this call then refers to it by
  // the function's UID, version and generation together with the address.
  fs->MarkAvailable(crd::CacheKeyURG{meta->uid, meta->resource_version, meta->generation}, svc_host);
  logger_.Info("adopt function pod", log::String("pod", name),
               log::Any("labels", p.value("/metadata/labels"_json_pointer, json::object())),
               log::Any("annotations", p.value("/metadata/annotations"_json_pointer, json::object())));
}

// The instance id passed on is the one AdoptPod writes on the pods it takes over, so adoption
// belongs before this call. The label selector keeps objects of other executor types out of it.
asio::awaitable<void> PoolmgrType::Cleanup(Context ctx) {
  logger_.Info("Poolmanager starts to clean orphaned resources",
               log::String("instanceID", opts_.instance_id));
  kube::ListOptions opts;
  opts.label_selector = std::string(kExecutorTypeLabel) + "=" + kPoolmgr;
  Error deployments =
      co_await reaper::CleanupDeployments(ctx, logger_, opts_.kube_client, opts_.instance_id, opts);
  Error pods = co_await reaper::CleanupPods(ctx, logger_, opts_.kube_client, opts_.instance_id, opts);
  // Pods are handled even when the Deployments failed; the two errors are joined into one log
  // entry and do not reach the caller.
  if (deployments || pods) {
    logger_.Error("Failed to cleanup old executor objects",
                  log::Error(Join(std::move(deployments), std::move(pods))));
  }
}

// Replaces a function's pods by deleting them, so that later calls get newly specialised ones. It
// makes sure the pool exists, drops the cached entry, then removes each pod found by label. An
// error stops it where it stands, with the pods handled so far already gone.
asio::awaitable<Error> PoolmgrType::Refresh(Context ctx, v1::Function fn) {
  // Read from the API server and not from the controller's lister, so the pool is looked up with
  // the current Environment and not one from a lagging cache.
  Result<json> raw = co_await opts_.kube_client->Get(
      ctx, kube::resources::kEnvironments, fn.spec.environment.namespace_, fn.spec.environment.name);
  if (!raw.ok()) co_return raw.error();
  Result<v1::Environment> env = v1::FromJson<v1::Environment>(*raw);
  if (!env.ok()) co_return env.error();
  // Makes the pool if it is missing; it is also needed below for the namespace in which the pods
  // are listed.
  Result<GenericPoolManager::PoolRef> pool = co_await gpm_->GetPool(ctx, *env);
  if (!pool.ok()) co_return pool.error();
  if (pool->created) {
    logger_.Info("created pool for the environment", log::String("env", env->metadata.name),
                 log::String("namespace", env->metadata.namespace_));
  }
  const std::shared_ptr<fscache::FunctionServiceCache>& fs = gpm_->fs_cache();
  // A function that isn't cached is no error, as its pods may still exist and are looked up by
  // label.
  if (Result<fscache::FuncSvc> entry = fs->GetByFunction(fn.metadata); entry.ok()) fs->DeleteEntry(*entry);
  // The pods live in the pool's namespace, which is not the Environment's when a function namespace is
  // configured and the Environment is in "default".
  kube::ListOptions opts;
  std::string selector;
  // Joins the labels as "k1=v1,k2=v2". Kubernetes reads the comma as "and", so only pods that
  // carry all of them are picked.
  for (const auto& [k, v] : LabelsForFunction(*env, fn.metadata)) {
    if (!selector.empty()) selector += ",";
    selector += k + "=" + v;
  }
  opts.label_selector = selector;
  Result<json> pods =
      co_await opts_.kube_client->List(ctx, kube::resources::kPods, pool->pool->fn_namespace(), opts);
  if (!pods.ok()) co_return pods.error();
  for (const json& pod : pods->value("items", json::array())) {
    const std::string name = StringAt(pod, "/metadata/name");
    // The pod leaves the accounting first, so no call is handed a pod that is going.
    if (std::optional<fscache::FuncSvcPtr> fsvc = fs->PodToFsvc.Load(name)) fs->DeleteFunctionSvc(**fsvc);
    // The namespace comes from the pod itself, which stays right whatever namespace the list was
    // made for.
    Result<json> deleted = co_await opts_.kube_client->Delete(ctx, kube::resources::kPods,
                                                              StringAt(pod, "/metadata/namespace"), name);
    // A pod already gone needs no deleting; the others of the function still do.
    if (!deleted.ok() && !kube::IsNotFound(deleted.error())) co_return deleted.error();
  }
  co_return Error();
}

}  // namespace

// Builds the controller first, because the manager's callbacks look things up through it, then the
// manager, then the type that holds both. The manager reaches the controller only through weak
// pointers, so the two don't keep each other alive.
Result<executortype::ExecutorTypePtr> MakeGenericPoolManager(PoolmgrOptions options) {
  Result<fetcher::Config> fetcher_config = fetcher::Config::Make("/userfunc");
  if (!fetcher_config.ok()) return fetcher_config.error();
  // Istio is read as the manager reads it, for the controller's mesh Services.
  bool istio = false;
  // Unset, empty and unparsable values all leave Istio off.
  if (const char* v = std::getenv("ENABLE_ISTIO"); v != nullptr && *v != '\0') {
    istio = strconv::ParseBool(v).value_or(false);
  }
  Result<std::shared_ptr<PoolPodController>> controller =
      PoolPodController::Make(options.ctx, options.logger.Named("generic_pool_manager"), options.kube_client,
                              istio, options.shared_factories, options.pool_factories);
  if (!controller.ok()) return controller.error();
  std::shared_ptr<PoolPodController> c = *controller;
  // The fields are copied from `options`, which is still needed whole by the PoolmgrType below and
  // is moved only there.
  auto gpm = std::make_shared<GenericPoolManager>(ManagerDeps{
      .logger = options.logger,
      .kube_client = options.kube_client,
      .metrics_client = options.metrics_client,
      .fetcher_config = std::make_shared<fetcher::Config>(std::move(fetcher_config).value()),
      .instance_id = options.instance_id,
      .pod_spec_patch = options.pod_spec_patch,
      // The controller's listers, which also cover namespaces added at run time. Held weakly: the
      // controller holds the manager once it is handed over.
      .get_environment = [w = std::weak_ptr<PoolPodController>(c)](
                             const std::string& ns, const std::string& name) -> Result<v1::Environment> {
        // The locked pointer keeps the controller alive for the length of the call; once it is
        // gone, the caller gets an error in place of an Environment.
        if (auto ctl = w.lock()) return ctl->GetEnvironment(ns, name);
        return New("pool pod controller stopped");
      },
      .get_pod = [w = std::weak_ptr<PoolPodController>(c)](
                     const std::string& ns, const std::string& name) -> Result<kube::ObjectPtr> {
        if (auto ctl = w.lock()) return ctl->GetPod(ns, name);
        return New("pool pod controller stopped");
      },
      .pod_cache_synced =
          [w = std::weak_ptr<PoolPodController>(c)](const std::string& ns) {
            auto ctl = w.lock();
            // A controller that is gone counts as synced, so that nobody waits for a cache that
            // will never fill; a pod lookup then returns the error above.
            return ctl == nullptr || ctl->PodCacheSynced(ns);
          },
  });
  auto type = std::make_shared<PoolmgrType>(std::move(options), std::move(gpm), std::move(c));
  // Can't be done in the constructor, because the shared pointer that owns the object exists only
  // after make_shared returns. It has to precede Run, which locks it.
  type->self_ = type;
  return executortype::ExecutorTypePtr(type);
}

}  // namespace quarvel::executor::poolmgr
