// FunctionServiceCache: the record of the function services one executor type runs now. Every executor
// type owns one. Deployment-type services are indexed three ways (by function UID and resource version, by
// address, by function UID); pool pods live in the pod accounting (PoolCache) only.
//
// Each index is a sharded map (pkg/cache), so lookups on the request path take one short per-shard lock and
// never queue behind a process-wide one. Records are shared: lookups hand out copies, and the stored record's
// last-use time is stamped atomically by lookups and taps while reapers read it.
//
// Index invariant: an address or UID entry leads to the version of its function recorded last. A record
// whose address another function holds is refused, so an entry is never left reachable through one index
// only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/core/clock.h"
#include "lib/core/context.h"
#include "lib/core/result.h"
#include "lib/core/thread_annotations.h"
#include "lib/log/logger.h"
#include "lib/otel/attribute.h"
#include "pkg/cache/cache.h"
#include "pkg/crd/cache_key.h"
#include "pkg/executor/fscache/func_svc.h"
#include "pkg/executor/fscache/pool_cache.h"
#include "pkg/executor/metrics/metrics.h"

namespace quarvel::executor::fscache {

// A map many tasks use at once, each operation under the map's own lock.
template <typename K, typename V>
class ConcurrentMap final {
 public:
  std::optional<V> Load(const K& key) const {
    MutexLock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void Store(const K& key, V value) {
    MutexLock lock(mu_);
    map_[key] = std::move(value);
  }
  void Delete(const K& key) {
    MutexLock lock(mu_);
    map_.erase(key);
  }
  // A copy of the entries, for walks that must not hold the lock.
  std::vector<std::pair<K, V>> Snapshot() const {
    MutexLock lock(mu_);
    return std::vector<std::pair<K, V>>(map_.begin(), map_.end());
  }

 private:
  mutable Mutex mu_;
  std::unordered_map<K, V> map_ GUARDED_BY(mu_);
};

// The CacheKeyURG of a function's metadata.
crd::CacheKeyURG KeyURG(const v1::ObjectMeta& meta);

class FunctionServiceCache final {
 public:
  // `metrics`: where DeleteEntry observes running times (the shared metrics when null).
  explicit FunctionServiceCache(log::Logger logger, ClockPtr clock = RealClock(),
                                const metrics::Metrics* metrics = nullptr);
  FunctionServiceCache(const FunctionServiceCache&) = delete;
  FunctionServiceCache& operator=(const FunctionServiceCache&) = delete;

  // Lookups: a copy of the stored record with its last use set to now, or the index's not-found error
  // (code 2, "key '<key>' not found").
  Result<FuncSvc> GetByFunction(const v1::ObjectMeta& meta);
  Result<FuncSvc> GetByFunctionUID(const std::string& uid);
  // A pool pod of the function version with a free slot (see PoolCache::GetSvcValue); logs "Not found in
  // Cache" on any error.
  // `key`: the function version's (KeyURG of its metadata).
  boost::asio::awaitable<Result<FuncSvc>> GetFuncSvc(Context ctx, crd::CacheKeyURG key,
                                                     int64_t requests_per_pod, int64_t concurrency);

  // Records a deployment-type service. A new version: no record and no error. A version already recorded:
  // that record's last use is renewed and a copy of it is returned. The same address held by another
  // function is refused ("error caching fsvc: ..." wrapping exists, code 3) and nothing stays recorded; a
  // newer version of the same function takes over the address and UID entries from the older one, whose
  // record is dropped.
  Result<std::optional<FuncSvc>> Add(const FuncSvc& fsvc);
  // Records a newly specialised pool pod in the pod accounting with one active call.
  void AddFunc(const FuncSvc& fsvc, int64_t requests_per_pod, int64_t svcs_retain);

  // Sets the last use of the service at `address` to now.
  Error TouchByAddress(const std::string& address);

  // Recorded services (one per function UID) not used for strictly more than `age`.
  std::vector<FuncSvcPtr> ListOld(Duration age);
  // Idle pool pods beyond the retained ones, not used for strictly more than `age`.
  std::vector<FuncSvcPtr> ListOldForPool(Duration age);

  // Removes the service from the indexes (the address and UID entries only while they lead to it) and
  // observes its running time.
  void DeleteEntry(const FuncSvc& fsvc);
  // Removes a pool pod from its function's accounting.
  void DeleteFunctionSvc(const FuncSvc& fsvc);
  // Removes the record when its last use is at least `min_age` ago; true when it did.
  bool DeleteOld(const FuncSvc& fsvc, Duration min_age);
  // A pool pod's account removed when its last use is at least `min_age` ago and no call is active on it
  // now; true when it was.
  bool DeleteOldPoolCache(const FuncSvc& fsvc, Duration min_age);

  // Pool accounting, forwarded.
  void MarkAvailable(const crd::CacheKeyURG& key, const std::string& address) {
    pool_.MarkAvailable(key, address);
  }
  void SetCPUUtilizaton(const crd::CacheKeyURG& key, const std::string& address,
                        const kube::Quantity& usage) {
    pool_.SetCPUUtilization(key, address, usage);
  }
  void MarkSpecializationFailure(const crd::CacheKeyURG& key) { pool_.MarkSpecializationFailure(key); }
  void MarkFuncDeleted(const crd::CacheKeyURG& key) { pool_.MarkFuncDeleted(key); }

  // Writes the pod accounting to a new dump file (see CreateDumpFile).
  Error DumpDebugInfo(const Context& ctx);
  // Logs the by-function index ("function service cache" with item_count and cache lines).
  void Log();

  PoolCache& pool() { return pool_; }

  // Pool pods by pod name; the cache never touches it, the pool manager keeps it (specialisation,
  // connection events, pod clean-up).
  ConcurrentMap<std::string, FuncSvcPtr> PodToFsvc;
  // Pool pods (by the service's name) on which a websocket connection was seen; kept by the pool manager.
  ConcurrentMap<std::string, bool> WebsocketFsvc;
  const ClockPtr& clock() const { return clock_; }

 private:
  using MetaPtr = std::shared_ptr<const v1::ObjectMeta>;
  FuncSvc Stamped(const FuncSvcPtr& stored);
  // Drops the by-function record of `key` when present, observing its running time.
  void DropRecord(const crd::CacheKeyUR& key);

  log::Logger logger_;
  ClockPtr clock_;
  const metrics::Metrics* metrics_;
  std::shared_ptr<cache::Cache<crd::CacheKeyUR, FuncSvcPtr>> by_function_;
  std::shared_ptr<cache::Cache<std::string, MetaPtr>> by_address_;
  std::shared_ptr<cache::Cache<std::string, MetaPtr>> by_function_uid_;
  PoolCache pool_;
};

// Trace attributes of a record: "function-name", "function-namespace" (with function metadata),
// "environment-name", "environment-namespace" (with an environment), "address" (when set).
std::vector<otel::KeyValue> GetAttributesForFuncSvc(const FuncSvc* fsvc);

}  // namespace quarvel::executor::fscache
