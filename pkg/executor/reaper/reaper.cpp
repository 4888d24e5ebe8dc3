/*
 * Deletes the Kubernetes objects executors leave behind, either one referenced object or, for one
 * kind at a time, those stamped with another instance's id. Both paths draw the resource, delete
 * options and log wording from a constant Kind row. The four bulk functions differ only in the row
 * they give Bulk, which walks the reaper namespaces, lists with the caller's selector, asks Owner
 * whose each object is and deletes the foreign ones. Nothing is kept between calls.
 */
#include "pkg/executor/reaper/reaper.h"

#include <optional>
#include <utility>

#include "lib/core/strconv.h"
#include "lib/kube/rest/resource.h"

namespace quarvel::executor::reaper {

using nlohmann::json;

namespace {

// The rows below fill this by position, and most fields are plain strings, so two swapped entries
// would still compile and only show up as wrong log keys. The single and bulk paths word their
// logs differently: an autoscaler's name is logged under "horizontalpodautoscaler" by
// CleanupKubeObject, but under "hpa" or "hpa_name" by Bulk.
struct Kind {
  const kube::Resource* resource;
  bool background;
  const char* name_key;       // CleanupKubeObject's log key of the name
  const char* error_message;  // CleanupKubeObject's error message
  const char* bulk_info;      // bulk: info message
  const char* bulk_key;       // bulk: key of the name
  const char* bulk_error;     // bulk: error message
  const char* bulk_name_key;  // bulk: error's name key
  const char* bulk_ns_key;    // bulk: error's namespace key
};

const Kind kPod{
    &kube::resources::kPods, false,      "pod",          "error cleaning up pod", "cleaning up pod", "pod",
    "error cleaning up pod", "pod_name", "pod_namespace"};
const Kind kService{&kube::resources::kServices,
                    false,
                    "service",
                    "error cleaning up service",
                    "cleaning up service",
                    "service",
                    "error cleaning up service",
                    "service_name",
                    "service_namespace"};
// The one row with background set: a Deployment owns ReplicaSets, which own pods, so its deletion
// has dependents to deal with.
const Kind kDeployment{&kube::resources::kDeployments,
                       true,
                       "deployment",
                       "error cleaning up deployment",
                       "cleaning up deployment",
                       "deployment",
                       "error cleaning up deployment",
                       "deployment_name",
                       "deployment_namespace"};
const Kind kHpa{&kube::resources::kHorizontalPodAutoscalers,
                false,
                "horizontalpodautoscaler",
                "error cleaning up horizontalpodautoscaler",
                "cleaning up HPA",
                "hpa",
                "error cleaning up HPA",
                "hpa_name",
                "hpa_namespace"};

// With "Background" the API server removes the Deployment at once and the garbage collector
// deletes its ReplicaSets and pods afterwards. For the other kinds the policy stays as
// DeleteOptions constructs it.
kube::DeleteOptions OptionsFor(const Kind& kind) {
  kube::DeleteOptions opts;
  if (kind.background) opts.propagation_policy = "Background";
  return opts;
}

// The owner id: the annotation when present (even empty), else the label, else none.
std::optional<std::string> Owner(const json& obj) {
  // The order of the two names is the precedence rule. A value that is not a string is passed
  // over, so the search goes on to the labels.
  for (const char* where : {"annotations", "labels"}) {
    const json::json_pointer p("/metadata/" + std::string(where) + "/executorInstanceId");
    // The contains check has to come first, because looking up a missing path in a const json
    // throws.
    if (obj.contains(p) && obj[p].is_string()) return obj[p].get<std::string>();
  }
  return std::nullopt;
}

// A coroutine, so its arguments are taken by value to stay alive across each co_await. The Kind
// may be a reference because the rows are namespace-scope constants.
boost::asio::awaitable<Error> Bulk(const Kind& kind, Context ctx, log::Logger logger,
                                   kube::RestClientPtr client, std::string instance_id,
                                   kube::ListOptions opts) {
  for (const auto& [ns, unused] : GetReaperNamespace()) {
    Result<json> list = co_await client->List(ctx, *kind.resource, ns, opts);
    if (!list.ok()) co_return list.error();
    // A reply without "items" yields an empty array and the loop body does not run.
    for (const json& obj : list->value("items", json::array())) {
      std::optional<std::string> owner = Owner(obj);
      // For instance "b", an object annotated "a" is deleted and one annotated "b" is kept. One
      // with an empty annotation and the label "b" is deleted too, since the empty annotation wins
      // and differs from "b".
      if (!owner || *owner == instance_id) continue;
      const std::string name = obj.value("/metadata/name"_json_pointer, "");
      const std::string obj_ns = obj.value("/metadata/namespace"_json_pointer, ns);
      logger.Info(kind.bulk_info, log::String(kind.bulk_key, name));
      Result<json> deleted = co_await client->Delete(ctx, *kind.resource, obj_ns, name, OptionsFor(kind));
      // A failed deletion does not stop the pass, so one stuck object cannot keep the rest from
      // being removed.
      if (!deleted.ok()) {
        logger.Error(kind.bulk_error, log::Error(deleted.error()), log::String(kind.bulk_name_key, name),
                     log::String(kind.bulk_ns_key, obj_ns));
      }
    }
  }
  co_return Error();
}

}  // namespace

utils::nsresolver::Namespaces GetReaperNamespace(const utils::nsresolver::NamespaceResolver& resolver) {
  return resolver.QuarvelNSWithOptions({utils::nsresolver::WithFunctionNs(),
                                        utils::nsresolver::WithBuilderNs(),
                                        utils::nsresolver::WithDefaultNs()});
}

boost::asio::awaitable<void> CleanupKubeObject(Context ctx, log::Logger logger, kube::RestClientPtr client,
                                               fscache::ObjectReference ref) {
  const std::string kind_name = strconv::AsciiLower(ref.kind);
  const Kind* kind = nullptr;
  if (kind_name == "pod") kind = &kPod;
  if (kind_name == "service") kind = &kService;
  if (kind_name == "deployment") kind = &kDeployment;
  if (kind_name == "horizontalpodautoscaler") kind = &kHpa;
  // Reached when no row matched, for example for "ReplicaSet", which lowers to "replicaset";
  // without this return the null pointer would be dereferenced below.
  if (kind == nullptr) {
    logger.Error("Could not identifying the object type to clean up", log::String("type", ref.kind),
                 log::Object("object", fscache::ToJson(ref)));
    co_return;
  }
  Result<json> deleted =
      co_await client->Delete(ctx, *kind->resource, ref.namespace_, ref.name, OptionsFor(*kind));
  if (!deleted.ok() && !kube::IsNotFound(deleted.error())) {
    logger.Error(kind->error_message, log::Error(deleted.error()), log::String(kind->name_key, ref.name));
  }
}

boost::asio::awaitable<Error> CleanupDeployments(Context ctx, log::Logger logger, kube::RestClientPtr client,
                                                 std::string instance_id, kube::ListOptions opts) {
  co_return co_await Bulk(kDeployment, std::move(ctx), std::move(logger), std::move(client),
                          std::move(instance_id), std::move(opts));
}
boost::asio::awaitable<Error> CleanupPods(Context ctx, log::Logger logger, kube::RestClientPtr client,
                                          std::string instance_id, kube::ListOptions opts) {
  co_return co_await Bulk(kPod, std::move(ctx), std::move(logger), std::move(client), std::move(instance_id),
                          std::move(opts));
}
boost::asio::awaitable<Error> CleanupServices(Context ctx, log::Logger logger, kube::RestClientPtr client,
                                              std::string instance_id, kube::ListOptions opts) {
  co_return co_await Bulk(kService, std::move(ctx), std::move(logger), std::move(client),
                          std::move(instance_id), std::move(opts));
}
// Autoscalers need a pass of their own, as deleting a Deployment does not by itself remove an
// autoscaler that merely targets it.
boost::asio::awaitable<Error> CleanupHpa(Context ctx, log::Logger logger, kube::RestClientPtr client,
                                         std::string instance_id, kube::ListOptions opts) {
  co_return co_await Bulk(kHpa, std::move(ctx), std::move(logger), std::move(client), std::move(instance_id),
                          std::move(opts));
}

}  // namespace quarvel::executor::reaper
