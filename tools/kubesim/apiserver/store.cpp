/*
 * Keeps the API objects of a simulated Kubernetes cluster in memory and serves creates, updates,
 * patches, deletes, lists and watches on them. Store's methods work under one mutex and leave the
 * work to Impl, whose Locked methods expect it held. A request's changes go through PutLocked or
 * RemoveLocked, which take a new resourceVersion, keep the uid and owner indexes in step, tell the
 * watchers and report to the journal hook. Both queue garbage collection work, which the request
 * drains with RunGcLocked before it answers. To bring back saved state, Restore loads a snapshot
 * and Replay then adds the newer journal changes.
 */
#include "tools/kubesim/apiserver/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <unordered_set>

#include "lib/core/strconv.h"
#include "lib/core/timefmt.h"
#include "lib/kube/validation/validation.h"
#include "pkg/utils/uuid/uuid.h"
#include "tools/kubesim/apiserver/patch.h"
#include "tools/kubesim/apiserver/protobuf.h"
#include "tools/kubesim/apiserver/services.h"
#include "tools/kubesim/apiserver/util.h"

namespace quarvel::tools::kubesim {

namespace labels = kube::labels;
namespace validation = kube::validation;
namespace fields = kube::fields;

namespace {

// Keys in the form of ResourceInfo::Key(): the resource and its group joined by a dot, or the bare
// resource for the core group. Comparing with them picks out the kinds that need extra work on a
// write or a delete.
constexpr std::string_view kCrdKey = "customresourcedefinitions.apiextensions.k8s.io";
constexpr std::string_view kNamespaceKey = "namespaces";
constexpr std::string_view kServicesKey = "services";
// These finalizers carry the propagation policy on the object itself, so it outlives the DELETE
// request. DeleteLocked adds them and FinishDeletion takes them off once the dependents are dealt
// with.
constexpr std::string_view kForeground = "foregroundDeletion";
constexpr std::string_view kOrphan = "orphan";

// Names an object by its place, not by pointer, so an index entry stays good when a new version
// replaces the object. Whoever holds one looks the object up again and must cope with it being
// gone. The default namespace, for one, is {"namespaces", "", "default"}.
struct Ref {
  std::string key;
  std::string ns;
  std::string name;
  auto operator<=>(const Ref&) const = default;
};

using ObjectMap = std::map<std::pair<std::string, std::string>, ObjectPtr>;

// Random lower-case letters and digits without vowels, as generated names use.
constexpr std::string_view kNameAlphabet = "bcdfghjklmnpqrstvwxz2456789";

// A missing list, a list of the wrong type and an empty one all give an empty vector, so callers
// need to test only empty(). Entries that are not strings are skipped.
std::vector<std::string> Finalizers(const json& obj) {
  std::vector<std::string> out;
  const json* f = GetPath(obj, "metadata.finalizers");
  if (f && f->is_array()) {
    for (const json& e : *f) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
  }
  return out;
}

bool Has(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

void SetFinalizers(json& obj, const std::vector<std::string>& f) {
  // The field goes away altogether instead of staying as [], so an object that lost its last
  // finalizer looks like one that had none.
  if (f.empty()) {
    obj["metadata"].erase("finalizers");
  } else {
    obj["metadata"]["finalizers"] = f;
  }
}

// A deletionTimestamp is the mark that deletion has begun; an explicit null counts as not set.
bool Deleting(const json& obj) {
  const json* d = GetPath(obj, "metadata.deletionTimestamp");
  return d && !d->is_null();
}

// Duplicates are kept. IndexOwners copes with them: it inserts into a set, and when erasing it
// skips an owner it no longer finds.
std::vector<std::string> OwnerUids(const json& obj) {
  std::vector<std::string> out;
  const json* refs = GetPath(obj, "metadata.ownerReferences");
  if (refs && refs->is_array()) {
    for (const json& r : *refs) {
      if (r.is_object() && r.contains("uid") && r["uid"].is_string())
        out.push_back(r["uid"].get<std::string>());
    }
  }
  return out;
}

// Values that are not strings are matched by their JSON text, so a bare true is selected as
// "true". CheckMetadata validates that same text.
labels::Set Labels(const json& obj) {
  labels::Set out;
  const json* l = GetPath(obj, "metadata.labels");
  if (l && l->is_object()) {
    for (const auto& [k, v] : l->items()) out.emplace(k, v.is_string() ? v.get<std::string>() : v.dump());
  }
  return out;
}

// The object without what does not count as a change of content.
json WithoutVersion(json obj) {
  // Works on its own copy, so the stored object stays as it is. UpdateLocked compares two such
  // copies to spot a write that changes nothing; a difference in managedFields alone does not
  // count.
  if (obj.contains("metadata") && obj["metadata"].is_object()) {
    obj["metadata"].erase("resourceVersion");
    obj["metadata"].erase("managedFields");
  }
  return obj;
}

// What the generation follows: everything but the metadata, and but the status when a subresource owns it.
json GenerationContent(json obj, bool status_subresource) {
  // An edit of labels alone leaves the two compared contents equal, and the generation stays;
  // spec.replicas going from 1 to 3 makes them differ and raises it by one.
  obj.erase("metadata");
  if (status_subresource) obj.erase("status");
  obj.erase("apiVersion");
  obj.erase("kind");
  return obj;
}

// Returns the problems found, at most one, with empty meaning valid. The name has to fit in one
// segment of a URL path, where "/" would split it, "%" would start an escape and the dot names
// would point elsewhere: "a/b" gives "may not contain '/'".
std::vector<std::string> PathSegment(std::string_view v) {
  if (v == "." || v == "..") return {fmt::format("may not be '{}'", v)};
  for (std::string_view bad : {"/", "%"}) {
    if (v.find(bad) != std::string_view::npos) return {fmt::format("may not contain '{}'", bad)};
  }
  return {};
}

std::vector<std::string> NameProblems(NameRule rule, std::string_view name) {
  switch (rule) {
    case NameRule::kSubdomain:
      return validation::IsDNS1123Subdomain(name);
    case NameRule::kLabel:
      return validation::IsDNS1123Label(name);
    case NameRule::kLabel1035:
      return validation::IsDNS1035Label(name);
    case NameRule::kPathSegment:
      return PathSegment(name);
  }
  return {};
}

// Dumping as a JSON string adds the quotes and escapes the content, so a name with a quote or a
// line break in it stays readable inside a message.
std::string Quoted(std::string_view s) { return json(std::string(s)).dump(); }

// Label and annotation keys and label values, checked as the API server checks them.
void CheckMetadata(const json& obj, std::vector<Cause>& causes) {
  // Problems are added to the caller's list without stopping at the first, so the client sees them
  // together in one Invalid answer.
  const json* l = GetPath(obj, "metadata.labels");
  if (l && l->is_object()) {
    for (const auto& [k, v] : l->items()) {
      for (const std::string& m : validation::IsQualifiedName(k)) {
        causes.push_back({"metadata.labels", fmt::format("Invalid value: {}: {}", Quoted(k), m)});
      }
      const std::string value = v.is_string() ? v.get<std::string>() : v.dump();
      for (const std::string& m : validation::IsValidLabelValue(value)) {
        causes.push_back({"metadata.labels", fmt::format("Invalid value: {}: {}", Quoted(value), m)});
      }
    }
  }
  const json* a = GetPath(obj, "metadata.annotations");
  if (a && a->is_object()) {
    for (const auto& [k, v] : a->items()) {
      // Annotation keys are checked in lower case, so capitals in the prefix before the slash,
      // which are refused in a label key, pass here. The message still quotes the key as it was
      // sent.
      for (const std::string& m : validation::IsQualifiedName(strconv::AsciiLower(k))) {
        causes.push_back({"metadata.annotations", fmt::format("Invalid value: {}: {}", Quoted(k), m)});
      }
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Watcher

void Watcher::Push(Event e) {
  {
    MutexLock lock(mu_);
    // Once closed or overflowed, a watcher takes no more events: anything queued after a gap would
    // hide from the reader that it missed something.
    if (closed_ || overflowed_) return;
    // At most limit_ events wait. With a limit of 100 and 100 queued, the next event sets the flag
    // and drops them all, since a stream with a hole in it cannot be followed.
    if (queue_.size() >= limit_) {
      overflowed_ = true;
      queue_.clear();
    } else {
      queue_.push_back(std::move(e));
    }
  }
  // Called after mu_ is released, so that whatever it wakes may call Drain, which takes mu_
  // itself. Emit calls Push with the Store's mutex held, though, so what runs from here must not
  // call back into the Store.
  Wake();
}

void Watcher::Close() {
  {
    // The queue is left alone, so the reader can still drain the events that came before the end.
    MutexLock lock(mu_);
    closed_ = true;
  }
  Wake();
}

// Flags and events are read under one lock and so belong together. The queue is left empty while
// the flags stay set; after an overflow the returned queue is empty, because Push cleared it.
std::deque<Event> Watcher::Drain(bool& overflowed, bool& closed) {
  MutexLock lock(mu_);
  overflowed = overflowed_;
  closed = closed_;
  return std::exchange(queue_, {});
}

// ---------------------------------------------------------------------------------------------------------------
// Store

struct Store::Impl {
  explicit Impl(StoreOptions o) : opts(std::move(o)), rng(std::random_device{}()) {
    // Allocation starts at a random address, as the real allocator picks at random: kubesims running
    // side by side (parallel tests) then rarely hand out the same address, which only one of their
    // proxies could listen on.
    service_ip_cursor = uint32_t(rng());
  }

  // Not guarded by mu: it is complete when the Store's constructor ends, which adds a clock if
  // none was given, and is only read from then on.
  StoreOptions opts;
  // The persistence hooks, unset until SetDurability. NextVersion and Record test each before
  // calling it, and call it with mu held, so a hook must not call into the Store.
  Durability durable GUARDED_BY(mu);
  mutable Mutex mu;
  Registry registry GUARDED_BY(mu);
  // The last version handed out, one counter for all kinds. NextVersion raises it before use, so
  // the first object of a fresh store gets 1.
  uint64_t rv GUARDED_BY(mu) = 0;
  uint32_t service_ip_cursor GUARDED_BY(mu) = 0;  // see ServiceAllocator::cursor
  // Versions up to this one may have been handed out before a crash; the counter never restarts below it.
  uint64_t reserved GUARDED_BY(mu) = 0;
  // Every event after this version is still in the window.
  uint64_t floor GUARDED_BY(mu) = 0;
  // The version of the restored snapshot: journal changes after it are not in the snapshot. The counter
  // may start higher (at the reservation), and changes between the two are still to be replayed.
  uint64_t restored GUARDED_BY(mu) = 0;
  // Resource key -> (namespace, name) -> object. The order of the pairs puts a namespace's objects
  // side by side, which the range scans in RemoveLocked and ListObjects need, and gives paging a
  // steady order. Objects are const and shared: a change puts a new one in place, so a reader may
  // keep its pointer after the lock is gone.
  std::map<std::string, ObjectMap, std::less<>> objects GUARDED_BY(mu);
  // Owner references name their owner by uid, and this finds the object behind one. An entry must
  // go when its object does, because CollectIfOrphaned takes a missing uid to mean that the owner
  // is gone.
  std::unordered_map<std::string, Ref> by_uid GUARDED_BY(mu);
  // Follows the ownerReferences of the stored objects, not the life of the owner: a uid can stand
  // here although no object has it.
  std::unordered_map<std::string, std::set<Ref>> dependents GUARDED_BY(mu);  // owner uid -> dependents
  // The latest events of all kinds together, oldest first, from which Watch serves a start at an
  // earlier version. A busy kind therefore also pushes out the events of a quiet one.
  std::deque<Event> window GUARDED_BY(mu);
  std::unordered_map<std::string, std::vector<WatcherPtr>> watchers GUARDED_BY(mu);
  // May hold the same object twice or objects already gone; RunGcLocked looks each one up afresh.
  std::deque<Ref> gc_work GUARDED_BY(mu);
  bool dirty GUARDED_BY(mu) = false;
  std::mt19937_64 rng GUARDED_BY(mu);

  void Log(std::string_view text) const {
    if (opts.log) opts.log(text);
  }

  std::string Now() const { return FormatRFC3339(opts.clock->Now()); }

  // Versions are reserved durably in blocks, so a reservation costs one sync per this many writes.
  static constexpr uint64_t kReserveBlock = 1000;

  uint64_t NextVersion() REQUIRES(mu) {
    // The block is reserved before a version from it is handed out, so a restart cannot give out
    // the same version again. From 0, the first write reserves up to 1000 and the next 999 need no
    // sync; the write that needs 1001 reserves up to 2000. If reserving fails, the write still
    // goes on and the next one tries again.
    if (durable.reserve_versions && rv + 1 > reserved) {
      if (Error e = durable.reserve_versions(rv + kReserveBlock)) {
        Log(fmt::format("kubesim: reserving resourceVersions: {}", e));
      } else {
        reserved = rv + kReserveBlock;
      }
    }
    return ++rv;
  }

  // Runs under mu right after the change was made, so the journal receives changes in version
  // order.
  void Record(json change) REQUIRES(mu) {
    if (durable.on_change) durable.on_change(change);
  }

  static std::string NewUid() { return utils::uuid::NewString(); }

  std::string RandomSuffix() REQUIRES(mu) {
    std::string s;
    // Five characters out of 27 give about 14.3 million suffixes. That does not rule out a clash,
    // so CreateLocked checks each name and tries again.
    for (int i = 0; i < 5; ++i) s += kNameAlphabet[rng() % kNameAlphabet.size()];
    return s;
  }

  // Null means either that nothing of this kind is stored or that there is no such object. The
  // pointer keeps showing the version found here even after a later write, so code that has
  // written must look the object up again.
  ObjectPtr FindLocked(std::string_view key, const std::string& ns, const std::string& name) const
      REQUIRES(mu) {
    auto k = objects.find(key);
    if (k == objects.end()) return nullptr;
    auto it = k->second.find({ns, name});
    return it == k->second.end() ? nullptr : it->second;
  }

  // Objects are stored under the first version of their kind. This copies one and stamps it with
  // the version the client used; the other fields are the same in each version.
  static json Present(const ResourceInfo& info, const std::string& version, const json& obj) {
    json out = obj;
    out["apiVersion"] = info.ApiVersion(version.empty() ? info.versions[0] : version);
    out["kind"] = info.kind;
    return out;
  }

  // Uses rv as it stands, so NextVersion must already have run for this change.
  void Emit(std::string type, const std::string& key, const std::string& ns, ObjectPtr obj, ObjectPtr old)
      REQUIRES(mu) {
    // The EventText is created once and shared by every copy of the event, in the watchers' queues
    // and in the window alike.
    Event e{rv, std::move(type), key, ns, std::move(obj), std::move(old), std::make_shared<EventText>()};
    auto w = watchers.find(key);
    if (w != watchers.end()) {
      for (const WatcherPtr& watcher : w->second) {
        // A watcher with an empty namespace follows all of them.
        if (watcher->ns().empty() || watcher->ns() == ns) watcher->Push(e);
      }
    }
    window.push_back(std::move(e));
    while (window.size() > opts.event_window) {
      // The floor rises to the version of the dropped event. With room for 3 events and 5, 6, 7
      // and 8 recorded, 5 goes and the floor is 5: a watch from 5 needs only 6 and later and can
      // be served, one from 4 cannot.
      floor = window.front().rv;
      window.pop_front();
    }
  }

  // Takes out the references of the old version first and then adds those of the new one, so an
  // owner named in both stays indexed. A null old_obj removes nothing, and an empty new_obj, as
  // for a removal, adds nothing.
  void IndexOwners(const Ref& ref, const json* old_obj, const json& new_obj) REQUIRES(mu) {
    if (old_obj) {
      for (const std::string& u : OwnerUids(*old_obj)) {
        auto d = dependents.find(u);
        if (d == dependents.end()) continue;
        d->second.erase(ref);
        // An emptied set must go, since FinishDeletion and CollectIfOrphaned read
        // dependents.count(uid) as "has dependents".
        if (d->second.empty()) dependents.erase(d);
      }
    }
    for (const std::string& u : OwnerUids(new_obj)) dependents[u].insert(ref);
  }

  // Stores `obj` (a new version of the object, or a new one) and tells the watchers.
  ObjectPtr PutLocked(const ResourceInfo& info, const std::string& ns, const std::string& name, json obj)
      REQUIRES(mu) {
    // The version comes first because the object, the event and the journal entry all carry it.
    NextVersion();
    obj["metadata"]["resourceVersion"] = std::to_string(rv);
    obj["apiVersion"] = info.ApiVersion(info.versions[0]);
    obj["kind"] = info.kind;
    const std::string key = info.Key();
    ObjectMap& m = objects[key];
    auto it = m.find({ns, name});
    // Held before the slot is overwritten: it decides between MODIFIED and ADDED, and its owner
    // references have to leave the index.
    ObjectPtr old = it == m.end() ? nullptr : it->second;
    auto ptr = std::make_shared<const json>(std::move(obj));
    m[{ns, name}] = ptr;
    const Ref ref{key, ns, name};
    by_uid[MetaString(*ptr, "uid")] = ref;
    IndexOwners(ref, old.get(), *ptr);
    Emit(old ? "MODIFIED" : "ADDED", key, ns, ptr, old);
    Record({{"rv", rv}, {"key", key}, {"object", *ptr}});
    dirty = true;
    // Only an object with owners or one being deleted can need the collector. It is just queued
    // here, as PutLocked also runs from within the collector; the request drains the queue later.
    if (!OwnerUids(*ptr).empty() || Deleting(*ptr)) gc_work.push_back(ref);
    // A definition is served from the moment it is stored. If it cannot be registered it stays
    // stored, and the failure is only logged.
    if (key == kCrdKey) {
      auto reg = registry.Register(*ptr);
      if (!reg.ok()) Log(fmt::format("kubesim: definition {} not served: {}", name, reg.error().Text()));
    }
    return ptr;
  }

  // Removes the object for good.
  void RemoveLocked(const Ref& ref) REQUIRES(mu) {
    auto k = objects.find(ref.key);
    // Removing what is not there does nothing: no version is spent and no event sent.
    if (k == objects.end()) return;
    auto it = k->second.find({ref.ns, ref.name});
    if (it == k->second.end()) return;
    ObjectPtr old = it->second;
    k->second.erase(it);
    NextVersion();
    // The event shows the last state but carries the version of the removal, so a watch resumed
    // from it goes on after the delete and does not see it twice.
    json last = *old;
    last["metadata"]["resourceVersion"] = std::to_string(rv);
    const std::string uid = MetaString(*old, "uid");
    by_uid.erase(uid);
    IndexOwners(ref, old.get(), json::object());
    Emit("DELETED", ref.key, ref.ns, std::make_shared<const json>(std::move(last)), nullptr);
    Record({{"rv", rv}, {"key", ref.key}, {"ns", ref.ns}, {"name", ref.name}, {"deleted", true}});
    dirty = true;
    // Dependents may have lost their last owner; owners deleting in the foreground may be done.
    if (auto d = dependents.find(uid); d != dependents.end()) {
      // The index entry stays, because the dependents still carry the reference; it empties as
      // they are rewritten or removed.
      for (const Ref& dep : d->second) gc_work.push_back(dep);
    }
    for (const std::string& owner : OwnerUids(*old)) {
      if (auto o = by_uid.find(owner); o != by_uid.end()) gc_work.push_back(o->second);
    }
    if (ref.key == kNamespaceKey) {
      // What the namespace held goes with it.
      for (const ResourcePtr& info : registry.All()) {
        if (!info->namespaced) continue;
        auto objs = objects.find(info->Key());
        if (objs == objects.end()) continue;
        // The names are copied out first, because DeleteLocked changes the map being walked.
        std::vector<std::string> names;
        // Pairs sort by namespace and then name, so {"team-a", ""} lands on the first object of
        // team-a, and the walk ends at the first one of another namespace.
        for (auto o = objs->second.lower_bound({ref.name, ""});
             o != objs->second.end() && o->first.first == ref.name; ++o) {
          names.push_back(o->first.second);
        }
        // Objects with finalizers are only marked here and go once those are taken off. The result
        // is ignored because an object may already have gone with one deleted earlier in the loop.
        for (const std::string& n : names) (void)DeleteLocked(*info, ref.name, n, "Background");
      }
    }
    if (ref.key == kCrdKey) DropDefinedKind(*old);
  }

  // A definition is gone: its objects go without further ado and its watches end.
  void DropDefinedKind(const json& crd) REQUIRES(mu) {
    const std::string group =
        GetPath(crd, "spec.group") ? GetPath(crd, "spec.group")->get<std::string>() : "";
    const json* plural = GetPath(crd, "spec.names.plural");
    if (!plural || !plural->is_string()) return;
    const std::string key = QualifiedResource(group, plural->get<std::string>());
    ResourcePtr info = registry.FindKey(key);
    // Only the definition that provides the served kind may tear it down. A built-in kind has no
    // crd_name, so a definition with the same key cannot remove it.
    if (!info || info->crd_name != MetaString(crd, "name")) return;
    if (auto objs = objects.find(key); objs != objects.end()) {
      // Copied out before the loop, since RemoveLocked erases from the map. It is called directly,
      // not through DeleteLocked, so finalizers do not hold these objects back.
      std::vector<Ref> refs;
      for (const auto& [nn, obj] : objs->second) refs.push_back({key, nn.first, nn.second});
      for (const Ref& r : refs) RemoveLocked(r);
    }
    // Comes after the removals, so the watchers get the DELETED events; Close leaves those in
    // their queues.
    if (auto w = watchers.find(key); w != watchers.end()) {
      for (const WatcherPtr& watcher : w->second) watcher->Close();
      watchers.erase(w);
    }
    registry.Unregister(key);
  }

  // Starts deleting an object as a DELETE with that propagation policy would: gone at once, or marked
  // with a deletionTimestamp while finalizers (the policy's own included) remain.
  Result<json> DeleteLocked(const ResourceInfo& info, const std::string& ns, const std::string& name,
                            std::string policy, const DeleteOptions* opts = nullptr) REQUIRES(mu) {
    const std::string key = info.Key();
    ObjectPtr cur = FindLocked(key, ns, name);
    if (!cur) return NotFound(info.group, info.resource, name);
    // Null for the deletes the store makes itself, for a namespace's content or from the
    // collector; preconditions and dry run belong to client requests.
    if (opts) {
      if (opts->precondition_uid && *opts->precondition_uid != MetaString(*cur, "uid")) {
        return Conflict(info.group, info.resource, name,
                        fmt::format("Precondition failed: UID in precondition: {}, UID in object meta: {}",
                                    *opts->precondition_uid, MetaString(*cur, "uid")));
      }
      if (opts->precondition_rv && *opts->precondition_rv != MetaString(*cur, "resourceVersion")) {
        return Conflict(
            info.group, info.resource, name,
            fmt::format("Precondition failed: ResourceVersion in precondition: {}, ResourceVersion in "
                        "object meta: {}",
                        *opts->precondition_rv, MetaString(*cur, "resourceVersion")));
      }
      // Placed after the checks, so a dry run meets the same NotFound and Conflict answers as a
      // real delete.
      if (opts->dry_run) return *cur;
    }
    // The parameter opts hides the member of that name, hence this->opts for the store's own
    // options.
    if (this->opts.graceful_pod_deletion && info.group.empty() && info.resource == "pods" &&
        !(opts && opts->dry_run)) {
      if (auto marked = MarkPodDeleting(info, ns, name, cur, opts)) return *marked;
    }
    std::vector<std::string> fin = Finalizers(*cur);
    // The size before the policy's finalizer is added tells below whether the list grew.
    const size_t before = fin.size();
    if (policy == "Foreground" && !Has(fin, kForeground)) fin.emplace_back(kForeground);
    if (policy == "Orphan" && !Has(fin, kOrphan)) fin.emplace_back(kOrphan);
    // A repeated delete keeps the first deletionTimestamp. It writes only when it brings a new
    // policy finalizer; otherwise the object is returned as it is and no version is spent.
    if (Deleting(*cur)) {
      if (fin.size() == before) return *cur;
      json next = *cur;
      SetFinalizers(next, fin);
      return *PutLocked(info, ns, name, std::move(next));
    }
    // Nothing holds the object, so it goes now and the answer is a Status instead of the object;
    // Store::Delete tells the two apart by kind. Dependents are not touched here: RemoveLocked
    // queues them for the collector.
    if (fin.empty()) {
      const std::string uid = MetaString(*cur, "uid");
      RemoveLocked({key, ns, name});
      return SuccessStatus(info.group, info.resource, name, uid);
    }
    json next = *cur;
    SetFinalizers(next, fin);
    // The timestamp makes PutLocked queue the object, and the collector then works off the
    // foreground or orphan finalizer within the same request.
    next["metadata"]["deletionTimestamp"] = Now();
    next["metadata"]["deletionGracePeriodSeconds"] = 0;
    return *PutLocked(info, ns, name, std::move(next));
  }

  // A pod in its grace period: its kubelet removes it once its containers are gone.
  bool HeldForKubelet(const ResourceInfo& info, const json& obj) const REQUIRES(mu) {
    // Each condition has to hold: graceful deletion switched on, a core pod, a grace above 0 and a
    // node. A pod without a node has no kubelet that could finish the job, so the collector must.
    if (!opts.graceful_pod_deletion || !info.group.empty() || info.resource != "pods") return false;
    const json* grace = GetPath(obj, "metadata.deletionGracePeriodSeconds");
    const json* node = GetPath(obj, "spec.nodeName");
    return grace && grace->is_number_integer() && grace->get<int64_t>() > 0 && node && node->is_string() &&
           !node->get<std::string>().empty();
  }

  // A bound pod deleted with a grace period is only marked, for its kubelet to stop it; a later delete
  // may shorten the grace but never lengthen it. nullopt: delete as any object.
  std::optional<json> MarkPodDeleting(const ResourceInfo& info, const std::string& ns,
                                      const std::string& name, const ObjectPtr& cur, const DeleteOptions* o)
      REQUIRES(mu) {
    const json* node = GetPath(*cur, "spec.nodeName");
    // An unbound pod has no containers to stop and is deleted like any other object.
    if (!node || !node->is_string() || node->get<std::string>().empty()) return std::nullopt;
    // The request's grace wins over the pod's terminationGracePeriodSeconds, and 30 is used when
    // neither is given. With 60 in the pod and 10 in the request the result is 10; a negative
    // value counts as 0.
    int64_t grace = 30;
    if (const json* g = GetPath(*cur, "spec.terminationGracePeriodSeconds"); g && g->is_number_integer())
      grace = g->get<int64_t>();
    if (o && o->grace_period_seconds) grace = *o->grace_period_seconds;
    if (grace < 0) grace = 0;
    if (Deleting(*cur)) {
      if (grace == 0) {
        // The kubelet's last word: its containers are gone.
        if (!Finalizers(*cur).empty()) return std::nullopt;
        const std::string uid = MetaString(*cur, "uid");
        RemoveLocked({info.Key(), ns, name});
        return SuccessStatus(info.group, info.resource, name, uid);
      }
      const json* had = GetPath(*cur, "metadata.deletionGracePeriodSeconds");
      // Marked with 30, a delete asking for 30 or 60 changes nothing, while one asking for 10 goes
      // on and marks the pod again, to end 10 seconds from now.
      if (had && had->is_number_integer() && had->get<int64_t>() <= grace) return *cur;
    } else if (grace == 0) {
      return std::nullopt;
    }
    json next = *cur;
    // This is the end of the grace period, not the time of the request: a pod deleted at 12:00:00
    // with 30 seconds gets 12:00:30. An object deleted without grace gets the current time in
    // DeleteLocked.
    next["metadata"]["deletionTimestamp"] = FormatRFC3339(opts.clock->Now() + std::chrono::seconds(grace));
    next["metadata"]["deletionGracePeriodSeconds"] = grace;
    return *PutLocked(info, ns, name, std::move(next));
  }

  // The garbage collector: runs until the work list is empty, within the request that caused the work, so
  // a client sees the consequences of its write as soon as the write returns.
  void RunGcLocked() REQUIRES(mu) {
    // Handling one entry can queue more, since PutLocked and RemoveLocked append, so the queue is
    // read anew each round and the entry is copied out before the work starts.
    while (!gc_work.empty()) {
      Ref ref = gc_work.front();
      gc_work.pop_front();
      ResourcePtr info = registry.FindKey(ref.key);
      ObjectPtr obj = FindLocked(ref.key, ref.ns, ref.name);
      if (!info || !obj) continue;
      if (Deleting(*obj)) {
        // A pod just marked often has no finalizers, and FinishDeletion would remove it at once
        // without leaving its kubelet time to stop it.
        if (HeldForKubelet(*info, *obj)) continue;
        FinishDeletion(*info, ref, obj);
      } else {
        CollectIfOrphaned(*info, ref, obj);
      }
    }
  }

  // Works off the two finalizers the store handles itself and removes the object when none is
  // left. Other finalizers wait for an update that takes them off.
  void FinishDeletion(const ResourceInfo& info, const Ref& ref, ObjectPtr obj) REQUIRES(mu) {
    std::vector<std::string> fin = Finalizers(*obj);
    const std::string uid = MetaString(*obj, "uid");
    // A copy, because DropOwnerRefs and DeleteLocked change the index during the loops below.
    const std::set<Ref> deps = dependents.count(uid) ? dependents[uid] : std::set<Ref>{};
    bool changed = false;
    if (Has(fin, kOrphan)) {
      // The references go before the owner does, so its removal does not queue these dependents as
      // having lost their owner.
      for (const Ref& dep : deps) DropOwnerRefs(dep, {uid});
      std::erase(fin, std::string(kOrphan));
      changed = true;
    }
    if (Has(fin, kForeground)) {
      bool blocked = false;
      for (const Ref& dep : deps) {
        ResourcePtr dinfo = registry.FindKey(dep.key);
        ObjectPtr dobj = FindLocked(dep.key, dep.ns, dep.name);
        if (!dinfo || !dobj) continue;
        if (!Deleting(*dobj)) {
          // A dependent with dependents of its own is deleted in the foreground too, so a tree
          // goes from its leaves up; one without can go directly.
          const bool has_deps = dependents.count(MetaString(*dobj, "uid")) > 0;
          (void)DeleteLocked(*dinfo, dep.ns, dep.name, has_deps ? "Foreground" : "Background");
          // The delete may have removed the dependent or stored a new version of it, so the
          // earlier pointer no longer tells.
          dobj = FindLocked(dep.key, dep.ns, dep.name);
        }
        // Only a dependent that is still there and asks for it holds the owner. When it goes,
        // RemoveLocked queues its owners, and this check runs again.
        if (dobj && BlocksOwner(*dobj, uid)) blocked = true;
      }
      if (!blocked) {
        std::erase(fin, std::string(kForeground));
        changed = true;
      }
    }
    if (fin.empty()) {
      // Other finalizers may remain without anything having changed, and then nothing is written:
      // PutLocked queues a deleting object again, so a write without a change would keep
      // RunGcLocked going forever.
      RemoveLocked(ref);
    } else if (changed) {
      json next = *obj;
      SetFinalizers(next, fin);
      PutLocked(info, ref.ns, ref.name, std::move(next));
    }
  }

  // Only the reference to this owner counts; blockOwnerDeletion set for another owner does not
  // hold this one.
  static bool BlocksOwner(const json& dep, const std::string& owner_uid) {
    const json* refs = GetPath(dep, "metadata.ownerReferences");
    if (!refs || !refs->is_array()) return false;
    for (const json& r : *refs) {
      if (r.is_object() && r.value("uid", "") == owner_uid && r.value("blockOwnerDeletion", false))
        return true;
    }
    return false;
  }

  void DropOwnerRefs(const Ref& dep, const std::vector<std::string>& uids) REQUIRES(mu) {
    ResourcePtr info = registry.FindKey(dep.key);
    ObjectPtr obj = FindLocked(dep.key, dep.ns, dep.name);
    if (!info || !obj) return;
    json next = *obj;
    json& refs = next["metadata"]["ownerReferences"];
    json kept = json::array();
    for (const json& r : refs) {
      if (!r.is_object() || !Has(uids, r.value("uid", ""))) kept.push_back(r);
    }
    // Nothing matched, so no version is spent. This also covers a missing list: operator[] then
    // made a null, whose size is 0 like that of kept.
    if (kept.size() == refs.size()) return;
    if (kept.empty()) {
      next["metadata"].erase("ownerReferences");
    } else {
      refs = std::move(kept);
    }
    PutLocked(*info, dep.ns, dep.name, std::move(next));
  }

  // An object whose owners are all gone is deleted; one that keeps some owner loses the references to
  // the missing ones.
  void CollectIfOrphaned(const ResourceInfo& info, const Ref& ref, ObjectPtr obj) REQUIRES(mu) {
    const json* refs = GetPath(*obj, "metadata.ownerReferences");
    // An object without owner references belongs to nobody and is not collected.
    if (!refs || !refs->is_array() || refs->empty()) return;
    // Solid owners live on, dangling ones cannot be found, and waiting ones are in foreground
    // deletion and wait for this object to go. With one solid and one dangling owner the object
    // stays and loses the second reference; with only a dangling one it is deleted.
    std::vector<std::string> solid, dangling, waiting;
    for (const json& r : *refs) {
      if (!r.is_object()) continue;
      const std::string uid = r.value("uid", "");
      auto o = by_uid.find(uid);
      // A namespaced owner must live in the dependent's namespace.
      if (o == by_uid.end() || (!o->second.ns.empty() && o->second.ns != ref.ns)) {
        dangling.push_back(uid);
        continue;
      }
      ObjectPtr owner = FindLocked(o->second.key, o->second.ns, o->second.name);
      if (owner && Deleting(*owner) && Has(Finalizers(*owner), kForeground)) {
        waiting.push_back(uid);
      } else {
        solid.push_back(uid);
      }
    }
    if (!solid.empty()) {
      std::vector<std::string> drop = dangling;
      // References to owners in foreground deletion are dropped too, since through BlocksOwner
      // they could hold back an owner whose dependent stays.
      drop.insert(drop.end(), waiting.begin(), waiting.end());
      if (!drop.empty()) DropOwnerRefs(ref, drop);
      return;
    }
    const std::vector<std::string> fin = Finalizers(*obj);
    std::string policy = "Background";
    // Passes the foreground deletion of a waiting owner on to the levels below. Otherwise a policy
    // finalizer already on the object is respected, and Background is the rest.
    if (!waiting.empty() && dependents.count(MetaString(*obj, "uid"))) {
      policy = "Foreground";
    } else if (Has(fin, kOrphan)) {
      policy = "Orphan";
    } else if (Has(fin, kForeground)) {
      policy = "Foreground";
    }
    (void)DeleteLocked(info, ref.ns, ref.name, policy);
  }

  // ---- writes
  // -------------------------------------------------------------------------------------------------

  // What a real server refuses before it looks at the content: an object nested deeper than its clients
  // can read back, and values of the wrong type in the fields of a built-in kind.
  static Error CheckShape(const ResourceInfo& info, const std::string& version, const std::string& name,
                          const json& obj) {
    if (JsonDepth(obj) > kMaxObjectDepth) {
      return BadRequest(
          fmt::format("json: exceeded max depth (objects may nest at most {} levels)", kMaxObjectDepth));
    }
    // Kinds that come from a definition are checked for depth only, as the table of field types is
    // for built-in ones.
    if (!info.crd_name.empty()) return {};
    std::vector<Cause> causes =
        CheckFieldTypes(info.ApiVersion(version.empty() ? info.versions[0] : version), info.kind, obj);
    if (!causes.empty()) return Invalid(info.group, info.kind, name, std::move(causes));
    return {};
  }

  // A body without a kind passes, since the store fills it in itself. Metadata may be missing but
  // must not be of another type: the code after this indexes into it, which throws on a string,
  // for example.
  Error CheckKind(const ResourceInfo& info, const json& obj) const REQUIRES(mu) {
    if (obj.contains("kind") && obj["kind"].is_string() && !obj["kind"].get<std::string>().empty() &&
        obj["kind"] != info.kind) {
      return BadRequest(
          fmt::format("the kind of the object ({}) does not match the kind of the resource ({})",
                      obj["kind"].get<std::string>(), info.kind));
    }
    if (obj.contains("metadata") && !obj["metadata"].is_object()) {
      return BadRequest("metadata: expected an object");
    }
    return {};
  }

  // Cluster IPs are held by the Services that have them: one that goes frees its address.
  ServiceAllocator ServiceAllocatorLocked(const std::string& ns, const std::string& name) REQUIRES(mu) {
    // Built afresh for each write, so the addresses of deleted Services are free without any
    // bookkeeping. The Service being written is left out, so it can keep its own address. The set
    // is a picture of this moment and holds only while mu is held; the cursor points at the
    // member, so the next allocation goes on from there.
    auto held = std::make_shared<std::unordered_set<uint32_t>>();
    if (auto svcs = objects.find(std::string(kServicesKey)); svcs != objects.end()) {
      for (const auto& [nn, obj] : svcs->second) {
        if (nn.first == ns && nn.second == name) continue;
        if (auto a = ServiceClusterIP(*obj)) held->insert(*a);
      }
    }
    return {.taken = [held](uint32_t a) { return held->count(a) > 0; }, .cursor = &service_ip_cursor};
  }

  // Checks come first and then the fields the server sets, and nothing is stored before the end,
  // so a refused create leaves the stored objects unchanged.
  Result<json> CreateLocked(const Target& t, json obj, const WriteOptions& o) REQUIRES(mu) {
    const ResourceInfo& info = *t.info;
    if (Error e = CheckKind(info, obj)) return e;
    if (Error e = CheckShape(info, t.version, MetaString(obj, "name"), obj)) return e;
    json& meta = obj["metadata"];
    // A body without metadata passes CheckKind, and operator[] has just made a null there. From
    // here on, meta refers into obj, so a change to it is a change to the object.
    if (!meta.is_object()) meta = json::object();
    if (info.namespaced) {
      const std::string body_ns = MetaString(obj, "namespace");
      // A namespace in the body may be missing, and is then filled in from the request, but it may
      // not differ from it. For a cluster-scoped kind it is simply dropped.
      if (!body_ns.empty() && body_ns != t.ns) {
        return BadRequest(
            "the namespace of the provided object does not match the namespace sent on the request");
      }
      meta["namespace"] = t.ns;
    } else {
      meta.erase("namespace");
    }
    std::string name = MetaString(obj, "name");
    const std::string generate = MetaString(obj, "generateName");
    std::vector<Cause> causes;
    if (name.empty() && !generate.empty()) {
      // 58 characters plus the 5 random ones make 63, the longest DNS label.
      const std::string prefix = generate.substr(0, 58);
      // If all eight tries hit names in use, the last one is kept and the lookup further down
      // answers AlreadyExists.
      for (int tries = 0; tries < 8; ++tries) {
        name = prefix + RandomSuffix();
        if (!FindLocked(info.Key(), t.ns, name)) break;
      }
      meta["name"] = name;
    }
    if (name.empty()) {
      causes.push_back(
          {"metadata.name", "Required value: name or generateName is required", "FieldValueRequired"});
    } else {
      for (const std::string& m : NameProblems(info.name_rule, name)) {
        causes.push_back({"metadata.name", fmt::format("Invalid value: {}: {}", Quoted(name), m)});
      }
    }
    CheckMetadata(obj, causes);
    if (info.Key() == kCrdKey) {
      auto def = ResourceFromCrd(obj);
      if (!def.ok()) return def.error();
    }
    if (!causes.empty()) return Invalid(info.group, info.kind, name, std::move(causes));
    // Writes with keep_status, as Apply makes them, get past this; the field is erased below in
    // either case.
    if (!MetaString(obj, "resourceVersion").empty() && !o.keep_status) {
      return InternalError("resourceVersion should not be set on objects to be created");
    }
    if (FindLocked(info.Key(), t.ns, name)) return AlreadyExists(info.group, info.resource, name);

    meta["uid"] = NewUid();
    meta["creationTimestamp"] = Now();
    // These belong to the server. Dropping them keeps a client from creating, say, an object that
    // is already marked as deleting.
    for (const char* f : {"resourceVersion", "deletionTimestamp", "deletionGracePeriodSeconds", "selfLink",
                          "managedFields", "generation"}) {
      meta.erase(f);
    }
    if (info.sets_generation) meta["generation"] = 1;
    // Where status has its own subresource, a status sent with the create is ignored and a pod
    // starts out as Pending. With keep_status the given one stays.
    if (info.status_subresource && !o.keep_status) {
      obj.erase("status");
      if (info.Key() == "pods") obj["status"] = {{"phase", "Pending"}};
    }
    if (info.Key() == kNamespaceKey && !GetPath(obj, "status.phase")) obj["status"]["phase"] = "Active";
    // Built-in kinds that scale get one replica when none is given; without it ScaleOf would
    // report 0. Kinds from a definition are left as sent.
    if (info.scale_subresource && info.crd_name.empty() && !GetPath(obj, info.spec_replicas_path)) {
      SetPath(obj, info.spec_replicas_path, 1);
    }
    if (info.Key() == kCrdKey) SetDefinitionStatus(obj);
    if (info.Key() == kServicesKey) {
      // Null stands for "no former version"; UpdateLocked passes the stored Service instead.
      if (Error e = PrepareService(nullptr, obj, ServiceAllocatorLocked(t.ns, name))) return e;
    }
    // A dry run answers with the generated name, uid and defaults filled in, but takes no version
    // and stores nothing.
    if (o.dry_run) return Present(info, t.version, obj);
    ObjectPtr stored = PutLocked(info, t.ns, name, std::move(obj));
    // The collector may delete the new object right away, for example when its only owner
    // reference names a uid that does not exist. The answer still shows it as created.
    RunGcLocked();
    return Present(info, t.version, *stored);
  }

  void SetDefinitionStatus(json& crd) REQUIRES(mu) {
    // Parsing fills in the singular and list kind that the definition may leave out. Callers have
    // refused an invalid definition before this, so the early return only guards the lines below.
    auto def = ResourceFromCrd(crd);
    if (!def.ok()) return;
    json names = crd["spec"]["names"];
    names["singular"] = def->singular;
    names["listKind"] = def->list_kind;
    std::string storage;
    for (const json& v : crd["spec"]["versions"]) {
      if (v.value("storage", false)) storage = v.value("name", "");
    }
    const std::string now = Now();
    crd["status"] = {
        {"acceptedNames", names},
        {"storedVersions", json::array({storage})},
        {"conditions", json::array({{{"type", "NamesAccepted"},
                                     {"status", "True"},
                                     {"reason", "NoConflicts"},
                                     {"message", "no conflicts found"},
                                     {"lastTransitionTime", now}},
                                    {{"type", "Established"},
                                     {"status", "True"},
                                     {"reason", "InitialNamesAccepted"},
                                     {"message", "the initial names have been accepted"},
                                     {"lastTransitionTime", now}}})},
    };
  }

  // PUT, Patch and scale writes all end up here with a complete object, so the version check, the
  // field rules and the events are the same for each.
  Result<json> UpdateLocked(const Target& t, json body, Subresource sub, const WriteOptions& o) REQUIRES(mu) {
    const ResourceInfo& info = *t.info;
    ObjectPtr old = FindLocked(info.Key(), t.ns, t.name);
    if (!old) return NotFound(info.group, info.resource, t.name);
    if (Error e = CheckKind(info, body)) return e;
    if (Error e = CheckShape(info, t.version, t.name, body)) return e;
    if (!body.contains("metadata")) body["metadata"] = json::object();
    const std::string body_name = MetaString(body, "name");
    // The name is required: a body without one gives an empty string and is refused too.
    if (body_name != t.name) {
      return BadRequest(fmt::format("the name of the object ({}) does not match the name on the URL ({})",
                                    body_name, t.name));
    }
    if (info.namespaced) {
      const std::string body_ns = MetaString(body, "namespace");
      if (!body_ns.empty() && body_ns != t.ns) {
        return BadRequest(
            "the namespace of the provided object does not match the namespace sent on the request");
      }
    }
    const std::string body_rv = MetaString(body, "resourceVersion");
    // Optimistic locking: a body that says 41 while 42 is stored was built on an outdated read and
    // is refused. Without a version the write goes through whatever is stored.
    if (!body_rv.empty() && body_rv != MetaString(*old, "resourceVersion")) {
      return StaleConflict(info.group, info.resource, t.name);
    }

    json next;
    if (sub == Subresource::kStatus) {
      // A status write starts from the stored object and takes only the status from the body, so
      // changes to the spec or metadata sent with it have no effect. A body without a status
      // removes it.
      next = *old;
      if (body.contains("status")) {
        next["status"] = body["status"];
      } else {
        next.erase("status");
      }
    } else {
      next = std::move(body);
      // The reverse of the status write: here the body's status is ignored and the stored one
      // kept, so the two kinds of writer do not overwrite each other.
      if (info.status_subresource && !o.keep_status) {
        if (old->contains("status")) {
          next["status"] = (*old)["status"];
        } else {
          next.erase("status");
        }
      }
      json& meta = next["metadata"];
      const json& old_meta = (*old)["metadata"];
      // Carried over from the stored object, or removed if it has none, so an update can neither
      // take back a deletion nor start one.
      for (const char* f : {"uid", "creationTimestamp", "generation", "deletionTimestamp",
                            "deletionGracePeriodSeconds", "name", "namespace"}) {
        if (old_meta.contains(f)) {
          meta[f] = old_meta[f];
        } else {
          meta.erase(f);
        }
      }
      meta.erase("selfLink");
      std::vector<Cause> causes;
      // During deletion the list of finalizers may only shrink, or new ones could put off the end
      // again and again.
      if (Deleting(*old)) {
        std::vector<std::string> added;
        const std::vector<std::string> was = Finalizers(*old);
        for (const std::string& f : Finalizers(next)) {
          if (!Has(was, f)) added.push_back(Quoted(f));
        }
        if (!added.empty()) {
          causes.push_back(
              {"metadata.finalizers",
               fmt::format("Forbidden: no new finalizers can be added if the object is being deleted, "
                           "found new finalizers []string{{{}}}",
                           fmt::join(added, ", ")),
               "FieldValueForbidden"});
        }
      }
      CheckMetadata(next, causes);
      if (info.Key() == kCrdKey) {
        auto def = ResourceFromCrd(next);
        if (!def.ok()) return def.error();
      }
      if (!causes.empty()) return Invalid(info.group, info.kind, t.name, std::move(causes));
      if (info.Key() == kServicesKey) {
        if (Error e = PrepareService(old.get(), next, ServiceAllocatorLocked(t.ns, t.name))) return e;
      }
    }
    // Version, kind and resourceVersion are set to the stored values, so the comparison below sees
    // real changes only and not, for instance, the API version the client wrote in.
    next["apiVersion"] = (*old)["apiVersion"];
    next["kind"] = info.kind;
    next["metadata"]["resourceVersion"] = (*old)["metadata"]["resourceVersion"];
    // Nothing changed: the stored object is the answer, no version is taken and no watcher hears
    // of it.
    if (WithoutVersion(next) == WithoutVersion(*old)) return Present(info, t.version, *old);
    if (info.sets_generation && GenerationContent(next, info.status_subresource) !=
                                    GenerationContent(*old, info.status_subresource)) {
      // A missing generation counts as 0 and becomes 1.
      next["metadata"]["generation"] = (*old)["metadata"].value("generation", int64_t{0}) + 1;
    }
    // Has to come after the comparison above, because the fresh lastTransitionTime would make
    // every write look like a change.
    if (info.Key() == kCrdKey && sub == Subresource::kNone) SetDefinitionStatus(next);
    if (o.dry_run) return Present(info, t.version, next);
    // A deleting object left without finalizers is removed instead of stored. Starting from rv 41,
    // the answer shows 42 and the DELETED event carries 43.
    if (Deleting(next) && Finalizers(next).empty()) {
      NextVersion();  // the answer shows the last state; the removal below takes the next version
      next["metadata"]["resourceVersion"] = std::to_string(rv);
      json answer = Present(info, t.version, next);
      RemoveLocked({info.Key(), t.ns, t.name});
      RunGcLocked();
      return answer;
    }
    ObjectPtr stored = PutLocked(info, t.ns, t.name, std::move(next));
    // PutLocked may have queued it already; a second entry does no harm, since the collector looks
    // at the object as it is by then.
    gc_work.push_back({info.Key(), t.ns, t.name});
    RunGcLocked();
    return Present(info, t.version, *stored);
  }

  // Leaves the current object alone and returns a whole new one, which then has to pass the checks
  // of an ordinary update.
  Result<json> ApplyPatch(const ResourceInfo& info, const json& current, PatchType type, const json& patch)
      REQUIRES(mu) {
    switch (type) {
      case PatchType::kMerge:
        // Under the merge patch rules a patch that is not an object replaces the whole target,
        // which would leave no API object.
        if (!patch.is_object())
          return BadRequest("json: cannot unmarshal into map: merge patch is not an object");
        return MergePatch(current, patch);
      case PatchType::kJson:
        return JsonPatch(current, patch);
      case PatchType::kStrategic:
        if (!info.strategic_merge) {
          return UnsupportedMediaType("application/strategic-merge-patch+json",
                                      "application/json-patch+json, application/merge-patch+json, "
                                      "application/apply-patch+yaml");
        }
        return StrategicMergePatch(current, patch, info.kind);
    }
    return BadRequest("unknown patch type");
  }

  // A Scale is not stored anywhere but read out of the object at the paths its kind gives. A
  // replica count that is missing or not an integer reads as 0.
  json ScaleOf(const ResourceInfo& info, const json& obj) const REQUIRES(mu) {
    json meta = {{"name", MetaString(obj, "name")},
                 {"uid", MetaString(obj, "uid")},
                 {"resourceVersion", MetaString(obj, "resourceVersion")},
                 {"creationTimestamp", MetaString(obj, "creationTimestamp")}};
    if (info.namespaced) meta["namespace"] = MetaString(obj, "namespace");
    const json* spec = GetPath(obj, info.spec_replicas_path);
    const json* status = GetPath(obj, info.status_replicas_path);
    json scale = {
        {"apiVersion", "autoscaling/v1"},
        {"kind", "Scale"},
        {"metadata", meta},
        {"spec", {{"replicas", spec && spec->is_number_integer() ? spec->get<int64_t>() : 0}}},
        {"status", {{"replicas", status && status->is_number_integer() ? status->get<int64_t>() : 0}}}};
    std::string selector;
    // A kind from a definition names a path to a ready-made string. Built-in kinds have a selector
    // object that is turned into text; that of a ReplicationController is a bare label map such as
    // {"app": "web"} and is first wrapped in matchLabels.
    if (!info.label_selector_path.empty()) {
      const json* s = GetPath(obj, info.label_selector_path);
      if (s && s->is_string()) selector = s->get<std::string>();
    } else if (info.crd_name.empty()) {
      if (const json* s = GetPath(obj, "spec.selector")) {
        selector = info.Key() == "replicationcontrollers" && s->is_object() && !s->contains("matchLabels")
                       ? SelectorText({{"matchLabels", *s}})
                       : SelectorText(*s);
      }
    }
    if (!selector.empty()) scale["status"]["selector"] = selector;
    return scale;
  }

  // Writes the count into a copy of the stored object and sends that through UpdateLocked, so a
  // scale raises the generation and reaches the watchers like any other update.
  Result<json> UpdateScaleLocked(const Target& t, const json& scale, const WriteOptions& o) REQUIRES(mu) {
    const ResourceInfo& info = *t.info;
    ObjectPtr old = FindLocked(info.Key(), t.ns, t.name);
    if (!old) return NotFound(info.group, info.resource, t.name);
    if (!scale.is_object()) return BadRequest("the body of the request is not a Scale object");
    const json* replicas = GetPath(scale, "spec.replicas");
    const int64_t n = replicas && replicas->is_number_integer() ? replicas->get<int64_t>() : 0;
    if (n < 0) {
      return Invalid(
          "autoscaling", "Scale", t.name,
          {{"spec.replicas", fmt::format("Invalid value: {}: must be greater than or equal to 0", n)}});
    }
    // Checked here, because the copy passed on below carries the stored version and would satisfy
    // UpdateLocked's own check however old the Scale is.
    const std::string rv_text = MetaString(scale, "resourceVersion");
    if (!rv_text.empty() && rv_text != MetaString(*old, "resourceVersion")) {
      return StaleConflict(info.group, info.resource, t.name);
    }
    json next = *old;
    SetPath(next, info.spec_replicas_path, n);
    auto r = UpdateLocked(t, std::move(next), Subresource::kNone, o);
    if (!r.ok()) return r.error();
    return ScaleOf(info, *r);
  }

  // ---- reads
  // --------------------------------------------------------------------------------------------------

  bool Selected(const json& obj, const ListOptions& o) const REQUIRES(mu) {
    // An empty selector is skipped, which saves building the label set for each object of a plain
    // list.
    if (!o.labels.Empty() && !o.labels.Matches(Labels(obj))) return false;
    return o.fields.Empty() || o.fields.Matches(obj);
  }
};

// The two metadata fields work for every kind, and others only if the kind lists them. Refusing
// the rest tells the client about a mistyped field, where an empty list would not.
Error CheckFieldSelector(const ResourceInfo& info, const fields::Selector& sel) {
  for (const std::string& f : sel.Fields()) {
    if (f == "metadata.name" || f == "metadata.namespace") continue;
    if (Has(info.field_labels, f)) continue;
    return BadRequest(fmt::format("field label not supported: {}", f));
  }
  return {};
}

Store::Store(StoreOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  if (!impl_->opts.clock) impl_->opts.clock = RealClock();
  // A new cluster has these namespaces.
  ResourcePtr ns = impl_->registry.FindKey(kNamespaceKey);
  // No lock is needed, as nobody else can reach the store yet. The four creates take versions 1 to
  // 4, so a fresh store does not start at 0.
  for (const char* name : {"default", "kube-system", "kube-public", "kube-node-lease"}) {
    (void)impl_->CreateLocked({ns, "v1", "", ""}, json{{"metadata", {{"name", name}}}}, {});
  }
  // The starting namespaces alone do not count as a change to be saved.
  impl_->dirty = false;
}

// Watchers are shared and can outlive the Store; closing wakes their readers, which would
// otherwise wait for events that no longer come.
Store::~Store() { CloseWatchers(); }

ResourcePtr Store::Find(std::string_view group, std::string_view version, std::string_view resource) const {
  MutexLock lock(impl_->mu);
  return impl_->registry.Find(group, version, resource);
}

ResourcePtr Store::FindKind(std::string_view group, std::string_view version, std::string_view kind) const {
  MutexLock lock(impl_->mu);
  return impl_->registry.FindKind(group, version, kind);
}

std::vector<ResourcePtr> Store::Resources() const {
  MutexLock lock(impl_->mu);
  return impl_->registry.All();
}

std::vector<std::pair<std::string, std::vector<std::string>>> Store::Groups() const {
  MutexLock lock(impl_->mu);
  return impl_->registry.Groups();
}

Result<json> Store::Get(const Target& t) const {
  MutexLock lock(impl_->mu);
  ObjectPtr obj = impl_->FindLocked(t.info->Key(), t.ns, t.name);
  if (!obj) return NotFound(t.info->group, t.info->resource, t.name);
  return Impl::Present(*t.info, t.version, *obj);
}

// Hands out shared pointers in stored form without copying any object; List stamps the requested
// version on them later.
Result<ListPage> Store::ListObjects(const Target& t, const ListOptions& o) const {
  const ResourceInfo& info = *t.info;
  ListPage page;
  page.kind = info.list_kind;
  page.api_version = info.ApiVersion(t.version.empty() ? info.versions[0] : t.version);
  MutexLock lock(impl_->mu);
  if (Error e = CheckFieldSelector(info, o.fields)) return e;
  // With an empty namespace this sorts before every object, otherwise right before the first one
  // in that namespace.
  std::pair<std::string, std::string> start{t.ns, ""};
  bool after_start = false;
  if (!o.continue_token.empty()) {
    auto decoded = Base64Decode(o.continue_token);
    json token = decoded ? json::parse(*decoded, nullptr, false) : json();
    if (!token.is_object() || !token.contains("start") || !token["start"].is_string()) {
      return BadRequest(
          "continue key is not valid: incorrect encoded start resourceVersion (version meta.k8s.io/v1)");
    }
    const std::string s = token["start"].get<std::string>();
    const size_t sep = s.find('/');
    if (sep == std::string::npos) return BadRequest("continue key is not valid: malformed start key");
    // "default/web" becomes {"default", "web"}, and the key of a cluster-scoped object starts with
    // the slash. The walk goes on at the first key above it, which works even if that object has
    // been deleted since.
    start = {s.substr(0, sep), s.substr(sep + 1)};
    after_start = true;
  }
  std::string next_key;
  int64_t remaining = 0;
  auto objs = impl_->objects.find(info.Key());
  if (objs != impl_->objects.end()) {
    auto it = after_start ? objs->second.upper_bound(start) : objs->second.lower_bound(start);
    for (; it != objs->second.end(); ++it) {
      if (!t.ns.empty() && it->first.first != t.ns) break;
      if (!impl_->Selected(*it->second, o)) continue;
      // A full page does not end the walk, as the rest is still counted. With a limit of 2 and 5
      // matches, 2 items are returned, remaining is 3 and next_key names the second item.
      if (o.limit > 0 && int64_t(page.items.size()) >= o.limit) {
        ++remaining;
        continue;
      }
      page.items.push_back(it->second);
      next_key = it->first.first + "/" + it->first.second;
    }
  }
  // Read under the same lock as the items, so a watch started from this version misses nothing
  // between the list and the watch.
  page.metadata = {{"resourceVersion", std::to_string(impl_->rv)}};
  if (remaining > 0) {
    // start is the last object delivered, not the next one. The rv is not read back: a later page
    // shows the objects as they are by then.
    json token = {{"v", "meta.k8s.io/v1"}, {"rv", impl_->rv}, {"start", next_key}};
    page.metadata["continue"] = Base64Encode(token.dump());
    // Left out when a selector is set, as the API server does.
    if (o.labels.Empty() && o.fields.Empty()) page.metadata["remainingItemCount"] = remaining;
  }
  return page;
}

Result<json> Store::List(const Target& t, const ListOptions& o) const {
  auto page = ListObjects(t, o);
  if (!page.ok()) return page.error();
  json items = json::array();
  // ListObjects has released the lock by now, so copying a long list does not hold up writers.
  for (const ObjectPtr& obj : page->items) items.push_back(Impl::Present(*t.info, t.version, *obj));
  return json{{"kind", page->kind},
              {"apiVersion", page->api_version},
              {"metadata", std::move(page->metadata)},
              {"items", std::move(items)}};
}

Result<json> Store::Create(const Target& t, json obj, const WriteOptions& o) {
  MutexLock lock(impl_->mu);
  return impl_->CreateLocked(t, std::move(obj), o);
}

Result<json> Store::Update(const Target& t, json obj, Subresource sub, const WriteOptions& o) {
  MutexLock lock(impl_->mu);
  return impl_->UpdateLocked(t, std::move(obj), sub, o);
}

Result<json> Store::Patch(const Target& t, PatchType type, const json& patch, Subresource sub,
                          const WriteOptions& o) {
  // Reading, patching and writing under one lock means no other write can come between, so a patch
  // that names no resourceVersion does not run into a conflict.
  MutexLock lock(impl_->mu);
  ObjectPtr old = impl_->FindLocked(t.info->Key(), t.ns, t.name);
  if (!old) return NotFound(t.info->group, t.info->resource, t.name);
  auto patched = impl_->ApplyPatch(*t.info, Impl::Present(*t.info, t.version, *old), type, patch);
  if (!patched.ok()) return patched.error();
  // A JSON Patch can replace the root of the document, with a string for example.
  if (!patched->is_object()) {
    return Invalid(t.info->group, t.info->kind, t.name,
                   {{"", "Invalid value: the patched object is not an object"}});
  }
  return impl_->UpdateLocked(t, std::move(patched).value(), sub, o);
}

Result<json> Store::Delete(const Target& t, const DeleteOptions& o) {
  MutexLock lock(impl_->mu);
  std::string policy = o.propagation.empty() ? "Background" : o.propagation;
  if (policy != "Background" && policy != "Foreground" && policy != "Orphan") {
    return Invalid(
        "", "DeleteOptions", "",
        {{"propagationPolicy",
          fmt::format("Unsupported value: \"{}\": supported values: \"Foreground\", \"Background\", "
                      "\"Orphan\", \"nil\"",
                      policy),
          "FieldValueNotSupported"}});
  }
  auto r = impl_->DeleteLocked(*t.info, t.ns, t.name, policy, &o);
  // Must run before the lock is released, or others would see an owner gone with its dependents
  // still there.
  impl_->RunGcLocked();
  if (!r.ok()) return r;
  // An object still there answers as it is now (the collector may have moved it on).
  if (r->value("kind", "") != "Status") {
    ObjectPtr now = impl_->FindLocked(t.info->Key(), t.ns, t.name);
    if (now) return Impl::Present(*t.info, t.version, *now);
    // The collector finished the deletion, as with a foreground delete that no dependent blocks:
    // marked first and then removed. The answer is the object as it was when marked.
    return Impl::Present(*t.info, t.version, *r);
  }
  return r;
}

Result<json> Store::DeleteCollection(const Target& t, const ListOptions& lo, const DeleteOptions& o) {
  // The limit of 0 means no paging, so the whole selection is deleted in one go.
  auto list = List(t, ListOptions{lo.labels, lo.fields, 0, ""});
  if (!list.ok()) return list;
  json deleted = json::array();
  for (const json& item : (*list)["items"]) {
    Target one = t;
    // The namespace comes from the item, since the target's is empty when the request spans all
    // namespaces.
    one.ns = MetaString(item, "namespace");
    one.name = MetaString(item, "name");
    auto r = Delete(one, o);
    // List and each Delete take the lock separately, so an object can vanish in between or fail a
    // precondition. Such items are left out of the answer, and the loop goes on with the others.
    if (r.ok()) deleted.push_back(item);
  }
  (*list)["items"] = std::move(deleted);
  return list;
}

Result<json> Store::GetScale(const Target& t) const {
  MutexLock lock(impl_->mu);
  ObjectPtr obj = impl_->FindLocked(t.info->Key(), t.ns, t.name);
  if (!obj) return NotFound(t.info->group, t.info->resource, t.name);
  return impl_->ScaleOf(*t.info, *obj);
}

Result<json> Store::UpdateScale(const Target& t, const json& scale, const WriteOptions& o) {
  MutexLock lock(impl_->mu);
  return impl_->UpdateScaleLocked(t, scale, o);
}

Result<json> Store::PatchScale(const Target& t, PatchType type, const json& patch, const WriteOptions& o) {
  MutexLock lock(impl_->mu);
  ObjectPtr obj = impl_->FindLocked(t.info->Key(), t.ns, t.name);
  if (!obj) return NotFound(t.info->group, t.info->resource, t.name);
  // The patch applies to the Scale and not to the object behind it, so strategic merge is accepted
  // here without asking whether the object's kind supports it.
  json scale = impl_->ScaleOf(*t.info, *obj);
  Result<json> patched = json();
  switch (type) {
    case PatchType::kMerge:
      patched = MergePatch(scale, patch);
      break;
    case PatchType::kJson:
      patched = JsonPatch(scale, patch);
      break;
    case PatchType::kStrategic:
      patched = StrategicMergePatch(scale, patch, "Scale");
      break;
  }
  if (!patched.ok()) return patched.error();
  return impl_->UpdateScaleLocked(t, *patched, o);
}

Result<WatchStart> Store::Watch(const Target& t, const std::string& rv_text, std::function<void()> wake) {
  MutexLock lock(impl_->mu);
  const ResourceInfo& info = *t.info;
  const std::string key = info.Key();
  WatchStart start;
  start.rv = impl_->rv;
  // Without a version, or with "0", the watch begins with the current objects as ADDED events,
  // each under its own version and ordered by namespace and name.
  if (rv_text.empty() || rv_text == "0") {
    auto objs = impl_->objects.find(key);
    if (objs != impl_->objects.end()) {
      for (const auto& [nn, obj] : objs->second) {
        if (!t.ns.empty() && nn.first != t.ns) continue;
        start.initial.push_back({ParseVersion(MetaString(*obj, "resourceVersion")).value_or(0), "ADDED", key,
                                 nn.first, obj, nullptr});
      }
    }
  } else {
    auto from = ParseVersion(rv_text);
    if (!from) return BadRequest(fmt::format("invalid resource version: {}", rv_text));
    // Starting exactly at the floor is fine, because the window holds every event after it. Below
    // it events may be missing, and the client has to list again.
    if (*from < impl_->floor) {
      return Gone(fmt::format("too old resource version: {} ({})", *from, impl_->floor + 1));
    }
    for (const Event& e : impl_->window) {
      // The client has already seen the state at the given version, so only later events count.
      if (e.rv <= *from || e.key != key) continue;
      if (!t.ns.empty() && e.ns != t.ns) continue;
      start.initial.push_back(e);
    }
  }
  start.watcher = std::make_shared<Watcher>(key, t.ns, impl_->opts.watcher_queue_limit);
  start.watcher->SetWake(std::move(wake));
  // Registered under the same lock that gathered the initial events, so each change lands either
  // there or in the queue, with none lost and none sent twice.
  impl_->watchers[key].push_back(start.watcher);
  return start;
}

void Store::Unwatch(const WatcherPtr& w) {
  MutexLock lock(impl_->mu);
  auto it = impl_->watchers.find(w->key());
  // The watcher may have been taken off the list before, by CloseWatchers or with its kind, and
  // that is no error.
  if (it == impl_->watchers.end()) return;
  std::erase(it->second, w);
  if (it->second.empty()) impl_->watchers.erase(it);
}

std::optional<uint64_t> Store::Progress(const WatcherPtr& w) const {
  MutexLock lock(impl_->mu);
  // The Store's mutex comes first and the watcher's second, as when Emit calls Push; the other way
  // round could deadlock. While the first is held no event can arrive, so an empty queue means
  // that the reader has taken everything up to rv.
  MutexLock wlock(w->mu_);
  if (!w->queue_.empty()) return std::nullopt;
  return impl_->rv;
}

void Store::CloseWatchers() {
  MutexLock lock(impl_->mu);
  for (auto& [key, list] : impl_->watchers) {
    for (const WatcherPtr& w : list) w->Close();
  }
  // Emptied so that later writes no longer push to closed watchers.
  impl_->watchers.clear();
}

uint64_t Store::ResourceVersion() const {
  MutexLock lock(impl_->mu);
  return impl_->rv;
}

Error Store::Apply(json obj) {
  if (!obj.is_object()) return New("a manifest document is not an object");
  const std::string kind = obj.value("kind", "");
  const std::string api_version = obj.value("apiVersion", "");
  if (kind == "List" && obj.contains("items") && obj["items"].is_array()) {
    for (json& item : obj["items"]) {
      // Each item takes the lock for itself, so it must not be held here. The first failure ends
      // the list, and the items before it stay applied.
      if (Error e = Apply(std::move(item))) return e;
    }
    return {};
  }
  // "apps/v1" gives group apps and version v1; a plain "v1" has no slash and means the core group.
  const size_t slash = api_version.find('/');
  const std::string group = slash == std::string::npos ? "" : api_version.substr(0, slash);
  const std::string version = slash == std::string::npos ? api_version : api_version.substr(slash + 1);
  MutexLock lock(impl_->mu);
  ResourcePtr info = impl_->registry.FindKind(group, version, kind);
  if (!info) return Errorf("no kind \"{}\" is registered for version \"{}\"", kind, api_version);
  Target t{info, version, "", MetaString(obj, "name")};
  if (info->namespaced) {
    t.ns = MetaString(obj, "namespace");
    if (t.ns.empty()) t.ns = "default";
  }
  // A version written in a manifest comes from some earlier state and would make the update fail
  // as stale; without it the manifest wins.
  if (obj.contains("metadata") && obj["metadata"].is_object()) obj["metadata"].erase("resourceVersion");
  WriteOptions o;
  o.keep_status = true;
  // Passes a copy, as the update below still needs the object. The lock is held across both, so
  // the object cannot disappear in between.
  auto created = impl_->CreateLocked(t, obj, o);
  if (created.ok()) return {};
  const StatusError* s = AsStatus(created.error());
  // Only AlreadyExists leads on to the update; any other refusal concerns the manifest itself and
  // is returned.
  if (!s || s->reason != "AlreadyExists") {
    return Errorf("{} {}/{}: {}", info->Key(), t.ns, t.name, created.error());
  }
  auto updated = impl_->UpdateLocked(t, std::move(obj), Subresource::kNone, o);
  if (!updated.ok()) return Errorf("{} {}/{}: {}", info->Key(), t.ns, t.name, updated.error());
  return {};
}

json Store::Snapshot() const {
  MutexLock lock(impl_->mu);
  json objects = json::array();
  // Definitions first, so a restore serves their kinds before it meets their objects.
  auto crds = impl_->objects.find(kCrdKey);
  if (crds != impl_->objects.end()) {
    for (const auto& [nn, obj] : crds->second) objects.push_back({{"key", kCrdKey}, {"object", *obj}});
  }
  for (const auto& [key, objs] : impl_->objects) {
    if (key == kCrdKey) continue;
    for (const auto& [nn, obj] : objs) objects.push_back({{"key", key}, {"object", *obj}});
  }
  // The event window is not saved, so after a restore a watch from an older version is answered
  // with Gone.
  return {{"resourceVersion", std::to_string(impl_->rv)},
          {"reserved", std::to_string(impl_->reserved)},
          {"objects", std::move(objects)}};
}

Error Store::Restore(const json& snapshot) {
  if (!snapshot.is_object() || !snapshot.contains("objects") || !snapshot["objects"].is_array()) {
    return New("state: not a kubesim state document");
  }
  Impl& s = *impl_;
  MutexLock lock(s.mu);
  // Also clears the namespaces the constructor made, which the snapshot brings itself. The maps
  // are then filled directly and not through PutLocked, since the objects must keep their versions
  // and nothing may be sent out or journaled.
  s.objects.clear();
  s.by_uid.clear();
  s.dependents.clear();
  s.window.clear();
  uint64_t held = ParseVersion(snapshot.value("resourceVersion", "0")).value_or(0);
  for (const json& entry : snapshot["objects"]) {
    const std::string key = entry.value("key", "");
    const json& obj = entry.contains("object") ? entry["object"] : json();
    if (!obj.is_object()) continue;
    // Relies on the definitions standing first in the list, as Snapshot writes them; an object
    // that comes before its definition would be dropped here.
    ResourcePtr info = s.registry.FindKey(key);
    if (!info) {
      s.Log(fmt::format("kubesim: state: dropping an object of unknown kind {}", key));
      continue;
    }
    const std::string ns = MetaString(obj, "namespace");
    const std::string name = MetaString(obj, "name");
    auto ptr = std::make_shared<const json>(obj);
    s.objects[key][{ns, name}] = ptr;
    const Ref ref{key, ns, name};
    s.by_uid[MetaString(obj, "uid")] = ref;
    s.IndexOwners(ref, nullptr, obj);
    // The highest version found in the objects counts as well, so the counter cannot fall below
    // any of them.
    held = std::max(held, ParseVersion(MetaString(obj, "resourceVersion")).value_or(0));
    if (key == kCrdKey) {
      auto reg = s.registry.Register(obj);
      if (!reg.ok())
        s.Log(fmt::format("kubesim: state: definition {} not served: {}", name, reg.error().Text()));
    }
  }
  // With content up to 1200 and a reservation up to 2000, restored becomes 1200 and rv 2000. The
  // next write gets 2001, because 1201 to 2000 may have been handed out before the stop.
  const uint64_t max_rv = std::max(held, ParseVersion(snapshot.value("reserved", "0")).value_or(0));
  s.restored = held;
  s.rv = max_rv;
  s.reserved = max_rv;
  // There are no events to offer from before this point, so a watch from an earlier version must
  // start over.
  s.floor = max_rv;
  s.dirty = false;
  return {};
}

void Store::SettleReservation() {
  MutexLock lock(impl_->mu);
  // Gives back the unused part of the block: with rv at 1234 and 2000 reserved, a snapshot taken
  // after this lets a restart go on at 1235. A write that comes later simply reserves a new block.
  impl_->reserved = impl_->rv;
}

void Store::SetDurability(Durability d) {
  // Changes made before this call have not reached the hooks.
  MutexLock lock(impl_->mu);
  impl_->durable = std::move(d);
}

void Store::Replay(const std::vector<json>& changes) {
  Impl& s = *impl_;
  MutexLock lock(s.mu);
  // Compared with the content of the snapshot and not with the counter: rv may stand at 2000 while
  // the changes from 1201 on still have to be applied.
  const uint64_t base = s.restored;
  uint64_t max_rv = s.rv;
  for (const json& c : changes) {
    if (!c.is_object()) continue;
    // An entry with a reservation changes no object and only keeps the counter from starting below
    // it.
    if (auto r = c.find("reserved"); r != c.end() && r->is_number_unsigned()) {
      max_rv = std::max(max_rv, r->get<uint64_t>());
      continue;
    }
    const uint64_t rv = c.value("rv", uint64_t{0});
    if (rv <= base) continue;  // already in the snapshot
    max_rv = std::max(max_rv, rv);
    const std::string key = c.value("key", "");
    ResourcePtr info = s.registry.FindKey(key);
    if (!info) continue;
    if (c.value("deleted", false)) {
      const Ref ref{key, c.value("ns", ""), c.value("name", "")};
      ObjectPtr old = s.FindLocked(key, ref.ns, ref.name);
      if (!old) continue;
      s.objects[key].erase({ref.ns, ref.name});
      s.by_uid.erase(MetaString(*old, "uid"));
      s.IndexOwners(ref, old.get(), json::object());
      if (key == kCrdKey)
        s.registry.Unregister(QualifiedResource(
            GetPath(*old, "spec.group") && GetPath(*old, "spec.group")->is_string()
                ? GetPath(*old, "spec.group")->get<std::string>()
                : "",
            GetPath(*old, "spec.names.plural") && GetPath(*old, "spec.names.plural")->is_string()
                ? GetPath(*old, "spec.names.plural")->get<std::string>()
                : ""));
      continue;
    }
    const json* obj = c.contains("object") ? &c["object"] : nullptr;
    if (!obj || !obj->is_object()) continue;
    const Ref ref{key, MetaString(*obj, "namespace"), MetaString(*obj, "name")};
    ObjectPtr old = s.FindLocked(key, ref.ns, ref.name);
    auto ptr = std::make_shared<const json>(*obj);
    s.objects[key][{ref.ns, ref.name}] = ptr;
    s.by_uid[MetaString(*obj, "uid")] = ref;
    s.IndexOwners(ref, old.get(), *obj);
    if (key == kCrdKey) (void)s.registry.Register(*obj);
  }
  s.rv = max_rv;
  s.reserved = std::max(s.reserved, max_rv);
  s.floor = max_rv;
  // Also true when nothing but the reservation moved the counter past the snapshot.
  s.dirty = max_rv != base;
}

bool Store::TakeDirty() {
  MutexLock lock(impl_->mu);
  // Read and reset in one step. Asking before taking the snapshot means that a write between the
  // two is saved once more and not missed.
  return std::exchange(impl_->dirty, false);
}

}  // namespace quarvel::tools::kubesim
