/*
 * Creates labelled metric vectors over the Prometheus client library and hands out light handles
 * to their children. Registration validates the names, then creates the family under the
 * registry's mutex and ties it to a state with a child cache and a function that adds one child. A
 * lookup hashes the label values, picks a cache shard and creates the child on first use. Each
 * state shares ownership of the registry's implementation, so a vector keeps its family alive.
 * Counters, gauges and histograms live in the library's registry, summaries in a list beside it,
 * and collecting joins both.
 */
#include "pkg/utils/metrics/metric_registry.h"

#include <fmt/format.h>
#include <prometheus/check_names.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include "lib/core/thread_annotations.h"
#include "pkg/utils/metrics/http_metrics.h"
#include "pkg/utils/metrics/summary.h"

namespace quarvel::utils::metrics {

const Error& AlreadyRegistered() {
  static const Error err = New("duplicate metrics collector registration attempted");
  return err;
}

// Pairs of quantile and allowed error: 0.9 with 0.01 asks for a value ranked between 0.89 and
// 0.91.
const std::vector<Objective>& DefaultObjectives() {
  static const std::vector<Objective> objectives = {{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}};
  return objectives;
}

namespace internal {
void Fatal(const Error& err) {
  std::fprintf(stderr, "metrics: %s\n", err.Text().c_str());
  // Flushed explicitly, because abort need not flush open streams.
  std::fflush(stderr);
  std::abort();
}
}  // namespace internal

// The methods of the handles are const because they change the metric pointed to, not the handle;
// copies of a handle act on the same child.
void Counter::Inc() const { metric_->Increment(); }
// The library ignores a negative amount, so a counter cannot go down this way.
void Counter::Add(double v) const { metric_->Increment(v); }
double Counter::Value() const { return metric_->Value(); }

void Gauge::Inc() const { metric_->Increment(); }
void Gauge::Dec() const { metric_->Decrement(); }
void Gauge::Add(double v) const { metric_->Increment(v); }
void Gauge::Sub(double v) const { metric_->Decrement(v); }
void Gauge::Set(double v) const { metric_->Set(v); }
double Gauge::Value() const { return metric_->Value(); }

void Summary::Observe(double v) const { metric_->Observe(v); }
void Histogram::Observe(double v) const { metric_->Observe(v); }

namespace {

// Children are keyed by their label values as a list (not a joined text), so no two value lists share a
// key whatever characters they hold. Lookups go through a view of the caller's values with the hash
// computed once: a hit allocates nothing.
struct LookupKey {
  // Points into the caller's array, so a key of this kind must not outlive the lookup; what the
  // map keeps is a StoredKey.
  std::span<const std::string_view> values;
  size_t hash;
};

struct StoredKey {
  std::vector<std::string> values;
  size_t hash;
};

// Mixes shifted copies of the running hash into each step, so the order of the values counts:
// {"a", "b"} and {"b", "a"} normally differ. A collision does no harm beyond an extra comparison,
// since KeyEq compares the values themselves.
size_t HashValues(std::span<const std::string_view> values) {
  size_t h = values.size();
  for (std::string_view v : values) {
    h ^= std::hash<std::string_view>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

// The transparent tag lets `find` take a LookupKey without building strings. It works only while
// both key kinds carry the same hash for the same values, which is why the insert copies the hash
// from the lookup key.
struct KeyHash {
  using is_transparent = void;
  size_t operator()(const StoredKey& k) const { return k.hash; }
  size_t operator()(const LookupKey& k) const { return k.hash; }
};

struct KeyEq {
  using is_transparent = void;
  template <typename A, typename B>
  static bool Same(const A& a, const B& b) {
    // The form with both end iterators also handles lists of different length, which compare
    // unequal.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](std::string_view x, std::string_view y) { return x == y; });
  }
  bool operator()(const StoredKey& a, const StoredKey& b) const { return a.values == b.values; }
  bool operator()(const StoredKey& a, const LookupKey& b) const { return Same(a.values, b.values); }
  bool operator()(const LookupKey& a, const StoredKey& b) const { return Same(a.values, b.values); }
};

// Read-mostly: label combinations are few and stay, so after warm-up every lookup is a shared lock on one
// of several shards, keeping concurrent requests off a single lock word.
template <typename Metric>
class ChildCache {
 public:
  template <typename Create>
  Metric* Get(std::span<const std::string_view> values, const Create& create) {
    const LookupKey key{values, HashValues(values)};
    // The modulo uses the four low bits. With a 64-bit size_t the shift folds bits 29 to 32 into
    // them, so keys that differ only there still go to different shards.
    Shard& shard = shards_[(key.hash ^ (key.hash >> 29)) % kShards];
    {
      ReaderMutexLock lock(shard.mu);
      if (auto it = shard.children.find(key); it != shard.children.end()) return it->second;
    }
    WriterMutexLock lock(shard.mu);
    // The shared lock had to be released before taking the exclusive one, and another thread may
    // have added the child in between. Without this second look, `create` could run twice for one
    // key.
    if (auto it = shard.children.find(key); it != shard.children.end()) return it->second;
    // The cache holds a bare pointer: the child belongs to its family. Entries are not erased
    // here, so a pointer handed out stays valid as long as the family does. If `create` throws,
    // nothing is stored and the next lookup tries again.
    Metric* metric = &create();
    shard.children.emplace(StoredKey{std::vector<std::string>(values.begin(), values.end()), key.hash},
                           metric);
    return metric;
  }

 private:
  static constexpr size_t kShards = 16;
  // The alignment keeps the lock words of two shards off the same 64-byte block, so locking one
  // does not disturb the other.
  struct alignas(64) Shard {
    SharedMutex mu;
    std::unordered_map<StoredKey, Metric*, KeyHash, KeyEq> children GUARDED_BY(mu);
  };
  std::array<Shard, kShards> shards_;
};

}  // namespace

// The registry is its own collector: the library's registry (counters, gauges, histograms) and our
// summary families, collected together.
struct MetricRegistry::Impl final : prometheus::Collectable {
  // With Throw the library raises an exception for a family name it already has, instead of
  // returning the existing family; RegisterVec turns that into an error.
  std::shared_ptr<prometheus::Registry> registry =
      std::make_shared<prometheus::Registry>(prometheus::Registry::InsertBehavior::Throw);
  // Guards `names` and `summaries`. The names of all kinds are kept together because the library's
  // registry knows nothing of summaries and could not notice a summary and a counter sharing a
  // name.
  mutable Mutex mu;
  std::set<std::string, std::less<>> names;
  std::vector<std::unique_ptr<internal::SummaryFamily>> summaries;

  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> out = registry->Collect();
    std::vector<internal::SummaryFamily*> families;
    {
      MutexLock lock(mu);
      // The pointers stay good after the lock is released: each family is held by its own
      // unique_ptr, so a growing vector does not move it, and none is removed.
      for (const auto& f : summaries) families.push_back(f.get());
    }
    for (const internal::SummaryFamily* f : families) out.push_back(f->Collect());
    return out;
  }
};

namespace {
// Picks the family type for a metric: the library's template by default, our own family for
// summaries. Vec's State and NewFamily take their types from here.
template <typename Metric>
struct FamilyOf {
  using type = prometheus::Family<Metric>;
};
template <>
struct FamilyOf<internal::SummarySeries> {
  using type = internal::SummaryFamily;
};
}  // namespace

template <typename Child>
struct Vec<Child>::State {
  using Metric = typename Child::Metric;
  using Family = typename FamilyOf<Metric>::type;

