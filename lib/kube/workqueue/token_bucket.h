// An overall rate limit: `qps` tokens a second, holding at most `burst`, starting full. A `qps` that is
// not positive disables the limit.
#pragma once

#include <mutex>

#include "lib/core/clock.h"
#include "lib/core/thread_annotations.h"

namespace quarvel::kube::workqueue {

class TokenBucket final {
 public:
  TokenBucket(double qps, int burst, ClockPtr clock);
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // Takes a token now, going into debt when there is none, and returns how long the caller must wait
  // before using it (zero while tokens last). Reservations are never given back.
  Duration Reserve();

 private:
  const double qps_;
  const double burst_;
  const ClockPtr clock_;
  Mutex mu_;
  double tokens_ GUARDED_BY(mu_);
  MonoTime last_ GUARDED_BY(mu_);
};

}  // namespace quarvel::kube::workqueue
