/*
 * Checks how MetricRegistry accepts or refuses metric vectors, how a vector maps label values to
 * child metrics, and how the children appear in the text exposition. Each test builds its own
 * registry, so names can be reused freely between tests. Values are written through child handles,
 * then read back from those handles or from the text that Text gathers and ParseExposition splits
 * into families. Registration mistakes come back as errors, whereas a wrong number of values
 * passed to WithLabelValues ends the process.
 */
#include "pkg/utils/metrics/metric_registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "pkg/utils/metrics/collector_registry.h"
#include "test/pkg/utils/metrics/exposition.h"

namespace quarvel::utils::metrics {
namespace {

using testing::ParseExposition;

// Uses a throwaway CollectorRegistry, so calling it repeatedly on one registry never registers a
// collector twice. A failure to gather is reported here and yields an empty text.
std::string Text(const MetricRegistry& registry) {
  CollectorRegistry collectors;
  EXPECT_TRUE(collectors.Register(registry.Collectable()).ok());
  Result<std::string> text = collectors.Gather();
  EXPECT_TRUE(text.ok()) << text.error().Text();
  return text.value_or("");
}

TEST(MetricRegistryTest, RejectsBadRegistrationsAndRegistersNothingForThem) {
  // `already_registered` separates a name conflict from a malformed definition: only the former
  // must match AlreadyRegistered(), though both return an error.
  struct Case {
    std::string what;
    std::function<Error(MetricRegistry&)> reg;
    bool already_registered;
    std::string text;
  };
  // The New...Vec methods return different result types. This generic lambda reduces them to a
  // plain Error, empty on success, so that all cases fit one function signature.
  auto err = [](auto result) { return result.ok() ? Error() : result.error(); };
  const std::vector<Case> cases = {
      {"same name, same kind",
       [&](MetricRegistry& r) { return err(r.NewCounterVec("taken_total", "h", {"a"})); }, true,
       "registering metric \"taken_total\": duplicate metrics collector registration attempted"},
      {"same name, other kind and labels",
       [&](MetricRegistry& r) { return err(r.NewSummaryVec("taken_total", "h", {"b"})); }, true,
       "registering metric \"taken_total\": duplicate metrics collector registration attempted"},
      {"invalid name", [&](MetricRegistry& r) { return err(r.NewGaugeVec("fresh-name", "h", {})); }, false,
       "registering metric \"fresh-name\": invalid metric name"},
      {"invalid label", [&](MetricRegistry& r) { return err(r.NewGaugeVec("fresh", "h", {"__a"})); }, false,
       "registering metric \"fresh\": invalid label name \"__a\""},
      {"duplicate label",
       [&](MetricRegistry& r) {
         return err(r.NewCounterVec("fresh", "h", {"a", "b", "a"}));
       },
       false, "registering metric \"fresh\": duplicate label name \"a\""},
      {"summary quantile label",
       [&](MetricRegistry& r) { return err(r.NewSummaryVec("fresh", "h", {"quantile"})); }, false,
       "registering metric \"fresh\": label name \"quantile\" is reserved"},
      {"histogram le label",
       [&](MetricRegistry& r) { return err(r.NewHistogramVec("fresh", "h", {"le"}, {1})); }, false,
       "registering metric \"fresh\": label name \"le\" is reserved"},
      {"unsorted buckets",
       [&](MetricRegistry& r) {
         return err(r.NewHistogramVec("fresh", "h", {}, {1, 0.5}));
       },
       false, "registering metric \"fresh\": histogram buckets must be strictly increasing"},
      {"repeated bucket",
       [&](MetricRegistry& r) {
         // Equal neighbours are refused like falling ones, since the bounds must rise strictly.
         return err(r.NewHistogramVec("fresh", "h", {}, {1, 1}));
       },
       false, "registering metric \"fresh\": histogram buckets must be strictly increasing"},
      {"objective outside 0..1",
       [&](MetricRegistry& r) {
         return err(r.NewSummaryVec("fresh", "h", {}, SummaryOpts{.objectives = {{1.5, 0.01}}}));
       },
       false, "registering metric \"fresh\": invalid objective 1.5 with error 0.01"},
      {"no age buckets",
       [&](MetricRegistry& r) {
         return err(r.NewSummaryVec("fresh", "h", {}, SummaryOpts{.age_buckets = 0}));
       },
       false, "registering metric \"fresh\": the quantile window and its number of buckets must be positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MetricRegistry registry;
    // Takes the name that the first two cases try to register again. The conflict is by name
    // alone: a summary with other labels is refused just like an identical counter.
    ASSERT_TRUE(registry.NewCounterVec("taken_total", "h", {"a"}).ok());
    Error e = c.reg(registry);
    ASSERT_TRUE(e) << "registration succeeded";
    EXPECT_EQ(e.Text(), c.text);
    EXPECT_EQ(Is(e, AlreadyRegistered()), c.already_registered);
    // A rejected registration leaves its name free.
    EXPECT_TRUE(registry.NewGaugeVec("fresh", "h", {"a"}).ok());
  }
}

// A child is identified by its whole list of values. Plain concatenation would turn both {"a",
// "bc"} and {"ab", "c"} into "abc". Joining with the byte \377 would still merge {"a\377", "b"}
// with {"a", "\377b"}, and joining with a comma would merge the last two pairs.
TEST(MetricRegistryTest, SameLabelValuesGiveTheSameChildAndValueListsNeverCollide) {
  MetricRegistry registry;
  CounterVec vec = Must(registry.NewCounterVec("calls_total", "Calls.", {"x", "y"}));
  // Lists that a joined key could confuse.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"a", "bc"}, {"ab", "c"}, {"a\377", "b"}, {"a", "\377b"},
      {"", "abc"}, {"abc", ""}, {"a,b", "c"},   {"a", "b,c"}};
  // Every pair gets a different amount, 1 to 8, and all are written before any is read. Two pairs
  // sharing a child would show their combined total.
  for (size_t i = 0; i < values.size(); ++i) {
    vec.WithLabelValues(values[i].first, values[i].second).Add(static_cast<double>(i + 1));
  }
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    Counter child = vec.WithLabelValues(values[i].first, values[i].second);
    // The copied string has its own buffer, so this lookup can only match by content.
    EXPECT_EQ(child, vec.WithLabelValues(std::string(values[i].first), values[i].second));
    EXPECT_EQ(child.Value(), static_cast<double>(i + 1));
  }
  const auto family = ParseExposition(Text(registry)).families.at("calls_total");
  EXPECT_EQ(family.samples.size(), values.size());
  // {"ab", "c"} is the second pair, hence the value 2.
  EXPECT_EQ(family.Value("calls_total", {{"x", "ab"}, {"y", "c"}}), 2);
}

TEST(MetricRegistryTest, WrongNumberOfLabelValues) {
  MetricRegistry registry;
  GaugeVec vec = Must(registry.NewGaugeVec("pending", "Pending.", {"path", "method"}));
  const std::string_view one[] = {"/x"};
  // The form that takes a span reports a wrong count as an error the caller can handle.
  // WithLabelValues has no error to return and dies with the same message, so that check runs as a
  // death test in a child process.
  Result<Gauge> child = vec.GetMetricWithLabelValues(one);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().Text(),
            "metric \"pending\": 1 label values given for the 2 label names (path, method)");
  EXPECT_DEATH(vec.WithLabelValues("/x", "GET", "extra"), "3 label values given for the 2 label names");
}