  std::string name;
  std::vector<std::string> label_names;
  // Not owned; `owner` keeps it valid. It is null only until RegisterVec has created the family.
  Family* family = nullptr;
  // Adds a child to the family with the vector's construction arguments (objectives, buckets).
  std::function<Metric&(Family&, const prometheus::Labels&)> add;
  ChildCache<Metric> cache;
  // The family lives in the registry.
  std::shared_ptr<MetricRegistry::Impl> owner;
};

template <typename Child>
const std::string& Vec<Child>::Name() const {
  return state_->name;
}

template <typename Child>
const std::vector<std::string>& Vec<Child>::LabelNames() const {
  return state_->label_names;
}

template <typename Child>
Result<Child> Vec<Child>::GetMetricWithLabelValues(std::span<const std::string_view> values) const {
  State& s = *state_;
  // Must come before the lookup, because the callback below indexes the label names by the
  // position of each value.
  if (values.size() != s.label_names.size()) {
    return New(fmt::format("metric \"{}\": {} label values given for the {} label names ({})", s.name,
                           values.size(), s.label_names.size(), fmt::join(s.label_names, ", ")));
  }
  // The callback runs only on a cache miss, under the shard's exclusive lock. Names and values
  // pair by position: names {path, method} with values {"/a", "GET"} become path="/a",
  // method="GET".
  return Child(s.cache.Get(values, [&]() -> typename State::Metric& {
    prometheus::Labels labels;
    for (size_t i = 0; i < values.size(); ++i) labels.emplace(s.label_names[i], values[i]);
    return s.add(*s.family, labels);
  }));
}

// A wrong number of values ends the process here; a caller that cannot guarantee the count should
// use GetMetricWithLabelValues and handle the error.
template <typename Child>
Child Vec<Child>::With(std::span<const std::string_view> values) const {
  Result<Child> child = GetMetricWithLabelValues(values);
  if (!child.ok()) internal::Fatal(child.error());
  return *child;
}

// The member templates are defined in this source file, so other files can link only against the
// child types instantiated here; a new kind needs its own line.
template class Vec<Counter>;
template class Vec<Gauge>;
template class Vec<Summary>;
template class Vec<Histogram>;

namespace {

// `reserved` is the label that the exposition itself adds to samples of a kind, "quantile" for
// summaries and "le" for histograms; a user label of that name would clash with it. The first
// problem found is returned.
Error CheckNames(const std::string& name, const std::vector<std::string>& label_names,
                 std::string_view reserved) {
  if (!prometheus::CheckMetricName(name)) return New("invalid metric name");
  std::set<std::string_view> seen;
  for (const std::string& label : label_names) {
    if (!prometheus::CheckLabelName(label)) return New(fmt::format("invalid label name \"{}\"", label));
    if (label == reserved) return New(fmt::format("label name \"{}\" is reserved", label));
    if (!seen.insert(label).second) return New(fmt::format("duplicate label name \"{}\"", label));
  }
  return {};
}

template <typename Child>
using FamilyFor = typename Vec<Child>::State::Family;

// The library's families are built and registered by its builder; summaries are ours.
template <typename Child>
FamilyFor<Child>* NewFamily(MetricRegistry::Impl& impl, const std::string& name, const std::string& help,
                            const SummaryOpts& /*opts*/) {
  // This builder is the type that the library's own BuildCounter, BuildGauge and BuildHistogram
  // return, so one template covers all three. The registry owns the family it returns.
  return &prometheus::detail::Builder<typename Child::Metric>().Name(name).Help(help).Register(
      *impl.registry);
}

template <>
FamilyFor<Summary>* NewFamily<Summary>(MetricRegistry::Impl& impl, const std::string& name,
                                       const std::string& help, const SummaryOpts& opts) {
  // Needs `impl.mu` held by the caller, as RegisterVec does, because Collect may be reading the
  // list at the same time.
  impl.summaries.push_back(std::make_unique<internal::SummaryFamily>(name, help, opts));
  return impl.summaries.back().get();
}

// Registers the family and builds the vector's state; `add` creates one child.
template <typename Child>
Result<Vec<Child>> RegisterVec(
    const std::shared_ptr<MetricRegistry::Impl>& impl, std::string name, std::string help,
    std::vector<std::string> label_names, std::string_view reserved, Error invalid,
    std::function<typename Child::Metric&(FamilyFor<Child>&, const prometheus::Labels&)> add,
    const std::function<Vec<Child>(std::shared_ptr<typename Vec<Child>::State>)>& make,
    const SummaryOpts& opts = {}) {
  // A problem the caller already found takes precedence; the names are checked only without one.
  if (!invalid) invalid = CheckNames(name, label_names, reserved);
  if (invalid) return Errorf("registering metric \"{}\": {}", name, invalid);
  auto state = std::make_shared<typename Vec<Child>::State>();
  // Held from the name check until the name is recorded, so two threads cannot both register one
  // name.
  MutexLock lock(impl->mu);
  if (impl->names.contains(name)) return Errorf("registering metric \"{}\": {}", name, AlreadyRegistered());
  try {
    state->family = NewFamily<Child>(*impl, name, help, opts);
  } catch (const std::exception& e) {
    return New(fmt::format("registering metric \"{}\": {}", name, e.what()));
  }
  // Recorded only once the family exists, so a failed creation does not take the name. The insert
  // copies `name`, which the next line moves away.
  impl->names.insert(name);
  state->name = std::move(name);
  state->label_names = std::move(label_names);
  state->add = std::move(add);
  state->owner = impl;
  return make(std::move(state));
}

}  // namespace

MetricRegistry::MetricRegistry() : impl_(std::make_shared<Impl>()) {}
MetricRegistry::~MetricRegistry() = default;

// Shares ownership, so whoever holds the result can still collect after this object is gone.
std::shared_ptr<prometheus::Collectable> MetricRegistry::Collectable() const { return impl_; }

Result<CounterVec> MetricRegistry::NewCounterVec(std::string name, std::string help,
                                                 std::vector<std::string> label_names) {
  return RegisterVec<Counter>(
      impl_, std::move(name), std::move(help), std::move(label_names), {}, {},
      [](auto& family, const prometheus::Labels& labels) -> prometheus::Counter& {
        return family.Add(labels);
      },
      [](auto state) { return CounterVec(std::move(state)); });
}

Result<GaugeVec> MetricRegistry::NewGaugeVec(std::string name, std::string help,
                                             std::vector<std::string> label_names) {
  return RegisterVec<Gauge>(
      impl_, std::move(name), std::move(help), std::move(label_names), {}, {},
      [](auto& family, const prometheus::Labels& labels) -> prometheus::Gauge& { return family.Add(labels); },
      [](auto state) { return GaugeVec(std::move(state)); });
}

Result<SummaryVec> MetricRegistry::NewSummaryVec(std::string name, std::string help,
                                                 std::vector<std::string> label_names, SummaryOpts opts) {
  Error invalid;
  for (const Objective& o : opts.objectives) {
    // Written as a negated conjunction so that NaN, for which every comparison is false, is
    // rejected too. The limits 0 and 1 themselves are allowed.
    if (!(o.quantile >= 0 && o.quantile <= 1 && o.error >= 0 && o.error <= 1)) {
      invalid = New(fmt::format("invalid objective {} with error {}", o.quantile, o.error));
      break;
    }
  }
  if (!invalid && (opts.max_age <= std::chrono::milliseconds::zero() || opts.age_buckets <= 0)) {
    invalid = New("the quantile window and its number of buckets must be positive");
  }
  return RegisterVec<Summary>(
      impl_, std::move(name), std::move(help), std::move(label_names), "quantile", invalid,
      [](internal::SummaryFamily& family, const prometheus::Labels& labels) -> internal::SummarySeries& {
        return family.Add(labels);
      },
      [](auto state) { return SummaryVec(std::move(state)); }, opts);
}

Result<HistogramVec> MetricRegistry::NewHistogramVec(std::string name, std::string help,
                                                     std::vector<std::string> label_names,
                                                     std::vector<double> buckets) {
  Error invalid;
  // Looks for a neighbouring pair whose left bound is not below the right one: {1, 5, 5} fails at
  // the two fives, {1, 2, 5} passes. An empty list or a single bound has no pair and passes.
  if (std::adjacent_find(buckets.begin(), buckets.end(), std::greater_equal<>()) != buckets.end()) {
    invalid = New("histogram buckets must be strictly increasing");
  }
  return RegisterVec<Histogram>(
      impl_, std::move(name), std::move(help), std::move(label_names), "le", invalid,
      [buckets = std::move(buckets)](auto& family, const prometheus::Labels& labels)
          -> prometheus::Histogram& { return family.Add(labels, buckets); },
      [](auto state) { return HistogramVec(std::move(state)); });
}

MetricRegistry& Registry() {
  static MetricRegistry* const registry = [] {
    auto* r = new MetricRegistry();
    // Done inside the initialiser, so no caller sees the registry without the HTTP metrics, and
    // their names are taken before other code can register any. The registry is never deleted,
    // which keeps handles to its children valid until the process ends.
    internal::InitSharedHTTPMetrics(*r);
    return r;
  }();
  return *registry;
}

}  // namespace quarvel::utils::metrics
