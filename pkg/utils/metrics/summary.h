// The summaries behind `SummaryVec`: streaming quantiles over a sliding window, cheap to observe from many
// threads at once. Internal to this package (metric_registry.cpp and its tests); nothing else includes it.
//
// What a scrape sees is what the metrics library's own summary shows: a cumulative count and sum, and for
// every objective (quantile q, rank error e) a value whose rank among the observations of the last
// `max_age` (rotated through `age_buckets` buckets) lies within e·n of q·n. What differs is the cost:
//
//  - An observation takes no lock shared with other threads. It lands in one of several shards (chosen by
//    thread), where it is counted, summed and kept with its time in a short pending list; a full list is
//    sorted and merged into the quantile window once, under the window's lock, by the thread that filled
//    it and while it still holds its shard. A scrape takes every shard in turn and drains it, so nothing
//    observed before it is left out. Counts and sums are exact: they are kept per shard and added up.
//  - Each window bucket is a targeted-quantile sketch (Cormode, Korn, Muthukrishnan, Srivastava) whose
//    allowed error follows the objectives and the number of observations, so it keeps under a hundred
//    tuples with the default objectives however many observations it saw; a batch is merged into it in
//    one linear pass.
//  - Every observation keeps its own time, so it goes exactly into the buckets that were open when it was
//    made, however late its pending list is merged: the window covers what it would have covered had each
//    observation been merged at once.
#pragma once

#include <prometheus/metric_family.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "lib/core/clock.h"
#include "pkg/utils/metrics/metric_registry.h"

namespace quarvel::utils::metrics::internal {

struct Observation {
  double value = 0;
  MonoTime time;
};

// An objective as the sketch uses it: below `split`·n ranks a tuple may span `below`·(n - rank) ranks, from
// there on `above`·rank; the two meet at e·n on the quantile itself. The quantiles 0 and 1 have only one
// side, and take its rule everywhere.
struct Target {
  double split;
  double below;
  double above;
};
std::vector<Target> MakeTargets(std::span<const Objective> objectives);

// One targeted-quantile sketch. Not safe for concurrent use.
//
// It keeps tuples (value, g, delta) sorted by value: the i-th tuple's value has a rank between
// g_1 + ... + g_i and that plus delta_i. The invariant g_i + delta_i <= f(r_i, n), where r_i is the sum of
// the g before it and f the width the objectives allow there (`Target`), makes every objective's answer
// lie within its error.
class QuantileStream {
 public:
  // `targets` must outlive the stream.
  explicit QuantileStream(std::span<const Target> targets);

  // Adds the values of `sorted` (ascending by value) whose time is `since` or later.
  void Insert(std::span<const Observation> sorted, MonoTime since);
  // A value whose rank is within the objective's error of its quantile (give or take the one rank between
  // q·n and a whole rank); NaN when empty.
  double Query(const Objective& objective) const;
  void Reset();
  uint64_t Count() const { return n_; }
  size_t TupleCount() const { return tuples_.size(); }

 private:
  struct Tuple {
    double value;
    uint64_t g;
    uint64_t delta;
  };
  // f(rank, n): how many ranks a tuple beginning after `rank` may span.
  double Allowed(double rank) const;
  void Compress();

  // A target with its split·n for the count a compression pass works at.
  struct Bound {
    double threshold;
    double below;
    double above;
  };

  std::span<const Target> targets_;
  uint64_t n_ = 0;
  std::vector<Tuple> tuples_;
  std::vector<Tuple> scratch_;
  std::vector<Bound> bounds_;
};

// The sliding window: `age_buckets` sketches, each opened at its own time and fed everything observed
// since; one is reopened every max_age / age_buckets, and answers come from the one open longest. Not safe
// for concurrent use.
class QuantileWindow {
 public:
  // `targets` must outlive the window.
  QuantileWindow(std::span<const Target> targets, Duration max_age, int age_buckets, MonoTime start);

  // Reopens the buckets whose turn has come by `now`.
  void Advance(MonoTime now);
  // Adds observations (ascending by value) to every bucket open at their time.
  void Insert(std::span<const Observation> sorted);
  // The objective's value in the bucket open longest; NaN when it holds nothing.
  double Query(const Objective& objective) const;

 private:
  struct Bucket {
    QuantileStream stream;
    MonoTime since;
  };
  std::vector<Bucket> buckets_;
  size_t head_ = 0;  // the bucket open longest
  MonoTime last_rotation_;
  Duration interval_;
};

// One child of a summary vector. Safe for concurrent use.
class SummarySeries {
 public:
  SummarySeries(std::vector<Objective> objectives, Duration max_age, int age_buckets);
  SummarySeries(const SummarySeries&) = delete;
  SummarySeries& operator=(const SummarySeries&) = delete;

  void Observe(double value);
  // Drains the pending observations and reads count, sum and the objectives' values as of now.
  prometheus::ClientMetric Collect();

  // Observations a shard holds before merging them into the window.
  static constexpr size_t kPendingLimit = 256;

 private:
  static constexpr size_t kShards = 8;
  struct alignas(64) Shard {
    std::mutex mu;
    uint64_t count = 0;
    double sum = 0;
    std::vector<Observation> pending;
  };
  void Merge(std::vector<Observation>& batch, MonoTime now);

  const std::vector<Objective> objectives_;
  const std::vector<Target> targets_;
  std::array<Shard, kShards> shards_;
  std::mutex window_mu_;
  QuantileWindow window_;
};

// A summary family: the series by their labels, exposed as one metric family. Safe for concurrent use.
class SummaryFamily {
 public:
  SummaryFamily(std::string name, std::string help, SummaryOpts opts);

  // The series with these labels, created on first use.
  SummarySeries& Add(const std::map<std::string, std::string>& labels);
  prometheus::MetricFamily Collect() const;

 private:
  const std::string name_;
  const std::string help_;
  const SummaryOpts opts_;
  mutable std::mutex mu_;
  std::map<std::map<std::string, std::string>, std::unique_ptr<SummarySeries>> series_;
};

}  // namespace quarvel::utils::metrics::internal
