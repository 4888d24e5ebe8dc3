// The local cache of an informer: immutable objects by "namespace/name" key, with secondary indices.
//
//   auto indexer = std::make_shared<kube::Indexer>();
//   indexer->AddIndexers({{std::string(kube::kNamespaceIndex), kube::MetaNamespaceIndexFunc()}});
//   auto in_team = indexer->ByIndex(kube::kNamespaceIndex, "team");
//
// Objects are shared, never changed once stored: a reader keeps what it got for as long as it likes, and a
// writer replaces the pointer.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "lib/core/result.h"
#include "lib/core/thread_annotations.h"

namespace quarvel::kube {

struct Object {
  nlohmann::json raw;
  // What the informer's decode hook made of `raw` (a typed informer decodes once per event, not per
  // lookup); null when the informer has no hook.
  std::shared_ptr<const void> typed;

  // The typed form, as the decode hook made it (the caller knows the type it registered).
  template <typename T>
  const T* As() const {
    return static_cast<const T*>(typed.get());
  }
};
using ObjectPtr = std::shared_ptr<const Object>;

// "namespace/name", or "name" for a cluster-scoped object; an error when the object has no
// metadata.name.
Result<std::string> MetaNamespaceKeyFunc(const nlohmann::json& obj);
// {"namespace", "name"}; {"", "name"} for a key without a namespace.
std::pair<std::string, std::string> SplitMetaNamespaceKey(std::string_view key);

// A delete the informer did not see happen: the object vanished while the watch was down, and `obj` is
// the last state the cache held.
struct DeletedFinalStateUnknown {
  std::string key;
  ObjectPtr obj;
};
using DeleteEvent = std::variant<ObjectPtr, DeletedFinalStateUnknown>;
// The object of a delete: the deleted object, or the tombstone's last known state.
const ObjectPtr& DeletedObject(const DeleteEvent& event);

// The values an object is filed under in one index (none: not in that index).
using IndexFunc = std::function<std::vector<std::string>(const Object&)>;
using Indexers = std::map<std::string, IndexFunc>;

inline constexpr std::string_view kNamespaceIndex = "namespace";
// Files an object under its metadata.namespace (cluster-scoped objects under none).
IndexFunc MetaNamespaceIndexFunc();

// Thread-safe: writers take the lock exclusively, readers shared, so readers never wait for each other.
class Indexer final {
 public:
  Indexer() = default;
  explicit Indexer(Indexers indexers) : indexers_(std::move(indexers)) {}
  Indexer(const Indexer&) = delete;
  Indexer& operator=(const Indexer&) = delete;

  // Adds or replaces the object under its key; fails when it has no key.
  Error Add(ObjectPtr obj);
  Error Update(ObjectPtr obj);
  // Removes the object with this object's key (no error when there is none).
  Error Delete(ObjectPtr obj);
  Error DeleteByKey(std::string_view key);
  // The whole content at once; objects without a key are left out.
  void Replace(std::vector<ObjectPtr> objs, std::string resource_version);

  std::vector<ObjectPtr> List() const;
  std::vector<std::string> ListKeys() const;
  // Null when absent.
  ObjectPtr GetByKey(std::string_view key) const;
  size_t Size() const;
  // The resourceVersion given with the last Replace.
  std::string ResourceVersion() const;

  // The objects filed under `value` in the index `index` (empty when none); an error for an index that
  // does not exist.
  Result<std::vector<ObjectPtr>> ByIndex(std::string_view index, std::string_view value) const;
  // The keys of those objects.
  Result<std::vector<std::string>> IndexKeys(std::string_view index, std::string_view value) const;
  // The values under which at least one object is filed in `index`.
  std::vector<std::string> ListIndexFuncValues(std::string_view index) const;
  // Adds indices; only while empty (before the informer starts). Fails for a name already in use.
  Error AddIndexers(Indexers indexers);

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using KeySet = std::unordered_set<std::string, StringHash, std::equal_to<>>;
  using Index = std::unordered_map<std::string, KeySet, StringHash, std::equal_to<>>;

  void PutLocked(std::string key, ObjectPtr obj) REQUIRES(mu_);
  void RemoveLocked(std::string_view key) REQUIRES(mu_);
  void IndexLocked(const std::string& key, const Object& obj) REQUIRES(mu_);
  void UnindexLocked(const std::string& key, const Object& obj) REQUIRES(mu_);

  mutable SharedMutex mu_;
  std::unordered_map<std::string, ObjectPtr, StringHash, std::equal_to<>> items_ GUARDED_BY(mu_);
  Indexers indexers_ GUARDED_BY(mu_);
  std::map<std::string, Index, std::less<>> indices_ GUARDED_BY(mu_);
  std::string resource_version_ GUARDED_BY(mu_);
};
using IndexerPtr = std::shared_ptr<Indexer>;

}  // namespace quarvel::kube
