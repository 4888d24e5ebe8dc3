#include "pkg/utils/backoff.h"

namespace quarvel::utils {

bool BackOff::NextExists() const { return current_backoff_ <= max_interval && current_count_ <= max_count; }

Duration BackOff::GetNext() {
  // The conversion truncates toward zero: the fraction of a nanosecond is dropped at every step.
  current_backoff_ =
      Duration(static_cast<Duration::rep>(static_cast<double>(current_backoff_.count()) * multiplier));
  current_count_ += 1;
  return current_backoff_;
}

BackOff NewDefaultBackOff() {
  return BackOff(kDefaultInitialInterval, kDefaultMaxInterval, kDefaultMultiplier, kDefaultMaxCount);
}

}  // namespace quarvel::utils
