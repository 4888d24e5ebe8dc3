#include "pkg/utils/metrics/summary.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <prometheus/registry.h>
#include <prometheus/summary.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/utils/metrics/collector_registry.h"
#include "pkg/utils/metrics/metric_registry.h"
#include "test/pkg/utils/metrics/exposition.h"

namespace quarvel::utils::metrics {
namespace {

using internal::Observation;
using internal::QuantileWindow;
using namespace std::chrono_literals;

// `n` values spread over [0, spread) / `divisor` from a cheap generator.
std::vector<double> Generated(size_t n, uint64_t seed, uint64_t spread, double divisor = 1000) {
  std::vector<double> out;
  uint64_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out.push_back(static_cast<double>(x % spread) / divisor);
  }
  return out;
}

// Fails unless `got` is a value of `data` whose rank lies within the objective's error of q·n, give or take
// the one rank that separates q·n from a whole rank. With ties a value covers every rank it holds.
void ExpectWithinObjective(const std::vector<double>& data, const Objective& o, double got) {
  std::vector<double> sorted = data;
  std::sort(sorted.begin(), sorted.end());
  const double n = static_cast<double>(sorted.size());
  const auto lo = std::lower_bound(sorted.begin(), sorted.end(), got);
  const auto hi = std::upper_bound(sorted.begin(), sorted.end(), got);
  ASSERT_NE(lo, hi) << "quantile " << o.quantile << " answered " << got << ", which was never observed";
  const double lowest_rank = static_cast<double>(lo - sorted.begin()) + 1;
  const double highest_rank = static_cast<double>(hi - sorted.begin());
  const double slack = o.error * n + 1;
  EXPECT_LE(lowest_rank, o.quantile * n + slack)
      << "quantile " << o.quantile << " of " << n << " answered " << got << " at ranks " << lowest_rank
      << ".." << highest_rank;
  EXPECT_GE(highest_rank, o.quantile * n - slack)
      << "quantile " << o.quantile << " of " << n << " answered " << got << " at ranks " << lowest_rank
      << ".." << highest_rank;
}

std::string Gather(std::shared_ptr<prometheus::Collectable> collectable) {
  CollectorRegistry collectors;
  EXPECT_TRUE(collectors.Register(std::move(collectable)).ok());
  Result<std::string> text = collectors.Gather();
  EXPECT_TRUE(text.ok()) << text.error().Text();
  return text.value_or("");
}

// The exposition of one sequence of observations is the metrics library's own, line for line, except the
// quantile values, which must each be within their objective of the true quantile.
TEST(SummaryTest, ExpositionMatchesTheLibrarySummaryForTheSameObservations) {
  struct Case {
    std::string path;
    std::vector<double> values;
  };
  std::vector<double> descending;
  for (int i = 5000; i > 0; --i) descending.push_back(i * 0.25);
  const std::vector<Case> cases = {
      {"/none", {}},
      {"/one", {0.003}},
      {"/ten", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"/uniform", Generated(30000, 0x9e3779b97f4a7c15ULL, 1000000)},
      {"/ties", Generated(20000, 42, 3)},
      {"/descending", descending},
  };

  MetricRegistry ours;
  SummaryVec vec = Must(ours.NewSummaryVec("served_seconds", "Time served.", {"path", "method"}));
  auto library = std::make_shared<prometheus::Registry>();
  auto& family = prometheus::BuildSummary().Name("served_seconds").Help("Time served.").Register(*library);
  prometheus::Summary::Quantiles quantiles;
  for (const Objective& o : DefaultObjectives()) quantiles.emplace_back(o.quantile, o.error);
  for (const Case& c : cases) {
    const Summary mine = vec.WithLabelValues(c.path, "GET");
    prometheus::Summary& theirs = family.Add({{"path", c.path}, {"method", "GET"}}, quantiles);
    for (double v : c.values) {
      mine.Observe(v);
      theirs.Observe(v);
    }
  }

  const std::string our_text = Gather(ours.Collectable());
  const std::string their_text = Gather(library);
  std::istringstream our_lines(our_text);
  std::istringstream their_lines(their_text);
  std::string line;
  std::vector<std::string> our_other;
  std::vector<std::string> their_other;
  while (std::getline(their_lines, line)) {
    if (line.find("quantile=") == std::string::npos) their_other.push_back(line);
  }
  while (std::getline(our_lines, line)) {
    if (line.find("quantile=") == std::string::npos) our_other.push_back(line);
  }
  // Help, type, and the exact counts and sums of every series, in the same order.
  EXPECT_EQ(our_other, their_other);

  const testing::Exposition exposition = testing::ParseExposition(our_text);
  const testing::Exposition reference = testing::ParseExposition(their_text);
  const auto& samples = exposition.families.at("served_seconds").samples;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    for (const Objective& o : DefaultObjectives()) {
      const testing::Labels labels = {
          {"path", c.path}, {"method", "GET"}, {"quantile", fmt::format("{}", o.quantile)}};
      auto got = exposition.families.at("served_seconds").Value("served_seconds", labels);
      ASSERT_TRUE(got.has_value()) << o.quantile;
      ASSERT_TRUE(reference.families.at("served_seconds").Value("served_seconds", labels).has_value());
      if (c.values.empty()) {
        EXPECT_TRUE(std::isnan(*got));
      } else {
        ExpectWithinObjective(c.values, o, *got);
      }
    }
  }
  EXPECT_EQ(samples.size(), reference.families.at("served_seconds").samples.size());
}

