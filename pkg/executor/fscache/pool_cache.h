// PoolCache: for every version of a pool-manager function, the account of the specialised pods serving it:
// how many calls each pod serves, its CPU use against its limit, how many specialisations are under way and
// which calls wait for a pod another call is specialising. For each call it decides whether a pod takes it,
// whether the caller specialises a new pod, waits for one, or is refused (the function's concurrency is
// used up).
//
// Function versions (CacheKeyURG) each have a group behind a mutex of its own; the map of groups is behind a
// reader/writer lock taken exclusively only to add or remove a group. Calls for different functions never
// wait for each other beyond that.
//
// Answers to a call (GetSvcValue):
//   - a pod with a free slot (fewer active calls than requests per pod, CPU use not above its limit): the
//     pod, with one more active call;
//   - no group yet: not found (2) "function Name '<key>' not found"; the caller specialises (counted);
//   - pods and specialisations under way below the concurrency: not found "function '<key>' not found";
//   - otherwise, free slots on pods or specialisations under way: the caller waits in the group's queue
//     until a pod is handed to it (a specialisation ends, or a pod's call ends) or its context ends;
//   - otherwise with no concurrency limit (<= 0): not found "function '<key>' all functions are busy";
//   - otherwise: too many requests (10) "function '<key>' concurrency '<n>' limit reached.".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/core/context.h"
#include "lib/core/result.h"
#include "lib/core/thread_annotations.h"
#include "lib/kube/quantity/quantity.h"
#include "lib/log/logger.h"
#include "pkg/crd/cache_key.h"
#include "pkg/executor/fscache/func_svc.h"

namespace quarvel::executor::fscache {

class PoolCache final {
 public:
  explicit PoolCache(log::Logger logger);
  ~PoolCache();
  PoolCache(const PoolCache&) = delete;
  PoolCache& operator=(const PoolCache&) = delete;

  // A pod of the function version with a free slot (one more active call on it), a coded error (see
  // above), or, when queued, the pod handed over later. A queued caller whose context ends gets the
  // context's error and holds no slot.
  boost::asio::awaitable<Result<FuncSvcPtr>> GetSvcValue(Context ctx, crd::CacheKeyURG key,
                                                         int64_t requests_per_pod, int64_t concurrency);
  // A newly specialised pod: recorded with one active call (the specialising caller's). When it ends a
  // specialisation under way, its free slots go to queued callers, first come first served.
  void SetSvcValue(const crd::CacheKeyURG& key, const std::string& address, FuncSvcPtr value,
                   const kube::Quantity& cpu_limit, int64_t requests_per_pod, int64_t svcs_retain);
  // One call on the pod ended. Its slot goes to the first queued caller when the pod can take one.
  void MarkAvailable(const crd::CacheKeyURG& key, const std::string& address);
  // Removes the pod; a group flagged deleted goes with its last pod. Never fails.
  Error DeleteValue(const crd::CacheKeyURG& key, const std::string& address);
  // As DeleteValue, only while no call is active on the pod: true when the pod was idle and is removed.
  // The idle reaper releases pods through it, so a call that took the pod after the reaper listed it is
  // never cut.
  bool DeleteIdleValue(const crd::CacheKeyURG& key, const std::string& address);
  void SetCPUUtilization(const crd::CacheKeyURG& key, const std::string& address,
                         const kube::Quantity& usage);
  // A specialisation under way failed: it is no longer counted; when none is left under way, queued
  // callers whose context has ended are dropped.
  void MarkSpecializationFailure(const crd::CacheKeyURG& key);
  // The function was deleted: every version of it (same UID) is flagged, keeps no retained pods, and goes
  // when its last pod goes (at once when it has no pod and nothing under way).
  void MarkFuncDeleted(const crd::CacheKeyURG& key);
  // Idle pods (no active call) beyond the ones each function version retains; the newest generation of a
  // function retains `svcs_retain` pods, older generations and deleted functions none.
  std::vector<FuncSvcPtr> ListAvailableValue();
  // One line per group ("svc_waiting:%d\tqueue_len:%d"), followed by one tab-separated part per pod.
  Error LogFnSvcGroup(std::ostream& out);

  // What a group holds now, for diagnostics and tests.
  struct PodView {
    int64_t active_requests = 0;
    kube::Quantity current_cpu_usage;
    kube::Quantity cpu_limit;
  };
  struct GroupView {
    int64_t svc_waiting = 0;
    int64_t queue_len = 0;
    int64_t svc_retain = 0;
    bool deleted = false;
    std::map<std::string, PodView> pods;
  };
  std::optional<GroupView> Group(const crd::CacheKeyURG& key) const;

  struct GroupState;
  struct Waiter;

 private:
  using GroupPtr = std::shared_ptr<GroupState>;
  // The live group of `key`, made when `create` and missing; null otherwise.
  GroupPtr Find(const crd::CacheKeyURG& key, bool create);
  // Takes the group out of the map. The caller flags it removed under its own lock first, so callers
  // already holding it look the key up again.
  void RemoveGroup(const crd::CacheKeyURG& key, const GroupPtr& group) REQUIRES(mu_);
  void DebugEntry(std::string_view msg, const crd::CacheKeyURG& key, const std::string& address,
                  int64_t active) const;

  log::Logger logger_;
  mutable SharedMutex mu_;
  std::unordered_map<crd::CacheKeyURG, GroupPtr> groups_ GUARDED_BY(mu_);
};

}  // namespace quarvel::executor::fscache
