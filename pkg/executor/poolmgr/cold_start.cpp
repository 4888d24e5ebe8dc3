// The pool's ready-pod watch and the cold start of a function on one of its pods.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "lib/core/asio_context.h"
#include "lib/kube/rest/errors.h"
#include "lib/kube/rest/resource.h"
#include "pkg/executor/poolmgr/generic_pool.h"
#include "pkg/fetcher/client/client.h"
#include "pkg/utils/otel/otel.h"
#include "pkg/utils/utils.h"

namespace quarvel::executor::poolmgr {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr Duration kFirstRequeueDelay = std::chrono::milliseconds(100);
// The watch reports pods by their phase, and a running pod need not be ready yet, so its key
// reaches the queue this much later than the event.
constexpr Duration kReadyPodAddDelay = std::chrono::milliseconds(100);
// How often a cold start looks at the ready-pod queue while it waits for a key.
constexpr Duration kQueuePoll = std::chrono::milliseconds(5);

// Joins the pairs with commas, so a=1 and b=2 give "a=1,b=2". An empty map gives an empty
// selector, which in Kubernetes matches everything.
std::string Selector(const Labels& labels) {
  std::string out;
  for (const auto& [k, v] : labels) {
    if (!out.empty()) out += ",";
    out += k + "=" + v;
  }
  return out;
}

// The CPU-utilisation updater of a pool: one pass each interval once the metrics API is there.
asio::awaitable<void> UpdateCPUUtilizationSvc(Context ctx, log::Logger logger, PoolDeps deps, std::string ns,
                                              std::shared_ptr<PodFsvcMap> pods);
void CPUUtilizationPass(const Context& ctx, const log::Logger& logger, const PoolDeps& deps,
                        const std::string& ns, const PodFsvcMap& pods, const Result<json>& list);

}  // namespace

// The environment's pool labels are copied first so that the entries set afterwards win, above all
// the managed label, which has to end up as "false" for a pod that serves a function.
Labels LabelsForFunction(const v1::Environment& env, const v1::ObjectMeta& fn) {
  Labels labels = GetEnvironmentPoolLabels(env);
  labels["functionName"] = fn.name;
  labels["functionUid"] = fn.uid;
  labels["functionNamespace"] = fn.namespace_;
  labels[kManagedLabel] = "false";
  return labels;
}

