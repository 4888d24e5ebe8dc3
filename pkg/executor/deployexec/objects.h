// The Kubernetes objects of a deployment-type function (one Deployment, one Service and one autoscaler
// under one name, in the function's namespace as the resolver maps it), built as Kubernetes JSON. Pure:
// nothing here talks to the API server, except the resource-version sum, which lists Secrets and
// ConfigMaps.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "lib/core/context.h"
#include "lib/core/result.h"
#include "lib/kube/rest/client.h"
#include "pkg/apis/core/v1/types.h"

namespace quarvel::executor::deployexec {

using Labels = std::map<std::string, std::string>;

// Which of the two deployment types an object belongs to.
enum class Kind { kNewDeploy, kContainer };

// "newdeploy" / "container".
const char* TypeName(Kind kind);

// "<type>-<middle>-<last 17 characters of the UID>", lower case, at most 63 characters. The middle is
// "<name>-<namespace>" when both together are shorter than 35 characters, else the first 17 of each.
std::string GetObjName(Kind kind, const v1::Function& fn);

// The labels of the Deployment, its pods' selector, the Service and the autoscaler. newdeploy: the system
// labels (executorType, environment and function name, namespace and UID), then the Environment's labels,
// then the Function's over them. container: the Function's labels, then the system labels over them.
Labels DeployLabels(Kind kind, const v1::Function& fn, const v1::Environment* env);
// The annotations of the same three objects (never of the pods): the Environment's (newdeploy), the
// Function's, then executorInstanceId and functionResourceVersion.
Labels DeployAnnotations(Kind kind, const std::string& instance_id, const v1::Function& fn,
                         const v1::Environment* env);
// The selector RefreshFuncPods finds a function's Deployments by: DeployLabels without the Environment's
// own labels.
Labels RefreshSelector(Kind kind, const v1::Function& fn, const v1::Environment* env);

// The resource requirements of the main container: the base (the Environment's for newdeploy, the
// Function's for container) with the Function's non-zero cpu and memory requests and limits over it.
nlohmann::json GetResources(const nlohmann::json& base, const nlohmann::json& fn_resources);

// The sum of the resource versions of the Secrets, then the ConfigMaps, that the function references,
// looked up in `ns`. Each version reads as a 32-bit decimal: one that is no number adds 0, one out of
// range adds the nearest bound; a missing object or one of another namespace adds nothing.
boost::asio::awaitable<Result<int64_t>> ReferencedResourcesRVSum(Context ctx, kube::RestClientPtr client,
                                                                 std::string ns, v1::Function fn);
// The summing rule alone, over the items of a Secret or ConfigMap list.
int64_t SumResourceVersions(const nlohmann::json& items, const std::string& ns,
                            const std::vector<std::pair<std::string, std::string>>& refs);

// The name of the newdeploy main container: the runtime container template's name when it has one (the
// template's name replaces the Environment's when it is merged in), else the Environment's name. With a
// runtime pod spec, that spec must hold a container of the template's name ("runtime container %s not
// found in pod spec").
Result<std::string> MainContainerName(const v1::Environment& env);

// The controller owner reference to the function.
nlohmann::json OwnerReference(const v1::Function& fn);

// The termination grace period of the function's pods: the Environment's (newdeploy) or the function's pod
// template's (container) when it is 0 or more, else 360.
int64_t GracePeriod(Kind kind, const v1::Function& fn, const v1::Environment* env);

// The target port of a container function's Service: the one port of the one container of its pod template.
// "podspec is empty for function %s", "podspec should have exactly one container %s", "container should
// have exactly one port %s".
Result<int32_t> GetSvPort(const v1::Function& fn);

// The ClusterIP Service: port "http-env" 80 to `target_port`, selecting the deploy labels.
nlohmann::json BuildService(const std::string& name, const Labels& labels, const Labels& annotations,
                            int32_t target_port, const std::optional<nlohmann::json>& owner);

// The Deployment around a pod template: rolling update 20%/20%, no revision history, selected by the
// deploy labels.
nlohmann::json BuildDeployment(const std::string& name, const Labels& labels, const Labels& annotations,
                               int32_t replicas, const nlohmann::json& pod_template,
                               const std::optional<nlohmann::json>& owner);

// The strategic-merge patch that sets the main container's RESOURCE_VERSION_COUNT (and, given one, its
// image).
std::string RefreshPatch(const std::string& container, const std::optional<std::string>& image, int64_t sum);

}  // namespace quarvel::executor::deployexec
