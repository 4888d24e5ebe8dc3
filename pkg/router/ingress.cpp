/*
 * Keeps the cluster's Ingress objects in step with HTTP triggers. Each trigger event is wrapped as
 * a piece of work and put in a queue for that trigger's namespace and name. One coroutine per
 * non-empty queue runs the pieces in order, while different triggers proceed independently. The
 * work itself builds the desired object from the trigger and creates, updates or deletes it
 * through the API client. The queues are shared between event callers and the draining coroutines
 * under one mutex, which is not held while the work runs.
 */
#include "pkg/router/ingress.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdlib>
#include <utility>

#include "lib/kube/rest/errors.h"
#include "lib/kube/rest/resource.h"

namespace quarvel::router {

namespace asio = boost::asio;
using json = nlohmann::json;

std::string PodNamespace() {
  const char* v = std::getenv("POD_NAMESPACE");
  return v == nullptr || *v == '\0' ? std::string("quarvel") : std::string(v);
}

// Builds the whole desired object without calling the API; creation sends it as it is, and an
// update compares its annotations and spec with the stored ones.
json GetIngressSpec(const std::string& ns, const v1::HTTPTrigger& trigger) {
  const v1::HTTPTriggerSpec& spec = trigger.spec;
  const v1::IngressConfig& ic = spec.ingress_config;
  std::string path = spec.prefix.has_value() && !spec.prefix->empty() ? *spec.prefix : spec.relative_url;
  std::string host = spec.host;
  // The configured host and path replace the trigger's own only as a pair. With just one of them
  // set, both values still come from the trigger.
  if (!ic.host.empty() && !ic.path.empty()) {
    host = ic.host;
    path = ic.path;
  }
  // A rule without a host applies to every host, so "*" is expressed by leaving the key out below.
  if (host == "*") host.clear();

  // The JSON library reads a braced list of string-keyed pairs as an object, so lists are spelled
  // with json::array to stay arrays.
  json rule = {
      {"http",
       {{"paths",
         json::array({{{"path", path},
                       {"pathType", "ImplementationSpecific"},
                       {"backend", {{"service", {{"name", "router"}, {"port", {{"number", 80}}}}}}}}})}}}};
  if (!host.empty()) rule["host"] = host;
  json ingress = {
      {"apiVersion", "networking.k8s.io/v1"},
      {"kind", "Ingress"},
      {"metadata",
       {{"name", trigger.metadata.name},
        {"namespace", ns},
        {"labels",
         {{"triggerName", trigger.metadata.name},
          {"functionName", spec.function_reference.name},
          {"triggerNamespace", trigger.metadata.namespace_}}}}},
      {"spec", {{"rules", json::array({rule})}}},
  };
  // The key is left out rather than written empty, and UpdateIngress reads its absence as no
  // annotations.
  if (!ic.annotations.empty()) ingress["metadata"]["annotations"] = ic.annotations;
  if (!ic.tls.empty()) {
    ingress["spec"]["tls"] = json::array({{{"hosts", json::array({ic.host})}, {"secretName", ic.tls}}});
  }
  return ingress;
}

// Parameters are taken by value because the coroutine outlives the call that made it: the copies
// live in its frame across each suspension.
asio::awaitable<void> CreateIngress(Context ctx, log::Logger logger, std::string ns, TriggerPtr trigger,
                                    kube::RestClientPtr client) {
  if (!trigger || !trigger->spec.create_ingress) co_return;
  json desired = GetIngressSpec(ns, *trigger);
  Result<json> created = co_await client->Create(ctx, kube::resources::kIngresses, ns, std::move(desired));
  // An Ingress that already exists counts as success and is left as it stands.
  if (!created.ok() && !kube::IsAlreadyExists(created.error())) {
    logger.Error("failed to create ingress", log::Error(created.error()));
    co_return;
  }
  logger.Debug("created ingress successfully for trigger", log::String("trigger", trigger->metadata.name));
}

asio::awaitable<void> DeleteIngress(Context ctx, log::Logger logger, std::string ns, TriggerPtr trigger,
                                    kube::RestClientPtr client) {
  if (!trigger || !trigger->spec.create_ingress) co_return;
  // Fetched before deleting because the labels say which trigger the object belongs to. If it is
  // already gone, there is nothing left to do.
  Result<json> existing = co_await client->Get(ctx, kube::resources::kIngresses, ns, trigger->metadata.name);
  if (!existing.ok()) {
    if (!kube::IsNotFound(existing.error())) {
      logger.Error("failed to get ingress when deleting trigger", log::Error(existing.error()),
                   log::String("trigger", trigger->metadata.name));
    }
    co_return;
  }
  // Triggers of one name in several namespaces share the Ingress name: only the trigger it was made for
  // takes it away.
  const json* owner = existing->contains("metadata") && (*existing)["metadata"].contains("labels")
                          ? &(*existing)["metadata"]["labels"]
                          : nullptr;
  // An object without a usable triggerNamespace label is not held back here and goes on to be
  // deleted.
  if (owner != nullptr && owner->contains("triggerNamespace") && (*owner)["triggerNamespace"].is_string() &&
      (*owner)["triggerNamespace"] != trigger->metadata.namespace_) {
    co_return;
  }
  kube::DeleteOptions opts;
  Result<json> deleted =
      co_await client->Delete(ctx, kube::resources::kIngresses, ns, trigger->metadata.name, opts);
  // Something else may have removed the object since the fetch, so not found counts as done.
  if (!deleted.ok() && !kube::IsNotFound(deleted.error())) {
    logger.Error("failed to delete ingress for trigger", log::Error(deleted.error()),
                 log::String("ingress", trigger->metadata.name),
                 log::String("trigger", trigger->metadata.name));
  }
}

// Acts on the change of the create flag: off to on creates, on to off deletes, off in both does
// nothing, and on in both compares with the stored object. Both triggers must be non-null, which
// IngressManager::Updated checks.
asio::awaitable<void> UpdateIngress(Context ctx, log::Logger logger, std::string ns, TriggerPtr old_trigger,
                                    TriggerPtr new_trigger, kube::RestClientPtr client) {
  const bool was = old_trigger->spec.create_ingress;
  const bool is = new_trigger->spec.create_ingress;
  if (!was && !is) co_return;
  if (!was && is) {
    co_await CreateIngress(ctx, logger, ns, new_trigger, client);
    co_return;
  }
  if (was && !is) {
    co_await DeleteIngress(ctx, logger, ns, old_trigger, client);
    co_return;
  }
  Result<json> got = co_await client->Get(ctx, kube::resources::kIngresses, ns, old_trigger->metadata.name);
  if (!got.ok()) {
    if (kube::IsNotFound(got.error())) co_await CreateIngress(ctx, logger, ns, new_trigger, client);
    logger.Error("failed to get ingress when updating trigger", log::Error(got.error()),
                 log::String("trigger", old_trigger->metadata.name));
    co_return;
  }
  // The fetched object is edited and sent back, so metadata this code does not manage, such as its
  // resource version, is preserved.
  json existing = std::move(got).value();
  const json desired = GetIngressSpec(ns, *new_trigger);
  bool changed = false;

  json& meta = existing["metadata"];
  // Null stands for no annotations on either side. The contains checks matter: indexing a missing
  // key would insert it in the stored object and is not allowed on the const one.
  const json no_map;
  const json& old_ann = meta.contains("annotations") ? meta["annotations"] : no_map;
  const json& new_ann =
      desired["metadata"].contains("annotations") ? desired["metadata"]["annotations"] : no_map;
  if (old_ann != new_ann) {
    logger.Debug("ingress annotation", log::Any("old_trigger", old_ann), log::Any("new_trigger", new_ann));
    if (old_ann.is_null() || new_ann.is_null()) {
      if (new_ann.is_null()) {
        // old_ann refers into this object, so it must not be read after the erase.
        meta.erase("annotations");
      } else {
        meta["annotations"] = new_ann;
      }
    } else {
      for (const auto& [k, v] : new_ann.items()) meta["annotations"][k] = v;
    }
    changed = true;
  }
  if (existing["spec"] != desired["spec"]) {
    logger.Debug("ingress spec", log::Any("old_trigger", existing["spec"]),
                 log::Any("new_trigger", desired["spec"]));
    existing["spec"] = desired["spec"];
    changed = true;
  }
  // Skips the API write when neither annotations nor spec differ.
  if (!changed) co_return;
  Result<json> updated = co_await client->Update(ctx, kube::resources::kIngresses, ns, std::move(existing));
  if (!updated.ok()) {
    logger.Error("failed to update ingress for trigger", log::Error(updated.error()),
                 log::String("trigger", old_trigger->metadata.name));
    co_return;
  }
  logger.Debug("updated ingress successfully for trigger",
               log::String("old_trigger", old_trigger->metadata.name),
               log::String("new_trigger", new_trigger->metadata.name));
}

IngressManager::IngressManager(log::Logger logger, kube::RestClientPtr client, asio::any_io_executor executor,
                               std::string pod_namespace)
    : logger_(std::move(logger)),
      client_(std::move(client)),
      executor_(std::move(executor)),
      pod_namespace_(std::move(pod_namespace)) {}

// The manager must be owned by a shared_ptr, since shared_from_this throws otherwise.
void IngressManager::Created(TriggerPtr trigger) {
  if (!trigger) return;
  auto self = shared_from_this();
  // Only a closure is queued; the coroutine is made when Drain calls it. The captures keep the
  // manager and the trigger alive until then.
  Enqueue(*trigger, [self, trigger] {
    return CreateIngress(Context::Background(), self->logger_, self->pod_namespace_, trigger, self->client_);
  });
}

void IngressManager::Updated(TriggerPtr old_trigger, TriggerPtr new_trigger) {
  if (!old_trigger || !new_trigger) return;
  auto self = shared_from_this();
  Enqueue(*new_trigger, [self, old_trigger, new_trigger] {
    return UpdateIngress(Context::Background(), self->logger_, self->pod_namespace_, old_trigger, new_trigger,
                         self->client_);
  });
}

void IngressManager::Deleted(TriggerPtr trigger) {
  if (!trigger) return;
  auto self = shared_from_this();
  Enqueue(*trigger, [self, trigger] {
    return DeleteIngress(Context::Background(), self->logger_, self->pod_namespace_, trigger, self->client_);
  });
}

// Running work is counted too, because Drain removes an entry only after it has finished.
size_t IngressManager::pending() const {
  MutexLock lock(mu_);
  size_t n = 0;
  for (const auto& [key, q] : queues_) n += q.size();
  return n;
}

void IngressManager::Enqueue(const v1::HTTPTrigger& trigger, Work work) {
  const std::string key = trigger.metadata.namespace_ + "/" + trigger.metadata.name;
  bool start = false;
  {
    MutexLock lock(mu_);
    std::deque<Work>& q = queues_[key];
    // Must be read before the push. An empty queue means no drain is active: a create on an idle
    // trigger starts one, and a delete arriving while it runs is only appended.
    start = q.empty();
    q.push_back(std::move(work));
  }
  // One drain per trigger at a time; it takes what is queued meanwhile, in order.
  if (start) asio::co_spawn(executor_, Drain(key), asio::detached);
}

asio::awaitable<void> IngressManager::Drain(std::string key) {
  // Keeps the manager alive through the loop, even when the work that also held it has been
  // popped.
  auto self = shared_from_this();
  for (;;) {
    Work work;
    {
      MutexLock lock(mu_);
      // Copied, not moved out: the entry stays at the front as the sign that a drain is active, so
      // Enqueue does not start a second one.
      work = queues_[key].front();
    }
    // Awaited without the mutex, so new events can be queued during the API calls.
    co_await work();
    MutexLock lock(mu_);
    std::deque<Work>& q = queues_[key];
    q.pop_front();
    if (q.empty()) {
      // Emptiness is checked and the queue erased under one lock, so an event lands either before
      // the check and is run here, or after it and starts a new drain. The erase also ends the
      // life of q.
      queues_.erase(key);
      co_return;
    }
  }
}

}  // namespace quarvel::router
