/*
 * Refills the balance from elapsed time only when a token is reserved, and lets it go negative so
 * that later callers wait behind earlier ones.
 */
#include "lib/kube/workqueue/token_bucket.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "lib/core/thread_annotations.h"

namespace quarvel::kube::workqueue {

TokenBucket::TokenBucket(double qps, int burst, ClockPtr clock)
    : qps_(qps), burst_(burst), clock_(std::move(clock)), tokens_(burst), last_(clock_->Monotonic()) {}

Duration TokenBucket::Reserve() {
  MutexLock lock(mu_);
  const MonoTime now = clock_->Monotonic();
  if (now > last_) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * qps_);
    last_ = now;
  }
  tokens_ -= 1;
  if (tokens_ >= 0 || qps_ <= 0) return Duration::zero();
  // Debt divided by rate: a balance of -3 at 10 tokens a second waits 0.3 s.
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(-tokens_ / qps_));
}

}  // namespace quarvel::kube::workqueue
