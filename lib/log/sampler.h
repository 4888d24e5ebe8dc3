// Exact per-(level, message) counting for sampled loggers.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/core/clock.h"
#include "lib/core/thread_annotations.h"
#include "lib/log/logger.h"

namespace quarvel::log::internal {

// Counts entries per level and message text in windows of `tick` and says which to write. Counters live in
// shards chosen by the message's hash, each behind its own mutex held only for one map lookup; windows
// that have ended are swept out as a shard grows, so messages that come and go do not pile up.
class Sampler {
 public:
  explicit Sampler(const Sampling& sampling);
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  // Counts the entry; true when it is to be written.
  bool Allow(Level level, std::string_view message, MonoTime now);

 private:
  static constexpr size_t kShards = 32;
  static constexpr size_t kLevels = 5;
  static constexpr size_t kMinSweepSize = 256;

  struct Key {
    std::string text;
    size_t hash;
  };
  struct Probe {
    std::string_view text;
    size_t hash;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(const Key& k) const { return k.hash; }
    size_t operator()(const Probe& p) const { return p.hash; }
  };
  struct KeyEqual {
    using is_transparent = void;
    bool operator()(const Key& a, const Key& b) const { return a.text == b.text; }
    bool operator()(const Probe& a, const Key& b) const { return a.text == b.text; }
    bool operator()(const Key& a, const Probe& b) const { return a.text == b.text; }
  };
  struct Counter {
    int64_t window_end = INT64_MIN;  // monotonic nanoseconds
    uint64_t count = 0;
  };
  using Counters = std::array<Counter, kLevels>;
  struct alignas(64) Shard {
    Mutex mu;
    std::unordered_map<Key, Counters, KeyHash, KeyEqual> counters GUARDED_BY(mu);
    size_t sweep_size GUARDED_BY(mu) = kMinSweepSize;
  };

  // Drops the messages whose windows have all ended: counting them afresh gives the same answers.
  static void Sweep(Shard& shard, int64_t now) REQUIRES(shard.mu);

  const int64_t tick_;
  const uint64_t first_;
  const uint64_t thereafter_;
  std::array<Shard, kShards> shards_;
};

}  // namespace quarvel::log::internal
