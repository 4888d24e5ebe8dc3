#include "pkg/utils/metrics/summary.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace quarvel::utils::metrics::internal {

std::vector<Target> MakeTargets(std::span<const Objective> objectives) {
  std::vector<Target> targets;
  for (const Objective& o : objectives) {
    // Tuples may span e·n ranks around the quantile, not 2·e·n: a tuple that begins below q·n may be up
    // to (n - rank)/((1 - q)·n) times wider than one beginning on it, and the answer must hold anyway.
    const double e = o.error;
    if (o.quantile <= 0) {
      targets.push_back({std::numeric_limits<double>::infinity(), e, 0});
    } else if (o.quantile >= 1) {
      targets.push_back({-std::numeric_limits<double>::infinity(), 0, e});
    } else {
      targets.push_back({o.quantile, e / (1 - o.quantile), e / o.quantile});
    }
  }
  return targets;
}

QuantileStream::QuantileStream(std::span<const Target> targets) : targets_(targets) {}

// Inlined into Insert's loop: called for nearly every new value of every bucket.
[[gnu::always_inline]] inline double QuantileStream::Allowed(double rank) const {
  const double n = static_cast<double>(n_);
  double allowed = std::numeric_limits<double>::max();
  for (const Target& t : targets_) {
    allowed = std::min(allowed, rank < t.split * n ? t.below * (n - rank) : t.above * rank);
  }
  return allowed;
}

void QuantileStream::Insert(std::span<const Observation> sorted, MonoTime since) {
  if (sorted.empty()) return;
  scratch_.clear();
  scratch_.reserve(tuples_.size() + sorted.size());
  size_t next = 0;
  uint64_t rank = 0;  // the sum of g over the tuples already placed
  for (const Observation& obs : sorted) {
    if (obs.time < since) continue;
    while (next < tuples_.size() && tuples_[next].value <= obs.value) {
      rank += tuples_[next].g;
      scratch_.push_back(tuples_[next++]);
    }
    // A new minimum or maximum has an exact rank; anything between may be as uncertain as its place allows.
    uint64_t delta = 0;
    if (!scratch_.empty() && next < tuples_.size()) {
      const double allowed = std::floor(Allowed(static_cast<double>(rank)));
      delta = allowed > 1 ? static_cast<uint64_t>(allowed) - 1 : 0;
    }
    scratch_.push_back({obs.value, 1, delta});
    ++rank;
    ++n_;
  }
  scratch_.insert(scratch_.end(), tuples_.begin() + static_cast<std::ptrdiff_t>(next), tuples_.end());
  tuples_.swap(scratch_);
  Compress();
}

void QuantileStream::Compress() {
  if (tuples_.size() < 3) return;
  // From the top down, a tuple folds into its right neighbour while the merged one still keeps the
  // invariant at the rank where the folded tuple began. Ranks left of a fold never change, so one pass
  // with a running suffix sum does it.
  // Allowed() for every tuple, but n stays the same through the pass: each target's split·n is worked
  // out once rather than once per tuple, and the loop is inlined. The same operations on the same values,
  // so the same widths to the last bit. Allowed() cost about 40% of an observation.
  const double n = static_cast<double>(n_);
  bounds_.clear();
  for (const Target& t : targets_) bounds_.push_back({t.split * n, t.below, t.above});
  auto allowed = [this, n](double rank) {
    double a = std::numeric_limits<double>::max();
    for (const Bound& b : bounds_)
      a = std::min(a, rank < b.threshold ? b.below * (n - rank) : b.above * rank);
    return a;
  };
  scratch_.clear();
  Tuple right = tuples_.back();
  uint64_t suffix = right.g;
  for (size_t i = tuples_.size() - 1; i-- > 0;) {
    const Tuple& t = tuples_[i];
    const uint64_t rank_before = n_ - suffix - t.g;
    if (static_cast<double>(t.g + right.g + right.delta) <= allowed(static_cast<double>(rank_before))) {
      right.g += t.g;
    } else {
      scratch_.push_back(right);
      right = t;
    }
    suffix += t.g;
  }
  scratch_.push_back(right);
  std::reverse(scratch_.begin(), scratch_.end());
  tuples_.swap(scratch_);
}

double QuantileStream::Query(const Objective& objective) const {
  if (tuples_.empty()) return std::numeric_limits<double>::quiet_NaN();
  const double n = static_cast<double>(n_);
  // The nearest rank of the quantile, and the last tuple whose highest possible rank stays within the
  // objective's error above it. The next tuple begins no lower than the error below it (the invariant
  // keeps tuples around that rank narrower than e·n), so neither does this one.
  const double target = std::clamp(std::ceil(objective.quantile * n), 1.0, n);
  const double bound = target + objective.error * n;
  uint64_t rank = 0;
  for (size_t i = 0; i < tuples_.size(); ++i) {
    rank += tuples_[i].g;
    if (static_cast<double>(rank + tuples_[i].delta) > bound) return tuples_[i == 0 ? 0 : i - 1].value;
  }
  return tuples_.back().value;
}

