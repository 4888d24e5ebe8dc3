/*
 * Turns an Environment into a Kubernetes Deployment and keeps that Deployment in step with it
 * through create, take-over, update and delete. GenDeploymentMeta and GenDeploymentSpec compute
 * the wanted object from the Environment and the settings read at construction, without calling
 * the API server; the coroutines send it and keep the server's answer in deployment_. Two locks
 * divide the work: lock_ serialises whole operations, waits on the API server included, while mu_
 * covers short accesses to env_, deployment_ and the stop functions and is released before a
 * co_await. The kept Deployment matters later, because update and destroy take the object's name
 * from it.
 */
#include "pkg/executor/poolmgr/generic_pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>

#include "lib/core/duration.h"
#include "lib/core/strconv.h"
#include "lib/kube/rest/errors.h"
#include "lib/kube/rest/resource.h"
#include "pkg/apis/core/v1/codec.h"
#include "pkg/apis/core/v1/register.h"
#include "pkg/executor/util/podspec.h"
#include "pkg/utils/utils.h"

namespace quarvel::executor::poolmgr {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// A negative value stands for "not set": -1 gives 360, while 0 is kept as a real choice of no
// grace.
int64_t GracePeriod(const v1::Environment& env) {
  return env.spec.termination_grace_period >= 0 ? env.spec.termination_grace_period
                                                : kDefaultTerminationGracePeriod;
}

// Whether one pod may load any number of functions: then one pod is the whole pool.
bool Infinite(const v1::Environment& env) {
  return env.spec.allowed_functions_per_container == v1::AllowedFunctionsPerContainerInfinite;
}

// A spec that is not an object, or has no containers array, counts as not having the container, so
// the caller reports one error for all these cases.
bool HasContainer(const json& pod_spec, const std::string& name) {
  if (!pod_spec.is_object() || !pod_spec.contains("containers") || !pod_spec["containers"].is_array()) {
    return false;
  }
  for (const json& c : pod_spec["containers"]) {
    if (c.is_object() && c.value("name", "") == name) return true;
  }
  return false;
}

}  // namespace

// Lengths are compared as a sum, so a 30-byte name with a 6-byte namespace stays whole. A 23-byte
// "hello-world-environment" in the 15-byte "production-east" makes 38, so the name becomes
// "hello-world-enviro" and the namespace, already under 18, is unchanged. Either way at most 46
// bytes precede the resource version. As that version is part of the name, a changed Environment
// gives a different result here.
std::string GetPoolName(const v1::Environment& env) {
  std::string name = env.metadata.name;
  std::string ns = env.metadata.namespace_;
  if (name.size() + ns.size() > 36) {
    name = name.substr(0, 18);
    ns = ns.substr(0, 18);
  }
  return "poolmgr-" + strconv::AsciiLower(name + "-" + ns + "-" + env.metadata.resource_version);
}

// The fixed keys are written after the Environment's own labels are copied, so an Environment
// label with one of these keys is overwritten. The result serves as the Deployment's selector as
// well as its labels.
Labels GetEnvironmentPoolLabels(const v1::Environment& env) {
  Labels labels = env.metadata.labels;
  labels[kExecutorTypeLabel] = kPoolmgr;
  labels[kEnvironmentNameLabel] = env.metadata.name;
  labels[kEnvironmentNamespaceLabel] = env.metadata.namespace_;
  labels[kEnvironmentUidLabel] = env.metadata.uid;
  labels[kManagedLabel] = "true";
  return labels;
}

// The instance id stamped here is what CreateLocked reads back to tell its own Deployment from
// another executor's.
Labels GetDeployAnnotations(const v1::Environment& env, const std::string& instance_id) {
  Labels annotations = env.metadata.annotations;
  annotations[kExecutorInstanceIdKey] = instance_id;
  return annotations;
}

int64_t GetEnvPoolSize(const v1::Environment& env) { return env.spec.version >= 3 ? env.spec.poolsize : 3; }

