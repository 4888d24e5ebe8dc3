/*
 * Runs the work loop that kubesim's controllers share, and gives them helpers for ownership,
 * selectors and conditions. Keys enter a queue from handlers or timers; worker threads take them
 * out, call the subclass's Sync and either file the key again with back-off or forget it. Claim
 * settles which objects an owner controls, writing through the REST client while the worker waits.
 * The queue and the context are shared by all workers, and shutting the queue down is what ends
 * their loops.
 */
#include "tools/kubesim/controllers/controller.h"

#include <fmt/format.h>

#include <utility>

#include "lib/kube/informer/store.h"
#include "lib/kube/labels/label_selector.h"
#include "lib/kube/meta/object_meta.h"

namespace quarvel::tools::kubesim::controllers {

KeyedController::KeyedController(std::string name, kube::RestClientPtr client, Context ctx, LogFunc log,
                                 ClockPtr queue_clock)
    : name_(std::move(name)),
      client_(std::move(client)),
      ctx_(std::move(ctx)),
      log_(std::move(log)),
      queue_(kube::workqueue::NewDefaultRateLimitingQueue<std::string>(name_, std::move(queue_clock))) {}

// The subclass part is already destroyed here, and Sync with it. A subclass with running workers
// therefore has to call StopWorkers in its own destructor; this call then finds no threads left to
// join.
KeyedController::~KeyedController() { StopWorkers(); }

void KeyedController::StartWorkers(int workers) {
  // Threads are added to those already running, so a second call raises the number of workers.
  for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
}

void KeyedController::StopWorkers() {
  // Must come before the joins: a worker leaves its loop only when Get reports the shutdown. For
  // the same reason a worker must not call this, as it would be joining itself.
  queue_->ShutDown();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
}

void KeyedController::EnqueueObject(const json& obj) {
  std::string key = KeyOf(obj);
  if (!key.empty()) Enqueue(key);
}

// The timer holds the key by value and the queue weakly, and never touches `this`, so it neither
// needs the controller nor keeps its queue alive.
void KeyedController::EnqueueAfterOn(const ClockPtr& clock, const std::string& key, Duration delay) {
  std::weak_ptr<kube::workqueue::RateLimitingQueue<std::string>> queue = queue_;
  clock->AfterFunc(delay, [queue, key] {
    // A queue shut down takes nothing more.
    if (auto q = queue.lock()) q->Add(key);
  });
}

void KeyedController::Log(std::string_view text) const {
  if (log_) log_(text);
}

void KeyedController::Work() {
  while (true) {
    auto [key, shutdown] = queue_->Get();
    if (shutdown) return;
    // Stays empty when Sync throws or is skipped, which sends the key to Forget below instead of
    // to a retry.
    Error err;
    try {
      // Once the context has ended, the keys still queued are drained without being synced.
      if (!ctx_.Done()) err = Sync(key);
    } catch (const std::exception& e) {
      // An object of a shape no controller expects (a field of the wrong type): retrying cannot mend
      // it; its next change brings it back.
      Log(fmt::format("kubesim {}: syncing {}: {}", name_, key, e.what()));
    }
    if (err && !ctx_.Done()) {
      // A conflict is a cache behind the server: the retry reads the newer object, nothing to report.
      if (!kube::IsConflict(err)) Log(fmt::format("kubesim {}: syncing {}: {}", name_, key, err));
      queue_->AddRateLimited(key);
    } else {
      queue_->Forget(key);
    }
    // Reached on every path after Get returned a key: the queue treats the key as in progress
    // until then and would not hand it out again.
    queue_->Done(key);
  }
}

// Sorts each candidate by its controller reference: another owner's is skipped, the owner's own is
// kept or released, and an orphan that matches is adopted. A failed write does not stop the loop,
// so the other candidates are still handled, but the first such error becomes the result.
Result<std::vector<json>> KeyedController::Claim(const json& owner, const kube::Resource& owner_resource,
                                                 std::string_view owner_api_version,
                                                 std::string_view owner_kind,
                                                 const kube::labels::Selector& selector,
                                                 const kube::Resource& resource,
                                                 const std::vector<kube::ObjectPtr>& candidates) {
  const std::string uid = kube::meta::GetUID(owner);
  const std::string ns = kube::meta::GetNamespace(owner);
  const bool owner_going = kube::meta::IsBeingDeleted(owner);
  std::vector<json> owned;
  // Filled by the first orphan that could be adopted and reused for the rest: five orphans cost
  // one Get and five Updates, and no orphans cost no Get.
  std::optional<bool> can_adopt;
  Error first;
  for (const kube::ObjectPtr& candidate : candidates) {
    const json& obj = candidate->raw;
    auto ref = kube::meta::GetControllerOf(obj);
    const bool matches = SelectorMatches(selector, obj);
    if (ref) {
      // Compares uids, not names, so an owner deleted and made again under its old name does not
      // count as the same one.
      if (ref->uid != uid) continue;
      if (matches) {
        owned.push_back(obj);
        continue;
      }
      // An owner on its way out keeps what it has: the garbage collector takes them together.
      if (owner_going || kube::meta::IsBeingDeleted(obj)) continue;
      // The candidate is shared with the informer's cache; changes are made on a copy.
      json next = obj;
      kube::meta::RemoveOwnerReference(next, uid);
      auto w = Call(client_->Update(ctx_, resource, ns, next));
      // Not found means the object is already gone, which leaves nothing to release.
      if (!w.ok() && !kube::IsNotFound(w.error()) && !first) first = w.error();
      continue;
    }
    if (!matches || owner_going || kube::meta::IsBeingDeleted(obj)) continue;
    if (!can_adopt) {
      // The cache may still hold an owner that was deleted (or deleted and made again): adopting for it
      // would hand the object to the garbage collector.
      auto fresh = Call(client_->Get(ctx_, owner_resource, ns, kube::meta::GetName(owner)));
      // A missing owner only rules out adoption; any other failure leaves the question open and
      // ends the claim at once.
      if (!fresh.ok() && !kube::IsNotFound(fresh.error())) return fresh.error();
      can_adopt = fresh.ok() && kube::meta::GetUID(*fresh) == uid && !kube::meta::IsBeingDeleted(*fresh);
    }
    if (!*can_adopt) continue;
    json next = obj;
    kube::meta::UpsertOwnerReference(next,
                                     kube::meta::MakeControllerRef(owner, owner_api_version, owner_kind));
    auto w = Call(client_->Update(ctx_, resource, ns, next));
    if (w.ok()) {
      // Keeps the object Update returned rather than `next`, which still has the resourceVersion
      // from before the write.
      owned.push_back(std::move(w).value());
    } else if (!kube::IsNotFound(w.error()) && !first) {
      first = w.error();
    }
  }
  // The list may be incomplete after a failure, so the caller gets the error instead and cannot
  // act on a partial count.
  if (first) return Errorf("claiming {}: {}", resource.resource, first);
  return owned;
}

std::vector<std::string> KeyedController::MatchingOwners(const kube::SharedIndexInformerPtr& owners,
                                                         const json& obj) {
  std::vector<std::string> keys;
  for (const kube::ObjectPtr& o :
       owners->Lister().ByNamespace(kube::meta::GetNamespace(obj)).List(kube::labels::Selector())) {
    // An owner without spec.selector yields null here, which SelectorFromLabelSelector turns into
    // an error, so that owner is skipped. Several owners may match the same object, and each one's
    // key is returned.
    auto sel = SelectorFromLabelSelector(o->raw.value("/spec/selector"_json_pointer, json()));
    if (sel.ok() && SelectorMatches(*sel, obj)) keys.push_back(KeyOf(o->raw));
  }
  return keys;
}

bool SelectorMatches(const kube::labels::Selector& selector, const json& obj) {
  const auto labels = kube::meta::GetLabels(obj);
  return selector.Matches(kube::labels::Set(labels.begin(), labels.end()));
}

Result<kube::labels::Selector> SelectorFromLabelSelector(const json& ls) {
  if (!ls.is_object()) return Errorf("no selector");
  auto sel = kube::labels::FromLabelSelector(ls);
  if (!sel.ok()) return sel.error();
  // An empty selector would take every pod of the namespace: refused, as the workload controllers do.
  if (sel->Empty()) return Errorf("empty selector");
  return sel;
}

// The result points into `status` and is valid only until that document changes or goes away.
const json* FindCondition(const json& status, std::string_view type) {
  if (!status.is_object()) return nullptr;
  auto it = status.find("conditions");
  if (it == status.end() || !it->is_array()) return nullptr;
  for (const json& c : *it) {
    if (c.is_object() && c.value("type", "") == type) return &c;
  }
  return nullptr;
}

bool IsPodReady(const json& pod) {
  if (!pod.is_object() || !pod.contains("status")) return false;
  const json* c = FindCondition(pod["status"], "Ready");
  // A missing condition, "False" and "Unknown" all count as not ready.
  return c && c->value("status", "") == "True";
}

// A null deletionTimestamp counts as absent. A pod without a phase is active, since only
// "Succeeded" and "Failed" rule it out.
bool IsPodActive(const json& pod) {
  if (pod.contains("metadata") && pod["metadata"].contains("deletionTimestamp") &&
      !pod["metadata"]["deletionTimestamp"].is_null()) {
    return false;
  }
  const std::string phase = pod.value(json::json_pointer("/status/phase"), "");
  return phase != "Succeeded" && phase != "Failed";
}

// The empty string stands for an object no key can be made from; EnqueueObject drops such objects.
std::string KeyOf(const json& obj) {
  auto key = kube::MetaNamespaceKeyFunc(obj);
  return key.ok() ? *key : std::string();
}

// If Ready goes from "False" to "True", both times become `now`. If it is then set to "True" with
// a new message, lastTransitionTime stays and only lastUpdateTime moves. Setting identical values
// again changes neither, so the document stays equal.
void SetCondition(json& status, std::string_view type, std::string_view condition_status,
                  std::string_view reason, std::string_view message, const std::string& now,
                  bool with_update_time) {
  json& conds = status["conditions"];
  if (!conds.is_array()) conds = json::array();
  json* found = nullptr;
  for (json& c : conds) {
    if (c.is_object() && c.value("type", "") == type) found = &c;
  }
  if (!found) {
    conds.push_back(json{{"type", type}});
    // Taken after push_back, which may move the array's elements and leave earlier pointers
    // dangling.
    found = &conds.back();
  }
  json& c = *found;
  // Both comparisons need the old values, so they come before the assignments. A condition just
  // added has no status, so it counts as changed.
  const bool status_changed = c.value("status", "") != condition_status;
  const bool changed = status_changed || c.value("reason", "") != reason || c.value("message", "") != message;
  c["status"] = condition_status;
  c["reason"] = reason;
  c["message"] = message;
  if (status_changed || !c.contains("lastTransitionTime")) c["lastTransitionTime"] = now;
  if (with_update_time && (changed || !c.contains("lastUpdateTime"))) c["lastUpdateTime"] = now;
}

int64_t IntAt(const json& obj, const json::json_pointer& path, int64_t fallback) {
  if (!obj.contains(path)) return fallback;
  const json& v = obj.at(path);
  // A number with a fraction part, such as 3.0, or a number held as a string gives the fallback.
  return v.is_number_integer() ? v.get<int64_t>() : fallback;
}

std::string StringAt(const json& obj, const char* pointer) {
  // A pointer that is not empty must begin with "/", or this constructor throws.
  json::json_pointer p(pointer);
  return obj.contains(p) && obj.at(p).is_string() ? obj.at(p).get<std::string>() : std::string();
}

}  // namespace quarvel::tools::kubesim::controllers
