/*
 * Converts API records to JSON documents and back, driven by compile-time tables instead of
 * hand-written code per record. A Schema specialization lists a record's keys, member pointers and
 * write rules, and the Encode and Decode overloads walk that table, calling each other for nested
 * values. Keys that a table does not know are gathered in the record's `extra` when reading and
 * merged back when writing, so they survive a round trip. A failed Decode returns false up through
 * its callers, which add their part of the path to a shared DecodeError that FromJson turns into
 * an Error. ParseJson is the separate earlier step from text to document.
 */
#include "pkg/apis/core/v1/codec.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/core/base64.h"
#include "lib/core/error.h"
#include "lib/core/json_depth.h"
#include "lib/core/timefmt.h"

namespace quarvel::apis::core::v1 {
namespace {

using json = nlohmann::json;

// How a field is written; see codec.h.
enum class Write {
  kAlways,     // always written; empty lists and maps as null, unset timestamps as null
  kOmitEmpty,  // left out when "", 0, false, empty or unset
  kOmitUnset,  // std::optional fields: left out when unset, written whatever the value when set
};

// One table entry. The write rule is part of the type, not a stored value, so EncodeField can
// choose with `if constexpr` and compile only the branch that fits T. The key is a view and does
// not own its text; the tables pass string literals, which live as long as the program.
template <typename R, typename T, Write W>
struct Field {
  std::string_view key;
  T R::*member;
};

// Deduces the record and member types from the member pointer, so a table entry gives only a key
// and a member. The return type is what carries the write rule.
template <typename R, typename T>
constexpr Field<R, T, Write::kAlways> Always(std::string_view key, T R::*member) {
  return {key, member};
}
template <typename R, typename T>
constexpr Field<R, T, Write::kOmitEmpty> OmitEmpty(std::string_view key, T R::*member) {
  return {key, member};
}
// Accepts only std::optional members; a plain member fails to compile here. An optional may also
// be given to OmitEmpty, but then a set value that is empty, such as 0, is left out as well.
template <typename R, typename T>
constexpr Field<R, std::optional<T>, Write::kOmitUnset> OmitUnset(std::string_view key,
                                                                  std::optional<T> R::*member) {
  return {key, member};
}

// The JSON shape of each record: its name (for error texts), its fields in writing order and, where it has
// in-memory-only fields, their names, which are neither read nor kept in `extra`.
template <typename T>
struct Schema;

// True for types that have a Schema specialization. The primary template is only declared, so for
// other types the names below cannot be looked up and the concept is false, which keeps the record
// overloads of Encode and Decode away from strings, lists and maps. A specialization must
// therefore be declared before the first code that tests its type.
template <typename T>
concept Record = requires {
  Schema<T>::kName;
  Schema<T>::kFields;
};

// Gives an empty span for records that declare no kMemoryOnly, so callers need no special case.
// The span refers to a static array and stays valid after the return.
template <typename R>
std::span<const std::string_view> MemoryOnlyKeys() {
  if constexpr (requires { Schema<R>::kMemoryOnly; }) {
    return Schema<R>::kMemoryOnly;
  } else {
    return {};
  }
}

// ---------------------------------------------------------------------------------------------------------
// Kubernetes metadata.

template <>
struct Schema<OwnerReference> {
  static constexpr std::string_view kName = "OwnerReference";
  // The two OmitUnset entries keep three states apart: a missing key, an explicit false and true.
  // With OmitEmpty an explicit false would be lost on writing.
  static constexpr auto kFields = std::make_tuple(
      Always("apiVersion", &OwnerReference::api_version), Always("kind", &OwnerReference::kind),
      Always("name", &OwnerReference::name), Always("uid", &OwnerReference::uid),
      OmitUnset("controller", &OwnerReference::controller),
      OmitUnset("blockOwnerDeletion", &OwnerReference::block_owner_deletion));
};

template <>
struct Schema<ObjectMeta> {
  static constexpr std::string_view kName = "ObjectMeta";
  static constexpr auto kFields = std::make_tuple(
      OmitEmpty("name", &ObjectMeta::name), OmitEmpty("generateName", &ObjectMeta::generate_name),
      OmitEmpty("namespace", &ObjectMeta::namespace_), OmitEmpty("selfLink", &ObjectMeta::self_link),
      OmitEmpty("uid", &ObjectMeta::uid), OmitEmpty("resourceVersion", &ObjectMeta::resource_version),
      OmitEmpty("generation", &ObjectMeta::generation),
      Always("creationTimestamp", &ObjectMeta::creation_timestamp),
      OmitUnset("deletionTimestamp", &ObjectMeta::deletion_timestamp),
      OmitUnset("deletionGracePeriodSeconds", &ObjectMeta::deletion_grace_period_seconds),
      OmitEmpty("labels", &ObjectMeta::labels), OmitEmpty("annotations", &ObjectMeta::annotations),
      OmitEmpty("ownerReferences", &ObjectMeta::owner_references),
      OmitEmpty("finalizers", &ObjectMeta::finalizers));
};

template <>
struct Schema<ListMeta> {
  static constexpr std::string_view kName = "ListMeta";
  // A remaining count of 0 is still written when it is set, so it differs from a count that was
  // not given.
  static constexpr auto kFields = std::make_tuple(
      OmitEmpty("selfLink", &ListMeta::self_link), OmitEmpty("resourceVersion", &ListMeta::resource_version),
      OmitEmpty("continue", &ListMeta::continue_),
      OmitUnset("remainingItemCount", &ListMeta::remaining_item_count));
};

// ---------------------------------------------------------------------------------------------------------
// Shared records.

template <>
struct Schema<EnvironmentReference> {
  static constexpr std::string_view kName = "EnvironmentReference";
  static constexpr auto kFields = std::make_tuple(Always("namespace", &EnvironmentReference::namespace_),
                                                  Always("name", &EnvironmentReference::name));
};

template <>
struct Schema<SecretReference> {
  static constexpr std::string_view kName = "SecretReference";
  static constexpr auto kFields = std::make_tuple(Always("namespace", &SecretReference::namespace_),
                                                  Always("name", &SecretReference::name));
};

template <>
struct Schema<ConfigMapReference> {
  static constexpr std::string_view kName = "ConfigMapReference";
  static constexpr auto kFields = std::make_tuple(Always("namespace", &ConfigMapReference::namespace_),
                                                  Always("name", &ConfigMapReference::name));
};

template <>
struct Schema<PackageRef> {
  static constexpr std::string_view kName = "PackageRef";
  // Key spelling, including case, is part of the format. Decode compares exactly, so
  // "resourceVersion", as ObjectMeta spells it, would not match here and would end up in `extra`
  // with resource_version left at its default.
  static constexpr auto kFields =
      std::make_tuple(Always("namespace", &PackageRef::namespace_), Always("name", &PackageRef::name),
                      OmitEmpty("resourceversion", &PackageRef::resource_version));
};

template <>
struct Schema<FunctionPackageRef> {
  static constexpr std::string_view kName = "FunctionPackageRef";
  static constexpr auto kFields =
      std::make_tuple(Always("packageref", &FunctionPackageRef::package_ref),
                      OmitEmpty("functionName", &FunctionPackageRef::function_name));
};

template <>
struct Schema<Checksum> {
  static constexpr std::string_view kName = "Checksum";
  static constexpr auto kFields =
      std::make_tuple(OmitEmpty("type", &Checksum::type), OmitEmpty("sum", &Checksum::sum));
};

template <>
struct Schema<Archive> {
  static constexpr std::string_view kName = "Archive";
  static constexpr auto kFields =
      std::make_tuple(OmitEmpty("type", &Archive::type), OmitEmpty("literal", &Archive::literal),
                      OmitEmpty("url", &Archive::url), Always("checksum", &Archive::checksum));
};

template <>
struct Schema<AuthLogin> {
  static constexpr std::string_view kName = "AuthLogin";
  static constexpr auto kFields =
      std::make_tuple(Always("username", &AuthLogin::username), Always("password", &AuthLogin::password));
};

template <>
struct Schema<RouterAuthToken> {
  static constexpr std::string_view kName = "RouterAuthToken";
  static constexpr auto kFields = std::make_tuple(Always("accesstoken", &RouterAuthToken::access_token),
                                                  Always("tokentype", &RouterAuthToken::token_type));
};

// ---------------------------------------------------------------------------------------------------------
// Function.

template <>
struct Schema<ExecutionStrategy> {
  static constexpr std::string_view kName = "ExecutionStrategy";
  // The keys mix two styles, and both must stay as they are: matching is exact, so changing
  // "MinScale" to "minScale" would make stored documents read as having no minimum.
  static constexpr auto kFields = std::make_tuple(
      Always("ExecutorType", &ExecutionStrategy::executor_type),
      Always("MinScale", &ExecutionStrategy::min_scale), Always("MaxScale", &ExecutionStrategy::max_scale),
      Always("TargetCPUPercent", &ExecutionStrategy::target_cpu_percent),
      Always("SpecializationTimeout", &ExecutionStrategy::specialization_timeout),
      OmitEmpty("hpaMetrics", &ExecutionStrategy::hpa_metrics),
      OmitUnset("hpaBehavior", &ExecutionStrategy::hpa_behavior));
};

template <>
struct Schema<InvokeStrategy> {
  static constexpr std::string_view kName = "InvokeStrategy";
  static constexpr auto kFields =
      std::make_tuple(Always("ExecutionStrategy", &InvokeStrategy::execution_strategy),
                      Always("StrategyType", &InvokeStrategy::strategy_type));
};

template <>
struct Schema<FunctionSpec> {
  static constexpr std::string_view kName = "FunctionSpec";
  // The two timeouts differ on zero. A functionTimeout of 0 is left out, while an idletimeout that
  // was set to 0 is written as 0, because its rule looks only at whether the optional holds a
  // value.
  static constexpr auto kFields = std::make_tuple(
      Always("environment", &FunctionSpec::environment), Always("package", &FunctionSpec::package),
      OmitEmpty("secrets", &FunctionSpec::secrets), OmitEmpty("configmaps", &FunctionSpec::configmaps),
      Always("resources", &FunctionSpec::resources), Always("InvokeStrategy", &FunctionSpec::invoke_strategy),
      OmitEmpty("functionTimeout", &FunctionSpec::function_timeout),
      OmitUnset("idletimeout", &FunctionSpec::idle_timeout),
      OmitEmpty("concurrency", &FunctionSpec::concurrency),
      OmitEmpty("requestsPerPod", &FunctionSpec::requests_per_pod),
      OmitEmpty("onceOnly", &FunctionSpec::once_only), OmitEmpty("retainPods", &FunctionSpec::retain_pods),
      OmitUnset("podspec", &FunctionSpec::pod_spec));
};

// ---------------------------------------------------------------------------------------------------------
// Environment.

template <>
struct Schema<Runtime> {
  static constexpr std::string_view kName = "Runtime";
  static constexpr auto kFields =
      std::make_tuple(Always("image", &Runtime::image), OmitUnset("container", &Runtime::container),
                      OmitUnset("podspec", &Runtime::pod_spec));
  // These names have no entry in kFields, so without this list they would count as unknown keys,
  // be put in `extra` and be written out again.
  static constexpr std::string_view kMemoryOnly[] = {"LoadEndpointPort", "LoadEndpointPath",
                                                     "FunctionEndpointPort"};
};

template <>
struct Schema<Builder> {
  static constexpr std::string_view kName = "Builder";
  static constexpr auto kFields =
      std::make_tuple(OmitEmpty("image", &Builder::image), OmitEmpty("command", &Builder::command),
                      OmitUnset("container", &Builder::container), OmitUnset("podspec", &Builder::pod_spec));
};

template <>
struct Schema<EnvironmentSpec> {
  static constexpr std::string_view kName = "EnvironmentSpec";
  // A poolsize of 0 is left out, so a reader of the output cannot tell it from one that was not
  // given. Keeping that difference would take an optional member with OmitUnset.
  static constexpr auto kFields = std::make_tuple(
      Always("version", &EnvironmentSpec::version), Always("runtime", &EnvironmentSpec::runtime),
      Always("builder", &EnvironmentSpec::builder),
      OmitEmpty("allowedFunctionsPerContainer", &EnvironmentSpec::allowed_functions_per_container),
      OmitEmpty("allowAccessToExternalNetwork", &EnvironmentSpec::allow_access_to_external_network),
      Always("resources", &EnvironmentSpec::resources), OmitEmpty("poolsize", &EnvironmentSpec::poolsize),
      OmitEmpty("terminationGracePeriod", &EnvironmentSpec::termination_grace_period),
      Always("keeparchive", &EnvironmentSpec::keep_archive),
      Always("imagepullsecret", &EnvironmentSpec::image_pull_secret));
  static constexpr std::string_view kMemoryOnly[] = {"DocumentationURL"};
};

// ---------------------------------------------------------------------------------------------------------
// Package.

template <>
struct Schema<PackageSpec> {
  static constexpr std::string_view kName = "PackageSpec";
  static constexpr auto kFields = std::make_tuple(
      Always("environment", &PackageSpec::environment), Always("source", &PackageSpec::source),
      Always("deployment", &PackageSpec::deployment), OmitEmpty("buildcmd", &PackageSpec::build_command));
};

template <>
struct Schema<PackageStatus> {
  static constexpr std::string_view kName = "PackageStatus";
  static constexpr auto kFields =
      std::make_tuple(OmitEmpty("buildstatus", &PackageStatus::build_status),
                      OmitEmpty("buildlog", &PackageStatus::build_log),
                      Always("lastUpdateTimestamp", &PackageStatus::last_update_timestamp));
};

// ---------------------------------------------------------------------------------------------------------
// Triggers and canary configs.

template <>
struct Schema<FunctionReference> {
  static constexpr std::string_view kName = "FunctionReference";
  static constexpr auto kFields =
      std::make_tuple(Always("type", &FunctionReference::type), Always("name", &FunctionReference::name),
                      Always("functionweights", &FunctionReference::function_weights));
};

template <>
struct Schema<IngressConfig> {
  static constexpr std::string_view kName = "IngressConfig";
  static constexpr auto kFields = std::make_tuple(
      Always("annotations", &IngressConfig::annotations), Always("path", &IngressConfig::path),
      Always("host", &IngressConfig::host), Always("tls", &IngressConfig::tls));
};

template <>
struct Schema<HTTPTriggerSpec> {
  static constexpr std::string_view kName = "HTTPTriggerSpec";
  // A prefix that is set to "" is still written, as distinct from no prefix at all. An empty
  // relativeurl or method is written too, while an empty methods list is left out.
  static constexpr auto kFields = std::make_tuple(
      Always("host", &HTTPTriggerSpec::host), Always("relativeurl", &HTTPTriggerSpec::relative_url),
      OmitUnset("prefix", &HTTPTriggerSpec::prefix), OmitEmpty("keepPrefix", &HTTPTriggerSpec::keep_prefix),
      Always("method", &HTTPTriggerSpec::method), OmitEmpty("methods", &HTTPTriggerSpec::methods),
      Always("functionref", &HTTPTriggerSpec::function_reference),
      Always("createingress", &HTTPTriggerSpec::create_ingress),
      Always("ingressconfig", &HTTPTriggerSpec::ingress_config));
};

template <>
struct Schema<KubernetesWatchTriggerSpec> {
  static constexpr std::string_view kName = "KubernetesWatchTriggerSpec";
  static constexpr auto kFields =
      std::make_tuple(Always("namespace", &KubernetesWatchTriggerSpec::namespace_),
                      Always("type", &KubernetesWatchTriggerSpec::type),
                      Always("labelselector", &KubernetesWatchTriggerSpec::label_selector),
                      Always("functionref", &KubernetesWatchTriggerSpec::function_reference));
};

template <>
struct Schema<TimeTriggerSpec> {
  static constexpr std::string_view kName = "TimeTriggerSpec";
  static constexpr auto kFields = std::make_tuple(
      Always("cron", &TimeTriggerSpec::cron), Always("functionref", &TimeTriggerSpec::function_reference),
      OmitEmpty("method", &TimeTriggerSpec::method), OmitEmpty("subpath", &TimeTriggerSpec::subpath));
};

template <>
struct Schema<MessageQueueTriggerSpec> {
  static constexpr std::string_view kName = "MessageQueueTriggerSpec";
  // An empty errorTopic is written but an empty respTopic is not. The polling, cooldown and
  // replica settings are written when set, so an explicit 0 survives a round trip.
  static constexpr auto kFields =
      std::make_tuple(Always("functionref", &MessageQueueTriggerSpec::function_reference),
                      Always("messageQueueType", &MessageQueueTriggerSpec::message_queue_type),
                      Always("topic", &MessageQueueTriggerSpec::topic),
                      OmitEmpty("respTopic", &MessageQueueTriggerSpec::response_topic),
                      Always("errorTopic", &MessageQueueTriggerSpec::error_topic),
                      Always("maxRetries", &MessageQueueTriggerSpec::max_retries),
                      Always("contentType", &MessageQueueTriggerSpec::content_type),
                      OmitUnset("pollingInterval", &MessageQueueTriggerSpec::polling_interval),
                      OmitUnset("cooldownPeriod", &MessageQueueTriggerSpec::cooldown_period),
                      OmitUnset("minReplicaCount", &MessageQueueTriggerSpec::min_replica_count),
                      OmitUnset("maxReplicaCount", &MessageQueueTriggerSpec::max_replica_count),
                      Always("metadata", &MessageQueueTriggerSpec::metadata),
                      OmitEmpty("secret", &MessageQueueTriggerSpec::secret),
                      OmitEmpty("mqtkind", &MessageQueueTriggerSpec::mqt_kind),
                      OmitUnset("podspec", &MessageQueueTriggerSpec::pod_spec));
};

template <>
struct Schema<CanaryConfigSpec> {
  static constexpr std::string_view kName = "CanaryConfigSpec";
  // All keys appear in the output, so a weight increment or threshold of 0 shows up as 0 and does
  // not disappear.
  static constexpr auto kFields = std::make_tuple(
      Always("trigger", &CanaryConfigSpec::trigger), Always("newfunction", &CanaryConfigSpec::new_function),
      Always("oldfunction", &CanaryConfigSpec::old_function),
      Always("weightincrement", &CanaryConfigSpec::weight_increment),
      Always("duration", &CanaryConfigSpec::duration),
      Always("failurethreshold", &CanaryConfigSpec::failure_threshold),
      Always("failureType", &CanaryConfigSpec::failure_type));
};

template <>
struct Schema<CanaryConfigStatus> {
  static constexpr std::string_view kName = "CanaryConfigStatus";
  static constexpr auto kFields = std::make_tuple(Always("status", &CanaryConfigStatus::status));
};

// ---------------------------------------------------------------------------------------------------------
// Kinds and lists: the type header inline, then metadata, spec and (two kinds) status; lists carry items.

template <typename K>
constexpr auto KindFields() {
  if constexpr (requires { &K::status; }) {
    return std::make_tuple(OmitEmpty("apiVersion", &K::api_version), OmitEmpty("kind", &K::kind),
                           Always("metadata", &K::metadata), Always("spec", &K::spec),
                           Always("status", &K::status));
  } else if constexpr (requires { &K::spec; }) {
    return std::make_tuple(OmitEmpty("apiVersion", &K::api_version), OmitEmpty("kind", &K::kind),
                           Always("metadata", &K::metadata), Always("spec", &K::spec));
  } else {
    return std::make_tuple(OmitEmpty("apiVersion", &K::api_version), OmitEmpty("kind", &K::kind),
                           Always("metadata", &K::metadata), Always("items", &K::items));
  }
}

// The stringized type name is used only for kName in error texts. The "kind" value in a document
// comes from the record's own `kind` member and is not filled in from here.
#define QUARVEL_V1_KIND_SCHEMA(K)                    \
  template <>                                        \
  struct Schema<K> {                                 \
    static constexpr std::string_view kName = #K;    \
    static constexpr auto kFields = KindFields<K>(); \
  };

QUARVEL_V1_KIND_SCHEMA(Function)
QUARVEL_V1_KIND_SCHEMA(FunctionList)
QUARVEL_V1_KIND_SCHEMA(Environment)
QUARVEL_V1_KIND_SCHEMA(EnvironmentList)
QUARVEL_V1_KIND_SCHEMA(Package)
QUARVEL_V1_KIND_SCHEMA(PackageList)
QUARVEL_V1_KIND_SCHEMA(HTTPTrigger)
QUARVEL_V1_KIND_SCHEMA(HTTPTriggerList)
QUARVEL_V1_KIND_SCHEMA(KubernetesWatchTrigger)
QUARVEL_V1_KIND_SCHEMA(KubernetesWatchTriggerList)
QUARVEL_V1_KIND_SCHEMA(TimeTrigger)
QUARVEL_V1_KIND_SCHEMA(TimeTriggerList)
QUARVEL_V1_KIND_SCHEMA(MessageQueueTrigger)
QUARVEL_V1_KIND_SCHEMA(MessageQueueTriggerList)
QUARVEL_V1_KIND_SCHEMA(CanaryConfig)
QUARVEL_V1_KIND_SCHEMA(CanaryConfigList)

#undef QUARVEL_V1_KIND_SCHEMA

// ---------------------------------------------------------------------------------------------------------
// Encoding.

// Every overload is declared before any template uses it: the templates below call each other for nested
// values, and the types involved (std, nlohmann) would not find these helpers by argument lookup.
json Encode(const std::string& v);
// Arguments should have exactly the declared types. A string literal would pick this bool
// overload, because pointer to bool is a built-in conversion and ranks above building a
// std::string.
json Encode(bool v);
json Encode(std::int64_t v);
json Encode(std::int32_t v);
json Encode(const Bytes& v);
json Encode(const WallTime& v);
json Encode(const json& v);
template <typename T>
json Encode(const std::optional<T>& v);
template <typename T>
json Encode(const std::vector<T>& v);
template <typename T>
json Encode(const std::map<std::string, T>& v);
template <Record R>
json Encode(const R& record);

// Declared early because the Decode declarations need only a reference to it; the definition has
// to come before the first function body that uses its members.
struct DecodeError;
bool Decode(const json& j, std::string& out, DecodeError& err);
bool Decode(const json& j, bool& out, DecodeError& err);
bool Decode(const json& j, std::int64_t& out, DecodeError& err);
bool Decode(const json& j, std::int32_t& out, DecodeError& err);
bool Decode(const json& j, Bytes& out, DecodeError& err);
bool Decode(const json& j, WallTime& out, DecodeError& err);
bool Decode(const json& j, json& out, DecodeError& err);
template <typename T>
bool Decode(const json& j, std::optional<T>& out, DecodeError& err);
template <typename T>
bool Decode(const json& j, std::vector<T>& out, DecodeError& err);
template <typename T>
bool Decode(const json& j, std::map<std::string, T>& out, DecodeError& err);
template <Record R>
bool Decode(const json& j, R& out, DecodeError& err);

json Encode(const std::string& v) { return v; }
json Encode(bool v) { return v; }
json Encode(std::int64_t v) { return v; }
json Encode(std::int32_t v) { return v; }
// JSON strings hold text, so raw bytes are written as base64; the Bytes overload of Decode
// reverses this.
json Encode(const Bytes& v) { return Base64Encode(v); }
json Encode(const WallTime& v) { return FormatRFC3339(v); }
// A Kubernetes record kept as a document: written as an object even when never set.
json Encode(const json& v) { return v.is_null() ? json::object() : v; }

// The null matters for optionals written with Always or held in lists and maps. Under kOmitUnset,
// EncodeField has already returned when the optional is unset.
template <typename T>
json Encode(const std::optional<T>& v) {
  return v ? Encode(*v) : json(nullptr);
}

// An empty list gives null, not [], at any nesting level. Decode reads null back as an empty list,
// so the value itself survives the round trip.
template <typename T>
json Encode(const std::vector<T>& v) {
  if (v.empty()) return nullptr;
  json out = json::array();
  for (const T& item : v) out.push_back(Encode(item));
  return out;
}

// Follows the list rule: an empty map is null, not {}. That differs from a record, which is an
// object even when nothing in it is written.
template <typename T>
json Encode(const std::map<std::string, T>& v) {
  if (v.empty()) return nullptr;
  json out = json::object();
  for (const auto& [key, item] : v) out.emplace(key, Encode(item));
  return out;
}

// These overloads define "empty" for kOmitEmpty. There is none for std::int32_t, and a call with
// one is ambiguous between bool and std::int64_t, so using OmitEmpty on a 32-bit member needs a
// new overload first.
bool IsEmpty(const std::string& v) { return v.empty(); }
bool IsEmpty(bool v) { return !v; }
bool IsEmpty(std::int64_t v) { return v == 0; }
template <typename T>
bool IsEmpty(const std::optional<T>& v);
template <typename T>
bool IsEmpty(const std::vector<T>& v) {
  return v.empty();
}
template <typename K, typename V>
bool IsEmpty(const std::map<K, V>& v) {
  return v.empty();
}
// Unset and set-but-empty both count as empty, so under OmitEmpty an optional holding 0 or "" is
// left out. Fields where that difference matters use OmitUnset.
template <typename T>
bool IsEmpty(const std::optional<T>& v) {
  return !v || IsEmpty(*v);
}

bool IsMemoryOnly(std::span<const std::string_view> keys, std::string_view key) {
  for (std::string_view k : keys) {
    if (k == key) return true;
  }
  return false;
}

// Applies one field's write rule, then encodes the value. IsEmpty has no overload for records, so
// a nested record is written even under kOmitEmpty, as an object that may have no keys.
template <typename R, typename T, Write W>
void EncodeField(json& out, const Field<R, T, W>& field, const R& record) {
  const T& value = record.*field.member;
  if constexpr (W == Write::kOmitEmpty && !Record<T>) {
    if (IsEmpty(value)) return;
  } else if constexpr (W == Write::kOmitUnset) {
    if (!value.has_value()) return;
  }
  out[std::string(field.key)] = Encode(value);
}

// Starts from an object, not null, so a record whose fields are all left out becomes {}.
template <Record R>
json Encode(const R& record) {
  json out = json::object();
  // The comma fold calls EncodeField once per table entry, in table order.
  std::apply([&](const auto&... field) { (EncodeField(out, field, record), ...); }, Schema<R>::kFields);
  // When no unknown key has been stored, `extra` is not an object and there is nothing to merge.
  if (record.extra.is_object()) {
    const auto memory_only = MemoryOnlyKeys<R>();
    for (const auto& item : record.extra.items()) {
      // emplace does not replace an existing key, so a typed field written above wins over an
      // entry of the same name in `extra`. The memory-only filter is repeated here because `extra`
      // may also have been filled by code other than Decode.
      if (!IsMemoryOnly(memory_only, item.key())) out.emplace(item.key(), item.value());
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------------
// Decoding. Functions return false on failure and leave the reason in DecodeError; the path to the value
// is collected innermost first while the failure unwinds, so successful decoding builds no paths.

struct DecodeError {
  std::vector<std::string> path;
  std::string message;

  // Returns false so that a decoder can record the reason and leave in one statement, `return
  // err.Fail(...)`.
  bool Fail(std::string_view expected, const json& got) {
    message = fmt::format("expected {}, got {}", expected, Describe(got));
    return false;
  }
  bool FailWith(std::string text) {
    message = std::move(text);
    return false;
  }

  // Walks the path backwards, since the innermost step was pushed first. A wrong name in the third
  // function of a list pushes "name", "metadata", "[2]", "items" and reads "cannot decode
  // FunctionList: items[2].metadata.name: expected a string, got integer".
  Error ToError(std::string_view record) const {
    std::string where;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      // An index or map key in brackets attaches directly to what precedes it; only field names
      // get a dot, and not at the start.
      if (!where.empty() && (*it)[0] != '[') where += '.';
      where += *it;
    }
    // The path is empty when the top-level value itself has the wrong type, for example an array
    // in place of a record.
    if (where.empty()) return New(fmt::format("cannot decode {}: {}", record, message));
    return New(fmt::format("cannot decode {}: {}: {}", record, where, message));
  }

  static std::string_view Describe(const json& v) {
    switch (v.type()) {
      case json::value_t::null:
        return "null";
      case json::value_t::boolean:
        return "boolean";
      case json::value_t::number_integer:
      case json::value_t::number_unsigned:
        return "integer";
      case json::value_t::number_float:
        // The parser classes numbers by how they are written, so 5.0 and 1e3 land here although
        // their values are whole.
        return "non-integer number";
      case json::value_t::string:
        return "string";
      case json::value_t::array:
        return "array";
      case json::value_t::object:
        return "object";
      default:
        return "unsupported value";
    }
  }
};

// Null reads as the type's empty value, here and in the bool, integer, bytes, list, map and record
// decoders. That makes a null field equal to a missing one.
bool Decode(const json& j, std::string& out, DecodeError& err) {
  if (j.is_null()) {
    out.clear();
    return true;
  }
  if (!j.is_string()) return err.Fail("a string", j);
  // get_ref throws if the stored type differs, so the is_string test has to come before it.
  out = j.get_ref<const std::string&>();
  return true;
}

bool Decode(const json& j, bool& out, DecodeError& err) {
  if (j.is_null()) {
    out = false;
    return true;
  }
  if (!j.is_boolean()) return err.Fail("a boolean", j);
  out = j.get<bool>();
  return true;
}

// Shared by both integer widths. Numbers with a fraction or exponent are refused, not rounded, and
// a value that does not fit Int is an error, not cut down: 3000000000 exceeds 2147483647 and fails
// for 32 bits but is accepted for 64.
template <typename Int>
bool DecodeInteger(const json& j, Int& out, DecodeError& err, std::string_view what) {
  if (j.is_null()) {
    out = 0;
    return true;
  }
  // The unsigned test must come first, because is_number_integer is also true for unsigned values.
  // Read as signed, 9223372036854775808 would turn negative and pass the 64-bit range check.
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    // The limit is cast to unsigned so that both sides have the same signedness; it is positive,
    // so the cast keeps its value.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      return err.FailWith(fmt::format("{} out of range", what));
    }
    out = static_cast<Int>(v);
    return true;
  }
  if (j.is_number_integer()) {
    const auto v = j.get<std::int64_t>();
    // For 64 bits neither comparison can be true; the check matters for 32 bits, where -3000000000
    // lies below the minimum of -2147483648.
    if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max()) {
      return err.FailWith(fmt::format("{} out of range", what));
    }
    out = static_cast<Int>(v);
    return true;
  }
  return err.Fail(what, j);
}

bool Decode(const json& j, std::int64_t& out, DecodeError& err) {
  return DecodeInteger(j, out, err, "a 64-bit integer");
}
bool Decode(const json& j, std::int32_t& out, DecodeError& err) {
  return DecodeInteger(j, out, err, "a 32-bit integer");
}

bool Decode(const json& j, Bytes& out, DecodeError& err) {
  if (j.is_null()) {
    out.clear();
    return true;
  }
  if (!j.is_string()) return err.Fail("base64 text", j);
  Result<Bytes> bytes = Base64Decode(j.get_ref<const std::string&>());
  // The decoder's own message is passed on, and the callers still add the path to the field.
  if (!bytes.ok()) return err.FailWith(bytes.error().Text());
  out = std::move(bytes).value();
  return true;
}

// Timestamps are kept in whole seconds, the precision they are written with.
bool Decode(const json& j, WallTime& out, DecodeError& err) {
  // Null is an error here, unlike in the other decoders, as there is no natural empty timestamp.
  // An optional timestamp accepts null because the std::optional overload handles it before
  // calling this one.
  if (!j.is_string()) return err.Fail("an RFC 3339 timestamp", j);
  Result<WallTime> t = ParseRFC3339(j.get_ref<const std::string&>());
  if (!t.ok()) return err.FailWith(t.error().Text());
  // floor moves to the earlier second on both sides of the epoch: 5.9 s becomes 5 s and -0.5 s
  // becomes -1 s, where a plain duration_cast would give 0.
  out = WallTime(std::chrono::floor<std::chrono::seconds>(*t));
  return true;
}

// A Kubernetes record kept as a document; null reads as an empty one.
bool Decode(const json& j, json& out, DecodeError& err) {
  if (j.is_null()) {
    out = json::object();
    return true;
  }
  if (!j.is_object()) return err.Fail("an object", j);
  out = j;
  return true;
}

// Null and a missing key both end as unset, so an explicit null in the input is not written back
// by an OmitUnset field. The value is decoded into a local first, so a failure leaves `out` as it
// was.
template <typename T>
bool Decode(const json& j, std::optional<T>& out, DecodeError& err) {
  if (j.is_null()) {
    out.reset();
    return true;
  }
  T value{};
  if (!Decode(j, value, err)) return false;
  out = std::move(value);
  return true;
}

// Replaces the old contents instead of appending. On failure `out` keeps the items before the bad
// one; the record overload hides this by decoding into a local record.
template <typename T>
bool Decode(const json& j, std::vector<T>& out, DecodeError& err) {
  out.clear();
  if (j.is_null()) return true;
  if (!j.is_array()) return err.Fail("an array", j);
  out.reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    T item{};
    if (!Decode(j[i], item, err)) {
      // Pushed after the item's own decoder has pushed its steps, which keeps the path innermost
      // first.
      err.path.push_back(fmt::format("[{}]", i));
      return false;
    }
    out.push_back(std::move(item));
  }
  return true;
}

