// A token bucket: `qps` tokens a second, at most `burst` saved up.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <mutex>

#include "lib/core/clock.h"
#include "lib/core/context.h"
#include "lib/core/error.h"
#include "lib/core/thread_annotations.h"

namespace quarvel::kube {

class TokenBucket {
 public:
  // qps <= 0: no limit. The bucket starts full.
  TokenBucket(double qps, int burst, ClockPtr clock);
  // Takes a token now and returns how long to wait before using it (0 when one was there). Waits queue
  // up: each caller's token is reserved, so later callers wait longer.
  Duration Reserve();
  // Reserve(), then waits that long on the context's clock; the context's error when it ends first.
  boost::asio::awaitable<Error> Wait(Context ctx);

 private:
  double qps_;
  double burst_;
  ClockPtr clock_;
  Mutex mu_;
  double tokens_ GUARDED_BY(mu_);
  MonoTime last_ GUARDED_BY(mu_);
};

}  // namespace quarvel::kube