// The sketch stays small however much it sees with the objectives in use, and stays within every
// objective, the extreme quantiles 0 and 1 (which have one side only) included.
TEST(SummaryTest, SketchStaysSmallAndWithinItsObjectives) {
  struct Case {
    std::string what;
    std::vector<Objective> objectives;
    size_t max_tuples;
  };
  const std::vector<double> data = Generated(300000, 7, 100000000);
  for (const Case& c : std::vector<Case>{
           {"default objectives", DefaultObjectives(), 200},
           {"extremes", {{0, 0.01}, {0.5, 0.05}, {1, 0.001}}, data.size()},
       }) {
    SCOPED_TRACE(c.what);
    const std::vector<internal::Target> targets = internal::MakeTargets(c.objectives);
    internal::QuantileStream stream(targets);
    const MonoTime t{};
    for (size_t i = 0; i < data.size(); i += internal::SummarySeries::kPendingLimit) {
      std::vector<Observation> batch;
      for (size_t j = i; j < std::min(data.size(), i + internal::SummarySeries::kPendingLimit); ++j) {
        batch.push_back({data[j], t});
      }
      std::sort(batch.begin(), batch.end(), [](const auto& a, const auto& b) { return a.value < b.value; });
      stream.Insert(batch, t);
    }
    EXPECT_EQ(stream.Count(), data.size());
    EXPECT_LE(stream.TupleCount(), c.max_tuples);
    for (const Objective& o : c.objectives) ExpectWithinObjective(data, o, stream.Query(o));
  }
}

// Observations go into the buckets open when they were made, however late they are merged, and leave the
// window when the last of those buckets is reopened.
TEST(SummaryTest, WindowKeepsObservationsByTheirOwnTime) {
  const std::vector<internal::Target> targets = internal::MakeTargets(DefaultObjectives());
  const MonoTime start{std::chrono::hours(1)};
  // Buckets rotate every 12 s: 60 s over 5 buckets.
  QuantileWindow window(targets, 60s, 5, start);
  const Objective kMedian = DefaultObjectives()[0];
  auto insert = [&](double v, Duration at) {
    const std::vector<Observation> one = {{v, start + at}};
    window.Insert(one);
  };

  insert(1, 1s);
  window.Advance(start + 59s);
  EXPECT_EQ(window.Query(kMedian), 1) << "still within the first bucket's span";
  window.Advance(start + 61s);
  EXPECT_TRUE(std::isnan(window.Query(kMedian))) << "every bucket that held it has been reopened";

  // Made at 65 s, merged only at 90 s, after the buckets of 72 s and 84 s opened: it belongs to the three
  // buckets open since 60 s or earlier, not to those two.
  window.Advance(start + 90s);
  insert(2, 65s);
  EXPECT_EQ(window.Query(kMedian), 2);
  window.Advance(start + 109s);  // the buckets of 96 s and 108 s open; the head one is from 60 s
  EXPECT_EQ(window.Query(kMedian), 2);
  window.Advance(start + 121s);  // that one reopens at 120 s; the head one is from 72 s and never held it
  EXPECT_TRUE(std::isnan(window.Query(kMedian)));
}

// Several threads observe while another scrapes: the count and the sum come out exact and the quantiles
// within their objectives of everything observed.
TEST(SummaryTest, ConcurrentObservationsAreAllCounted) {
  MetricRegistry registry;
  SummaryVec vec = Must(registry.NewSummaryVec("busy_seconds", "Busy.", {"path"}));
  constexpr int kThreads = 4;
  constexpr size_t kEach = 20000;
  std::vector<std::vector<double>> per_thread;
  std::vector<double> all;
  for (int t = 0; t < kThreads; ++t) {
    // Whole numbers: their sum is exact in any order.
    per_thread.push_back(Generated(kEach, 1000 + static_cast<uint64_t>(t), 5000, 1));
    all.insert(all.end(), per_thread.back().begin(), per_thread.back().end());
  }
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    while (!done.load()) (void)Gather(registry.Collectable());
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Summary s = vec.WithLabelValues("/busy");
      for (double v : per_thread[static_cast<size_t>(t)]) s.Observe(v);
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  scraper.join();

  double sum = 0;
  for (double v : all) sum += v;
  const testing::Exposition exposition = testing::ParseExposition(Gather(registry.Collectable()));
  const auto& family = exposition.families.at("busy_seconds");
  EXPECT_EQ(family.Value("busy_seconds_count", {{"path", "/busy"}}), static_cast<double>(kThreads * kEach));
  EXPECT_EQ(family.Value("busy_seconds_sum", {{"path", "/busy"}}), sum);
  for (const Objective& o : DefaultObjectives()) {
    auto got = family.Value("busy_seconds", {{"path", "/busy"}, {"quantile", fmt::format("{}", o.quantile)}});
    ASSERT_TRUE(got.has_value());
    ExpectWithinObjective(all, o, *got);
  }
}

}  // namespace
}  // namespace quarvel::utils::metrics
