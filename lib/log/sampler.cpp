/*
 * Decides whether a sampled entry is written. Allow finds or creates the counters of the message
 * text in one shard, advances the one for the entry's level, and judges a copy of the count after
 * unlocking.
 */
#include "lib/log/sampler.h"

#include <algorithm>
#include <functional>

#include "lib/core/thread_annotations.h"

namespace quarvel::log::internal {

Sampler::Sampler(const Sampling& sampling)
    : tick_(sampling.tick.count()), first_(sampling.first), thereafter_(sampling.thereafter) {}

bool Sampler::Allow(Level level, std::string_view message, MonoTime now) {
  const size_t hash = std::hash<std::string_view>{}(message);
  const int64_t now_ns = now.time_since_epoch().count();
  // The low bits pick the bucket inside the shard's map; take the shard from the high ones.
  Shard& shard = shards_[(hash >> 48) % kShards];
  uint64_t n;
  {
    MutexLock lock(shard.mu);
    auto it = shard.counters.find(Probe{message, hash});
    if (it == shard.counters.end()) {
      // Sweeps run only before a new text goes in, at twice the last survivors: 300 left puts the
      // next at 600, 10 left at 256.
      if (shard.counters.size() >= shard.sweep_size) {
        Sweep(shard, now_ns);
        shard.sweep_size = std::max(kMinSweepSize, 2 * shard.counters.size());
      }
      it = shard.counters.emplace(Key{std::string(message), hash}, Counters{}).first;
    }
    Counter& c = it->second[static_cast<size_t>(level)];
    // A new counter's window_end is INT64_MIN, so its first entry opens a window here.
    if (now_ns >= c.window_end) {
      c.window_end = now_ns + tick_;
      c.count = 1;
    } else {
      ++c.count;
    }
    n = c.count;
  }
  if (n <= first_) return true;
  // With 100 and 100, entries 1 to 100 pass, then 200 and 300.
  return thereafter_ != 0 && (n - first_) % thereafter_ == 0;
}

void Sampler::Sweep(Shard& shard, int64_t now) {
  std::erase_if(shard.counters, [now](const auto& entry) {
    return std::all_of(entry.second.begin(), entry.second.end(),
                       [now](const Counter& c) { return now >= c.window_end; });
  });
}

}  // namespace quarvel::log::internal