// Accepts the bare form only: a host name has no colon, and an address already in brackets is
// refused by inet_pton. Callers use the answer to decide whether brackets are needed before a
// port.
bool IsIPv6(const std::string& text) {
  unsigned char buf[16];
  return text.find(':') != std::string::npos && ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Rounds up to a whole millicore: 85 % of 250m is 212.5, which gives 213m. Zero stays 0m.
Result<kube::Quantity> GetPercent(const kube::Quantity& cpu, double fraction) {
  const int64_t milli = cpu.MilliValue();
  const auto n = static_cast<int64_t>(std::ceil(static_cast<double>(milli) * fraction));
  return kube::Quantity::Parse(fmt::format("{}m", n));
}

asio::awaitable<Error> GenericPool::Setup(Context ctx) {
  // The Deployment comes first because the watch set up next takes its label selector from
  // deployment_.
  if (Error err = co_await CreatePoolDeployment(ctx, env())) co_return err;
  if (Error err = co_await SetupReadyPodController(ctx)) co_return err;
  // The updater lives as long as the pool, not as long as the request that set the pool up.
  auto [updater_ctx, stop] = WithCancel(Context::Background());
  {
    MutexLock lock(mu_);
    // A repeated Setup cancels the earlier updater before its handle is overwritten; otherwise the
    // old loop could no longer be stopped and two would run.
    if (stop_cpu_updater_) stop_cpu_updater_();
    stop_cpu_updater_ = std::move(stop);
  }
  // Detached, so nobody waits for it. Its parameters are copies and the pod map is a shared
  // pointer, so the loop does not reach into the pool object.
  asio::co_spawn(deps_.kube_client->executor(),
                 UpdateCPUUtilizationSvc(updater_ctx, logger_, deps_, fn_namespace_, pod_fsvc_map_),
                 asio::detached);
  co_return Error();
}

namespace {

// A missing client and a failed discovery both count as "not available", which the updater answers
// by asking again later rather than by giving up.
asio::awaitable<bool> CheckMetricsApi(Context ctx, log::Logger logger, kube::RestClientPtr metrics) {
  if (metrics == nullptr) co_return false;
  Result<json> groups = co_await metrics->ServerGroups(ctx);
  if (!groups.ok()) {
    logger.Error("failed to discover API groups", log::Error(groups.error()));
    co_return false;
  }
  std::vector<utils::APIGroup> parsed;
  for (const json& g : groups->value("groups", json::array())) {
    utils::APIGroup group{g.value("name", ""), {}};
    for (const json& v : g.value("versions", json::array())) {
      group.versions.push_back({v.value("groupVersion", ""), v.value("version", "")});
    }
    parsed.push_back(std::move(group));
  }
  co_return utils::SupportedMetricsAPIVersionAvailable(parsed);
}

asio::awaitable<void> UpdateCPUUtilizationSvc(Context ctx, log::Logger logger, PoolDeps deps, std::string ns,
                                              std::shared_ptr<PodFsvcMap> pods) {
  Duration interval = deps.cpu_update_interval;
  // This check only picks the first interval: the long-running loop below asks again before it
  // lists anything.
  if (!co_await CheckMetricsApi(ctx, logger, deps.metrics_client)) {
    logger.Warn("Metrics API not available");
    interval = deps.metrics_recheck_interval;
  }
  // Turns true once and stays so. The round that finds the API only sets the flag and sleeps, so
  // the first listing follows one cpu_update_interval later.
  bool available = false;
  while (!ctx.Done()) {
    if (available) {
      // Named locals: g++ 12 frees a temporary made in a co_await's arguments twice.
      kube::ListOptions opts;
      // Limits the listing to pods that were taken for a function; idle pods of the pool have no
      // service whose usage could be recorded.
      opts.label_selector = "managed=false";
      Result<json> list = co_await deps.metrics_client->List(ctx, kube::resources::kPodMetrics, ns, opts);
      CPUUtilizationPass(ctx, logger, deps, ns, *pods, list);
    } else if (co_await CheckMetricsApi(ctx, logger, deps.metrics_client)) {
      available = true;
      interval = deps.cpu_update_interval;
    }
    // A sleep cut short by the context ends the loop at once instead of starting another round.
    if (co_await SleepFor(ctx, interval)) break;
  }
}

void CPUUtilizationPass(const Context&, const log::Logger& logger, const PoolDeps& deps, const std::string&,
                        const PodFsvcMap& pods, const Result<json>& list) {
  // The usage recorded by an earlier pass stays in place when a listing fails.
  if (!list.ok()) {
    logger.Error("failed to fetch pod metrics list", log::Error(list.error()));
    return;
  }
  const json items = list->value("items", json::array());
  logger.Debug("pods found", log::Int("length", static_cast<int64_t>(items.size())));
  for (const json& item : items) {
    // Adds up the pod's containers, so 100m and 50m give 150m. A container whose figure is missing
    // or cannot be parsed adds nothing.
    kube::Quantity usage = kube::Quantity::MustParse("0m");
    for (const json& c : item.value("containers", json::array())) {
      const std::string cpu = StringAt(c, "/usage/cpu");
      if (cpu.empty()) continue;
      if (Result<kube::Quantity> q = kube::Quantity::Parse(cpu); q.ok()) usage.Add(*q);
    }
    // GetFuncSvc stores this entry under the pod's name. A pod without one, such as a pod of
    // another pool in the same namespace, is skipped.
    std::optional<std::pair<crd::CacheKeyURG, std::string>> svc = pods.Load(StringAt(item, "/metadata/name"));
    if (!svc) continue;
    deps.fs_cache->SetCPUUtilizaton(svc->first, svc->second, usage);
    logger.Info("updated function cpu usage", log::String("function", svc->first.String()),
                log::String("address", svc->second), log::String("cpuUsage", usage.String()));
  }
}

}  // namespace

asio::awaitable<Error> GenericPool::SetupReadyPodController(Context ctx) {
  // Keeps two setups from interleaving. It is released by hand, so each way out after this point
  // needs its own Unlock.
  if (Error err = co_await lock_.Lock(ctx)) co_return err;
  Labels match;
  v1::Environment env;
  {
    // Held only while the selector and environment are copied out, since deployment_ and env_ are
    // shared state.
    MutexLock lock(mu_);
    const json selector = deployment_.value("/spec/selector/matchLabels"_json_pointer, json::object());
    for (auto it = selector.begin(); it != selector.end(); ++it) {
      if (it->is_string()) match[it.key()] = it->get<std::string>();
    }
    env = env_;
  }
  kube::FactoryOptions opts;
  opts.ns = fn_namespace_;
  // Selects the pods the pool's Deployment selects. A pod relabelled for a function stops
  // matching, which the watch reports as a deletion although the pod lives on.
  opts.tweak_list_options = [selector = Selector(match)](kube::ListOptions& o) {
    o.label_selector = selector;
    o.field_selector = "status.phase=Running";
  };
  opts.logger = logger_;
  auto factory = std::make_shared<kube::SharedInformerFactory>(deps_.kube_client, Duration(0), opts);
  kube::SharedIndexInformerPtr informer = factory->InformerFor(kube::resources::kPods);
  // The handlers capture this copy instead of the pool, so a late event still finds a queue even
  // if the pool has gone.
  std::shared_ptr<kube::workqueue::DelayingQueue<std::string>> queue = ready_pod_queue_;
  Error err = informer->AddEventHandler({
      .add_func =
          [queue](const kube::ObjectPtr& pod, bool) {
            Result<std::string> key = kube::MetaNamespaceKeyFunc(pod->raw);
            if (key.ok()) queue->AddAfter(*key, kReadyPodAddDelay);
          },
      .delete_func =
          [queue](const kube::DeleteEvent& event) {
            const kube::ObjectPtr& pod = kube::DeletedObject(event);
            // A deletion may come without a usable object; there is no key to release then.
            if (pod == nullptr) return;
            Result<std::string> key = kube::MetaNamespaceKeyFunc(pod->raw);
            // Releases the key of a pod that was deleted or relabelled away. This covers the exits
            // of ChoosePod that schedule a deletion and return without marking the key done.
            if (key.ok()) queue->Done(*key);
          },
  });
  if (err) {
    lock_.Unlock();
    co_return err;
  }
  // The watch ends with the pool (Destroy), not with the request that set the pool up.
  auto [watch_ctx, stop] = WithCancel(Context::Background());
  factory->Start(watch_ctx);
  {
    MutexLock lock(mu_);
    if (stop_ready_pod_watch_) stop_ready_pod_watch_();
    stop_ready_pod_watch_ = std::move(stop);
    // After the swap the local variable holds the factory of an earlier Setup, or null on the
    // first one. It is shut down further below, once both locks are free, so that requests reading
    // the informer need not wait for it.
    std::swap(ready_pod_factory_, factory);
    ready_pod_informer_ = std::move(informer);
  }
  lock_.Unlock();
  if (factory) factory->Shutdown();  // a watch of an earlier Setup, already told to stop
  logger_.Info("readyPod controller started", log::String("env", env.metadata.name),
               log::String("envID", env.metadata.uid));
  co_return Error();
}

// Polls instead of blocking on the queue, so that the deadline and the caller's context are looked
// at between two tries. The key it returns counts as being processed until someone calls Done for
// it.
asio::awaitable<Result<std::string>> GenericPool::TakeKey(Context ctx, WallTime pod_deadline, Labels labels,
                                                          Duration timeout) {
  const ClockPtr& clock = ctx.clock();
  while (true) {
    if (clock->Now() > pod_deadline) {
      logger_.Error("timed out waiting for pod", log::Any("labels", labels),
                    log::Duration("timeout", timeout));
      co_return New("timeout: waited too long to get a ready pod");
    }
    if (ctx.Done()) {
      logger_.Error("context canceled while waiting for pod", log::Any("labels", labels),
                    log::Duration("timeout", timeout));
      // Checked after the deadline, so a request that has run out of both gets the timeout error.
      co_return Errorf("context canceled while waiting for pod: {}", ctx.Err());
    }
    if (std::optional<kube::workqueue::GetResult<std::string>> got = ready_pod_queue_->TryGet()) {
      if (!got->shutdown) co_return got->item;
    }
    // Sleeps no longer than needed to pass the deadline: with a second left it is 5 ms, with 2 ms
    // left it is 3 ms, and the next round then reports the timeout. The lower bound of zero covers
    // a deadline that has passed meanwhile.
    const Duration left = std::chrono::duration_cast<Duration>(pod_deadline - clock->Now());
    (co_await SleepFor(ctx, std::max(Duration(0), std::min(kQueuePoll, left + std::chrono::milliseconds(1)))))
        .IgnoreError();
  }
}

// Works through queued keys until one leads to a ready pod, and relabels that pod for the function
// unless its environment lets functions share it. On success the key is still marked as being
// processed, and the caller has to call Done for it.
asio::awaitable<Result<GenericPool::Chosen>> GenericPool::ChoosePod(Context ctx, Labels labels,
                                                                    v1::Environment env) {
  const ClockPtr& clock = ctx.clock();
  const WallTime start = clock->Now();
  WallTime pod_deadline = start + pod_ready_timeout_;
  if (std::optional<WallTime> deadline = ctx.Deadline()) {
    // Stops a second before the request does, which leaves time to report the failure: with a
    // ready timeout of 10 s and 5 s left on the request, waiting ends after 4 s. With less than a
    // second left, the first TakeKey fails at once.
    pod_deadline = std::min(pod_deadline, *deadline - std::chrono::seconds(1));
  }
  const Duration timeout = std::chrono::duration_cast<Duration>(pod_deadline - start);
  log::Logger logger = utils::otel::LoggerWithTraceID(ctx, logger_);
  kube::SharedIndexInformerPtr informer;
  {
    MutexLock lock(mu_);
    // Copied under the lock, as a repeated Setup may replace the member while this request still
    // uses the old informer.
    informer = ready_pod_informer_;
  }
  while (informer == nullptr || !informer->HasSynced()) {
    // A pool without an informer fails immediately, while one that has not synced yet is waited
    // for until the context ends.
    if (ctx.Done() || informer == nullptr) {
      logger.Error("timed out waiting for ready pod lister synced");
      co_return New("ready pod lister not synced");
    }
    (co_await SleepFor(ctx, kQueuePoll)).IgnoreError();
  }
  // Counts for the whole call, not for one pod: each pod found unready or failing its patch
  // doubles it for the next, 100 ms, 200 ms, 400 ms.
  Duration delay = kFirstRequeueDelay;
  while (true) {
    Result<std::string> key = co_await TakeKey(ctx, pod_deadline, labels, timeout);
    if (!key.ok()) co_return key.error();
    logger.Debug("got key from the queue", log::String("key", *key));
    auto [ns, name] = kube::SplitMetaNamespaceKey(*key);
    Result<kube::ObjectPtr> cached = informer->Lister().ByNamespace(ns).Get(name);
    // The pod left the cache after its key was queued. The key is dropped for good and the next
    // one is tried.
    if (!cached.ok()) {
      logger.Error("fetching object from store failed", log::String("key", *key), log::Error(cached.error()));
      ready_pod_queue_->Done(*key);
      continue;
    }
    const json& pod = (*cached)->raw;
    if (utils::IsPodTerminated(pod)) {
      logger.Error("pod is terminated", log::String("key", *key));
      // Not queued again, since a terminated pod does not become ready.
      ready_pod_queue_->Done(*key);
      continue;
    }
    if (!utils::IsReadyPod(pod)) {
      logger.Warn("pod not ready, pod will be checked again", log::String("key", *key),
                  log::Duration("delay", delay));
      // Done ends the processing of this key and AddAfter offers it again later, so the pod is not
      // lost and the keys of other pods get their turn meanwhile.
      ready_pod_queue_->Done(*key);
      ready_pod_queue_->AddAfter(*key, delay);
      delay *= 2;
      continue;
    }
    json chosen = pod;  // a copy: the cache's object is shared and immutable
    // Such a pod serves many functions, so it keeps its pool labels and is returned without a
    // patch.
    if (env.spec.allowed_functions_per_container == v1::AllowedFunctionsPerContainerInfinite) {
      logger.Info("chose pod", log::Any("labels", labels), log::String("pod", name),
                  log::Duration("elapsed_time", std::chrono::duration_cast<Duration>(clock->Now() - start)));
      co_return Chosen{*key, std::move(chosen)};
    }
    const Labels annotations = GetDeployAnnotations(env, deps_.instance_id);
    const std::string patch = json{{"metadata", {{"annotations", annotations}, {"labels", labels}}}}.dump();
    logger.Info("relabel pod", log::String("pod", patch));
    Result<json> patched = co_await deps_.kube_client->Patch(ctx, kube::resources::kPods,
                                                             StringAt(chosen, "/metadata/namespace"), name,
                                                             kube::PatchType::kStrategicMerge, patch);
    if (!patched.ok()) {
      // The key goes back to the queue before the context is tested: the pod may still be in the
      // pool, and another request can then take it even though this one gives up.
      ready_pod_queue_->Done(*key);
      ready_pod_queue_->AddAfter(*key, delay);
      if (ctx.Done()) co_return Errorf("failed to relabel pod: {}", patched.error());
      logger.Error("failed to relabel pod", log::Error(patched.error()), log::String("pod", name),
                   log::Duration("delay", delay));
      delay *= 2;
      continue;
    }
    // The key is left for the watch to mark done when it sees the relabelled pod leave the pool. A pod that
    // came back without what was asked has left the pool for nothing: it is deleted, or it would stay
    // unused until its ReplicaSet goes.
    for (const auto& [k, want] : labels) {
      // A label absent from the reply reads as an empty string, so it only passes if an empty
      // value was asked for.
      const std::string got = patched->value("/metadata/labels"_json_pointer, json::object()).value(k, "");
      if (got != want) {
        ScheduleDeletePod(name);
        co_return New(
            fmt::format("value of necessary labels '{}' mismatch: want '{}', get '{}'", k, want, got));
      }
    }
    for (const auto& [k, want] : annotations) {
      const std::string got =
          patched->value("/metadata/annotations"_json_pointer, json::object()).value(k, "");
      if (got != want) {
        ScheduleDeletePod(name);
        co_return New(
            fmt::format("value of necessary annotations '{}' mismatch: want '{}', get '{}'", k, want, got));
      }
    }
    logger.Info("chose pod", log::Any("labels", labels), log::String("pod", name),
                log::Duration("elapsed_time", std::chrono::duration_cast<Duration>(clock->Now() - start)));
    co_return Chosen{*key, std::move(chosen)};
  }
}

// Checks what the function refers to and then has the pod's fetcher load the code. It leaves the
// pod as it is on failure; the caller schedules the deletion.
asio::awaitable<Error> GenericPool::SpecializePod(Context ctx, json pod,
                                                  std::shared_ptr<const v1::Function> fn,
                                                  v1::Environment env) {
  const std::string pod_name = StringAt(pod, "/metadata/name");
  const std::string pod_ip = StringAt(pod, "/status/podIP");
  if (pod_ip.empty()) {
    co_return New(
        fmt::format("pod {} in namespace {} has no IP", pod_name, StringAt(pod, "/metadata/namespace")));
  }
  // The lookup uses the pool's function namespace and not the one in the reference, because a pod
  // can mount or read only what lies in its own. Not found is thus reported as a namespace
  // mismatch, while other errors go back unchanged.
  for (const v1::ConfigMapReference& ref : fn->spec.configmaps) {
    Result<json> got =
        co_await deps_.kube_client->Get(ctx, kube::resources::kConfigMaps, fn_namespace_, ref.name);
    if (got.ok()) continue;
    if (!kube::IsNotFound(got.error())) co_return got.error();
    logger_.Error("configmap namespace mismatch",
                  log::String("error", "configmap must be in same namespace as function namespace"),
                  log::String("configmap_name", ref.name), log::String("configmap_namespace", ref.namespace_),
                  log::String("function_name", fn->metadata.name),
                  log::String("function_namespace", fn_namespace_));
    co_return New(fmt::format("configmap {} must be in same namespace as function namespace", ref.name));
  }
  // The same rule as for the ConfigMaps, and likewise checked before the fetcher is called.
  for (const v1::SecretReference& ref : fn->spec.secrets) {
    Result<json> got =
        co_await deps_.kube_client->Get(ctx, kube::resources::kSecrets, fn_namespace_, ref.name);
    if (got.ok()) continue;
    if (!kube::IsNotFound(got.error())) co_return got.error();
    logger_.Error("secret namespace mismatch",
                  log::String("error", "secret must be in same namespace as function namespace"),
                  log::String("secret_name", ref.name), log::String("secret_namespace", ref.namespace_),
                  log::String("function_name", fn->metadata.name),
                  log::String("function_namespace", fn_namespace_));
    co_return New(fmt::format("secret {} must be in same namespace as function namespace", ref.name));
  }
  // With the mesh, the call goes to the function's Service name instead of the pod's IP.
  const std::string host =
      deps_.use_istio ? utils::GetFunctionIstioServiceName(fn->metadata.name, fn->metadata.namespace_) + "." +
                            fn_namespace_
                      : pod_ip;
  std::string url;
  const char* test_url = std::getenv("TEST_FETCHER_URL");
  // A non-empty variable replaces the whole URL, after a pause of five seconds; an empty one
  // counts as unset.
  if (test_url != nullptr && *test_url != '\0') {
    (co_await SleepFor(ctx, std::chrono::seconds(5))).IgnoreError();
    url = test_url;
  } else {
    // An IPv6 address needs brackets, or its last group could not be told from the port.
    url = IsIPv6(host) ? fmt::format("http://[{}]:8000/", host) : fmt::format("http://{}:8000/", host);
  }
  logger_.Info("calling fetcher to copy function", log::String("function", fn->metadata.name),
               log::String("url", url));
  fetcher::FunctionSpecializeRequest req = deps_.fetcher_config->NewSpecializeRequest(*fn, env);
  logger_.Info("specializing pod", log::String("function", fn->metadata.name));
  fetcher::ClientPtr client = fetcher::MakeClient(logger_, url, {.executor = deps_.kube_client->executor()});
  // Awaited here rather than returned as an awaitable, which keeps `client` alive until the call
  // has ended.
  co_return co_await client->Specialize(ctx, std::move(req));
}

// Returns at once, and a failed deletion is only logged. The coroutine works on copies, which
// co_spawn keeps together with the callable until it ends, so it needs nothing from the pool.
void GenericPool::ScheduleDeletePod(std::string name) {
  logger_.Error("error in pod - scheduling cleanup", log::String("pod", name));
  // A fresh context: the deletion outlives the request whose specialisation failed.
  asio::co_spawn(
      deps_.kube_client->executor(),
      [client = deps_.kube_client, logger = logger_, ns = fn_namespace_,
       name = std::move(name)]() -> asio::awaitable<void> {
        Result<json> deleted =
            co_await client->Delete(Context::Background(), kube::resources::kPods, ns, name);
        if (!deleted.ok()) {
          logger.Error("error deleting pod", log::String("name", name), log::String("namespace", ns),
                       log::Error(deleted.error()));
        }
      },
      asio::detached);
}

// Runs a cold start in a fixed order: choose a pod, specialise it, then record it. From the choice
// on, the pod is meant for this function, so one that fails to specialise is deleted instead of
// going back to the queue.
asio::awaitable<Result<fscache::FuncSvcPtr>> GenericPool::GetFuncSvc(Context ctx,
                                                                     std::shared_ptr<const v1::Function> fn) {
  // One copy serves the whole call, so the labels, the choice, the specialisation and the cache
  // entry agree even if the pool's environment changes meanwhile.
  const v1::Environment env = this->env();
  log::Logger logger =
      utils::otel::LoggerWithTraceID(ctx, logger_)
          .With(log::String("function", fn->metadata.name), log::String("namespace", fn->metadata.namespace_),
                log::String("env", fn->spec.environment.name),
                log::String("envNamespace", fn->spec.environment.namespace_));
  logger.Info("choosing pod from pool");
  Labels labels = LabelsForFunction(env, fn->metadata);
  if (deps_.use_istio) {
    // The function's earlier pods go first: its mesh Service selects by these two labels.
    kube::ListOptions opts;
    opts.label_selector = fmt::format("functionName={},functionUid={}", fn->metadata.name, fn->metadata.uid);
    Result<json> old = co_await deps_.kube_client->List(ctx, kube::resources::kPods, fn_namespace_, opts);
    if (!old.ok()) co_return old.error();
    // A failed listing ends the cold start, but a pod that cannot be deleted does not.
    for (const json& pod : old->value("items", json::array())) {
      (co_await deps_.kube_client->Delete(ctx, kube::resources::kPods, fn_namespace_,
                                          StringAt(pod, "/metadata/name")))
          .error()
          .IgnoreError();
    }
  }
  Result<Chosen> chosen = co_await ChoosePod(ctx, std::move(labels), env);
  if (!chosen.ok()) co_return chosen.error();
  // Done before the specialisation, so that its failure does not leave the key marked as being
  // processed.
  ready_pod_queue_->Done(chosen->key);
  const json& pod = chosen->pod;
  const std::string pod_name = StringAt(pod, "/metadata/name");
  const std::string pod_ip = StringAt(pod, "/status/podIP");
  if (Error err = co_await SpecializePod(ctx, pod, fn, env)) {
    ScheduleDeletePod(pod_name);
    co_return err;
  }
  logger.Info("specialized pod", log::String("pod", pod_name),
              log::String("podNamespace", StringAt(pod, "/metadata/namespace")),
              log::String("podIP", pod_ip));
  // This is the address callers get for the function, on port 8888, whereas the fetcher was called
  // on 8000.
  const std::string address =
      deps_.use_istio
          ? fmt::format("{}.{}:8888",
                        utils::GetFunctionIstioServiceName(fn->metadata.name, fn->metadata.namespace_),
                        fn_namespace_)
          : (IsIPv6(pod_ip) ? fmt::format("[{}]:8888", pod_ip) : fmt::format("{}:8888", pod_ip));
  const std::string patch =
      json{{"metadata",
            {{"annotations",
              {{"svcHost", address}, {"functionResourceVersion", fn->metadata.resource_version}}}}}}
          .dump();
  // The annotations serve a later executor's adoption, not this call, whose answer does not wait for them
  // (a failed patch was only ever a warning): one API round trip less on every cold start.
  asio::co_spawn(
      deps_.kube_client->executor(),
      [](kube::RestClientPtr client, log::Logger log, std::string ns, std::string name,
         std::string body) -> asio::awaitable<void> {
        // The values arrive as parameters because the closure is invoked on the spot and does not
        // outlive the statement; captures would be gone when the coroutine runs.
        Result<json> patched = co_await client->Patch(Context::Background(), kube::resources::kPods, ns, name,
                                                      kube::PatchType::kStrategicMerge, body);
        if (!patched.ok()) {
          log.Warn("error patching svc-host to pod", log::Error(patched.error()), log::String("pod", name),
                   log::String("ns", ns));
        }
      }(deps_.kube_client, logger, StringAt(pod, "/metadata/namespace"), pod_name, patch),
      asio::detached);
  const json& recorded = pod;
  kube::Quantity cpu = kube::Quantity::MustParse("0m");
  // Sums the CPU limits of the regular containers: 500m and 300m give 800m, of which 85 % is 680m.
  // A container without a limit adds nothing, so a pod without any ends at 0m.
  for (const json& c : recorded.value("/spec/containers"_json_pointer, json::array())) {
    const std::string limit = StringAt(c, "/resources/limits/cpu");
    if (limit.empty()) continue;
    if (Result<kube::Quantity> q = kube::Quantity::Parse(limit); q.ok()) cpu.Add(*q);
  }
  Result<kube::Quantity> cpu_limit = GetPercent(cpu, 0.85);
  if (!cpu_limit.ok()) logger.Error("failed to get 85 of CPU usage", log::Error(cpu_limit.error()));
  auto fsvc = std::make_shared<fscache::FuncSvc>();
  fsvc->name = pod_name;
  fsvc->function = std::make_shared<v1::ObjectMeta>(fn->metadata);
  fsvc->environment = std::make_shared<v1::Environment>(env);
  fsvc->address = address;
  fsvc->kubernetes_objects =
      std::make_shared<std::vector<fscache::ObjectReference>>(std::vector<fscache::ObjectReference>{
          {.kind = "pod",
           .namespace_ = StringAt(recorded, "/metadata/namespace"),
           .name = pod_name,
           .uid = StringAt(recorded, "/metadata/uid"),
           .api_version = StringAt(recorded, "/apiVersion"),
           .resource_version = StringAt(recorded, "/metadata/resourceVersion")}});
  fsvc->executor = kPoolmgr;
  // If the percentage cannot be worked out, the full sum is used and the cold start goes on.
  fsvc->cpu_limit = cpu_limit.ok() ? *cpu_limit : cpu;
  logger.Debug("cpuLimit set to", log::String("cpulimit", fsvc->cpu_limit.String()));
  // Both times come from one reading of the cache's own clock, so a service that has not been used
  // since shows no time between creation and last access.
  const WallTime now = deps_.fs_cache->clock()->Now();
  fsvc->ctime.Store(now);
  fsvc->atime.Store(now);
  // The entries are made only now, after the specialisation has succeeded, so a pod that failed
  // leaves nothing here to take back.
  deps_.fs_cache->PodToFsvc.Store(pod_name, fsvc);
  // Lets the CPU pass get from a pod's name to the function's key and address; without it the
  // pod's usage would be skipped.
  pod_fsvc_map_->Store(
      pod_name,
      {crd::CacheKeyURG{fn->metadata.uid, fn->metadata.resource_version, fn->metadata.generation}, address});
  deps_.fs_cache->AddFunc(*fsvc, fn->GetRequestPerPod(), fn->GetRetainPods());
  logger.Info("added function service", log::String("pod", pod_name),
              log::String("podNamespace", StringAt(recorded, "/metadata/namespace")),
              log::String("serviceHost", address), log::String("podIP", pod_ip));
  co_return fsvc;
}

}  // namespace quarvel::executor::poolmgr
