// Accessors for the metadata of Kubernetes objects held as JSON documents, and owner references.
//
// Readers never throw: an absent or mistyped field reads as empty. Writers create "metadata" when needed
// and drop empty maps and lists, as the API server omits them.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::kube::meta {

using StringMap = std::map<std::string, std::string>;

std::string GetName(const nlohmann::json& obj);
std::string GetNamespace(const nlohmann::json& obj);
std::string GetUID(const nlohmann::json& obj);
std::string GetResourceVersion(const nlohmann::json& obj);
int64_t GetGeneration(const nlohmann::json& obj);
// Entries whose value is not a string are skipped.
StringMap GetLabels(const nlohmann::json& obj);
StringMap GetAnnotations(const nlohmann::json& obj);
// The RFC 3339 text of "deletionTimestamp", when the object is being deleted.
std::optional<std::string> GetDeletionTimestamp(const nlohmann::json& obj);
bool IsBeingDeleted(const nlohmann::json& obj);

void SetName(nlohmann::json& obj, std::string_view name);
void SetNamespace(nlohmann::json& obj, std::string_view ns);
void SetLabels(nlohmann::json& obj, const StringMap& labels);
void SetAnnotations(nlohmann::json& obj, const StringMap& annotations);

// One entry of "metadata.ownerReferences".
struct OwnerReference {
  std::string api_version;
  std::string kind;
  std::string name;
  std::string uid;
  std::optional<bool> controller;
  std::optional<bool> block_owner_deletion;

  friend bool operator==(const OwnerReference&, const OwnerReference&) = default;
};

// Absent flags are left out, as the API server writes them.
void to_json(nlohmann::json& j, const OwnerReference& ref);
// Lenient: missing or mistyped fields read as empty.
void from_json(const nlohmann::json& j, OwnerReference& ref);

// A reference that marks its owner as the controller and keeps the owner from being deleted in the
// foreground before this object.
OwnerReference MakeControllerRef(std::string_view api_version, std::string_view kind, std::string_view name,
                                 std::string_view uid);
// The same, with the name and UID read from the owner's metadata.
OwnerReference MakeControllerRef(const nlohmann::json& owner, std::string_view api_version,
                                 std::string_view kind);

std::vector<OwnerReference> GetOwnerReferences(const nlohmann::json& obj);
// Replaces the whole list; an empty list removes the field.
void SetOwnerReferences(nlohmann::json& obj, const std::vector<OwnerReference>& refs);
// Replaces the reference with the same UID, or appends one.
void UpsertOwnerReference(nlohmann::json& obj, const OwnerReference& ref);
// Removes every reference with that UID; false when there was none.
bool RemoveOwnerReference(nlohmann::json& obj, std::string_view uid);

// The reference marked as controller, if any.
std::optional<OwnerReference> GetControllerOf(const nlohmann::json& obj);
// Whether `obj`'s controller reference names `owner`'s UID.
bool IsControlledBy(const nlohmann::json& obj, const nlohmann::json& owner);

}  // namespace quarvel::kube::meta
