/*
 * Turns a function, and for newdeploy its Environment, into the names, labels, annotations and
 * JSON bodies of its Service and Deployment, and into the patch that rolls its pods. The helpers
 * share no state and work only from their arguments; ReferencedResourcesRVSum alone talks to the
 * API server. One label map ties the objects together: the builders write it both as metadata and
 * as the selector, so the pod template must carry the same labels. The version sum computed from
 * Secrets and ConfigMaps ends up in RefreshPatch as an environment value.
 */
#include "pkg/executor/deployexec/objects.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <unordered_map>

#include "lib/kube/quantity/quantity.h"
#include "lib/kube/rest/resource.h"

namespace quarvel::executor::deployexec {

using nlohmann::json;

// The result goes into object names and the executorType label, so changing it would stop existing
// objects from being found under their old name or label.
const char* TypeName(Kind kind) {
  return kind == Kind::kNewDeploy ? v1::ExecutorTypeNewdeploy : v1::ExecutorTypeContainer;
}

// The name must fit the 63 characters Kubernetes allows a Service: 9 for the type, at most 35 for
// the middle, 17 of the UID and two dashes. The UID's tail keeps functions apart whose shortened
// names and namespaces are equal.
std::string GetObjName(Kind kind, const v1::Function& fn) {
  const std::string& n = fn.metadata.name;
  const std::string& s = fn.metadata.namespace_;
  // Lengths adding up to 34 give 35 characters with the dash, the same as two cuts of 17. A
  // 40-character name in "default" becomes 17 + 1 + 7 = 25.
  const std::string middle = n.size() + s.size() < 35 ? n + "-" + s : n.substr(0, 17) + "-" + s.substr(0, 17);
  const std::string& uid = fn.metadata.uid;
  // A UID shorter than 17 characters (the API server never issues one) is taken whole.
  const std::string tail = uid.size() > 17 ? uid.substr(uid.size() - 17) : uid;
  std::string name = fmt::format("{}-{}-{}", TypeName(kind), middle, tail);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

namespace {

Labels SystemLabels(Kind kind, const v1::Function& fn, const v1::Environment* env) {
  Labels labels{{"executorType", TypeName(kind)},
                {"functionName", fn.metadata.name},
                {"functionNamespace", fn.metadata.namespace_},
                {"functionUid", fn.metadata.uid}};
  if (kind == Kind::kNewDeploy) {
    labels["environmentName"] = fn.spec.environment.name;
    labels["environmentNamespace"] = fn.spec.environment.namespace_;
    // The key stays even without an Environment, with an empty value, so the set of label keys is
    // the same in both cases.
    labels["environmentUid"] = env ? env->metadata.uid : "";
  }
  return labels;
}

// On a duplicate key the value from src wins, so the order of calls sets the precedence.
void Over(Labels& dst, const Labels& src) {
  for (const auto& [k, v] : src) dst[k] = v;
}

}  // namespace

// Precedence differs by type. For container the system labels are laid over the function's own;
// for newdeploy the Environment's labels go over the system ones and the function's over both. An
// apps/v1 Deployment's selector cannot change after creation, so a different merge order could
// clash with Deployments that already exist.
Labels DeployLabels(Kind kind, const v1::Function& fn, const v1::Environment* env) {
  if (kind == Kind::kContainer) {
    Labels labels = fn.metadata.labels;
    Over(labels, SystemLabels(kind, fn, env));
    return labels;
  }
  Labels labels = SystemLabels(kind, fn, env);
  if (env) Over(labels, env->metadata.labels);
  Over(labels, fn.metadata.labels);
  return labels;
}

// For newdeploy the Environment's own labels are left out, so the selector does not depend on
// them; its UID still counts through environmentUid.
Labels RefreshSelector(Kind kind, const v1::Function& fn, const v1::Environment* env) {
  if (kind == Kind::kContainer) return DeployLabels(kind, fn, env);
  Labels labels = SystemLabels(kind, fn, env);
  Over(labels, fn.metadata.labels);
  return labels;
}

Labels DeployAnnotations(Kind kind, const std::string& instance_id, const v1::Function& fn,
                         const v1::Environment* env) {
  Labels annotations;
  if (kind == Kind::kNewDeploy && env) annotations = env->metadata.annotations;
  Over(annotations, fn.metadata.annotations);
  // Written after the merges so that a user annotation with the same key cannot replace these two.
  annotations["executorInstanceId"] = instance_id;
  annotations["functionResourceVersion"] = fn.metadata.resource_version;
  return annotations;
}

// Starts from the base and lets the function override only cpu and memory, each on its own. With
// base requests of cpu 100m and memory 128Mi, function requests of cpu "500m" and memory "0" give
// 500m and 128Mi.
json GetResources(const json& base, const json& fn_resources) {
  json out = json::object();
  out["requests"] = base.is_object() && base.contains("requests") ? base["requests"] : json::object();
  out["limits"] = base.is_object() && base.contains("limits") ? base["limits"] : json::object();
  if (base.is_object() && base.contains("claims")) out["claims"] = base["claims"];
  for (const char* list : {"requests", "limits"}) {
    if (!fn_resources.is_object() || !fn_resources.contains(list)) continue;
    const json& from = fn_resources[list];
    for (const char* name : {"cpu", "memory"}) {
      if (!from.contains(name) || !from[name].is_string()) continue;
      Result<kube::Quantity> q = kube::Quantity::Parse(from[name].get<std::string>());
      // A zero or unparsable quantity counts as not set and leaves the base value in place.
      if (q.ok() && !q->IsZero()) out[list][name] = from[name];
    }
  }
  return out;
}

namespace {

// A decimal resource version as a 32-bit count: no number gives 0, out of range the nearest bound.
int64_t ParseVersion32(const std::string& text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Reached only by numbers too big for 64 bits; from_chars leaves value untouched then, so the
  // sign is read from the text. "9999999999" still fits and is clamped to 2147483647 below.
  if (ec == std::errc::result_out_of_range) {
    return text.starts_with("-") ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
  }
  // Trailing characters void the whole number: "12ab" gives 0, not 12.
  if (ec != std::errc() || ptr != end || text.empty()) return 0;
  return std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
}

}  // namespace

// References to another namespace or to an absent object add nothing, and a reference listed twice
// counts twice. For namespace "a" with x at "120" and z at "35", the references a/x, b/y and a/z
// give 155.
int64_t SumResourceVersions(const json& items, const std::string& ns,
                            const std::vector<std::pair<std::string, std::string>>& refs) {
  std::unordered_map<std::string, std::string> versions;
  if (items.is_array()) {
    for (const json& item : items) {
      versions[item.value("/metadata/namespace"_json_pointer, "") + "/" +
               item.value("/metadata/name"_json_pointer, "")] =
          item.value("/metadata/resourceVersion"_json_pointer, "");
    }
  }
  int64_t sum = 0;
  for (const auto& [ref_ns, ref_name] : refs) {
    if (ref_ns != ns) continue;
    auto it = versions.find(ref_ns + "/" + ref_name);
    if (it != versions.end()) sum += ParseVersion32(it->second);
  }
  return sum;
}

// Lists each kind once for the namespace instead of fetching every reference, and skips a kind
// without references. A failed list returns its error and drops the partial sum, so a caller never
// takes half a sum for a change. The parameters are held by value because the coroutine uses them
// after suspending.
boost::asio::awaitable<Result<int64_t>> ReferencedResourcesRVSum(Context ctx, kube::RestClientPtr client,
                                                                 std::string ns, v1::Function fn) {
  int64_t sum = 0;
  if (!fn.spec.secrets.empty()) {
    std::vector<std::pair<std::string, std::string>> refs;
    for (const auto& r : fn.spec.secrets) refs.emplace_back(r.namespace_, r.name);
    Result<json> list = co_await client->List(ctx, kube::resources::kSecrets, ns);
    if (!list.ok()) co_return list.error();
    sum += SumResourceVersions((*list)["items"], ns, refs);
  }
  if (!fn.spec.configmaps.empty()) {
    std::vector<std::pair<std::string, std::string>> refs;
    for (const auto& r : fn.spec.configmaps) refs.emplace_back(r.namespace_, r.name);
    Result<json> list = co_await client->List(ctx, kube::resources::kConfigMaps, ns);
    if (!list.ok()) co_return list.error();
    sum += SumResourceVersions((*list)["items"], ns, refs);
  }
  co_return sum;
}

// Falls back to the Environment's name if the runtime container has none. A given name must also
// occur in the pod spec when there is one: "py" against a spec holding only "sidecar" is an error.
Result<std::string> MainContainerName(const v1::Environment& env) {
  const std::optional<json>& tmpl = env.spec.runtime.container;
  const std::string named = tmpl && tmpl->is_object() ? tmpl->value("name", "") : "";
  if (named.empty()) return env.metadata.name;
  if (env.spec.runtime.pod_spec) {
    bool found = false;
    for (const json& c : env.spec.runtime.pod_spec->value("containers", json::array())) {
      if (c.value("name", "") == named) found = true;
    }
    if (!found) return New(fmt::format("runtime container {} not found in pod spec", named));
  }
  return named;
}

// Kubernetes garbage-collects the object once the Function with this UID is gone, so the UID must
// be that of the live Function.
json OwnerReference(const v1::Function& fn) {
  return json{{"apiVersion", fmt::format("{}/v1", kube::kQuarvelGroup)},
              {"kind", "Function"},
              {"name", fn.metadata.name},
              {"uid", fn.metadata.uid},
              {"controller", true},
              {"blockOwnerDeletion", true}};
}

// Zero is a valid setting and is kept; a negative value, or for container one that is not an
// integer, gives the default.
int64_t GracePeriod(Kind kind, const v1::Function& fn, const v1::Environment* env) {
  constexpr int64_t kDefault = 360;
  if (kind == Kind::kNewDeploy) {
    return env && env->spec.termination_grace_period >= 0 ? env->spec.termination_grace_period : kDefault;
  }
  if (fn.spec.pod_spec && fn.spec.pod_spec->contains("terminationGracePeriodSeconds")) {
    const json& g = (*fn.spec.pod_spec)["terminationGracePeriodSeconds"];
    if (g.is_number_integer() && g.get<int64_t>() >= 0) return g.get<int64_t>();
  }
  return kDefault;
}

// The Service forwards to a single target port, so a second container or port would leave the
// choice open and is refused.
Result<int32_t> GetSvPort(const v1::Function& fn) {
  const std::string& name = fn.metadata.name;
  if (!fn.spec.pod_spec || !fn.spec.pod_spec->is_object()) {
    return New(fmt::format("podspec is empty for function {}", name));
  }
  const json containers = fn.spec.pod_spec->value("containers", json::array());
  if (!containers.is_array() || containers.size() != 1) {
    return New(fmt::format("podspec should have exactly one container {}", name));
  }
  const json ports = containers[0].value("ports", json::array());
  if (!ports.is_array() || ports.size() != 1) {
    return New(fmt::format("container should have exactly one port {}", name));
  }
  return ports[0].value("containerPort", 0);
}

namespace {

json Metadata(const std::string& name, const Labels& labels, const Labels& annotations,
              const std::optional<json>& owner) {
  json meta = {{"name", name}, {"labels", labels}, {"annotations", annotations}};
  if (owner) meta["ownerReferences"] = json::array({*owner});
  return meta;
}

}  // namespace

// Port 80 lets callers use the plain "<svc>.<ns>" address over HTTP, whatever port the container
// listens on. Pods must carry every one of the labels to receive traffic.
json BuildService(const std::string& name, const Labels& labels, const Labels& annotations,
                  int32_t target_port, const std::optional<json>& owner) {
  json port = {{"name", "http-env"}, {"port", 80}, {"targetPort", target_port}, {"protocol", "TCP"}};
  return json{{"apiVersion", "v1"},
              {"kind", "Service"},
              {"metadata", Metadata(name, labels, annotations, owner)},
              {"spec", {{"type", "ClusterIP"}, {"ports", json::array({port})}, {"selector", labels}}}};
}

// The template goes in as given; its labels must include all of `labels`, or the API server
// rejects the Deployment. With a history limit of 0 no old ReplicaSets are kept to roll back to.
json BuildDeployment(const std::string& name, const Labels& labels, const Labels& annotations,
                     int32_t replicas, const json& pod_template, const std::optional<json>& owner) {
  // Kubernetes rounds maxUnavailable down and maxSurge up: one replica gives 0 and 1, so the new
  // pod is available before the old one goes; ten give 2 and 2.
  json strategy = {{"type", "RollingUpdate"},
                   {"rollingUpdate", {{"maxUnavailable", "20%"}, {"maxSurge", "20%"}}}};
  return json{{"apiVersion", "apps/v1"},
              {"kind", "Deployment"},
              {"metadata", Metadata(name, labels, annotations, owner)},
              {"spec",
               {{"replicas", replicas},
                {"selector", {{"matchLabels", labels}}},
                {"strategy", strategy},
                {"revisionHistoryLimit", 0},
                {"template", pod_template}}}};
}

// A Deployment rolls only when its template changes, so an unchanged sum and image start no new
// pods.
std::string RefreshPatch(const std::string& container, const std::optional<std::string>& image, int64_t sum) {
  // Written as text so the body is exactly what the API server's strategic merge expects: the container and
  // the environment entry matched by name, everything else of the template left alone.
  const std::string name = json(container).dump();
  const std::string env_name = json("RESOURCE_VERSION_COUNT").dump();
  if (image) {
    // Doubled braces are fmt's escape for literal ones. The names and the image arrive already
    // quoted by dump(), while the sum gets its quotes here because an environment value must be a
    // string, as in "155".
    return fmt::format(
        R"({{"spec" : {{"template": {{"spec":{{"containers":[{{"name": {}, "image": {}, "env":[{{"name": {}, "value": "{}"}}]}}]}}}}}}}})",
        name, json(*image).dump(), env_name, sum);
  }
  return fmt::format(
      R"({{"spec" : {{"template": {{"spec":{{"containers":[{{"name": {}, "env":[{{"name": {}, "value": "{}"}}]}}]}}}}}}}})",
      name, env_name, sum);
}

}  // namespace quarvel::executor::deployexec
