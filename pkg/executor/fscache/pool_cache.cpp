/*
 * Keeps, for each function version, a group of pods with their active calls, and answers a call
 * with a pod, an order to specialise one, a place in a queue or a refusal. A call enters through
 * GetSvcValue and gives its slot back through MarkAvailable; a caller told to specialise reports
 * back through SetSvcValue or MarkSpecializationFailure. Locks are taken in the order map, group,
 * waiter, and no lock is held while a queued caller is suspended. A group is flagged removed when
 * it leaves the map, so GetSvcValue and SetSvcValue, having found it earlier, look the key up
 * again.
 */
#include "pkg/executor/fscache/pool_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <utility>

#include "lib/core/notification.h"
#include "pkg/error/error.h"

namespace quarvel::executor::fscache {

// One caller queued for a pod. Handing it a pod and its giving up exclude each other under `mu`, so a pod
// is counted for a caller only when that caller takes it.
struct PoolCache::Waiter {
  // A waiter starts in kWaiting and leaves it under mu, either to kServed by Deliver or to kGone
  // by whichever side first sees that the caller has left.
  enum class State { kWaiting, kServed, kGone };

  explicit Waiter(Context c) : ctx(std::move(c)) {}

  // True when the waiter took the pod; false when its caller has left.
  bool Deliver(FuncSvcPtr svc, const std::string& at) {
    {
      MutexLock lock(mu);
      // A caller whose context has ended but whose coroutine has not resumed yet is turned down
      // here too, so HandOff can offer the slot to the next in the queue.
      if (state != State::kWaiting || ctx.Done()) {
        state = State::kGone;
        return false;
      }
      state = State::kServed;
      value = std::move(svc);
      address = at;
    }
    // The pod and address are stored before the signal, because the woken caller reads them as
    // soon as it gets mu. The signal is sent with mu released.
    ready.Notify();
    return true;
  }
  bool Expired() {
    MutexLock lock(mu);
    // A served waiter is not expired even if its context has ended: it holds a slot, which
    // GetSvcValue itself gives back.
    return state == State::kGone || (state == State::kWaiting && ctx.Done());
  }

  Context ctx;
  Notification ready;
  Mutex mu;
  State state GUARDED_BY(mu) = State::kWaiting;
  FuncSvcPtr value GUARDED_BY(mu);
  std::string address GUARDED_BY(mu);
};

namespace {

struct PodInfo {
  FuncSvcPtr val;
  int64_t active_requests = 0;
  kube::Quantity current_cpu_usage;
  kube::Quantity cpu_limit;
};

// A CPU limit of zero is what a pod without limits (or an adopted pod, whose limit is not known) gets: it is
// not a limit. Read as one, such a pod would be refused as soon as it used any CPU, and every later call
// would specialise another pod.
bool CanTake(const PodInfo& pod, int64_t requests_per_pod) {
  return pod.active_requests < requests_per_pod &&
         (pod.cpu_limit.IsZero() || pod.current_cpu_usage.Cmp(pod.cpu_limit) <= 0);
}

}  // namespace

struct PoolCache::GroupState {
  Mutex mu;
  // Taken out of the map; a caller that finds this looks the key up again.
  bool removed GUARDED_BY(mu) = false;
  // Counts specialisations under way and queued callers together, so the specialisations alone are
  // svc_waiting minus the queue length. Code that adds to or takes from the queue must change
  // both.
  int64_t svc_waiting GUARDED_BY(mu) = 0;
  int64_t svc_retain GUARDED_BY(mu) = 0;
  // As the last call gave it; used to hand freed slots on.
  int64_t requests_per_pod GUARDED_BY(mu) = 1;
  bool deleted GUARDED_BY(mu) = false;
  std::map<std::string, PodInfo> svcs GUARDED_BY(mu);
  std::deque<std::shared_ptr<Waiter>> queue GUARDED_BY(mu);