template <typename T>
bool Decode(const json& j, std::map<std::string, T>& out, DecodeError& err) {
  out.clear();
  if (j.is_null()) return true;
  if (!j.is_object()) return err.Fail("an object", j);
  for (const auto& item : j.items()) {
    T value{};
    if (!Decode(item.value(), value, err)) {
      // The key is quoted inside brackets, so keys that contain dots, as label names often do,
      // stay readable as a single path step.
      err.path.push_back(fmt::format("[\"{}\"]", item.key()));
      return false;
    }
    out.emplace(item.key(), std::move(value));
  }
  return true;
}

// Adds the field's key to the path only on failure, after any deeper steps have been added.
template <typename R, typename T, Write W>
bool DecodeField(const json& j, const Field<R, T, W>& field, R& record, DecodeError& err) {
  if (Decode(j, record.*field.member, err)) return true;
  err.path.emplace_back(field.key);
  return false;
}

// Builds a fresh record and moves it into `out` only when the whole object has been read. Fields
// with no key in the input therefore get their defaults, not the values `out` held before, and a
// failure leaves `out` untouched.
template <Record R>
bool Decode(const json& j, R& out, DecodeError& err) {
  if (j.is_null()) {
    out = R{};
    return true;
  }
  if (!j.is_object()) return err.Fail("an object", j);
  R record{};
  const auto memory_only = MemoryOnlyKeys<R>();
  for (const auto& item : j.items()) {
    const std::string& key = item.key();
    bool known = false;
    bool ok = true;
    // Looks up one key by trying the table entries in order. Once an entry matches, `known` makes
    // the remaining ones skip both the comparison and the decoding; `ok` carries the result out of
    // the fold.
    std::apply(
        [&](const auto&... field) {
          ((!known && key == field.key ? (known = true, ok = DecodeField(item.value(), field, record, err))
                                       : false),
           ...);
        },
        Schema<R>::kFields);
    if (!ok) return false;
    // Memory-only keys are dropped without an error, so input that carries them is still accepted.
    if (known || IsMemoryOnly(memory_only, key)) continue;
    // The object is created on the first unknown key, so a record without any keeps `extra` in its
    // default state.
    if (!record.extra.is_object()) record.extra = json::object();
    record.extra.emplace(key, item.value());
  }
  out = std::move(record);
  return true;
}

}  // namespace

