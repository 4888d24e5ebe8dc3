/*
 * Expands the compile-time KindTraits of the KindTypes tuple into one constant array, which
 * Kinds() exposes whole and the two lookups scan from the front. The spans and pointers handed out
 * refer to that static array, so callers may keep them and must not free them.
 */
#include "pkg/apis/core/v1/register.h"

#include <array>
#include <tuple>

namespace quarvel::apis::core::v1 {
namespace {

// The tuple pointer serves only to deduce T...; it is never dereferenced, so a null pointer will
// do and no kind object is constructed.
template <typename... T>
constexpr std::array<KindInfo, sizeof...(T)> MakeKindInfos(std::tuple<T...>*) {
  // Pack expansion keeps the tuple's order, which Kinds() promises. A type added to KindTypes
  // without a KindTraits specialisation fails to compile here.
  return {KindTraits<T>::Info()...};
}

constexpr auto kKinds = MakeKindInfos(static_cast<KindTypes*>(nullptr));

}  // namespace

std::span<const KindInfo> Kinds() { return kKinds; }

const KindInfo* FindKind(std::string_view kind) {
  // Iterating by reference matters: the address returned must point into kKinds, not at a copy
  // that dies with the loop.
  for (const KindInfo& info : kKinds) {
    // Both names lead to the same entry: "FunctionList" returns the KindInfo whose kind is
    // "Function". The comparison is case-sensitive, so "function" matches nothing here.
    if (info.kind == kind || info.list_kind == kind) return &info;
  }
  return nullptr;
}

const KindInfo* FindKindByResource(std::string_view plural) {
  for (const KindInfo& info : kKinds) {
    // Only the plural is compared: "functions" is found, while the singular "function" and the
    // short name "fn" give nullptr.
    if (info.plural == plural) return &info;
  }
  return nullptr;
}

}  // namespace quarvel::apis::core::v1
