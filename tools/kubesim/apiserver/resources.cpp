/*
 * Holds the table of resource kinds behind the simulated API server and answers lookups by group,
 * version, resource or kind. The Registry constructor copies the built-in rows into ResourceInfo
 * entries, while Register first turns a CustomResourceDefinition into one through ResourceFromCrd.
 * Both paths end in Add, which files the entry under its group-qualified name and notes the order
 * in which groups first appear. Entries are shared pointers to const data, so a kind changes by
 * replacing its entry, and a caller still holding the old pointer keeps a valid, unchanged view.
 * Unregister undoes Register and leaves built-in kinds alone.
 */
#include "tools/kubesim/apiserver/resources.h"

#include <fmt/format.h>

#include <algorithm>

#include "lib/core/strconv.h"
#include "lib/kube/labels/label_selector.h"

namespace quarvel::tools::kubesim {
namespace {

// Default for the built-in rows, and also the verb set given to every kind that comes from a
// definition.
const std::vector<std::string> kAllVerbs = {"create", "delete", "deletecollection", "get",
                                            "list",   "patch",  "update",           "watch"};

// One built-in kind; fields left out take the defaults below (namespaced, all verbs, no subresources).
struct Row {
  // Empty for the core group, which makes the registry key the bare resource name, such as "pods".
  std::string group;
  // Order matters here: the constructor copies this list unsorted, so the preferred version has to
  // be written first, as "v2" before "v1" for autoscaling.
  std::vector<std::string> versions;
  std::string resource, singular, kind;
  bool namespaced = true;
  std::vector<std::string> short_names = {};
  bool status = false;
  bool scale = false;
  std::vector<std::string> field_labels = {};
  // Off unless a row asks for it, whereas ResourceInfo::sets_generation defaults to true. The
  // constructor's copy is what turns it off for kinds such as pods.
  bool generation = false;
  NameRule name_rule = NameRule::kSubdomain;
  std::vector<std::string> verbs = kAllVerbs;
  std::vector<std::string> categories = {};
};

// Designated initializers must follow the member order of Row, so a new member has to be placed
// with that in mind. The order of the rows sets the order in which Groups lists the built-in
// groups. A resource name may occur twice if the groups differ: "pods" and "pods.metrics.k8s.io"
// are separate keys.
std::vector<Row> BuiltIns() {
  // For the access review kinds, which can be posted but not read back, listed or changed.
  const std::vector<std::string> create_only = {"create"};
  // For the metrics kinds, which clients can read but not write or watch.
  const std::vector<std::string> read_only = {"get", "list"};
  // The full set without "deletecollection": namespaces can be deleted one at a time, not as a
  // collection.
  std::vector<std::string> ns_verbs = {"create", "delete", "get", "list", "patch", "update", "watch"};
  return {
      {.group = "",
       .versions = {"v1"},
       .resource = "pods",
       .singular = "pod",
       .kind = "Pod",
       .short_names = {"po"},
       .status = true,
       .field_labels = {"spec.nodeName", "spec.restartPolicy", "spec.schedulerName",
                        "spec.serviceAccountName", "spec.hostNetwork", "status.phase", "status.podIP",
                        "status.nominatedNodeName"},
       .categories = {"all"}},
      {.group = "",
       .versions = {"v1"},
       .resource = "services",
       .singular = "service",
       .kind = "Service",
       .short_names = {"svc"},
       .status = true,
       .name_rule = NameRule::kLabel1035,
       .categories = {"all"}},
      {.group = "",
       .versions = {"v1"},
       .resource = "configmaps",
       .singular = "configmap",
       .kind = "ConfigMap",
       .short_names = {"cm"}},
      {.group = "",
       .versions = {"v1"},
       .resource = "secrets",
       .singular = "secret",
       .kind = "Secret",
       .field_labels = {"type"}},
      {.group = "",
       .versions = {"v1"},
       .resource = "namespaces",
       .singular = "namespace",
       .kind = "Namespace",
       .namespaced = false,
       .short_names = {"ns"},
       .status = true,
       .field_labels = {"status.phase"},
       .name_rule = NameRule::kLabel,
       .verbs = ns_verbs},
      {.group = "",
       .versions = {"v1"},
       .resource = "events",
       .singular = "event",
       .kind = "Event",
       .short_names = {"ev"},
       .field_labels = {"involvedObject.kind", "involvedObject.namespace", "involvedObject.name",
                        "involvedObject.uid", "involvedObject.apiVersion", "involvedObject.resourceVersion",
                        "involvedObject.fieldPath", "reason", "reportingComponent", "source", "type"}},
      {.group = "",
       .versions = {"v1"},
       .resource = "serviceaccounts",
       .singular = "serviceaccount",
       .kind = "ServiceAccount",
       .short_names = {"sa"}},
      {.group = "",
       .versions = {"v1"},
       .resource = "replicationcontrollers",
       .singular = "replicationcontroller",
       .kind = "ReplicationController",
       .short_names = {"rc"},
       .status = true,
       .scale = true,
       .field_labels = {"status.replicas"},
       .generation = true,
       .categories = {"all"}},
      {.group = "",
       .versions = {"v1"},
       .resource = "endpoints",
       .singular = "endpoints",
       .kind = "Endpoints",
       .short_names = {"ep"}},
      {.group = "",
       .versions = {"v1"},
       .resource = "nodes",
       .singular = "node",
       .kind = "Node",
       .namespaced = false,
       .short_names = {"no"},
       .status = true,
       .field_labels = {"spec.unschedulable"}},
      {.group = "apps",
       .versions = {"v1"},
       .resource = "deployments",
       .singular = "deployment",
       .kind = "Deployment",
       .short_names = {"deploy"},
       .status = true,
       .scale = true,
       .generation = true,
       .categories = {"all"}},
      {.group = "apps",
       .versions = {"v1"},
       .resource = "replicasets",
       .singular = "replicaset",
       .kind = "ReplicaSet",
       .short_names = {"rs"},
       .status = true,
       .scale = true,
       .field_labels = {"status.replicas"},
       .generation = true,
       .categories = {"all"}},
      {.group = "apps",
       .versions = {"v1"},
       .resource = "statefulsets",
       .singular = "statefulset",
       .kind = "StatefulSet",
       .short_names = {"sts"},
       .status = true,
       .scale = true,
       .generation = true,
       .categories = {"all"}},
      {.group = "apps",
       .versions = {"v1"},
       .resource = "daemonsets",
       .singular = "daemonset",
       .kind = "DaemonSet",
       .short_names = {"ds"},
       .status = true,
       .generation = true,
       .categories = {"all"}},
      {.group = "batch",
       .versions = {"v1"},
       .resource = "jobs",
       .singular = "job",
       .kind = "Job",
       .status = true,
       .field_labels = {"status.successful"},
       .generation = true,
       .categories = {"all"}},
      {.group = "autoscaling",
       .versions = {"v2", "v1"},
       .resource = "horizontalpodautoscalers",
       .singular = "horizontalpodautoscaler",
       .kind = "HorizontalPodAutoscaler",
       .short_names = {"hpa"},
       .status = true,
       .generation = true,
       .categories = {"all"}},
      {.group = "networking.k8s.io",
       .versions = {"v1"},
       .resource = "ingresses",
       .singular = "ingress",
       .kind = "Ingress",
       .short_names = {"ing"},
       .status = true,
       .generation = true},
      {.group = "rbac.authorization.k8s.io",
       .versions = {"v1"},
       .resource = "roles",
       .singular = "role",
       .kind = "Role",
       .name_rule = NameRule::kPathSegment},
      {.group = "rbac.authorization.k8s.io",
       .versions = {"v1"},
       .resource = "rolebindings",
       .singular = "rolebinding",
       .kind = "RoleBinding",
       .name_rule = NameRule::kPathSegment},
      {.group = "rbac.authorization.k8s.io",
       .versions = {"v1"},
       .resource = "clusterroles",
       .singular = "clusterrole",
       .kind = "ClusterRole",
       .namespaced = false,
       .name_rule = NameRule::kPathSegment},
      {.group = "rbac.authorization.k8s.io",
       .versions = {"v1"},
       .resource = "clusterrolebindings",
       .singular = "clusterrolebinding",
       .kind = "ClusterRoleBinding",
       .namespaced = false,
       .name_rule = NameRule::kPathSegment},
      {.group = "admissionregistration.k8s.io",
       .versions = {"v1"},
       .resource = "mutatingwebhookconfigurations",
       .singular = "mutatingwebhookconfiguration",
       .kind = "MutatingWebhookConfiguration",
       .namespaced = false,
       .categories = {"api-extensions"}},
      {.group = "admissionregistration.k8s.io",
       .versions = {"v1"},
       .resource = "validatingwebhookconfigurations",
       .singular = "validatingwebhookconfiguration",
       .kind = "ValidatingWebhookConfiguration",
       .namespaced = false,
       .categories = {"api-extensions"}},
      {.group = "authorization.k8s.io",
       .versions = {"v1"},
       .resource = "localsubjectaccessreviews",
       .singular = "localsubjectaccessreview",
       .kind = "LocalSubjectAccessReview",
       .name_rule = NameRule::kPathSegment,
       .verbs = create_only},
      {.group = "authorization.k8s.io",
       .versions = {"v1"},
       .resource = "selfsubjectaccessreviews",
       .singular = "selfsubjectaccessreview",
       .kind = "SelfSubjectAccessReview",
       .namespaced = false,
       .name_rule = NameRule::kPathSegment,
       .verbs = create_only},
      {.group = "authorization.k8s.io",
       .versions = {"v1"},
       .resource = "subjectaccessreviews",
       .singular = "subjectaccessreview",
       .kind = "SubjectAccessReview",
       .namespaced = false,
       .name_rule = NameRule::kPathSegment,
       .verbs = create_only},
      {.group = "apiextensions.k8s.io",
       .versions = {"v1"},
       .resource = "customresourcedefinitions",
       .singular = "customresourcedefinition",
       .kind = "CustomResourceDefinition",
       .namespaced = false,
       .short_names = {"crd", "crds"},
       .status = true,
       .generation = true,
       .categories = {"api-extensions"}},
      {.group = "coordination.k8s.io",
       .versions = {"v1"},
       .resource = "leases",
       .singular = "lease",
       .kind = "Lease"},
      {.group = "metrics.k8s.io",
       .versions = {"v1beta1"},
       .resource = "pods",
       .singular = "",
       .kind = "PodMetrics",
       .verbs = read_only},
      {.group = "metrics.k8s.io",
       .versions = {"v1beta1"},
       .resource = "nodes",
       .singular = "",
       .kind = "NodeMetrics",
       .namespaced = false,
       .verbs = read_only},
  };
}

// Kubernetes version priority: GA before beta before alpha, larger numbers first; other names last, by
// name.
struct VersionKey {
  // A higher stage sorts first, so the numbers themselves carry the ranking.
  int stage;  // 3 GA, 2 beta, 1 alpha, 0 other
  int major;
  int minor;
  // The whole name as given; it decides the order only between two names of stage 0.
  std::string text;
};

// "v<major>" or "v<major>(alpha|beta)<minor>".
VersionKey ParseApiVersion(const std::string& v) {
  // Result for a name that does not fit the pattern. It keeps the text so that such names can
  // still be ordered among themselves.
  const VersionKey other{0, 0, 0, v};
  // Reads a run of digits at i, moving i past it. It takes at most nine, because 999999999 still
  // fits in an int and a tenth digit might overflow.
  auto digits = [&](size_t& i, int& out) {
    const size_t start = i;
    out = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9' && i - start < 9) out = out * 10 + (v[i++] - '0');
    // Fails when there was no digit, or when the nine-digit limit stopped the loop with another
    // digit still to come. "v1234567890" is therefore treated as an ordinary name, not as a
    // truncated number.
    return i > start && (i == v.size() || v[i] < '0' || v[i] > '9');
  };
  // Starts after the leading "v", which is checked before the first call to digits.
  size_t i = 1;
  // Assumes GA until a suffix lowers the stage.
  VersionKey k{3, 0, 0, v};
  if (v.size() < 2 || v[0] != 'v' || !digits(i, k.major)) return other;
  // A plain "v2" ends here with stage 3, major 2 and minor 0.
  if (i == v.size()) return k;
  const std::string_view rest = std::string_view(v).substr(i);
  if (rest.starts_with("alpha")) {
    k.stage = 1;
    // The length of "alpha"; i then stands on the minor number, as it does after the 4 of "beta".
    i += 5;
  } else if (rest.starts_with("beta")) {
    k.stage = 2;
    i += 4;
  } else {
    return other;
  }
  // The minor number is mandatory and must end the name, so "v1beta" and "v1beta1x" both count as
  // other names. "v2beta1" gives stage 2, major 2, minor 1.
  if (!digits(i, k.minor) || i != v.size()) return other;
  return k;
}

// Ordering for the version sorts in Groups and ResourceFromCrd. For example v1, v2, v1beta2,
// v2beta1 and v1alpha1 come out as v2, v1, v2beta1, v1beta2, v1alpha1. Equal keys compare false
// both ways, as the standard sorts require of a strict ordering.
bool VersionBefore(const std::string& a, const std::string& b) {
  VersionKey x = ParseApiVersion(a), y = ParseApiVersion(b);
  if (x.stage != y.stage) return x.stage > y.stage;
  // Major and minor are both 0 for such names, so the text has to be compared before them.
  if (x.stage == 0) return x.text < y.text;
  if (x.major != y.major) return x.major > y.major;
  return x.minor > y.minor;
}

// Lenient reader for optional lists: anything but an array gives an empty list, and elements that
// are not strings are dropped without an error.
std::vector<std::string> Strings(const json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const json& e : v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// Follows the keys one level at a time. A missing key, a non-object on the way and a non-string at
// the end all give "", so callers treat absent, mistyped and empty values alike.
std::string StringAt(const json& obj, std::initializer_list<const char*> path) {
  // A pointer is moved down the tree, so no subtree is copied; obj must stay alive for the
  // duration of the call.
  const json* cur = &obj;
  for (const char* p : path) {
    if (!cur->is_object()) return "";
    auto it = cur->find(p);
    if (it == cur->end()) return "";
    cur = &*it;
  }
  return cur->is_string() ? cur->get<std::string>() : "";
}

// ".spec.replicas" -> "spec.replicas"
std::string TrimDot(std::string p) {
  // Removes a single dot at most; a path written without one passes through unchanged.
  if (!p.empty() && p[0] == '.') p.erase(0, 1);
  return p;
}

}  // namespace

bool ResourceInfo::HasVerb(std::string_view verb) const {
  return std::find(verbs.begin(), verbs.end(), verb) != verbs.end();
}

// For kinds from a definition the list holds just the versions marked as served, so a version that
// is declared but not served gives false here.
bool ResourceInfo::Serves(std::string_view version) const {
  return std::find(versions.begin(), versions.end(), version) != versions.end();
}

// Leaves crd_name empty, which is how Unregister later recognizes a built-in kind. The strategic
// merge flag and the scale paths are not set either and keep their ResourceInfo defaults.
Registry::Registry() {
  for (Row& r : BuiltIns()) {
    ResourceInfo info;
    info.group = r.group;
    info.versions = r.versions;
    info.resource = r.resource;
    info.singular = r.singular;
    info.kind = r.kind;
    info.list_kind = r.kind + "List";
    info.namespaced = r.namespaced;
    info.verbs = r.verbs;
    info.short_names = r.short_names;
    info.categories = r.categories;
    info.status_subresource = r.status;
    info.scale_subresource = r.scale;
    info.field_labels = r.field_labels;
    info.sets_generation = r.generation;
    info.name_rule = r.name_rule;
    Add(std::move(info));
  }
}

// Inserts the entry or replaces the one with the same key, and returns the very pointer that was
// stored.
ResourcePtr Registry::Add(ResourceInfo info) {
  // A group is recorded once, at its first kind, so replacing a kind or adding another to the
  // group does not move it. A new group goes to the end.
  if (std::find(group_order_.begin(), group_order_.end(), info.group) == group_order_.end()) {
    group_order_.push_back(info.group);
  }
  // The key must be taken before the move below, which empties the strings it is built from.
  std::string key = info.Key();
  auto ptr = std::make_shared<const ResourceInfo>(std::move(info));
  by_key_[key] = ptr;
  return ptr;
}

// An unknown resource and a known one that does not serve this version both give null; callers
// cannot tell them apart from the result.
ResourcePtr Registry::Find(std::string_view group, std::string_view version,
                           std::string_view resource) const {
  auto it = by_key_.find(QualifiedResource(group, resource));
  if (it == by_key_.end() || !it->second->Serves(version)) return nullptr;
  return it->second;
}

// Takes no version, so it also finds a kind that serves none. The map's transparent comparator
// allows the lookup without building a std::string.
ResourcePtr Registry::FindKey(std::string_view key) const {
  auto it = by_key_.find(key);
  return it == by_key_.end() ? nullptr : it->second;
}

// The map is keyed by resource, not kind, so this scans the entries. If two resources of a group
// shared a kind and version, the one with the smaller key would be returned.
ResourcePtr Registry::FindKind(std::string_view group, std::string_view version,
                               std::string_view kind) const {
  for (const auto& [key, info] : by_key_) {
    if (info->group == group && info->kind == kind && info->Serves(version)) return info;
  }
  return nullptr;
}

// Sorted by key text, not by group: "configmaps" is followed by kinds of other groups wherever
// their resource names fall.
std::vector<ResourcePtr> Registry::All() const {
  std::vector<ResourcePtr> out;
  for (const auto& [key, info] : by_key_) out.push_back(info);
  return out;
}

// Merges the versions of the kinds in each group and sorts them by priority, so the first one
// listed is the group's preferred version. For autoscaling this gives v2, then v1.
std::vector<std::pair<std::string, std::vector<std::string>>> Registry::Groups() const {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const std::string& g : group_order_) {
    std::vector<std::string> versions;
    for (const auto& [key, info] : by_key_) {
      if (info->group != g) continue;
      for (const std::string& v : info->versions) {
        // Kinds of one group usually share versions, and each must be listed once.
        if (std::find(versions.begin(), versions.end(), v) == versions.end()) versions.push_back(v);
      }
    }
    // Happens when the group's kinds all come from definitions that serve no version. The group
    // stays in group_order_ and shows up again once one of them does.
    if (versions.empty()) continue;
    // The versions were gathered in key order of the kinds, which says nothing about their
    // priority.
    std::stable_sort(versions.begin(), versions.end(), VersionBefore);
    out.emplace_back(g, std::move(versions));
  }
  return out;
}

// Validation comes before Add, so a refused definition leaves the registry as it was, including an
// earlier entry for the same kind.
Result<ResourcePtr> Registry::Register(const json& crd) {
  auto info = ResourceFromCrd(crd);
  if (!info.ok()) return info.error();
  return Add(std::move(info).value());
}

// Expects the registry key, as in "widgets.shop". Unknown keys and built-in kinds are ignored
// without an error.
void Registry::Unregister(const std::string& key) {
  auto it = by_key_.find(key);
  if (it == by_key_.end() || it->second->crd_name.empty()) return;
  // Copied because erasing the entry may destroy the ResourceInfo that owns the string.
  const std::string group = it->second->group;
  by_key_.erase(it);
  // The group is forgotten with its last kind. If it is registered again later, it joins the end
  // of the order.
  const bool group_left =
      std::any_of(by_key_.begin(), by_key_.end(), [&](const auto& kv) { return kv.second->group == group; });
  if (!group_left)
    group_order_.erase(std::remove(group_order_.begin(), group_order_.end(), group), group_order_.end());
}

// Gathers problems in causes as it goes and reports them together, so a client sees every finding
// in one reply. The partly filled info is discarded in that case.
Result<ResourceInfo> ResourceFromCrd(const json& crd) {
  const std::string name = StringAt(crd, {"metadata", "name"});
  std::vector<Cause> causes;
  // A missing or mistyped spec becomes an empty object, so it surfaces below as missing required
  // fields.
  const json& spec = crd.contains("spec") && crd["spec"].is_object() ? crd["spec"] : json::object();
  ResourceInfo info;
  info.crd_name = name;
  info.group = StringAt(spec, {"group"});
  info.resource = StringAt(spec, {"names", "plural"});
  info.kind = StringAt(spec, {"names", "kind"});
  info.singular = StringAt(spec, {"names", "singular"});
  info.list_kind = StringAt(spec, {"names", "listKind"});
  // Set explicitly because ResourceInfo defaults to true, which suits the built-in kinds.
  info.strategic_merge = false;
  info.sets_generation = true;
  if (spec.contains("names")) {
    info.short_names = Strings(spec["names"].value("shortNames", json()));
    info.categories = Strings(spec["names"].value("categories", json()));
  }
  if (info.group.empty()) causes.push_back({"spec.group", "Required value", "FieldValueRequired"});
  if (info.resource.empty()) causes.push_back({"spec.names.plural", "Required value", "FieldValueRequired"});
  if (info.kind.empty()) causes.push_back({"spec.names.kind", "Required value", "FieldValueRequired"});
  // Skipped while either part is missing, since that is already reported and the expected name
  // could not be formed. Plural "widgets" in group "shop" requires the name "widgets.shop".
  if (!info.group.empty() && !info.resource.empty() && name != info.resource + "." + info.group) {
    causes.push_back(
        {"metadata.name",
         fmt::format("Invalid value: \"{}\": must be spec.names.plural+\".\"+spec.group", name)});
  }
  if (info.resource != strconv::AsciiLower(info.resource)) {
    causes.push_back(
        {"spec.names.plural", fmt::format("Invalid value: \"{}\": must be lowercase", info.resource)});
  }
  // Optional names are derived from the kind: "Widget" gives "widget" and "WidgetList". With an
  // empty kind the results are meaningless, but the cause recorded above keeps them from being
  // returned.
  if (info.singular.empty()) info.singular = strconv::AsciiLower(info.kind);
  if (info.list_kind.empty()) info.list_kind = info.kind + "List";
  const std::string scope = StringAt(spec, {"scope"});
  if (scope == "Namespaced") {
    info.namespaced = true;
  } else if (scope == "Cluster") {
    info.namespaced = false;
  } else {
    // An absent scope arrives here as an empty string; there is no default.
    causes.push_back(
        {"spec.scope",
         fmt::format("Unsupported value: \"{}\": supported values: \"Cluster\", \"Namespaced\"", scope),
         "FieldValueNotSupported"});
  }

  // A local copy that must live to the end of the function, because storage points into it.
  const json versions = spec.value("versions", json::array());
  const json* storage = nullptr;
  int storage_count = 0;
  if (!versions.is_array() || versions.empty()) {
    causes.push_back(
        {"spec.versions", "Invalid value: null: must have exactly one version marked as storage version"});
  } else {
    for (const json& v : versions) {
      if (!v.is_object()) continue;
      const std::string vname = v.value("name", "");
      // A nameless version is reported and then skipped, so its storage flag is not counted
      // either.
      if (vname.empty()) {
        causes.push_back({"spec.versions.name", "Required value", "FieldValueRequired"});
        continue;
      }
      // Served and storage are independent flags: the storage version may be one that is not
      // served, and its subresources still apply.
      if (v.value("served", false)) info.versions.push_back(vname);
      if (v.value("storage", false)) {
        ++storage_count;
        // With several storage versions this keeps the last one, but the count check below then
        // rejects the definition, so the pointer is used only when it is unambiguous.
        storage = &v;
      }
    }
    if (storage_count != 1) {
      causes.push_back(
          {"spec.versions",
           fmt::format("Invalid value: []apiextensions.CustomResourceDefinitionVersion{{...}}: must "
                       "have exactly one version marked as storage version, status.storedVersions[{}]",
                       storage_count)});
    }
  }
  if (!causes.empty())
    return Invalid("apiextensions.k8s.io", "CustomResourceDefinition", name, std::move(causes));

  // The order in the definition does not matter: v1beta1 followed by v1 becomes v1, v1beta1. The
  // list may be empty when nothing is served; the kind is then registered, but Find returns null
  // for it.
  std::stable_sort(info.versions.begin(), info.versions.end(), VersionBefore);
  // Subresources as the storage version declares them.
  if (storage && storage->contains("subresources") && (*storage)["subresources"].is_object()) {
    const json& sub = (*storage)["subresources"];
    // Presence is enough, since the status subresource is normally declared as an empty object.
    info.status_subresource = sub.contains("status");
    if (sub.contains("scale") && sub["scale"].is_object()) {
      const json& scale = sub["scale"];
      info.scale_subresource = true;
      // Paths are stored without the leading dot, in the same form as the defaults in
      // ResourceInfo.
      info.spec_replicas_path = TrimDot(scale.value("specReplicasPath", ".spec.replicas"));
      info.status_replicas_path = TrimDot(scale.value("statusReplicasPath", ".status.replicas"));
      // Has no conventional default, so an undeclared path stays empty.
      info.label_selector_path = TrimDot(scale.value("labelSelectorPath", ""));
    }
  }
  info.verbs = kAllVerbs;
  return info;
}

// A selector that cannot be converted gives an empty text, and the error is dropped.
std::string SelectorText(const json& label_selector) {
  auto sel = kube::labels::FromLabelSelector(label_selector);
  return sel.ok() ? sel->String() : "";
}

}  // namespace quarvel::tools::kubesim
