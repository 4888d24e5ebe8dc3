// What the client needs to know about a kind to reach it: where it is served and whether it is namespaced.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarvel::kube {

struct Resource {
  std::string group;  // "" for the core group
  std::string version;
  std::string resource;  // plural, lower case
  std::string kind;
  bool namespaced = true;
  std::vector<std::string> subresources;

  // "v1" or "apps/v1".
  std::string GroupVersion() const { return group.empty() ? version : group + "/" + version; }
  bool HasSubresource(std::string_view name) const;
};

// The system's own group.
inline constexpr std::string_view kQuarvelGroup = "quarvel.io";

namespace resources {
// quarvel.io/v1
extern const Resource kFunctions, kEnvironments, kPackages, kHTTPTriggers, kKubernetesWatchTriggers,
    kTimeTriggers, kMessageQueueTriggers, kCanaryConfigs;
// core/v1
extern const Resource kPods, kServices, kConfigMaps, kSecrets, kNamespaces, kEvents, kServiceAccounts,
    kReplicationControllers;
// apps/v1, batch/v1, autoscaling/v2, networking.k8s.io/v1, rbac.authorization.k8s.io/v1
extern const Resource kDeployments, kReplicaSets, kJobs, kHorizontalPodAutoscalers, kIngresses, kRoles,
    kRoleBindings;
// authorization.k8s.io/v1, metrics.k8s.io/v1beta1, keda.sh/v1alpha1, apiextensions.k8s.io/v1
extern const Resource kLocalSubjectAccessReviews, kPodMetrics, kScaledObjects, kTriggerAuthentications,
    kCustomResourceDefinitions;

// Every descriptor above.
const std::vector<const Resource*>& All();
}  // namespace resources

// Finds a descriptor by group and kind, or by group and plural; null when unknown.
const Resource* FindResource(std::string_view group, std::string_view kind_or_plural);

// "/api/v1/namespaces/NS/pods/NAME/status": the namespace part only for namespaced resources with a
// namespace given, the name and subresource only when given; each segment escaped.
std::string ResourcePath(const Resource& r, std::string_view ns, std::string_view name = "",
                         std::string_view subresource = "");

// Escapes one path segment ("/" included) the way the path of a URL must carry it.
std::string EscapePathSegment(std::string_view segment);
// Escapes a query value.
std::string EscapeQuery(std::string_view value);

}  // namespace quarvel::kube
