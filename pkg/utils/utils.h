// Small operations several services share: typed environment readers, the owner-reference switch, image
// pull policies, the internal route of a function and pod state tests.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/result.h"

namespace quarvel::utils {

// The variable's value; an empty or unset variable is the error "environment variable <name> empty".
Result<std::string> GetStringValueFromEnv(std::string_view name);
// The value as an unsigned decimal number of 32 bits (no sign, no spaces); otherwise the parser's error.
Result<uint32_t> GetUIntValueFromEnv(std::string_view name);
// The value as a signed decimal number of 64 bits; otherwise the parser's error.
Result<int64_t> GetIntValueFromEnv(std::string_view name);

// False only when DISABLE_OWNER_REFERENCES reads as a true boolean; objects we create carry controller owner
// references only while this is true.
bool IsOwnerReferencesEnabled();

enum class ImagePullPolicy { kAlways, kNever, kIfNotPresent };
// "Always", "Never", "IfNotPresent": the text a container spec takes.
std::string_view ToString(ImagePullPolicy policy);
// Exactly "Never" or "Always" choose those; anything else, empty included, is IfNotPresent.
ImagePullPolicy GetImagePullPolicy(std::string_view text);

// The router's internal route of a function: "/quarvel-function[/<namespace>]/<name>", the namespace left out
// only when it is exactly "default".
std::string UrlForFunction(std::string_view name, std::string_view ns);
std::string GetFunctionIstioServiceName(std::string_view name, std::string_view ns);

// A pod (its JSON object) that is not being deleted, has an IP and whose listed containers are all ready.
// A null pod is not ready.
bool IsReadyPod(const nlohmann::json& pod);
// True unless the pod's phase is "Pending", "Running" or "Unknown" (an absent phase counts as terminated).
bool IsPodTerminated(const nlohmann::json& pod);

// One API group as discovery lists it.
struct APIGroupVersion {
  std::string group_version;  // "metrics.k8s.io/v1beta1"
  std::string version;        // "v1beta1"
};
struct APIGroup {
  std::string name;
  std::vector<APIGroupVersion> versions;
};

// The server offers the metrics API ("metrics.k8s.io") in a version we can read ("v1beta1").
bool SupportedMetricsAPIVersionAvailable(const std::vector<APIGroup>& groups);

}  // namespace quarvel::utils