  // Hands the pod at `address` to up to `free` queued callers, front first; every caller taken from the
  // queue stops being counted as waiting, served or not.
  void HandOff(const std::string& address, PodInfo& pod, int64_t free) REQUIRES(mu) {
    // A waiter that has left uses up no slot: with free = 1 and a departed caller in front of a
    // live one, the first is dropped and the second gets the pod.
    while (free > 0 && !queue.empty()) {
      std::shared_ptr<Waiter> waiter = std::move(queue.front());
      queue.pop_front();
      --svc_waiting;
      if (waiter->Deliver(pod.val, address)) {
        ++pod.active_requests;
        --free;
      }
    }
  }
  // Drops the queued callers that have left; returns how many.
  int64_t Expired() REQUIRES(mu) {
    int64_t removed_count = 0;
    for (auto it = queue.begin(); it != queue.end();) {
      if ((*it)->Expired()) {
        it = queue.erase(it);
        ++removed_count;
      } else {
        ++it;
      }
    }
    return removed_count;
  }
};

PoolCache::PoolCache(log::Logger logger) : logger_(std::move(logger)) {}
PoolCache::~PoolCache() = default;

PoolCache::GroupPtr PoolCache::Find(const crd::CacheKeyURG& key, bool create) {
  {
    // Most lookups find an existing group, so the shared lock is tried first. The returned group
    // can be removed before the caller locks it, which is why callers test removed afterwards.
    ReaderMutexLock lock(mu_);
    auto it = groups_.find(key);
    if (it != groups_.end()) return it->second;
  }
  if (!create) return nullptr;
  WriterMutexLock lock(mu_);
  // Another caller may have added the key between the two locks; try_emplace then leaves that
  // group in place and it is the one returned.
  auto [it, inserted] = groups_.try_emplace(key, nullptr);
  if (inserted) it->second = std::make_shared<GroupState>();
  return it->second;
}

void PoolCache::RemoveGroup(const crd::CacheKeyURG& key, const GroupPtr& group) {
  auto it = groups_.find(key);
  // The pointer is compared so that a newer group stored under the same key is not erased in place
  // of the one meant.
  if (it != groups_.end() && it->second == group) groups_.erase(it);
}

void PoolCache::DebugEntry(std::string_view msg, const crd::CacheKeyURG& key, const std::string& address,
                           int64_t active) const {
  // Tested first so that the key is not formatted on every call when debug logging is off.
  if (!logger_.Enabled(log::Level::kDebug)) return;
  logger_.Debug(msg, log::String("function", key.String()), log::String("address", address),
                log::Int("activeRequests", active));
}

boost::asio::awaitable<Result<FuncSvcPtr>> PoolCache::GetSvcValue(Context ctx, crd::CacheKeyURG key,
                                                                  int64_t requests_per_pod,
                                                                  int64_t concurrency) {
  std::shared_ptr<Waiter> waiter;
  while (true) {
    GroupPtr group = Find(key, /*create=*/false);
    // Several calls can find no group at the same moment and all be fresh. The emptiness test
    // under the group's lock lets just one of them count as the first call; the others go on to
    // the general rules below.
    bool fresh = false;
    if (group == nullptr) {
      group = Find(key, /*create=*/true);
      fresh = true;
    }
    MutexLock lock(group->mu);
    if (group->removed) continue;
    group->requests_per_pod = requests_per_pod;
    if (fresh && group->svcs.empty() && group->svc_waiting == 0 && group->queue.empty()) {
      // The first call for this version: it specialises the first pod.
      group->svc_waiting = 1;
      co_return error::MakeError(error::ErrorNotFound,
                                 fmt::format("function Name '{}' not found", key.String()))
          .ToError();
    }
    int64_t total = 0;
    // Pods are tried in address order, so calls fill the first pod that can take them before
    // moving to the next.
    for (auto& [address, pod] : group->svcs) {
      total += pod.active_requests;
      if (CanTake(pod, requests_per_pod)) {
        ++pod.active_requests;
        const int64_t active = pod.active_requests;
        FuncSvcPtr value = pod.val;
        lock.Unlock();
        DebugEntry("Increase active requests with getValue", key, address, active);
        co_return value;
      }
    }
    const int64_t queue_len = static_cast<int64_t>(group->queue.size());
    // Queued callers are taken out of svc_waiting here, leaving pods plus specialisations under
    // way. With 1 pod, svc_waiting 3 and 2 queued callers, used is 1 + 3 - 2 = 2.
    const int64_t used = static_cast<int64_t>(group->svcs.size()) + group->svc_waiting - queue_len;
    if (concurrency > 0 && used < concurrency) {
      // This counts the caller's specialisation. The caller must end it with SetSvcValue or
      // MarkSpecializationFailure, or it goes on using up a place in the concurrency.
      ++group->svc_waiting;
      co_return error::MakeError(error::ErrorNotFound, fmt::format("function '{}' not found", key.String()))
          .ToError();
    }
    // Compares the slots of all present and coming pods with the calls already claiming them; a
    // specialising caller claims one slot of its own pod. With 3 requests per pod, concurrency 1
    // and one specialisation under way, the next call sees 3 * 1 - (0 + 1) = 2 and queues, the one
    // after sees 3 - 2 = 1 and queues, and the fourth sees 0 and is refused.
    if (requests_per_pod * used - (total + group->svc_waiting) > 0) {
      ++group->svc_waiting;
      waiter = std::make_shared<Waiter>(ctx);
      group->queue.push_back(waiter);
      // Leaving the loop releases the group's lock, which must not be held across the wait: the
      // methods that serve the queue need it.
      break;
    }
    if (concurrency <= 0) {
      ++group->svc_waiting;
      co_return error::MakeError(error::ErrorNotFound,
                                 fmt::format("function '{}' all functions are busy", key.String()))
          .ToError();
    }
    // A refused caller is not counted anywhere, so it has nothing to give back.
    co_return error::MakeError(
        error::ErrorTooManyRequests,
        fmt::format("function '{}' concurrency '{}' limit reached.", key.String(), concurrency))
        .ToError();
  }

  // The result of the wait does not settle whether a pod was handed over, since a delivery can
  // race with the end of the context. The waiter's state, read under its lock, does.
  Error waited = co_await waiter->ready.Wait(ctx);
  FuncSvcPtr value;
  std::string address;
  {
    MutexLock lock(waiter->mu);
    if (waiter->state == Waiter::State::kServed) {
      value = waiter->value;
      address = waiter->address;
    } else {
      // From here on Deliver turns the waiter down. It stays in the queue, and in svc_waiting,
      // until HandOff reaches it or MarkSpecializationFailure drops it.
      waiter->state = Waiter::State::kGone;
    }
  }
  if (value != nullptr && !ctx.Done()) co_return value;
  // The caller left: a pod handed over in the meantime gets its slot back.
  if (value != nullptr) MarkAvailable(key, address);
  // The context can also end after a wait that succeeded, so its error is used next, and Canceled
  // makes sure the caller never gets an empty error.
  co_return waited ? waited : (ctx.Err() ? ctx.Err() : Canceled());
}

void PoolCache::SetSvcValue(const crd::CacheKeyURG& key, const std::string& address, FuncSvcPtr value,
                            const kube::Quantity& cpu_limit, int64_t requests_per_pod, int64_t svcs_retain) {
  while (true) {
    GroupPtr group = Find(key, /*create=*/true);
    MutexLock lock(group->mu);
    if (group->removed) continue;
    // An address already recorded keeps its active calls and gets one more; only its service and
    // limit are replaced.
    PodInfo& pod = group->svcs[address];
    group->svc_retain = svcs_retain;
    group->requests_per_pod = requests_per_pod;
    pod.val = std::move(value);
    ++pod.active_requests;
    // With 3 requests per pod, one specialisation and two queued callers, svc_waiting is 3. It
    // drops to 2 for the specialisation, free is min(2, 3 - 1) = 2, and HandOff serves both,
    // leaving svc_waiting 0 and 3 active calls.
    if (group->svc_waiting > 0) {
      --group->svc_waiting;
      const int64_t free = std::min<int64_t>(static_cast<int64_t>(group->queue.size()),
                                             requests_per_pod - pod.active_requests);
      group->HandOff(address, pod, free);
    }
    pod.cpu_limit = cpu_limit;
    const int64_t active = pod.active_requests;
    lock.Unlock();
    DebugEntry("Increase active requests with setValue", key, address, active);
    return;
  }
}

void PoolCache::MarkAvailable(const crd::CacheKeyURG& key, const std::string& address) {
  GroupPtr group = Find(key, /*create=*/false);
  if (group == nullptr) return;
  MutexLock lock(group->mu);
  auto it = group->svcs.find(address);
  if (group->removed || it == group->svcs.end()) return;
  PodInfo& pod = it->second;
  // The count is kept from going below zero, since a negative one would let the pod take more
  // calls than requests_per_pod.
  if (pod.active_requests < 1) {
    const int64_t active = pod.active_requests;
    lock.Unlock();
    logger_.Error("Invalid request to decrease active requests", log::String("function", key.String()),
                  log::String("address", address), log::Int("activeRequests", active));
    return;
  }
  --pod.active_requests;
  // A freed slot goes to a queued caller at once, rather than leaving it to wait for a specialisation
  // that may never come while this pod could serve it.
  if (!group->queue.empty() && CanTake(pod, group->requests_per_pod)) {
    // With 2 requests per pod and 2 active calls, the count has just dropped to 1, so one queued
    // caller is served and the pod is full again.
    group->HandOff(address, pod, group->requests_per_pod - pod.active_requests);
  }
  const int64_t active = pod.active_requests;
  lock.Unlock();
  DebugEntry("Decrease active requests", key, address, active);
}

Error PoolCache::DeleteValue(const crd::CacheKeyURG& key, const std::string& address) {
  WriterMutexLock map_lock(mu_);
  auto it = groups_.find(key);
  if (it == groups_.end()) return Error();
  // This copy keeps the group alive after RemoveGroup erases the map's pointer, so the lock
  // declared after it is still released on a live mutex.
  GroupPtr group = it->second;
  MutexLock lock(group->mu);
  group->svcs.erase(address);
  if (group->deleted && group->svcs.empty()) {
    group->removed = true;
    RemoveGroup(key, group);
  }
  return Error();
}

bool PoolCache::DeleteIdleValue(const crd::CacheKeyURG& key, const std::string& address) {
  WriterMutexLock map_lock(mu_);
  auto it = groups_.find(key);
  if (it == groups_.end()) return false;
  GroupPtr group = it->second;
  MutexLock lock(group->mu);
  auto pod = group->svcs.find(address);
  // The test and the erase happen under one group lock, so no call can take the pod in between.
  if (pod == group->svcs.end() || pod->second.active_requests > 0) return false;
  group->svcs.erase(pod);
  if (group->deleted && group->svcs.empty()) {
    group->removed = true;
    RemoveGroup(key, group);
  }
  return true;
}

void PoolCache::SetCPUUtilization(const crd::CacheKeyURG& key, const std::string& address,
                                  const kube::Quantity& usage) {
  while (true) {
    GroupPtr group = Find(key, /*create=*/true);
    MutexLock lock(group->mu);
    if (group->removed) continue;
    auto it = group->svcs.find(address);
    // Usage for an address the group does not hold is dropped; no pod entry is made for it.
    if (it != group->svcs.end()) it->second.current_cpu_usage = usage;
    return;
  }
}

void PoolCache::MarkSpecializationFailure(const crd::CacheKeyURG& key) {
  GroupPtr group = Find(key, /*create=*/false);
  if (group == nullptr) return;
  MutexLock lock(group->mu);
  if (group->removed) return;
  // True only while a specialisation is under way, so a surplus report does not take a queued
  // caller out of the count.
  if (static_cast<int64_t>(group->queue.size()) < group->svc_waiting) {
    --group->svc_waiting;
    // With one specialisation and two queued callers, svc_waiting falls from 3 to 2 and equals the
    // queue length. If one of the two has left, it is dropped and svc_waiting becomes 1; live
    // callers stay queued.
    if (static_cast<int64_t>(group->queue.size()) == group->svc_waiting)
      group->svc_waiting -= group->Expired();
  }
}

void PoolCache::MarkFuncDeleted(const crd::CacheKeyURG& key) {
  WriterMutexLock map_lock(mu_);
  // Groups to remove are collected first, because erasing from the map inside the loop over it
  // would invalidate the iterator.
  std::vector<std::pair<crd::CacheKeyURG, GroupPtr>> doomed;
  // Every version of the function is flagged: a version left unflagged would never be removed.
  for (auto& [k, group] : groups_) {
    if (k.uid != key.uid) continue;
    MutexLock lock(group->mu);
    group->deleted = true;
    if (group->svcs.empty() && group->svc_waiting == 0) doomed.emplace_back(k, group);
  }
  for (auto& [k, group] : doomed) {
    MutexLock lock(group->mu);
    group->removed = true;
    RemoveGroup(k, group);
  }
}

std::vector<FuncSvcPtr> PoolCache::ListAvailableValue() {
  std::vector<std::pair<crd::CacheKeyURG, GroupPtr>> groups;
  {
    ReaderMutexLock lock(mu_);
    groups.assign(groups_.begin(), groups_.end());
  }
  // Finds the highest generation per function UID among the groups present, so that older versions
  // retain nothing.
  std::unordered_map<std::string, int64_t> newest;
  for (const auto& [key, group] : groups) {
    auto [it, inserted] = newest.try_emplace(key.uid, key.generation);
    if (!inserted) it->second = std::max(it->second, key.generation);
  }
  std::vector<FuncSvcPtr> result;
  for (const auto& [key, group] : groups) {
    MutexLock lock(group->mu);
    if (group->removed) continue;
    const int64_t retain = (key.generation != newest[key.uid] || group->deleted) ? 0 : group->svc_retain;
    // Busy pods count towards the retained ones. With 3 pods, retain 1 and 2 of them busy, the
    // quota is 2 and the single idle pod is listed; with all 3 idle, the first two by address are.
    int64_t quota = static_cast<int64_t>(group->svcs.size()) - retain;
    if (quota <= 0) continue;
    for (const auto& [address, pod] : group->svcs) {
      DebugEntry("Reading active requests", key, address, pod.active_requests);
      if (quota > 0 && pod.active_requests == 0) {
        DebugEntry("Function service with no active requests", key, address, pod.active_requests);
        result.push_back(pod.val);
        --quota;
      }
    }
  }
  return result;
}

Error PoolCache::LogFnSvcGroup(std::ostream& out) {
  std::vector<GroupPtr> groups;
  {
    // The group pointers are copied so that the map's lock is not held while formatting and
    // writing.
    ReaderMutexLock lock(mu_);
    for (const auto& [key, group] : groups_) groups.push_back(group);
  }
  for (const GroupPtr& group : groups) {
    MutexLock lock(group->mu);
    out << fmt::format("svc_waiting:{}\tqueue_len:{}", group->svc_waiting, group->queue.size());
    // Each pod's part ends with its own newline, so only a group without pods needs one here.
    if (group->svcs.empty()) out << "\n";
    for (const auto& [address, pod] : group->svcs) {
      const std::string name = pod.val && pod.val->function ? pod.val->function->name : std::string();
      out << fmt::format(
          "\tfunction_name:{}\tfn_svc_address:{}\tactive_req:{}\tcurrent_cpu_usage:{}\tcpu_limit:{}\n", name,
          address, pod.active_requests, pod.current_cpu_usage.String(), pod.cpu_limit.String());
    }
    if (!out) return New("error writing function service group");
  }
  out.flush();
  if (!out) return New("error flushing function service group");
  return Error();
}

std::optional<PoolCache::GroupView> PoolCache::Group(const crd::CacheKeyURG& key) const {
  GroupPtr group;
  {
    ReaderMutexLock lock(mu_);
    auto it = groups_.find(key);
    if (it == groups_.end()) return std::nullopt;
    group = it->second;
  }
  MutexLock lock(group->mu);
  GroupView view;
  view.svc_waiting = group->svc_waiting;
  view.queue_len = static_cast<int64_t>(group->queue.size());
  view.svc_retain = group->svc_retain;
  view.deleted = group->deleted;
  for (const auto& [address, pod] : group->svcs) {
    view.pods[address] = PodView{pod.active_requests, pod.current_cpu_usage, pod.cpu_limit};
  }
  return view;
}

}  // namespace quarvel::executor::fscache
