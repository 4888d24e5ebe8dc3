/*
 * Keeps objects in memory under "namespace/name" keys, together with named indices that map a
 * computed value to a set of those keys. A single write changes objects and indices under one
 * writer lock, so readers see the two in step; a full replacement is built aside and swapped in.
 * Index lookups go from value to keys to objects. Index functions have to be registered while the
 * store is still empty.
 */
#include "lib/kube/informer/store.h"

#include <fmt/format.h>

#include <mutex>

#include "lib/core/thread_annotations.h"

namespace quarvel::kube {

namespace {

// The pointer leads into `obj` itself, so it is good only while that document lives unchanged.
// Null stands for a missing field as well as one that is not a string.
const std::string* StringAt(const nlohmann::json& obj, const char* field) {
  if (!obj.is_object()) return nullptr;
  auto meta = obj.find("metadata");
  if (meta == obj.end() || !meta->is_object()) return nullptr;
  auto it = meta->find(field);
  if (it == meta->end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

Result<std::string> MetaNamespaceKeyFunc(const nlohmann::json& obj) {
  const std::string* name = StringAt(obj, "name");
  if (name == nullptr || name->empty()) return New("object has no meta: metadata.name is missing");
  const std::string* ns = StringAt(obj, "namespace");
  // An empty namespace counts as none, so a cluster-scoped object is keyed by its bare name.
  if (ns == nullptr || ns->empty()) return *name;
  std::string key;
  key.reserve(ns->size() + 1 + name->size());
  key.append(*ns).append("/").append(*name);
  return key;
}

// Cuts at the first slash: "default/web-1" gives "default" and "web-1", while "node-1" gives an
// empty namespace and "node-1".
std::pair<std::string, std::string> SplitMetaNamespaceKey(std::string_view key) {
  size_t slash = key.find('/');
  if (slash == std::string_view::npos) return {std::string(), std::string(key)};
  return {std::string(key.substr(0, slash)), std::string(key.substr(slash + 1))};
}

// The reference points into `event`, which must outlive its use. For a tombstone it is the object
// the tombstone carries.
const ObjectPtr& DeletedObject(const DeleteEvent& event) {
  if (const auto* obj = std::get_if<ObjectPtr>(&event)) return *obj;
  return std::get<DeletedFinalStateUnknown>(event).obj;
}

IndexFunc MetaNamespaceIndexFunc() {
  return [](const Object& obj) -> std::vector<std::string> {
    const std::string* ns = StringAt(obj.raw, "namespace");
    // No value means no entry: cluster-scoped objects cannot be found through this index.
    if (ns == nullptr || ns->empty()) return {};
    return {*ns};
  };
}

Error Indexer::Add(ObjectPtr obj) {
  if (!obj) return New("indexer: no object");
  // The key is worked out before locking, and an object without a name is refused with the store
  // unchanged.
  auto key = MetaNamespaceKeyFunc(obj->raw);
  if (!key.ok()) return key.error();
  WriterMutexLock lock(mu_);
  PutLocked(std::move(key).value(), std::move(obj));
  return {};
}

// An update of a key not stored yet inserts it, with no error.
Error Indexer::Update(ObjectPtr obj) { return Add(std::move(obj)); }

Error Indexer::Delete(ObjectPtr obj) {
  if (!obj) return New("indexer: no object");
  auto key = MetaNamespaceKeyFunc(obj->raw);
  if (!key.ok()) return key.error();
  // Just the key of the passed object matters; the stored one may be another version.
  return DeleteByKey(*key);
}

Error Indexer::DeleteByKey(std::string_view key) {
  WriterMutexLock lock(mu_);
  // A key that is not there is no error, so deleting twice is harmless.
  RemoveLocked(key);
  return {};
}

void Indexer::Replace(std::vector<ObjectPtr> objs, std::string resource_version) {
  // Keys and index values are worked out before the lock is taken, so readers wait only for the swap.
  std::vector<std::pair<std::string, ObjectPtr>> keyed;
  keyed.reserve(objs.size());
  for (auto& obj : objs) {
    // Null objects and those without a usable key are dropped without failing the whole
    // replacement.
    if (!obj) continue;
    auto key = MetaNamespaceKeyFunc(obj->raw);
    if (key.ok()) keyed.emplace_back(std::move(key).value(), std::move(obj));
  }
  decltype(items_) items;
  items.reserve(keyed.size());
  decltype(indices_) indices;
  Indexers fns;
  {
    ReaderMutexLock lock(mu_);
    // Copying the functions lets them run below without holding the lock.
    fns = indexers_;
  }
  // Creates each index even when there are no objects; otherwise ByIndex would report it as
  // nonexistent after an empty list.
  for (const auto& [name, fn] : fns) indices[name];
  for (auto& [key, obj] : keyed) {
    for (const auto& [name, fn] : fns) {
      auto& index = indices[name];
      for (auto& value : fn(*obj)) index[value].insert(key);
    }
    // Comes after the indexing, because it moves the key and the object away.
    items.insert_or_assign(std::move(key), std::move(obj));
  }
  WriterMutexLock lock(mu_);
  items_.swap(items);
  indices_.swap(indices);
  // Set under the same lock as the content it belongs to. Add and Delete leave it alone.
  resource_version_ = std::move(resource_version);
  lock.Unlock();
  // The old content is freed outside the lock.
}

std::vector<ObjectPtr> Indexer::List() const {
  ReaderMutexLock lock(mu_);
  std::vector<ObjectPtr> out;
  out.reserve(items_.size());
  for (const auto& [key, obj] : items_) out.push_back(obj);
  return out;
}

std::vector<std::string> Indexer::ListKeys() const {
  ReaderMutexLock lock(mu_);
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& [key, obj] : items_) out.push_back(key);
  return out;
}

ObjectPtr Indexer::GetByKey(std::string_view key) const {
  ReaderMutexLock lock(mu_);
  auto it = items_.find(key);
  return it == items_.end() ? nullptr : it->second;
}

size_t Indexer::Size() const {
  ReaderMutexLock lock(mu_);
  return items_.size();
}

std::string Indexer::ResourceVersion() const {
  ReaderMutexLock lock(mu_);
  return resource_version_;
}

Result<std::vector<ObjectPtr>> Indexer::ByIndex(std::string_view index, std::string_view value) const {
  ReaderMutexLock lock(mu_);
  auto idx = indices_.find(index);
  // An unknown index is an error, but a value nobody has is an empty list; the namespace lister
  // relies on this to choose its fallback.
  if (idx == indices_.end()) return New(fmt::format("index with name {} does not exist", index));
  std::vector<ObjectPtr> out;
  auto set = idx->second.find(value);
  if (set == idx->second.end()) return out;
  out.reserve(set->second.size());
  for (const auto& key : set->second) {
    auto it = items_.find(key);
    if (it != items_.end()) out.push_back(it->second);
  }
  return out;
}

Result<std::vector<std::string>> Indexer::IndexKeys(std::string_view index, std::string_view value) const {
  ReaderMutexLock lock(mu_);
  auto idx = indices_.find(index);
  if (idx == indices_.end()) return New(fmt::format("index with name {} does not exist", index));
  auto set = idx->second.find(value);
  if (set == idx->second.end()) return std::vector<std::string>{};
  return std::vector<std::string>(set->second.begin(), set->second.end());
}

std::vector<std::string> Indexer::ListIndexFuncValues(std::string_view index) const {
  ReaderMutexLock lock(mu_);
  std::vector<std::string> out;
  auto idx = indices_.find(index);
  // Unlike ByIndex, an unknown index gives an empty result here.
  if (idx == indices_.end()) return out;
  for (const auto& [value, keys] : idx->second) {
    if (!keys.empty()) out.push_back(value);
  }
  return out;
}

Error Indexer::AddIndexers(Indexers indexers) {
  WriterMutexLock lock(mu_);
  // Objects already stored would never be entered in the new index.
  if (!items_.empty()) return New("cannot add indexers to a store that already holds objects");
  // All names and functions are checked before anything changes, so a refused call adds none of
  // them.
  for (const auto& [name, fn] : indexers) {
    if (indexers_.count(name) != 0) return New(fmt::format("indexer conflict: {}", name));
    if (!fn) return New(fmt::format("indexer {} has no function", name));
  }
  for (auto& [name, fn] : indexers) {
    indices_[name];
    indexers_.emplace(name, std::move(fn));
  }
  return {};
}

// The caller holds the writer lock, as for the other Locked methods that change the store.
void Indexer::PutLocked(std::string key, ObjectPtr obj) {
  auto it = items_.find(key);
  if (it != items_.end()) {
    // The old entries must go first. If both versions have the value "default", indexing first and
    // unindexing second would erase the key just added.
    UnindexLocked(it->first, *it->second);
    IndexLocked(it->first, *obj);
    it->second = std::move(obj);
    return;
  }
  // Indexing reads the key and the object, so it precedes the moves.
  IndexLocked(key, *obj);
  items_.emplace(std::move(key), std::move(obj));
}

void Indexer::RemoveLocked(std::string_view key) {
  auto it = items_.find(key);
  if (it == items_.end()) return;
  // Uses the stored object, whose values are the ones in the indices, and runs before the erase
  // destroys it and its key.
  UnindexLocked(it->first, *it->second);
  items_.erase(it);
}

void Indexer::IndexLocked(const std::string& key, const Object& obj) {
  for (const auto& [name, fn] : indexers_) {
    auto& index = indices_[name];
    // An object with several values is entered under each; a repeated value adds nothing, as the
    // keys form a set.
    for (auto& value : fn(obj)) index[value].insert(key);
  }
}

// Runs the index functions again to find the entries to remove. They must give the same values as
// when the object was added, or its key stays behind in the index.
void Indexer::UnindexLocked(const std::string& key, const Object& obj) {
  for (const auto& [name, fn] : indexers_) {
    auto idx = indices_.find(name);
    if (idx == indices_.end()) continue;
    for (const auto& value : fn(obj)) {
      auto set = idx->second.find(value);
      if (set == idx->second.end()) continue;
      set->second.erase(key);
      // Empty sets are dropped so that values nobody uses any more do not pile up.
      if (set->second.empty()) idx->second.erase(set);
    }
  }
}

}  // namespace quarvel::kube
