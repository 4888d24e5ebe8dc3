/*
 * Reads settings from the environment, builds names and routes, and judges pod and API discovery
 * data. The numeric readers go through GetStringValueFromEnv, so an unset and an empty variable
 * fail alike before any parsing. The pod tests read JSON through Field and StringField, which turn
 * a missing or mistyped member into null or empty text, so a partial pod object yields an answer
 * instead of an exception.
 */
#include "pkg/utils/utils.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "lib/core/strconv.h"

namespace quarvel::utils {
namespace {

constexpr std::string_view kMetricsAPIGroup = "metrics.k8s.io";
constexpr std::array<std::string_view, 1> kSupportedMetricsAPIVersions = {"v1beta1"};

// The object member `key`, or null when `j` is not an object or lacks it.
const nlohmann::json& Field(const nlohmann::json& j, std::string_view key) {
  // The returned reference needs a target that outlives the call. A shared null provides it and
  // lets lookups nest: without "metadata", the outer lookup of "deletionTimestamp" simply gets
  // null again.
  static const nlohmann::json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

// The view points into the string held by `j`, so it is valid only while `j` lives unchanged.
std::string_view StringField(const nlohmann::json& j, std::string_view key) {
  const nlohmann::json& v = Field(j, key);
  return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
}

}  // namespace

Result<std::string> GetStringValueFromEnv(std::string_view name) {
  // A string_view need not end in a null byte, which getenv requires, hence the copy.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return New(fmt::format("environment variable {} empty", name));
  return std::string(value);
}

Result<uint32_t> GetUIntValueFromEnv(std::string_view name) {
  Result<std::string> text = GetStringValueFromEnv(name);
  if (!text.ok()) return text.error();
  // The 32-bit limit makes the narrowing cast below lossless: 4294967295 passes, 4294967296 is an
  // error.
  Result<uint64_t> value = strconv::ParseUint(*text, 32);
  if (!value.ok()) return value.error();
  return static_cast<uint32_t>(*value);
}

Result<int64_t> GetIntValueFromEnv(std::string_view name) {
  Result<std::string> text = GetStringValueFromEnv(name);
  if (!text.ok()) return text.error();
  return strconv::ParseInt(*text, 64);
}

bool IsOwnerReferencesEnabled() {
  const char* value = std::getenv("DISABLE_OWNER_REFERENCES");
  if (value == nullptr) return true;
  Result<bool> disabled = strconv::ParseBool(value);
  // A value that does not parse as a boolean leaves owner references on.
  return !(disabled.ok() && *disabled);
}

std::string_view ToString(ImagePullPolicy policy) {
  switch (policy) {
    case ImagePullPolicy::kAlways:
      return "Always";
    case ImagePullPolicy::kNever:
      return "Never";
    case ImagePullPolicy::kIfNotPresent:
      break;
  }
  return "IfNotPresent";
}

ImagePullPolicy GetImagePullPolicy(std::string_view text) {
  if (text == "Never") return ImagePullPolicy::kNever;
  if (text == "Always") return ImagePullPolicy::kAlways;
  return ImagePullPolicy::kIfNotPresent;
}

std::string UrlForFunction(std::string_view name, std::string_view ns) {
  std::string url = "/quarvel-function";
  // For "hello", namespace "dev" gives "/quarvel-function/dev/hello" and "default" gives
  // "/quarvel-function/hello".
  if (ns != "default") {
    url += '/';
    url += ns;
  }
  url += '/';
  url += name;
  return url;
}

std::string GetFunctionIstioServiceName(std::string_view name, std::string_view ns) {
  return fmt::format("istio-{}-{}", name, ns);
}

bool IsReadyPod(const nlohmann::json& pod) {
  if (!pod.is_object()) return false;
  // Tested before the container states, because containers can still report ready while the pod is
  // shutting down.
  if (!Field(Field(pod, "metadata"), "deletionTimestamp").is_null()) return false;
  const nlohmann::json& status = Field(pod, "status");
  if (StringField(status, "podIP").empty()) return false;
  const nlohmann::json& containers = Field(status, "containerStatuses");
  if (containers.is_array()) {
    for (const nlohmann::json& cs : containers) {
      const nlohmann::json& ready = Field(cs, "ready");
      // A missing or non-boolean "ready" counts as not ready; an absent or empty status list does
      // not block readiness.
      if (!ready.is_boolean() || !ready.get<bool>()) return false;
    }
  }
  return true;
}

bool IsPodTerminated(const nlohmann::json& pod) {
  std::string_view phase = StringField(Field(pod, "status"), "phase");
  // Listing the live phases means "Succeeded", "Failed" and any unfamiliar phase count as
  // terminated.
  return !(phase == "Pending" || phase == "Running" || phase == "Unknown");
}

bool SupportedMetricsAPIVersionAvailable(const std::vector<APIGroup>& groups) {
  for (const APIGroup& group : groups) {
    if (group.name != kMetricsAPIGroup) continue;
    for (const APIGroupVersion& version : group.versions) {
      for (std::string_view supported : kSupportedMetricsAPIVersions) {
        if (version.version == supported) return true;
      }
    }
  }
  return false;
}

}  // namespace quarvel::utils
