/*
 * Spaces out callers by letting the token count go below zero: the debt left by Reserve is the
 * delay that Wait sleeps.
 */
#include "lib/kube/rest/rate_limiter.h"

#include <algorithm>
#include <cmath>

#include "lib/core/asio_context.h"
#include "lib/core/thread_annotations.h"

namespace quarvel::kube {

TokenBucket::TokenBucket(double qps, int burst, ClockPtr clock)
    : qps_(qps),
      burst_(std::max(burst, 1)),
      clock_(std::move(clock)),
      tokens_(burst_),
      last_(clock_->Monotonic()) {}

Duration TokenBucket::Reserve() {
  if (qps_ <= 0) return Duration{0};
  MutexLock lock(mu_);
  MonoTime now = clock_->Monotonic();
  if (now > last_) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * qps_);
    last_ = now;
  }
  // At 5 qps and burst 1, three calls at one instant leave 0, -1 and -2 tokens, so they wait 0,
  // 200 and 400 ms.
  tokens_ -= 1;
  if (tokens_ >= 0) return Duration{0};
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(-tokens_ / qps_));
}

boost::asio::awaitable<Error> TokenBucket::Wait(Context ctx) {
  Duration d = Reserve();
  if (d <= Duration{0}) co_return ctx.Err();
  co_return co_await SleepFor(ctx, d);
}

}  // namespace quarvel::kube
