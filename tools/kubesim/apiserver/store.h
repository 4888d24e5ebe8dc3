// kubesim's object store: every object of every kind, one resourceVersion counter, the window of recent
// events that watches resume from, the watchers, and the garbage collector of owner references. One mutex
// guards it all; writes never wait on a watcher (each has a bounded queue of its own).
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/core/clock.h"
#include "lib/core/result.h"
#include "lib/core/thread_annotations.h"
#include "lib/kube/labels/field_selector.h"
#include "lib/kube/labels/selector.h"
#include "tools/kubesim/apiserver/resources.h"
#include "tools/kubesim/apiserver/status.h"

namespace quarvel::tools::kubesim {

using ObjectPtr = std::shared_ptr<const json>;

// The JSON text of an event's object: written by the first watch that sends the event, and shared by every
// other watch of it, so a write watched N times is serialized once rather than N times.
class EventText {
 public:
  const std::string& Of(const json& object) {
    std::call_once(once_, [&] { text_ = object.dump(); });
    return text_;
  }

 private:
  std::once_flag once_;
  std::string text_;
};

struct Event {
  uint64_t rv = 0;
  std::string type;  // ADDED, MODIFIED, DELETED
  std::string key;   // ResourceInfo::Key()
  std::string ns;
  ObjectPtr object;
  ObjectPtr old;  // MODIFIED: the state before
  // Set on the events of writes (null for the synthetic ADDED events a watch starts with).
  std::shared_ptr<EventText> text;
};

// Where a request points.
struct Target {
  ResourcePtr info;
  std::string version;  // the version the caller speaks (apiVersion of what it gets back)
  std::string ns;       // empty: cluster-scoped, or every namespace for list/watch
  std::string name;
};

enum class Subresource { kNone, kStatus };

struct WriteOptions {
  bool dry_run = false;
  // Internal loads (manifests given on the command line, restored state) keep the status they bring.
  bool keep_status = false;
};

struct ListOptions {
  kube::labels::Selector labels;
  kube::fields::Selector fields;
  int64_t limit = 0;
  std::string continue_token;
};

struct DeleteOptions {
  std::string propagation;  // "", Background, Foreground, Orphan
  std::optional<std::string> precondition_uid;
  std::optional<std::string> precondition_rv;
  bool dry_run = false;
  // Of a pod bound to a node (see StoreOptions::graceful_pod_deletion); unset: the pod's own
  // terminationGracePeriodSeconds (default 30).
  std::optional<int64_t> grace_period_seconds;
};

enum class PatchType { kMerge, kJson, kStrategic };

// One page of a list: the objects as stored (not yet in the caller's version) and the list's metadata.
struct ListPage {
  std::string kind;         // "PodList"
  std::string api_version;  // of the list and of its items, in the version the caller speaks
  json metadata;            // resourceVersion, continue, remainingItemCount
  std::vector<ObjectPtr> items;
};

// A watch's mailbox. The store pushes under its lock; the watch's own task drains it.
class Watcher {
 public:
  Watcher(std::string key, std::string ns, size_t limit)
      : key_(std::move(key)), ns_(std::move(ns)), limit_(limit) {}

  // Called (under the store lock) whenever there is something new: events, an overflow, a close.
  void SetWake(std::function<void()> wake) { wake_ = std::move(wake); }
  void Wake() const {
    if (wake_) wake_();
  }

  // Takes the queued events; `overflowed` tells the watch to end with an error, `closed` to just end.
  std::deque<Event> Drain(bool& overflowed, bool& closed);

  const std::string& key() const { return key_; }
  const std::string& ns() const { return ns_; }

 private:
  friend class Store;
  void Push(Event e);
  void Close();

