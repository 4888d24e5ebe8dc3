/*
 * Turns a function's execution strategy into an autoscaler written as plain JSON and keeps that
 * object in the cluster through the REST client. Creation reads first, creates only when nothing
 * is found, and reads once more when another caller was quicker. An object already there is either
 * handed back as it is or taken over, depending on the instance id in its annotations. The
 * namespace comes from the Deployment on creation and from the autoscaler itself on update; reads
 * and deletions get it from the caller.
 */
#include "pkg/executor/hpa/hpa_operations.h"

#include <fmt/format.h>

#include <utility>

#include "lib/kube/rest/resource.h"
#include "pkg/utils/otel/otel.h"

namespace quarvel::executor::hpa {

using nlohmann::json;

namespace {

// An object without the field gives an empty string instead of an exception.
std::string Ns(const json& obj) { return obj.value("/metadata/namespace"_json_pointer, ""); }

}  // namespace

json BuildHpa(const v1::Function& fn, const std::string& name, const v1::ExecutionStrategy& strategy,
              const json& deployment, const std::map<std::string, std::string>& labels,
              const std::map<std::string, std::string>& annotations, bool owner_references) {
  // Zero stands for "not set", so a minimum of 0 becomes 1.
  const int32_t min_scale =
      static_cast<int32_t>(strategy.min_scale) == 0 ? 1 : static_cast<int32_t>(strategy.min_scale);
  // Falls back on the minimum after its own default: 0 and 0 give 1 to 1, while 3 and 0 give 3 to
  // 3.
  const int32_t max_scale =
      static_cast<int32_t>(strategy.max_scale) == 0 ? min_scale : static_cast<int32_t>(strategy.max_scale);
  json metrics = json::array();
  const int32_t cpu = static_cast<int32_t>(strategy.target_cpu_percent);
  // Both ends are excluded: 80 adds a CPU metric, 0 and 100 add none.
  if (cpu > 0 && cpu < 100) {
    metrics.push_back(json{
        {"type", "Resource"},
        {"resource", {{"name", "cpu"}, {"target", {{"type", "Utilization"}, {"averageUtilization", cpu}}}}}});
  }
  if (strategy.hpa_metrics) {
    for (const json& m : *strategy.hpa_metrics) metrics.push_back(m);
  }
  json meta = {{"name", name}, {"labels", labels}, {"annotations", annotations}};
  // Through this reference the cluster's garbage collector removes the autoscaler once its
  // function is gone.
  if (owner_references) {
    json ref = json::object();
    ref["apiVersion"] = fmt::format("{}/v1", kube::kQuarvelGroup);
    ref["kind"] = "Function";
    ref["name"] = fn.metadata.name;
    ref["uid"] = fn.metadata.uid;
    ref["controller"] = true;
    ref["blockOwnerDeletion"] = true;
    meta["ownerReferences"] = json::array({ref});
  }
  json spec = {{"scaleTargetRef",
                {{"kind", "Deployment"},
                 {"name", deployment.value("/metadata/name"_json_pointer, "")},
                 {"apiVersion", "apps/v1"}}},
               {"minReplicas", min_scale},
               {"maxReplicas", max_scale}};
  // An empty list is left out rather than sent, which leaves the choice of a metric to the API
  // server's default.
  if (!metrics.empty()) spec["metrics"] = std::move(metrics);
  if (strategy.hpa_behavior) spec["behavior"] = *strategy.hpa_behavior;
  return json{{"apiVersion", "autoscaling/v2"},
              {"kind", "HorizontalPodAutoscaler"},
              {"metadata", meta},
              {"spec", spec}};
}

boost::asio::awaitable<Result<json>> HpaOperations::CreateOrGetHpa(
    Context ctx, v1::Function fn, std::string name, v1::ExecutionStrategy strategy,
    std::optional<json> deployment, std::map<std::string, std::string> labels,
    std::map<std::string, std::string> annotations) {
  // Stops before the Deployment is dereferenced, as its name and namespace go into the new object.
  if (!deployment || deployment->is_null()) co_return New("failed to create HPA, found empty deployment");
  json built = BuildHpa(fn, name, strategy, *deployment, labels, annotations, enable_owner_references);
  const std::string ns = Ns(*deployment);
  Result<json> existing = co_await GetHpa(ctx, ns, name);
  // Not found is the normal case on a first call; other errors end the call before anything is
  // written.
  if (!existing.ok() && !kube::IsNotFound(existing.error())) co_return existing.error();
  if (!existing.ok()) {
    Result<json> created =
        co_await kubernetes_client->Create(ctx, kube::resources::kHorizontalPodAutoscalers, ns, built);
    if (!created.ok()) {
      if (!kube::IsAlreadyExists(created.error())) co_return created.error();
      created = co_await GetHpa(ctx, ns, name);
      if (!created.ok()) co_return created.error();
    }
    utils::otel::SpanTrackEvent(ctx, "hpaCreated", utils::otel::GetAttributesForHPA(*created));
    co_return created;
  }
  json hpa = std::move(existing).value();
  const json::json_pointer owner_key("/metadata/annotations/executorInstanceId");
  // The test for the key must come first: on a mutable value, operator[] with a pointer would
  // insert the missing annotation as null.
  if (hpa.contains(owner_key) && hpa[owner_key] == instance_id) co_return hpa;
  // Adoption: this instance's labels, annotations, owner references and spec; the rest of the metadata
  // (the resource version above all) stays.
  hpa["metadata"]["labels"] = built["metadata"]["labels"];
  // Replaces the whole map. The executorInstanceId annotation is not added here, so it has to come
  // with `annotations`, or the next call would adopt the object again.
  hpa["metadata"]["annotations"] = built["metadata"]["annotations"];
  if (built["metadata"].contains("ownerReferences")) {
    hpa["metadata"]["ownerReferences"] = built["metadata"]["ownerReferences"];
  } else {
    // Otherwise the reference left by an earlier instance would still tie the autoscaler to its
    // old owner.
    hpa["metadata"].erase("ownerReferences");
  }
  hpa["spec"] = built["spec"];
  // The object still carries the resource version it was read with, so a write by someone else in
  // between makes the API server refuse this one with a conflict, which is returned without a
  // retry.
  Result<json> updated =
      co_await kubernetes_client->Update(ctx, kube::resources::kHorizontalPodAutoscalers, ns, hpa);
  if (!updated.ok()) {
    utils::otel::LoggerWithTraceID(ctx, logger)
        .Warn("error adopting HPA", log::Error(updated.error()), log::String("HPA", name),
              log::String("ns", ns));
    co_return updated.error();
  }
  co_return updated;
}

boost::asio::awaitable<Result<json>> HpaOperations::GetHpa(Context ctx, std::string ns, std::string name) {
  co_return co_await kubernetes_client->Get(ctx, kube::resources::kHorizontalPodAutoscalers, ns, name);
}

boost::asio::awaitable<Error> HpaOperations::UpdateHpa(Context ctx, json hpa) {
  // Has to be read before `hpa` is moved into the request.
  const std::string ns = Ns(hpa);
  Result<json> r =
      co_await kubernetes_client->Update(ctx, kube::resources::kHorizontalPodAutoscalers, ns, std::move(hpa));
  co_return r.ok() ? Error() : r.error();
}

boost::asio::awaitable<Error> HpaOperations::DeleteHpa(Context ctx, std::string ns, std::string name) {
  Result<json> r =
      co_await kubernetes_client->Delete(ctx, kube::resources::kHorizontalPodAutoscalers, ns, name);
  // A missing autoscaler is reported like other failures; a caller that doesn't mind must test for
  // it.
  co_return r.ok() ? Error() : r.error();
}

}  // namespace quarvel::executor::hpa