GenericPool::GenericPool(PoolDeps deps, v1::Environment env, std::string fn_namespace)
    : logger_(deps.logger.Named("generic_pool")),
      deps_(std::move(deps)),
      fn_namespace_(std::move(fn_namespace)) {
  // getenv returns null for an unset variable, hence the fallback to empty text here and for the
  // pull policy below.
  const char* timeout = std::getenv("POD_READY_TIMEOUT");
  Result<Duration> parsed = ParseDuration(timeout ? timeout : "");
  if (parsed.ok()) {
    pod_ready_timeout_ = *parsed;
  } else {
    logger_.Error(
        "failed to parse pod ready timeout duration from 'POD_READY_TIMEOUT' - set to the default value",
        log::Error(parsed.error()), log::String("value", timeout ? timeout : ""),
        log::Duration("default", kDefaultPodReadyTimeout));
  }
  // env is still needed for this log entry, so it is moved into env_ only at the end of the
  // constructor.
  logger_.Info("creating pool", log::Object("environment", v1::ToJson(env)));
  enable_owner_references_ = utils::IsOwnerReferencesEnabled();
  const char* policy = std::getenv("RUNTIME_IMAGE_PULL_POLICY");
  runtime_image_pull_policy_ = std::string(utils::ToString(utils::GetImagePullPolicy(policy ? policy : "")));
  ready_pod_queue_ =
      std::make_shared<kube::workqueue::DelayingQueue<std::string>>(RealClock(), "readyPodQueue");
  MutexLock lock(mu_);
  env_ = std::move(env);
}

// The factory is moved out under mu_ but shut down after mu_ is released, so work that Shutdown
// may wait for can still take mu_. The stop functions are empty until something was started, hence
// the checks.
GenericPool::~GenericPool() {
  kube::SharedInformerFactoryPtr factory;
  {
    MutexLock lock(mu_);
    if (stop_ready_pod_watch_) stop_ready_pod_watch_();
    if (stop_cpu_updater_) stop_cpu_updater_();
    factory = std::move(ready_pod_factory_);
  }
  if (factory) factory->Shutdown();
}

v1::Environment GenericPool::env() const {
  MutexLock lock(mu_);
  return env_;
}

json GenericPool::deployment() const {
  MutexLock lock(mu_);
  return deployment_;
}

json GenericPool::GenDeploymentMeta(const v1::Environment& env) const {
  json meta = {{"name", GetPoolName(env)},
               {"labels", GetEnvironmentPoolLabels(env)},
               {"annotations", GetDeployAnnotations(env, deps_.instance_id)}};
  // An owner in another namespace is no owner to the garbage collector, which would delete the Deployment
  // at once: a pool kept in a separate function namespace is removed by the pool manager alone.
  if (enable_owner_references_ && env.metadata.namespace_ == fn_namespace_) {
    // The uid ties the pool to this very Environment object: one deleted and made again under the
    // same name has a new uid and does not count as the owner.
    meta["ownerReferences"] = json::array({{{"apiVersion", std::string(v1::GroupName) + "/v1"},
                                            {"kind", "Environment"},
                                            {"name", env.metadata.name},
                                            {"uid", env.metadata.uid},
                                            {"controller", true},
                                            {"blockOwnerDeletion", true}}});
  }
  return meta;
}

Result<json> GenericPool::GenDeploymentSpec(const v1::Environment& env) const {
  const Labels pool_labels = GetEnvironmentPoolLabels(env);
  const int64_t grace = GracePeriod(env);
  Labels pod_annotations = env.metadata.annotations;
  if (deps_.use_istio && env.spec.allow_access_to_external_network) {
    // Replaces any value the Environment's own annotations give for this key.
    pod_annotations["sidecar.istio.io/inject"] = "false";
  }
  Labels pod_labels = env.metadata.labels;
  // The pool labels are laid over the Environment's because the selector uses them: the API server
  // rejects a Deployment whose pod template does not match its selector.
  for (const auto& [k, v] : pool_labels) pod_labels[k] = v;

  // The pre-stop hook runs before the container gets its termination signal and counts against the
  // grace period. With a grace of 360 it is "/bin/sleep 360", so the runtime can go on serving
  // running requests for the whole period.
  json runtime = {
      {"name", env.metadata.name},
      {"image", env.spec.runtime.image},
      {"imagePullPolicy", runtime_image_pull_policy_},
      {"terminationMessagePath", "/dev/termination-log"},
      {"resources", env.spec.resources.is_null() ? json::object() : env.spec.resources},
      {"lifecycle", {{"preStop", {{"exec", {{"command", {"/bin/sleep", std::to_string(grace)}}}}}}}},
      {"ports", json::array({{{"name", "http-fetcher"}, {"containerPort", fetcher::kFetcherPort}},
                             {{"name", "http-env"}, {"containerPort", 8888}}})}};
  util::Merged container = util::MergeContainer(runtime, env.spec.runtime.container);
  if (container.err) return container.err;

  json pod_spec = {{"containers", json::array({std::move(container.value)})},
                   {"serviceAccountName", fetcher::kFetcherServiceAccount},
                   {"terminationGracePeriodSeconds", grace}};
  if (deps_.pod_spec_patch) {
    // pod_spec is passed without a move because the failure branch carries on with it unpatched.
    // The merge at the end may move it, since a failure there ends the method.
    util::Merged patched = util::MergePodSpec(pod_spec, deps_.pod_spec_patch);
    if (patched.err) {
      logger_.Warn("Failed to merge the specs", log::Error(patched.err));
    } else {
      pod_spec = std::move(patched.value);
    }
  }
  pod_spec = util::ApplyImagePullSecret(env.spec.image_pull_secret, std::move(pod_spec));

  // The fetcher must be told which container is the runtime. That is the one named after the
  // Environment, unless the Environment gives both a named container and a pod spec; then the
  // container's own name counts.
  std::string main_container = env.metadata.name;
  const std::optional<json>& own_container = env.spec.runtime.container;
  if (own_container && own_container->is_object() && !own_container->value("name", "").empty() &&
      env.spec.runtime.pod_spec) {
    main_container = own_container->value("name", "");
    // Looks in the Environment's pod spec, not in the one built here, because the two are merged
    // only after the fetcher has been added.
    if (!HasContainer(*env.spec.runtime.pod_spec, main_container)) {
      return New(fmt::format("runtime container {} not found in pod spec", main_container));
    }
  }
  if (Error err = deps_.fetcher_config->AddFetcherToPodSpec(pod_spec, main_container)) return err;
  if (env.spec.runtime.pod_spec) {
    util::Merged merged = util::MergePodSpec(std::move(pod_spec), env.spec.runtime.pod_spec);
    if (merged.err) return merged.err;
    pod_spec = std::move(merged.value);
  }
  // The infinite case overrides the pool size: version 3 with a poolsize of 5 gives 5 replicas, or
  // 1 when infinite; version 2 gives 3 whatever its poolsize.
  const int64_t replicas = Infinite(env) ? 1 : GetEnvPoolSize(env);
  return json{{"replicas", replicas},
              {"selector", {{"matchLabels", pool_labels}}},
              {"template",
               {{"metadata", {{"labels", pod_labels}, {"annotations", pod_annotations}}},
                {"spec", std::move(pod_spec)}}}};
}

