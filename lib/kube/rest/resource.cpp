/*
 * Describes the API resources this program addresses as constants and turns such a description
 * into a request path. FindResource searches the table returned by All() by group and by kind or
 * plural; ResourcePath takes a Resource, whether from that table or built elsewhere, and joins
 * group, version, namespace, name and subresource into a URL path. Namespace, name and subresource
 * are percent-escaped on the way, while group, version and plural are inserted as they stand.
 */
#include "lib/kube/rest/resource.h"

#include <algorithm>

namespace quarvel::kube {

// Exact, case-sensitive search of the declared list. ResourcePath does not consult it, so a path
// can be built for a subresource that is not listed here.
bool Resource::HasSubresource(std::string_view name) const {
  return std::find(subresources.begin(), subresources.end(), name) != subresources.end();
}

namespace resources {
namespace {
// Must stay above the constants that use it: objects with dynamic initialisation in one source
// file are set up in order of definition, and kFunctions and its neighbours copy this string.
const std::string kQ(kQuarvelGroup);
}  // namespace

const Resource kFunctions{kQ, "v1", "functions", "Function", true, {}};
const Resource kEnvironments{kQ, "v1", "environments", "Environment", true, {}};
const Resource kPackages{kQ, "v1", "packages", "Package", true, {}};
const Resource kHTTPTriggers{kQ, "v1", "httptriggers", "HTTPTrigger", true, {}};
const Resource kKubernetesWatchTriggers{kQ,   "v1", "kuberneteswatchtriggers", "KubernetesWatchTrigger",
                                        true, {}};
const Resource kTimeTriggers{kQ, "v1", "timetriggers", "TimeTrigger", true, {}};
const Resource kMessageQueueTriggers{kQ, "v1", "messagequeuetriggers", "MessageQueueTrigger", true, {}};
const Resource kCanaryConfigs{kQ, "v1", "canaryconfigs", "CanaryConfig", true, {}};

// An empty group means the core API group, which ResourcePath puts under /api instead of /apis.
const Resource kPods{"", "v1", "pods", "Pod", true, {"status", "log", "eviction", "binding"}};
const Resource kServices{"", "v1", "services", "Service", true, {"status", "proxy"}};
const Resource kConfigMaps{"", "v1", "configmaps", "ConfigMap", true, {}};
const Resource kSecrets{"", "v1", "secrets", "Secret", true, {}};
// Not namespaced, so ResourcePath ignores any namespace passed along: the object "dev" is
// /api/v1/namespaces/dev.
const Resource kNamespaces{"", "v1", "namespaces", "Namespace", false, {"status", "finalize"}};
const Resource kEvents{"", "v1", "events", "Event", true, {}};
const Resource kServiceAccounts{"", "v1", "serviceaccounts", "ServiceAccount", true, {"token"}};
const Resource kReplicationControllers{
    "", "v1", "replicationcontrollers", "ReplicationController", true, {"status", "scale"}};

const Resource kDeployments{"apps", "v1", "deployments", "Deployment", true, {"status", "scale"}};
const Resource kReplicaSets{"apps", "v1", "replicasets", "ReplicaSet", true, {"status", "scale"}};
const Resource kJobs{"batch", "v1", "jobs", "Job", true, {"status"}};
const Resource kHorizontalPodAutoscalers{
    "autoscaling", "v2", "horizontalpodautoscalers", "HorizontalPodAutoscaler", true, {"status"}};
const Resource kIngresses{"networking.k8s.io", "v1", "ingresses", "Ingress", true, {"status"}};
const Resource kRoles{"rbac.authorization.k8s.io", "v1", "roles", "Role", true, {}};
const Resource kRoleBindings{"rbac.authorization.k8s.io", "v1", "rolebindings", "RoleBinding", true, {}};

const Resource kLocalSubjectAccessReviews{"authorization.k8s.io",     "v1", "localsubjectaccessreviews",
                                          "LocalSubjectAccessReview", true, {}};
// Shares the plural "pods" with kPods; only the group tells the two apart in FindResource.
const Resource kPodMetrics{"metrics.k8s.io", "v1beta1", "pods", "PodMetrics", true, {}};
const Resource kScaledObjects{"keda.sh", "v1alpha1", "scaledobjects", "ScaledObject", true, {"status"}};
const Resource kTriggerAuthentications{
    "keda.sh", "v1alpha1", "triggerauthentications", "TriggerAuthentication", true, {}};
const Resource kCustomResourceDefinitions{"apiextensions.k8s.io",     "v1",  "customresourcedefinitions",
                                          "CustomResourceDefinition", false, {"status"}};

// A constant defined above is found by FindResource only if its address is also listed here. The
// vector holds pointers to the constants, not copies, and is built on the first call.
const std::vector<const Resource*>& All() {
  static const std::vector<const Resource*> all = {&kFunctions,
                                                   &kEnvironments,
                                                   &kPackages,
                                                   &kHTTPTriggers,
                                                   &kKubernetesWatchTriggers,
                                                   &kTimeTriggers,
                                                   &kMessageQueueTriggers,
                                                   &kCanaryConfigs,
                                                   &kPods,
                                                   &kServices,
                                                   &kConfigMaps,
                                                   &kSecrets,
                                                   &kNamespaces,
                                                   &kEvents,
                                                   &kServiceAccounts,
                                                   &kReplicationControllers,
                                                   &kDeployments,
                                                   &kReplicaSets,
                                                   &kJobs,
                                                   &kHorizontalPodAutoscalers,
                                                   &kIngresses,
                                                   &kRoles,
                                                   &kRoleBindings,
                                                   &kLocalSubjectAccessReviews,
                                                   &kPodMetrics,
                                                   &kScaledObjects,
                                                   &kTriggerAuthentications,
                                                   &kCustomResourceDefinitions};
  return all;
}
}  // namespace resources

// The version is not compared, so if two entries shared a group and kind, the one earlier in All()
// would win. Returns null when nothing matches; otherwise the pointer refers to a constant of this
// file, which the caller does not own.
const Resource* FindResource(std::string_view group, std::string_view kind_or_plural) {
  for (const Resource* r : resources::All()) {
    if (r->group == group && (r->kind == kind_or_plural || r->resource == kind_or_plural)) return r;
  }
  return nullptr;
}

namespace {
// Works byte by byte, so a multi-byte UTF-8 character becomes several %XX groups. The unsigned
// type keeps bytes from 0x80 up positive, which the shift and the index into kHex rely on. ':' and
// '@' stay as they are in a path but are escaped in a query.
std::string Escape(std::string_view s, bool query) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || (!query && (c == ':' || c == '@'));
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High four bits first, then the low four: '/' is 0x2F and gives "%2F", so a slash inside a
      // name cannot start a new path segment.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}
}  // namespace

std::string EscapePathSegment(std::string_view segment) { return Escape(segment, false); }
std::string EscapeQuery(std::string_view value) { return Escape(value, true); }

// Pod "web-1" in "default" with subresource "log" gives /api/v1/namespaces/default/pods/web-1/log;
// a Deployment starts with /apis/apps/v1 instead.
std::string ResourcePath(const Resource& r, std::string_view ns, std::string_view name,
                         std::string_view subresource) {
  std::string path = r.group.empty() ? "/api/" + r.version : "/apis/" + r.group + "/" + r.version;
  // An empty namespace on a namespaced resource leaves this part out, giving the path that spans
  // all namespaces, such as /api/v1/pods.
  if (r.namespaced && !ns.empty()) path += "/namespaces/" + EscapePathSegment(ns);
  path += "/" + r.resource;
  if (!name.empty()) {
    path += "/" + EscapePathSegment(name);
    // Looked at only when there is a name; without one the subresource is dropped and the
    // collection's path is returned.
    if (!subresource.empty()) path += "/" + EscapePathSegment(subresource);
  }
  return path;
}

}  // namespace quarvel::kube
