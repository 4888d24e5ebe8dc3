// Cache<K, V>: a map shared by many threads whose entries remember when they were inserted and last read,
// and may expire by either age. It indexes function services, environments, packages being built, running
// rollouts and the router's addresses and function references.
//
// The map is split into shards, each behind its own mutex, so lookups on the request path do not queue
// behind one lock; every operation on one key is atomic. Errors are coded (pkg/error): not found (2) for a
// missing or expired key, exists (3) for a set on a present key, invalid argument (4) for an unknown
// request kind.
#pragma once

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/core/clock.h"
#include "lib/core/error.h"
#include "lib/core/result.h"
#include "lib/core/thread_annotations.h"

namespace quarvel::cache {

// Request kinds of `Cache::Dispatch`.
enum RequestType : int {
  kGet = 0,
  kSet = 1,
  kDelete = 2,
  kExpire = 3,
  kCopy = 4,
};

// A moment with both readings: the wall time for messages, the monotonic time for ages.
struct Stamp {
  WallTime wall;
  MonoTime mono;
};

// How often a cache with an expiry drops its old entries.
inline constexpr Duration kSweepInterval = std::chrono::seconds(60);

// The text of a key in messages. A key type that defines its own text form is printed in it: a member
// `String()`, else a `ToString(key)` found next to the type, else a {fmt} formatter (so texts print
// unchanged and integers in decimal).
template <typename K>
std::string KeyText(const K& key) {
  if constexpr (requires {
                  { key.String() } -> std::convertible_to<std::string>;
                }) {
    return key.String();
  } else if constexpr (requires {
                         { ToString(key) } -> std::convertible_to<std::string>;
                       }) {
    return ToString(key);
  } else {
    static_assert(fmt::is_formattable<K>::value,
                  "cache keys need a text form: a String() member, a ToString(key) or a fmt::formatter");
    return fmt::format("{}", key);
  }
}

namespace internal {
// "key '<key>' not found", not found (2).
Error NotFound(const std::string& key);
// "key '<key>' expired (atime <atime>)", not found (2).
Error Expired(const std::string& key, const Stamp& atime);
// "key already exists", exists (3).
Error Exists();
// "invalid request type: <kind>", invalid argument (4).
Error InvalidRequest(int kind);
Stamp Now(const Clock& clock);
}  // namespace internal

// Keys need `Hash` (std::hash by default) and `KeyEqual`. V is a pointer or a record held by value; a
// pointer value is shared with every reader, and whoever mutates what it points to makes that safe.
template <typename K, typename V, typename Hash = std::hash<K>, typename KeyEqual = std::equal_to<K>>
class Cache final : public std::enable_shared_from_this<Cache<K, V, Hash, KeyEqual>> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  // One entry.
  struct Value {
    // Spelled out so that `try_emplace` can build an entry in place with compilers that lack
    // parenthesised aggregate initialisation.
    Value(Stamp ctime_in, Stamp atime_in, V value_in)
        : ctime(ctime_in), atime(atime_in), value(std::move(value_in)) {}

    Stamp ctime;  // insertion
    Stamp atime;  // last access: insertion, a successful get, or a set on the existing key
    V value;
  };
  using Map = std::unordered_map<K, V, Hash, KeyEqual>;

  struct SetResult {
    V existing_value{};
    Error error;
  };

  // The answer of `Dispatch`; which fields are filled depends on the kind.
  struct Response {
    Error error;
    V existing_value{};
    Map map_copy;
    V value{};
  };

  // An expiry of 0 switches that test off. Only a cache with an expiry sweeps, every `kSweepInterval` on
  // `clock`, the first sweep one interval after it is made.
  static std::shared_ptr<Cache> Make(Duration ctime_expiry, Duration atime_expiry, ClockPtr clock) {
    auto cache = std::make_shared<Cache>(Passkey{}, ctime_expiry, atime_expiry, std::move(clock));
    if (cache->expiring()) cache->ArmSweep();
    return cache;
  }

  Cache(Passkey, Duration ctime_expiry, Duration atime_expiry, ClockPtr clock)
      : ctime_expiry_(ctime_expiry), atime_expiry_(atime_expiry), clock_(std::move(clock)) {}