TEST(MetricRegistryTest, ConcurrentFirstUsesShareOneChild) {
  MetricRegistry registry;
  CounterVec vec = Must(registry.NewCounterVec("hits_total", "Hits.", {"route"}));
  constexpr int kThreads = 6;
  constexpr int kRoutes = 50;
  constexpr int kRounds = 200;
  std::vector<std::vector<Counter>> seen(kThreads);
  // Holds the threads until all six have arrived, which makes their first lookups of a route
  // overlap and compete to create the child.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        for (int r = 0; r < kRoutes; ++r) {
          Counter c = vec.WithLabelValues("/route/" + std::to_string(r));
          c.Inc();
          // Only the first round is kept, as that is when children are created. Each thread
          // appends to its own inner vector, so no lock is needed.
          if (round == 0) seen[t].push_back(c);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Handles compare equal when they refer to the same child, so this shows that no thread got a
  // duplicate for a route.
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]) << "thread " << t;
  const auto family = ParseExposition(Text(registry)).families.at("hits_total");
  ASSERT_EQ(family.samples.size(), static_cast<size_t>(kRoutes));
  // Six threads with 200 rounds give 1200 per route. A smaller value would mean lost increments or
  // a child that was replaced.
  for (const auto& s : family.samples) EXPECT_EQ(s.value, kThreads * kRounds) << s.labels.at("route");
}

TEST(MetricRegistryTest, VectorsWithoutChildrenAreNotExposed) {
  MetricRegistry registry;
  CounterVec calls = Must(registry.NewCounterVec("calls_total", "Calls.", {"fn"}));
  SummaryVec lasted = Must(registry.NewSummaryVec("lasted_seconds", "Lasted.", {"fn"}));
  // A vector without children contributes nothing, not even its help and type lines. After one
  // counter child is created, the summary must still be absent.
  EXPECT_EQ(Text(registry), "");
  calls.WithLabelValues("f").Inc();
  const auto exposition = ParseExposition(Text(registry));
  EXPECT_EQ(exposition.order, std::vector<std::string>{"calls_total"});
}

TEST(MetricRegistryTest, HistogramCountsCumulativeBuckets) {
  MetricRegistry registry;
  HistogramVec vec = Must(registry.NewHistogramVec("size_bytes", "Sizes.", {"kind"}, {10, 100}));
  // Buckets are cumulative and include their upper bound: 5 and 10 fall under le="10", 50 brings
  // le="100" to 3, and 1000 is counted only in +Inf, for 4. The sum is 5 + 10 + 50 + 1000 = 1065.
  for (double v : {5.0, 10.0, 50.0, 1000.0}) vec.WithLabelValues("k").Observe(v);
  const auto family = ParseExposition(Text(registry)).families.at("size_bytes");
  EXPECT_EQ(family.type, "histogram");
  EXPECT_EQ(family.Value("size_bytes_bucket", {{"kind", "k"}, {"le", "10"}}), 2);
  EXPECT_EQ(family.Value("size_bytes_bucket", {{"kind", "k"}, {"le", "100"}}), 3);
  EXPECT_EQ(family.Value("size_bytes_bucket", {{"kind", "k"}, {"le", "+Inf"}}), 4);
  EXPECT_EQ(family.Value("size_bytes_count", {{"kind", "k"}}), 4);
  EXPECT_EQ(family.Value("size_bytes_sum", {{"kind", "k"}}), 1065);
}

}  // namespace
}  // namespace quarvel::utils::metrics
