// A delaying work queue whose retries are spaced by a rate limiter. A worker that fails an item calls
// `AddRateLimited`; one that succeeds (or gives up) calls `Forget`, which resets the item's back-off.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "lib/kube/workqueue/delaying_queue.h"
#include "lib/kube/workqueue/rate_limiter.h"

namespace quarvel::kube::workqueue {

template <typename T, typename Hash = std::hash<T>, typename KeyEqual = std::equal_to<T>>
class RateLimitingQueue final : public DelayingQueue<T, Hash, KeyEqual> {
 public:
  RateLimitingQueue(RateLimiterPtr<T> limiter, ClockPtr clock = RealClock(), std::string name = "")
      : DelayingQueue<T, Hash, KeyEqual>(std::move(clock), std::move(name)), limiter_(std::move(limiter)) {}

  // Adds the item when the rate limiter says it may run again.
  void AddRateLimited(const T& item) { this->AddAfter(item, limiter_->When(item)); }
  void Forget(const T& item) { limiter_->Forget(item); }
  int NumRequeues(const T& item) { return limiter_->NumRequeues(item); }

 private:
  RateLimiterPtr<T> limiter_;
};

// A queue with the controllers' default rate limiter on the given clock.
template <typename T, typename Hash = std::hash<T>, typename KeyEqual = std::equal_to<T>>
std::unique_ptr<RateLimitingQueue<T, Hash, KeyEqual>> NewDefaultRateLimitingQueue(
    std::string name, ClockPtr clock = RealClock()) {
  auto limiter = DefaultControllerRateLimiter<T, Hash, KeyEqual>(clock);
  return std::make_unique<RateLimitingQueue<T, Hash, KeyEqual>>(std::move(limiter), std::move(clock),
                                                                std::move(name));
}

}  // namespace quarvel::kube::workqueue
