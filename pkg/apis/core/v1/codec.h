// JSON encoding and decoding of the records of types.h and meta.h.
//
// Write rules, per field:
//  - always written: empty text as "", 0 as 0, false as false, an empty list or map as null, an unset
//    timestamp as null;
//  - left out when empty: not written when the value is "", 0, false, an empty list or map or unset;
//  - optional values (std::optional) are left out when unset and written when set, even when 0 or "";
//  - a record-valued field is always written as an object, even when every field in it is empty;
//  - in-memory-only fields are never read or written.
// Byte sequences are padded standard base64; timestamps are whole-second UTC RFC 3339 text.
//
// Reading takes keys exactly as written (case included). A missing key or a null value gives the empty
// value; a key a record does not model goes to its `extra` and is written back after the modelled keys.
// A value of the wrong JSON type is an error naming the path of the offending key, never a crash; error
// texts never quote the offending value, as it may be a secret.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lib/core/result.h"
#include "pkg/apis/core/v1/meta.h"
#include "pkg/apis/core/v1/types.h"

namespace quarvel::apis::core::v1 {

// Defined for every record of types.h and meta.h (explicit instantiations; other types do not link).
template <typename T>
nlohmann::json ToJson(const T& value);
template <typename T>
Result<T> FromJson(const nlohmann::json& json);

// Documents nested deeper than this are refused before they are decoded.
inline constexpr int kMaxJsonDepth = 1000;

// Compact JSON text of `value`. Text that is not valid UTF-8 is written with U+FFFD in place of the bad
// bytes rather than failing.
template <typename T>
std::string Marshal(const T& value) {
  return ToJson(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Parses JSON text and decodes it; text that is not JSON, or nested deeper than kMaxJsonDepth, is an error.
Result<nlohmann::json> ParseJson(std::string_view text);

template <typename T>
Result<T> Unmarshal(std::string_view text) {
  Result<nlohmann::json> json = ParseJson(text);
  if (!json.ok()) return json.error();
  return FromJson<T>(*json);
}

#define QUARVEL_V1_DECLARE_CODEC(T)                   \
  extern template nlohmann::json ToJson<T>(const T&); \
  extern template Result<T> FromJson<T>(const nlohmann::json&);

QUARVEL_V1_DECLARE_CODEC(OwnerReference)
QUARVEL_V1_DECLARE_CODEC(ObjectMeta)
QUARVEL_V1_DECLARE_CODEC(ListMeta)
QUARVEL_V1_DECLARE_CODEC(EnvironmentReference)
QUARVEL_V1_DECLARE_CODEC(SecretReference)
QUARVEL_V1_DECLARE_CODEC(ConfigMapReference)
QUARVEL_V1_DECLARE_CODEC(PackageRef)
QUARVEL_V1_DECLARE_CODEC(FunctionPackageRef)
QUARVEL_V1_DECLARE_CODEC(Checksum)
QUARVEL_V1_DECLARE_CODEC(Archive)
QUARVEL_V1_DECLARE_CODEC(AuthLogin)
QUARVEL_V1_DECLARE_CODEC(RouterAuthToken)
QUARVEL_V1_DECLARE_CODEC(ExecutionStrategy)
QUARVEL_V1_DECLARE_CODEC(InvokeStrategy)
QUARVEL_V1_DECLARE_CODEC(FunctionSpec)
QUARVEL_V1_DECLARE_CODEC(Function)
QUARVEL_V1_DECLARE_CODEC(FunctionList)
QUARVEL_V1_DECLARE_CODEC(Runtime)
QUARVEL_V1_DECLARE_CODEC(Builder)
QUARVEL_V1_DECLARE_CODEC(EnvironmentSpec)
QUARVEL_V1_DECLARE_CODEC(Environment)
QUARVEL_V1_DECLARE_CODEC(EnvironmentList)
QUARVEL_V1_DECLARE_CODEC(PackageSpec)
QUARVEL_V1_DECLARE_CODEC(PackageStatus)
QUARVEL_V1_DECLARE_CODEC(Package)
QUARVEL_V1_DECLARE_CODEC(PackageList)
QUARVEL_V1_DECLARE_CODEC(FunctionReference)
QUARVEL_V1_DECLARE_CODEC(IngressConfig)
QUARVEL_V1_DECLARE_CODEC(HTTPTriggerSpec)
QUARVEL_V1_DECLARE_CODEC(HTTPTrigger)
QUARVEL_V1_DECLARE_CODEC(HTTPTriggerList)
QUARVEL_V1_DECLARE_CODEC(KubernetesWatchTriggerSpec)
QUARVEL_V1_DECLARE_CODEC(KubernetesWatchTrigger)
QUARVEL_V1_DECLARE_CODEC(KubernetesWatchTriggerList)
QUARVEL_V1_DECLARE_CODEC(TimeTriggerSpec)
QUARVEL_V1_DECLARE_CODEC(TimeTrigger)
QUARVEL_V1_DECLARE_CODEC(TimeTriggerList)
QUARVEL_V1_DECLARE_CODEC(MessageQueueTriggerSpec)
QUARVEL_V1_DECLARE_CODEC(MessageQueueTrigger)
QUARVEL_V1_DECLARE_CODEC(MessageQueueTriggerList)
QUARVEL_V1_DECLARE_CODEC(CanaryConfigSpec)
QUARVEL_V1_DECLARE_CODEC(CanaryConfigStatus)
QUARVEL_V1_DECLARE_CODEC(CanaryConfig)
QUARVEL_V1_DECLARE_CODEC(CanaryConfigList)

#undef QUARVEL_V1_DECLARE_CODEC

}  // namespace quarvel::apis::core::v1
