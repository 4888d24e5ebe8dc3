/*
 * Reads and changes the "metadata" part of Kubernetes objects kept as JSON. The getters go through
 * Field, which only looks, while the setters go through Metadata, which builds the path it needs
 * inside the document. Owner references are converted by the to_json and from_json overloads here,
 * which nlohmann finds by argument-dependent lookup. A change to one reference reads the list into
 * a vector, edits that copy and writes the whole list back.
 */
#include "lib/kube/meta/object_meta.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

namespace quarvel::kube::meta {
namespace {

using json = nlohmann::json;

// The field under "metadata", or null when the object, its metadata or the field is missing.
const json* Field(const json& obj, const char* key) {
  // The pointer returned below points into `obj`, so it holds only as long as the document lives
  // and that field is not removed or replaced.
  if (!obj.is_object()) return nullptr;
  auto meta = obj.find("metadata");
  if (meta == obj.end() || !meta->is_object()) return nullptr;
  auto it = meta->find(key);
  return it == meta->end() ? nullptr : &*it;
}

std::string StringField(const json& obj, const char* key) {
  const json* v = Field(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

StringMap MapField(const json& obj, const char* key) {
  StringMap out;
  const json* v = Field(obj, key);
  if (v == nullptr || !v->is_object()) return out;
  for (const auto& [k, value] : v->items()) {
    if (value.is_string()) out.emplace(k, value.get<std::string>());
  }
  return out;
}

// Anything that is not an object is replaced on the way, so a null document given to SetName ends
// up as {"metadata": {"name": ...}}. The result refers into `obj`.
json& Metadata(json& obj) {
  if (!obj.is_object()) obj = json::object();
  json& meta = obj["metadata"];
  if (!meta.is_object()) meta = json::object();
  return meta;
}

void SetMap(json& obj, const char* key, const StringMap& values) {
  json& meta = Metadata(obj);
  if (values.empty()) {
    // Erasing a key that is not there does nothing, so clearing labels twice is fine.
    meta.erase(key);
  } else {
    meta[key] = values;
  }
}

std::string StringOf(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An absent flag stays distinct from false, so a reference that is read and written back does not
// gain flags it never had.
std::optional<bool> BoolOf(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

std::string GetName(const json& obj) { return StringField(obj, "name"); }
std::string GetNamespace(const json& obj) { return StringField(obj, "namespace"); }
std::string GetUID(const json& obj) { return StringField(obj, "uid"); }
std::string GetResourceVersion(const json& obj) { return StringField(obj, "resourceVersion"); }

int64_t GetGeneration(const json& obj) {
  const json* v = Field(obj, "generation");
  // A number written with a fraction, such as 3.0, is not an integer to nlohmann and reads as 0.
  return v != nullptr && v->is_number_integer() ? v->get<int64_t>() : 0;
}

StringMap GetLabels(const json& obj) { return MapField(obj, "labels"); }
StringMap GetAnnotations(const json& obj) { return MapField(obj, "annotations"); }

std::optional<std::string> GetDeletionTimestamp(const json& obj) {
  const json* v = Field(obj, "deletionTimestamp");
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool IsBeingDeleted(const json& obj) { return GetDeletionTimestamp(obj).has_value(); }

void SetName(json& obj, std::string_view name) { Metadata(obj)["name"] = name; }
void SetNamespace(json& obj, std::string_view ns) { Metadata(obj)["namespace"] = ns; }
void SetLabels(json& obj, const StringMap& labels) { SetMap(obj, "labels", labels); }
void SetAnnotations(json& obj, const StringMap& annotations) { SetMap(obj, "annotations", annotations); }

void to_json(json& j, const OwnerReference& ref) {
  j = json{{"apiVersion", ref.api_version}, {"kind", ref.kind}, {"name", ref.name}, {"uid", ref.uid}};
  // Tests whether the flag is set, not its value: an explicit false is written out.
  if (ref.controller) j["controller"] = *ref.controller;
  if (ref.block_owner_deletion) j["blockOwnerDeletion"] = *ref.block_owner_deletion;
}

void from_json(const json& j, OwnerReference& ref) {
  // The target may hold an earlier value; resetting it first means nothing old survives when `j`
  // is not an object.
  ref = OwnerReference{};
  if (!j.is_object()) return;
  ref.api_version = StringOf(j, "apiVersion");
  ref.kind = StringOf(j, "kind");
  ref.name = StringOf(j, "name");
  ref.uid = StringOf(j, "uid");
  ref.controller = BoolOf(j, "controller");
  ref.block_owner_deletion = BoolOf(j, "blockOwnerDeletion");
}

OwnerReference MakeControllerRef(std::string_view api_version, std::string_view kind, std::string_view name,
                                 std::string_view uid) {
  // Positional initialisation follows the field order of OwnerReference; the two trailing values
  // are `controller` and `block_owner_deletion`. Reordering the struct would change their meaning
  // here.
  return OwnerReference{
      std::string(api_version), std::string(kind), std::string(name), std::string(uid), true, true};
}

OwnerReference MakeControllerRef(const json& owner, std::string_view api_version, std::string_view kind) {
  return MakeControllerRef(api_version, kind, GetName(owner), GetUID(owner));
}

std::vector<OwnerReference> GetOwnerReferences(const json& obj) {
  std::vector<OwnerReference> out;
  const json* refs = Field(obj, "ownerReferences");
  if (refs == nullptr || !refs->is_array()) return out;
  for (const json& entry : *refs) {
    if (entry.is_object()) out.push_back(entry.get<OwnerReference>());
  }
  return out;
}

void SetOwnerReferences(json& obj, const std::vector<OwnerReference>& refs) {
  json& meta = Metadata(obj);
  if (refs.empty()) {
    meta.erase("ownerReferences");
  } else {
    meta["ownerReferences"] = refs;
  }
}

void UpsertOwnerReference(json& obj, const OwnerReference& ref) {
  std::vector<OwnerReference> refs = GetOwnerReferences(obj);
  // A match is overwritten in place, so the order of the list is kept.
  auto it = std::find_if(refs.begin(), refs.end(), [&](const OwnerReference& r) { return r.uid == ref.uid; });
  if (it != refs.end()) {
    *it = ref;
  } else {
    refs.push_back(ref);
  }
  SetOwnerReferences(obj, refs);
}

bool RemoveOwnerReference(json& obj, std::string_view uid) {
  std::vector<OwnerReference> refs = GetOwnerReferences(obj);
  const size_t before = refs.size();
  refs.erase(std::remove_if(refs.begin(), refs.end(), [&](const OwnerReference& r) { return r.uid == uid; }),
             refs.end());
  // Returning before the write leaves the document untouched; SetOwnerReferences would create
  // "metadata" in an object that has none.
  if (refs.size() == before) return false;
  SetOwnerReferences(obj, refs);
  return true;
}

std::optional<OwnerReference> GetControllerOf(const json& obj) {
  // The loop keeps the returned vector alive until it ends, and the vector is a private copy, so
  // its element can be moved out. With several controllers marked, the first in list order wins.
  for (OwnerReference& ref : GetOwnerReferences(obj)) {
    if (ref.controller.value_or(false)) return std::move(ref);
  }
  return std::nullopt;
}

bool IsControlledBy(const json& obj, const json& owner) {
  std::optional<OwnerReference> ref = GetControllerOf(obj);
  return ref.has_value() && ref->uid == GetUID(owner);
}

}  // namespace quarvel::kube::meta
