// The API group and version of the system's kinds and what the cluster client needs to know about each
// kind: its resource names, its list type and how it is served.
//
// `KindTraits<T>` gives these at compile time for typed client, informer and lister templates;
// `Kinds()`/`FindKind` give them at run time, and `VisitKind` goes from a kind's name to its type.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "pkg/apis/core/v1/types.h"

namespace quarvel::apis::core::v1 {

struct GroupVersion {
  std::string_view group;
  std::string_view version;
};

inline constexpr std::string_view GroupName = "quarvel.io";
inline constexpr std::string_view Version = "v1";
inline constexpr GroupVersion SchemeGroupVersion{GroupName, Version};
// The "apiVersion" of every object of the group.
inline constexpr std::string_view ApiVersion = "quarvel.io/v1";

// What the cluster client needs to know about a kind; see KindTraits for the meaning of each member.
struct KindInfo {
  std::string_view kind;
  std::string_view list_kind;
  std::string_view plural;
  std::string_view singular;
  std::span<const std::string_view> short_names;
  bool namespaced;
  bool has_status;
  bool status_subresource;
};

// Specialised for each of the eight kinds and for their lists (which point back to the kind).
template <typename T>
struct KindTraits;

#define QUARVEL_V1_KIND_TRAITS(T, PLURAL, SINGULAR, HAS_STATUS, ...)                                       \
  template <>                                                                                              \
  struct KindTraits<T> {                                                                                   \
    using Object = T;                                                                                      \
    using List = T##List;                                                                                  \
    static constexpr std::string_view kKind = #T;                                                          \
    static constexpr std::string_view kListKind = #T "List";                                               \
    /* The resource name in API paths: /apis/quarvel.io/v1/namespaces/<ns>/<plural>. */                    \
    static constexpr std::string_view kPlural = PLURAL;                                                    \
    static constexpr std::string_view kSingular = SINGULAR;                                                \
    static constexpr auto kShortNames = std::to_array<std::string_view>({__VA_ARGS__});                    \
    static constexpr bool kNamespaced = true;                                                              \
    /* Whether objects carry a status record. */                                                           \
    static constexpr bool kHasStatus = HAS_STATUS;                                                         \
    /* No kind has a status subresource: the system writes Package and CanaryConfig status with */         \
    /* whole-object updates, and admission must see the status a new Package is created with.   */         \
    static constexpr bool kStatusSubresource = false;                                                      \
    static constexpr KindInfo Info() {                                                                     \
      return {                                                                                             \
          kKind, kListKind, kPlural, kSingular, kShortNames, kNamespaced, kHasStatus, kStatusSubresource}; \
    }                                                                                                      \
  };                                                                                                       \
  template <>                                                                                              \
  struct KindTraits<T##List> : KindTraits<T> {};

QUARVEL_V1_KIND_TRAITS(Function, "functions", "function", false, "fn")
QUARVEL_V1_KIND_TRAITS(Environment, "environments", "environment", false, "env")
QUARVEL_V1_KIND_TRAITS(HTTPTrigger, "httptriggers", "httptrigger", false, "ht")
QUARVEL_V1_KIND_TRAITS(KubernetesWatchTrigger, "kuberneteswatchtriggers", "kuberneteswatchtrigger", false,
                       "kwt")
QUARVEL_V1_KIND_TRAITS(TimeTrigger, "timetriggers", "timetrigger", false, "tt")
QUARVEL_V1_KIND_TRAITS(MessageQueueTrigger, "messagequeuetriggers", "messagequeuetrigger", false, "mqt")
QUARVEL_V1_KIND_TRAITS(Package, "packages", "package", true, "pkg")
QUARVEL_V1_KIND_TRAITS(CanaryConfig, "canaryconfigs", "canaryconfig", true, "canary")

#undef QUARVEL_V1_KIND_TRAITS

// The eight kinds, in the order they are registered with a type registry.
using KindTypes = std::tuple<Function, Environment, HTTPTrigger, KubernetesWatchTrigger, TimeTrigger,
                             MessageQueueTrigger, Package, CanaryConfig>;

// The eight kinds' KindInfo, in KindTypes order.
std::span<const KindInfo> Kinds();
// The kind whose name (e.g. "Function") or list kind (e.g. "FunctionList") is `kind`; nullptr for none.
const KindInfo* FindKind(std::string_view kind);
// The kind whose plural resource name (e.g. "functions") is `plural`; nullptr for none.
const KindInfo* FindKindByResource(std::string_view plural);

// Calls `visitor.template operator()<T>()` with the type of the kind named `kind` ("Function" gives
// Function) and returns true; returns false without calling it when no kind has that name. List kinds are
// not matched: visit the kind and use KindTraits<T>::List.
namespace internal {
template <typename Visitor, typename... T>
bool VisitKind(std::string_view kind, Visitor& visitor, std::tuple<T...>*) {
  return ((KindTraits<T>::kKind == kind ? (visitor.template operator()<T>(), true) : false) || ...);
}
}  // namespace internal

template <typename Visitor>
bool VisitKind(std::string_view kind, Visitor&& visitor) {
  return internal::VisitKind(kind, visitor, static_cast<KindTypes*>(nullptr));
}

// Sets "apiVersion" and "kind" of an object or list to those of its type; the cluster wants them on every
// object it is sent.
template <typename T>
void SetTypeMeta(T& object) {
  object.api_version = std::string(ApiVersion);
  if constexpr (std::is_same_v<T, typename KindTraits<T>::List>) {
    object.kind = std::string(KindTraits<T>::kListKind);
  } else {
    object.kind = std::string(KindTraits<T>::kKind);
  }
}

}  // namespace quarvel::apis::core::v1
