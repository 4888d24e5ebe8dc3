// A bounded exponential back-off, owned by whoever waits with it (for example for a builder pod to become
// ready). Not safe for concurrent use.
#pragma once

#include <chrono>

#include "lib/core/clock.h"

namespace quarvel::utils {

inline constexpr Duration kDefaultInitialInterval = std::chrono::milliseconds(500);
inline constexpr Duration kDefaultMaxInterval = std::chrono::seconds(300);
inline constexpr double kDefaultMultiplier = 1.5;
inline constexpr double kDefaultMaxCount = 30;

class BackOff {
 public:
  BackOff(Duration initial_interval, Duration max_interval, double multiplier, double max_count)
      : initial_interval(initial_interval),
        max_interval(max_interval),
        multiplier(multiplier),
        max_count(max_count),
        current_backoff_(initial_interval) {}

  Duration GetCurrentBackoffDuration() const { return current_backoff_; }
  // True while the current interval is at most `max_interval` and the count at most `max_count`.
  bool NextExists() const;
  // Multiplies the current interval by `multiplier` (cut to whole nanoseconds), counts the step and returns
  // the new interval.
  Duration GetNext();

  Duration initial_interval;
  Duration max_interval;
  double multiplier;
  double max_count;

 private:
  Duration current_backoff_;
  double current_count_ = 0;
};

// 0.5 s growing by 1.5 up to 300 s, at most 30 steps.
BackOff NewDefaultBackOff();

}  // namespace quarvel::utils