void QuantileStream::Reset() {
  n_ = 0;
  tuples_.clear();
}

QuantileWindow::QuantileWindow(std::span<const Target> targets, Duration max_age, int age_buckets,
                               MonoTime start)
    // At least a nanosecond, so a window split finer than the clock still rotates instead of spinning.
    : last_rotation_(start), interval_(std::max(Duration(1), max_age / age_buckets)) {
  buckets_.reserve(static_cast<size_t>(age_buckets));
  for (int i = 0; i < age_buckets; ++i) buckets_.push_back({QuantileStream(targets), start});
}

void QuantileWindow::Advance(MonoTime now) {
  // Rotations fall on fixed steps from the start, however late they are noticed; a bucket reopened at a
  // step takes only what was observed from that step on.
  while (now - last_rotation_ > interval_) {
    last_rotation_ += interval_;
    Bucket& oldest = buckets_[head_];
    oldest.stream.Reset();
    oldest.since = last_rotation_;
    head_ = (head_ + 1) % buckets_.size();
  }
}

void QuantileWindow::Insert(std::span<const Observation> sorted) {
  for (Bucket& b : buckets_) b.stream.Insert(sorted, b.since);
}

double QuantileWindow::Query(const Objective& objective) const {
  return buckets_[head_].stream.Query(objective);
}

namespace {

// Threads take shard slots in turn, so the few threads of a server land on distinct shards.
size_t ThreadSlot() {
  static std::atomic<size_t> next{0};
  thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

MonoTime SteadyNow() { return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now()); }

}  // namespace

SummarySeries::SummarySeries(std::vector<Objective> objectives, Duration max_age, int age_buckets)
    : objectives_(std::move(objectives)),
      targets_(MakeTargets(objectives_)),
      window_(targets_, max_age, age_buckets, SteadyNow()) {}

void SummarySeries::Observe(double value) {
  const MonoTime now = SteadyNow();
  Shard& shard = shards_[ThreadSlot() % kShards];
  std::lock_guard lock(shard.mu);
  ++shard.count;
  shard.sum += value;
  shard.pending.push_back({value, now});
  // Merged while the shard is held, so a scrape, which takes every shard in turn, never misses a batch
  // that left its shard but has not reached the window yet.
  if (shard.pending.size() >= kPendingLimit) Merge(shard.pending, now);
}

void SummarySeries::Merge(std::vector<Observation>& batch, MonoTime now) {
  std::sort(batch.begin(), batch.end(),
            [](const Observation& a, const Observation& b) { return a.value < b.value; });
  std::lock_guard lock(window_mu_);
  window_.Advance(now);
  window_.Insert(batch);
  batch.clear();
}

prometheus::ClientMetric SummarySeries::Collect() {
  prometheus::ClientMetric metric;
  uint64_t count = 0;
  double sum = 0;
  std::vector<Observation> pending;
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    count += shard.count;
    sum += shard.sum;
    pending.insert(pending.end(), shard.pending.begin(), shard.pending.end());
    shard.pending.clear();
  }
  Merge(pending, SteadyNow());
  metric.summary.sample_count = count;
  metric.summary.sample_sum = sum;
  std::lock_guard lock(window_mu_);
  for (const Objective& o : objectives_) {
    prometheus::ClientMetric::Quantile q;
    q.quantile = o.quantile;
    q.value = window_.Query(o);
    metric.summary.quantile.push_back(q);
  }
  return metric;
}

SummaryFamily::SummaryFamily(std::string name, std::string help, SummaryOpts opts)
    : name_(std::move(name)), help_(std::move(help)), opts_(std::move(opts)) {}

SummarySeries& SummaryFamily::Add(const std::map<std::string, std::string>& labels) {
  std::lock_guard lock(mu_);
  auto& series = series_[labels];
  if (!series) {
    series = std::make_unique<SummarySeries>(opts_.objectives, opts_.max_age, opts_.age_buckets);
  }
  return *series;
}

prometheus::MetricFamily SummaryFamily::Collect() const {
  prometheus::MetricFamily family;
  family.name = name_;
  family.help = help_;
  family.type = prometheus::MetricType::Summary;
  std::lock_guard lock(mu_);
  for (const auto& [labels, series] : series_) {
    prometheus::ClientMetric metric = series->Collect();
    for (const auto& [name, value] : labels) metric.label.push_back({name, value});
    family.metric.push_back(std::move(metric));
  }
  return family;
}

}  // namespace quarvel::utils::metrics::internal