template <typename T>
nlohmann::json ToJson(const T& value) {
  return Encode(value);
}

// Decoding stops at the first problem, so the Error describes one failure, prefixed with the
// record's schema name. Unknown keys are not a failure.
template <typename T>
Result<T> FromJson(const nlohmann::json& json) {
  T out{};
  DecodeError err;
  if (!Decode(json, out, err)) return err.ToError(Schema<T>::kName);
  return out;
}

// Checks syntax and depth only; whether the document fits a record is left to FromJson. The depth
// is measured on the raw text before any document exists, and text at exactly kMaxJsonDepth levels
// is still accepted.
Result<nlohmann::json> ParseJson(std::string_view text) {
  // The parser itself copes with any depth, but copying, comparing and destroying documents recurse.
  if (JsonTextDepth(text) > static_cast<size_t>(kMaxJsonDepth)) {
    return New(fmt::format("invalid JSON: nested deeper than {} levels", kMaxJsonDepth));
  }
  // With exceptions off, bad syntax yields a discarded value instead of a throw, so the test below
  // must run before the value is used. The text "null" is valid JSON and passes; FromJson then
  // turns it into a default record.
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return New("invalid JSON");
  return parsed;
}

// The template bodies exist only in this source file, so other files can link only against the
// types instantiated here. A new record needs both a Schema specialization above and a line below;
// without the line, its callers compile but fail to link.
#define QUARVEL_V1_DEFINE_CODEC(T)             \
  template nlohmann::json ToJson<T>(const T&); \
  template Result<T> FromJson<T>(const nlohmann::json&);