  const std::string key_;
  const std::string ns_;
  const size_t limit_;
  std::function<void()> wake_;
  Mutex mu_;
  std::deque<Event> queue_ GUARDED_BY(mu_);
  bool overflowed_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};
using WatcherPtr = std::shared_ptr<Watcher>;

struct WatchStart {
  WatcherPtr watcher;
  // What the watch sends first: synthetic ADDED events for the current objects, or the window's events
  // after the requested version.
  std::vector<Event> initial;
  uint64_t rv = 0;  // the store's version when the watch started
};

struct StoreOptions {
  ClockPtr clock;
  size_t event_window = 1000;
  size_t watcher_queue_limit = 10000;
  std::function<void(std::string_view)> log;
  // Deleting a pod bound to a node with a grace period above zero only marks it (deletionTimestamp, now
  // plus the grace, and deletionGracePeriodSeconds); the node's kubelet stops its containers and then
  // deletes it with grace period 0. Only with a kubelet running: nothing else would finish the deletion.
  bool graceful_pod_deletion = false;
};

// Where the store reports its changes for durability (see Store::SetDurability).
struct Durability {
  // Called under the store's lock with every change, in resourceVersion order: {"rv", "key", "object"}
  // for an object stored, {"rv", "key", "ns", "name", "deleted": true} for one removed. It must not block
  // (the journal queues the line; the request that caused it waits for it to be durable).
  std::function<void(const json& change)> on_change;
  // Called under the store's lock before the counter passes the last reserved version, with the next
  // bound: once it returns, versions up to it are never handed out again, even after a crash (a watch
  // may have seen a version whose write was never made durable). Unset: no reservation.
  std::function<Error(uint64_t reserve_to)> reserve_versions;
};

// 400 for a field selector on a field the kind does not index (metadata.name and metadata.namespace always
// are).
Error CheckFieldSelector(const ResourceInfo& info, const kube::fields::Selector& sel);

class Store {
 public:
  explicit Store(StoreOptions options);
  ~Store();

  // Kinds.
  ResourcePtr Find(std::string_view group, std::string_view version, std::string_view resource) const;
  ResourcePtr FindKind(std::string_view group, std::string_view version, std::string_view kind) const;
  std::vector<ResourcePtr> Resources() const;
  std::vector<std::pair<std::string, std::vector<std::string>>> Groups() const;

  Result<json> Get(const Target& t) const;
  // The list object, items in the caller's version.
  Result<json> List(const Target& t, const ListOptions& o) const;
  // The same page without copying the objects: the lock is held only to pick them.
  Result<ListPage> ListObjects(const Target& t, const ListOptions& o) const;
  Result<json> Create(const Target& t, json obj, const WriteOptions& o = {});
  Result<json> Update(const Target& t, json obj, Subresource sub, const WriteOptions& o = {});
  Result<json> Patch(const Target& t, PatchType type, const json& patch, Subresource sub,
                     const WriteOptions& o = {});
  // The object (still there, being deleted) or a success Status (gone).
  Result<json> Delete(const Target& t, const DeleteOptions& o);
  // Deletes what a list with these options would show, each as Delete would; answers with the list of
  // what was deleted.
  Result<json> DeleteCollection(const Target& t, const ListOptions& lo, const DeleteOptions& o);

  // The autoscaling/v1 Scale of an object with a scale subresource.
  Result<json> GetScale(const Target& t) const;
  Result<json> UpdateScale(const Target& t, const json& scale, const WriteOptions& o = {});
  Result<json> PatchScale(const Target& t, PatchType type, const json& patch, const WriteOptions& o = {});

  // Registers a watch on the target's kind (and namespace, when set). `rv` empty or "0": start with the
  // current objects; otherwise resume after that version from the event window (410 when it is older).
  // `wake` runs (under the store's lock: it must not block) whenever the watcher has something new.
  Result<WatchStart> Watch(const Target& t, const std::string& rv, std::function<void()> wake);
  void Unwatch(const WatcherPtr& w);
  // The version a bookmark may report: the store's version when the watcher has nothing queued.
  std::optional<uint64_t> Progress(const WatcherPtr& w) const;
  // Ends every watch (shutdown).
  void CloseWatchers();

  uint64_t ResourceVersion() const;

  // Create, or replace what is there (manifests and restored state). `obj` names its kind.
  Error Apply(json obj);

  // The whole store as one document, and back (objects keep their uid and resourceVersion; the counter
  // continues from the saved one).
  json Snapshot() const;
  Error Restore(const json& snapshot);
  // Applies journal changes (as given to StoreOptions::on_change, or {"reserved": N}) newer than what the
  // store holds, after Restore; the counter continues after the newest version and reservation.
  void Replay(const std::vector<json>& changes);
  // From now on, report changes and reserve versions through these (after Restore and Replay).
  void SetDurability(Durability d);
  // No version past the current one was handed out (a clean shutdown, no writes after): the snapshot
  // need not make a restart skip the reserved ones.
  void SettleReservation();
  // True when something changed since the last call.
  bool TakeDirty();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarvel::tools::kubesim