  ~Cache() {
    TimerPtr timer;
    {
      MutexLock lock(timer_mu_);
      timer = std::move(sweep_timer_);
    }
    if (timer) timer->Stop();
  }

  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The live value, its access time renewed. An entry found old is removed and answered as expired.
  Result<V> Get(const K& key) {
    // Access times matter only to a cache with an expiry (they show in its expiry message too).
    const bool track_time = expiring();
    const Stamp now = track_time ? internal::Now(*clock_) : Stamp{};
    Shard& shard = ShardFor(key);
    MutexLock lock(shard.mu);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) {
      lock.Unlock();
      return internal::NotFound(KeyText(key));
    }
    if (track_time && IsOldAt(it->second, now.mono)) {
      const Stamp atime = it->second.atime;
      auto doomed = shard.entries.extract(it);
      lock.Unlock();
      return internal::Expired(KeyText(key), atime);
    }
    if (track_time) it->second.atime = now;
    return it->second.value;
  }

  // Stores a new entry; a present key, whatever its age, keeps its value and gets its access time renewed,
  // and the answer is that value with "key already exists".
  SetResult Set(const K& key, V value) {
    const Stamp now = internal::Now(*clock_);
    SetResult result;
    {
      Shard& shard = ShardFor(key);
      MutexLock lock(shard.mu);
      auto [it, inserted] = shard.entries.try_emplace(key, now, now, std::move(value));
      if (inserted) return result;
      it->second.atime = now;
      result.existing_value = it->second.value;
    }
    result.error = internal::Exists();
    return result;
  }

  // Removes the key's entry if there is one; never fails.
  Error Delete(const K& key) {
    Shard& shard = ShardFor(key);
    MutexLock lock(shard.mu);
    auto doomed = shard.entries.extract(key);
    lock.Unlock();
    return Error();
  }

  // A snapshot of every entry, expired ones not yet swept included; access times stay as they are.
  // Every shard's lock is held at once (through an array of locks, which the lock analysis cannot follow),
  // so the snapshot is consistent across shards.
  Map Copy() NO_THREAD_SAFETY_ANALYSIS {
    std::array<std::unique_lock<Mutex>, kShards> locks;
    size_t total = 0;
    for (size_t i = 0; i < kShards; ++i) {
      locks[i] = std::unique_lock<Mutex>(shards_[i].mu);
      total += shards_[i].entries.size();
    }
    Map copy;
    copy.reserve(total);
    for (const Shard& shard : shards_) {
      for (const auto& [key, entry] : shard.entries) copy.emplace(key, entry.value);
    }
    return copy;
  }

  // True when an expiry is set and the entry is strictly older than it, by insertion or by last access.
  bool IsOld(const Value& entry) const { return IsOldAt(entry, clock_->Monotonic()); }

  // Removes every old entry. The sweep does this on its own; a cache without expiry has none.
  void Expire() {
    if (!expiring()) return;
    const MonoTime now = clock_->Monotonic();
    for (Shard& shard : shards_) {
      std::vector<Value> doomed;  // destroyed outside the lock: a value may own anything
      MutexLock lock(shard.mu);
      for (auto it = shard.entries.begin(); it != shard.entries.end();) {
        if (IsOldAt(it->second, now)) {
          doomed.push_back(std::move(it->second));
          it = shard.entries.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  // Serves a request by kind code (`RequestType`); any other code is answered with invalid argument.
  Response Dispatch(int kind, const K& key = K(), V value = V()) {
    Response response;
    switch (kind) {
      case kGet: {
        Result<V> got = Get(key);
        if (got.ok()) {
          response.value = std::move(got).value();
        } else {
          response.error = got.error();
        }
        break;
      }
      case kSet: {
        SetResult set = Set(key, std::move(value));
        response.existing_value = std::move(set.existing_value);
        response.error = std::move(set.error);
        break;
      }
      case kDelete:
        response.error = Delete(key);
        break;
      case kExpire:
        Expire();
        break;
      case kCopy:
        response.map_copy = Copy();
        break;
      default:
        response.error = internal::InvalidRequest(kind);
    }
    return response;
  }

  Duration ctime_expiry() const { return ctime_expiry_; }
  Duration atime_expiry() const { return atime_expiry_; }

 private:
  static constexpr size_t kShards = 16;

  struct alignas(64) Shard {
    Mutex mu;
    std::unordered_map<K, Value, Hash, KeyEqual> entries GUARDED_BY(mu);
  };

  bool expiring() const { return ctime_expiry_ != Duration::zero() || atime_expiry_ != Duration::zero(); }

  bool IsOldAt(const Value& entry, MonoTime now) const {
    if (ctime_expiry_ != Duration::zero() && now - entry.ctime.mono > ctime_expiry_) return true;
    return atime_expiry_ != Duration::zero() && now - entry.atime.mono > atime_expiry_;
  }

  Shard& ShardFor(const K& key) { return shards_[hash_(key) % kShards]; }

  // The timer holds the cache weakly: a cache that is dropped stops sweeping (its destructor stops the
  // timer), and one that is sweeping at that moment lives until the sweep has re-armed.
  void ArmSweep() {
    std::weak_ptr<Cache> weak = this->weak_from_this();
    TimerPtr timer = clock_->AfterFunc(kSweepInterval, [weak] {
      if (auto self = weak.lock()) {
        self->Expire();
        self->ArmSweep();
      }
    });
    MutexLock lock(timer_mu_);
    sweep_timer_ = std::move(timer);
  }

  const Duration ctime_expiry_;
  const Duration atime_expiry_;
  const ClockPtr clock_;
  [[no_unique_address]] Hash hash_;
  std::array<Shard, kShards> shards_;
  Mutex timer_mu_;
  TimerPtr sweep_timer_ GUARDED_BY(timer_mu_);
};

template <typename K, typename V, typename Hash = std::hash<K>, typename KeyEqual = std::equal_to<K>>
using CachePtr = std::shared_ptr<Cache<K, V, Hash, KeyEqual>>;

// An empty cache; see `Cache::Make`.
template <typename K, typename V, typename Hash = std::hash<K>, typename KeyEqual = std::equal_to<K>>
CachePtr<K, V, Hash, KeyEqual> MakeCache(Duration ctime_expiry, Duration atime_expiry,
                                         ClockPtr clock = RealClock()) {
  return Cache<K, V, Hash, KeyEqual>::Make(ctime_expiry, atime_expiry, std::move(clock));
}

}  // namespace quarvel::cache