json GenericPool::Deployment(json meta, json spec) const {
  return json{{"apiVersion", "apps/v1"},
              {"kind", "Deployment"},
              {"metadata", std::move(meta)},
              {"spec", std::move(spec)}};
}

asio::awaitable<Error> GenericPool::CreatePoolDeployment(Context ctx, v1::Environment env) {
  // A failed Lock returns without Unlock, as the lock was not obtained. The body is a coroutine of
  // its own so that each of its early co_returns still comes back to the one Unlock below.
  if (Error err = co_await lock_.Lock(ctx)) co_return err;
  Error result = co_await CreateLocked(ctx, std::move(env));
  lock_.Unlock();
  co_return result;
}

// Looks the Deployment up by name first, then creates it, adopts it or replaces it. deployment_ is
// set only on success, to the object as the API server returned it. Must run with lock_ held.
asio::awaitable<Error> GenericPool::CreateLocked(Context ctx, v1::Environment env) {
  {
    json meta = GenDeploymentMeta(env);
    Result<json> spec = GenDeploymentSpec(env);
    if (!spec.ok()) co_return spec.error();
    const std::string name = meta["name"];
    json wanted = Deployment(std::move(meta), std::move(*spec));
    Result<json> existing =
        co_await deps_.kube_client->Get(ctx, kube::resources::kDeployments, fn_namespace_, name);
    // Only "not found" leads to creation; other read errors are returned further down. If someone
    // else creates the same name between the two calls, the create fails and its error is
    // returned.
    if (!existing.ok() && kube::IsNotFound(existing.error())) {
      Result<json> created = co_await deps_.kube_client->Create(ctx, kube::resources::kDeployments,
                                                                fn_namespace_, std::move(wanted));
      if (!created.ok()) {
        logger_.Error("error creating deployment in kubernetes", log::Error(created.error()),
                      log::String("deployment", name));
        co_return created.error();
      }
      {
        MutexLock lock(mu_);
        deployment_ = std::move(*created);
      }
      logger_.Info("deployment created", log::String("deployment", name), log::String("ns", fn_namespace_),
                   log::String("environment", env.metadata.name));
      co_return Error();
    }
    if (!existing.ok()) {
      logger_.Error("error getting deployment in kubernetes", log::Error(existing.error()),
                    log::String("deployment", name));
      co_return existing.error();
    }
    // A Deployment without the annotation yields null here, which is not a string, so it is
    // treated like one of another instance and replaced.
    const json owner = existing->value("/metadata/annotations"_json_pointer, json::object())
                           .value(kExecutorInstanceIdKey, json());
    if (owner.is_string() && owner.get<std::string>() == deps_.instance_id) {
      MutexLock lock(mu_);
      deployment_ = std::move(*existing);
      co_return Error();
    }
    // Another executor instance's Deployment for this Environment version: replace it whole, stamped
    // with this instance's id.
    Result<json> replaced = co_await deps_.kube_client->Update(ctx, kube::resources::kDeployments,
                                                               fn_namespace_, std::move(wanted));
    if (!replaced.ok()) co_return replaced.error();
    MutexLock lock(mu_);
    deployment_ = std::move(*replaced);
    co_return Error();
  }
}