QUARVEL_V1_DEFINE_CODEC(OwnerReference)
QUARVEL_V1_DEFINE_CODEC(ObjectMeta)
QUARVEL_V1_DEFINE_CODEC(ListMeta)
QUARVEL_V1_DEFINE_CODEC(EnvironmentReference)
QUARVEL_V1_DEFINE_CODEC(SecretReference)
QUARVEL_V1_DEFINE_CODEC(ConfigMapReference)
QUARVEL_V1_DEFINE_CODEC(PackageRef)
QUARVEL_V1_DEFINE_CODEC(FunctionPackageRef)
QUARVEL_V1_DEFINE_CODEC(Checksum)
QUARVEL_V1_DEFINE_CODEC(Archive)
QUARVEL_V1_DEFINE_CODEC(AuthLogin)
QUARVEL_V1_DEFINE_CODEC(RouterAuthToken)
QUARVEL_V1_DEFINE_CODEC(ExecutionStrategy)
QUARVEL_V1_DEFINE_CODEC(InvokeStrategy)
QUARVEL_V1_DEFINE_CODEC(FunctionSpec)
QUARVEL_V1_DEFINE_CODEC(Function)
QUARVEL_V1_DEFINE_CODEC(FunctionList)
QUARVEL_V1_DEFINE_CODEC(Runtime)
QUARVEL_V1_DEFINE_CODEC(Builder)
QUARVEL_V1_DEFINE_CODEC(EnvironmentSpec)
QUARVEL_V1_DEFINE_CODEC(Environment)
QUARVEL_V1_DEFINE_CODEC(EnvironmentList)
QUARVEL_V1_DEFINE_CODEC(PackageSpec)
QUARVEL_V1_DEFINE_CODEC(PackageStatus)
QUARVEL_V1_DEFINE_CODEC(Package)
QUARVEL_V1_DEFINE_CODEC(PackageList)
QUARVEL_V1_DEFINE_CODEC(FunctionReference)
QUARVEL_V1_DEFINE_CODEC(IngressConfig)
QUARVEL_V1_DEFINE_CODEC(HTTPTriggerSpec)
QUARVEL_V1_DEFINE_CODEC(HTTPTrigger)
QUARVEL_V1_DEFINE_CODEC(HTTPTriggerList)
QUARVEL_V1_DEFINE_CODEC(KubernetesWatchTriggerSpec)
QUARVEL_V1_DEFINE_CODEC(KubernetesWatchTrigger)
QUARVEL_V1_DEFINE_CODEC(KubernetesWatchTriggerList)
QUARVEL_V1_DEFINE_CODEC(TimeTriggerSpec)
QUARVEL_V1_DEFINE_CODEC(TimeTrigger)
QUARVEL_V1_DEFINE_CODEC(TimeTriggerList)
QUARVEL_V1_DEFINE_CODEC(MessageQueueTriggerSpec)
QUARVEL_V1_DEFINE_CODEC(MessageQueueTrigger)
QUARVEL_V1_DEFINE_CODEC(MessageQueueTriggerList)
QUARVEL_V1_DEFINE_CODEC(CanaryConfigSpec)
QUARVEL_V1_DEFINE_CODEC(CanaryConfigStatus)
QUARVEL_V1_DEFINE_CODEC(CanaryConfig)
QUARVEL_V1_DEFINE_CODEC(CanaryConfigList)

#undef QUARVEL_V1_DEFINE_CODEC

}  // namespace quarvel::apis::core::v1
