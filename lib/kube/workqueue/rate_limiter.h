// How long an item waits before it is retried.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/core/clock.h"
#include "lib/core/thread_annotations.h"
#include "lib/kube/workqueue/token_bucket.h"

namespace quarvel::kube::workqueue {

template <typename T>
class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // The delay before the item may be handled again; counts as one more failure of the item.
  virtual Duration When(const T& item) = 0;
  // Clears the item's failures (call it when the item succeeded or was given up).
  virtual void Forget(const T& item) = 0;
  // The item's failures since it was last forgotten.
  virtual int NumRequeues(const T& item) = 0;
};

template <typename T>
using RateLimiterPtr = std::unique_ptr<RateLimiter<T>>;

// base * 2^failures, at most `max_delay`.
template <typename T, typename Hash = std::hash<T>, typename KeyEqual = std::equal_to<T>>
class ItemExponentialFailureRateLimiter final : public RateLimiter<T> {
 public:
  ItemExponentialFailureRateLimiter(Duration base_delay, Duration max_delay)
      : base_delay_(base_delay), max_delay_(max_delay) {}

  Duration When(const T& item) override {
    int failures;
    {
      MutexLock lock(mu_);
      failures = failures_[item]++;
    }
    // In floating point, so that many failures saturate at the maximum instead of overflowing.
    const double backoff = static_cast<double>(base_delay_.count()) * std::pow(2.0, failures);
    if (backoff >= static_cast<double>(std::numeric_limits<int64_t>::max())) return max_delay_;
    return std::min(Duration(static_cast<int64_t>(backoff)), max_delay_);
  }
  void Forget(const T& item) override {
    MutexLock lock(mu_);
    failures_.erase(item);
  }
  int NumRequeues(const T& item) override {
    MutexLock lock(mu_);
    auto it = failures_.find(item);
    return it == failures_.end() ? 0 : it->second;
  }

 private:
  const Duration base_delay_;
  const Duration max_delay_;
  Mutex mu_;
  std::unordered_map<T, int, Hash, KeyEqual> failures_ GUARDED_BY(mu_);
};

// One token bucket for all items together; it keeps no per-item state.
template <typename T>
class BucketRateLimiter final : public RateLimiter<T> {
 public:
  BucketRateLimiter(double qps, int burst, ClockPtr clock) : bucket_(qps, burst, std::move(clock)) {}
  Duration When(const T&) override { return bucket_.Reserve(); }
  void Forget(const T&) override {}
  int NumRequeues(const T&) override { return 0; }

 private:
  TokenBucket bucket_;
};

// The longest delay of several limiters; every limiter counts every call.
template <typename T>
class MaxOfRateLimiter final : public RateLimiter<T> {
 public:
  explicit MaxOfRateLimiter(std::vector<RateLimiterPtr<T>> limiters) : limiters_(std::move(limiters)) {}

  Duration When(const T& item) override {
    Duration longest = Duration::zero();
    for (auto& limiter : limiters_) longest = std::max(longest, limiter->When(item));
    return longest;
  }
  void Forget(const T& item) override {
    for (auto& limiter : limiters_) limiter->Forget(item);
  }
  int NumRequeues(const T& item) override {
    int most = 0;
    for (auto& limiter : limiters_) most = std::max(most, limiter->NumRequeues(item));
    return most;
  }

 private:
  std::vector<RateLimiterPtr<T>> limiters_;
};

inline constexpr Duration kDefaultBaseDelay = std::chrono::milliseconds(5);
inline constexpr Duration kDefaultMaxDelay = std::chrono::seconds(1000);
inline constexpr double kDefaultQPS = 10;
inline constexpr int kDefaultBurst = 100;

// The controllers' default: per-item back-off from 5 ms doubling up to 1000 s, and overall 10 additions a
// second with a burst of 100; the longer delay applies.
template <typename T, typename Hash = std::hash<T>, typename KeyEqual = std::equal_to<T>>
RateLimiterPtr<T> DefaultControllerRateLimiter(ClockPtr clock = RealClock()) {
  std::vector<RateLimiterPtr<T>> limiters;
  limiters.push_back(std::make_unique<ItemExponentialFailureRateLimiter<T, Hash, KeyEqual>>(
      kDefaultBaseDelay, kDefaultMaxDelay));
  limiters.push_back(std::make_unique<BucketRateLimiter<T>>(kDefaultQPS, kDefaultBurst, std::move(clock)));
  return std::make_unique<MaxOfRateLimiter<T>>(std::move(limiters));
}

}  // namespace quarvel::kube::workqueue