asio::awaitable<Error> GenericPool::UpdatePoolDeployment(Context ctx, v1::Environment env) {
  if (Error err = co_await lock_.Lock(ctx)) co_return err;
  Error result = co_await UpdateLocked(ctx, std::move(env));
  lock_.Unlock();
  co_return result;
}

// The new spec is built and sent before any pool state changes. Must run with lock_ held, which
// keeps other Deployment operations from replacing the copied deployment_ in the meantime.
asio::awaitable<Error> GenericPool::UpdateLocked(Context ctx, v1::Environment env) {
  {
    log::Logger logger = logger_.With(log::String("env", env.metadata.name),
                                      log::String("namespace", env.metadata.namespace_));
    json current;
    {
      MutexLock lock(mu_);
      // Equal resource versions mean the Environment is unchanged, so a repeated update costs no
      // API call.
      if (env.metadata.resource_version == env_.metadata.resource_version) {
        logger.Debug("env resource version matching with pool env");
        co_return Error();
      }
      current = deployment_;
    }
    Result<json> spec = GenDeploymentSpec(env);
    if (!spec.ok()) {
      logger.Error("error generating deployment spec", log::Error(spec.error()));
      co_return spec.error();
    }
    json meta = GenDeploymentMeta(env);
    // The Deployment keeps the name it was made with.
    const std::string name = current.value("/metadata/name"_json_pointer, GetPoolName(env));
    // GenDeploymentMeta names the object after the new resource version. For a pool made at
    // version 417 and updated to 420 it would give a name ending in "-420", which does not exist
    // on the server, so the name ending in "-417" is put back.
    meta["name"] = name;
    Result<json> updated = co_await deps_.kube_client->Update(
        ctx, kube::resources::kDeployments, fn_namespace_, Deployment(std::move(meta), std::move(*spec)));
    if (!updated.ok()) {
      logger.Error("error updating deployment in kubernetes", log::Error(updated.error()),
                   log::String("deployment", name));
      co_return updated.error();
    }
    {
      // env_ moves forward only after the server accepted the update. Were it set earlier, a retry
      // after a failure would match the version check above and do nothing.
      MutexLock lock(mu_);
      env_ = std::move(env);
      deployment_ = std::move(*updated);
    }
    logger.Info("Updated deployment for pool", log::String("deployment", name));
    co_return Error();
  }
}

// Stops the background work first and then deletes, so the watch and the updater stay stopped even
// when the delete fails and its error is returned.
asio::awaitable<Error> GenericPool::Destroy(Context ctx) {
  if (Error err = co_await lock_.Lock(ctx)) co_return err;
  std::string name;
  {
    MutexLock lock(mu_);
    if (stop_ready_pod_watch_) stop_ready_pod_watch_();
    // A destroyed pool's pods are no longer accounted by it: its updater would run for ever otherwise.
    if (stop_cpu_updater_) stop_cpu_updater_();
    // The recorded name is used because, after an update, one computed from env_ would carry the
    // newer resource version and miss the Deployment.
    name = deployment_.value("/metadata/name"_json_pointer, GetPoolName(env_));
  }
  kube::DeleteOptions opts;
  // With background propagation the server removes the Deployment at once and its ReplicaSets and
  // pods are collected afterwards, so pods may still be running when this returns.
  opts.propagation_policy = "Background";
  Result<json> deleted =
      co_await deps_.kube_client->Delete(ctx, kube::resources::kDeployments, fn_namespace_, name, opts);
  // Released before the result is examined, so success and failure both free the lock.
  lock_.Unlock();
  if (!deleted.ok()) {
    logger_.Error("error destroying deployment", log::Error(deleted.error()),
                  log::String("deployment_name", name), log::String("deployment_namespace", fn_namespace_));
    co_return deleted.error();
  }
  co_return Error();
}

// obj must be a JSON object: value() with a pointer throws a type error on any other kind, null
// included. Only a missing path falls back to the default.
std::string StringAt(const json& obj, const char* pointer) {
  const json v = obj.value(json::json_pointer(pointer), json());
  return v.is_string() ? v.get<std::string>() : "";
}

// Cuts at the first dot: "pool-abc.fn-ns" gives "pool-abc". Without a dot, find returns npos and
// the whole name is kept.
std::string PodNameOf(const std::string& name) { return name.substr(0, name.find('.')); }

}  // namespace quarvel::executor::poolmgr
