/*
 * Checks how a CollectorRegistry combines several metric registries into one exposition text.
 * Metrics are created and set in a MetricRegistry, its Collectable is registered, and Gather
 * produces the text, which is parsed or compared whole. Registration refuses null and repeated
 * collectors, while conflicts between the metrics of different collectors surface only in Gather.
 */
#include "pkg/utils/metrics/collector_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/utils/metrics/http_metrics.h"
#include "pkg/utils/metrics/metric_registry.h"
#include "test/pkg/utils/metrics/exposition.h"
#include "test/support/fresh_process.h"

namespace quarvel::utils::metrics {
namespace {

using testing::ParseExposition;

TEST(CollectorRegistryTest, DuplicateRegistrationFailsAndTheFirstStaysServed) {
  MetricRegistry metrics;
  Must(metrics.NewCounterVec("jobs_total", "Jobs.", {"kind"})).WithLabelValues("build").Add(3);
  CollectorRegistry collectors;
  ASSERT_TRUE(collectors.Register(metrics.Collectable()).ok());

  // A second Collectable() call on the same registry is recognised as the collector already
  // registered.
  Error again = collectors.Register(metrics.Collectable());
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Text(), "duplicate metrics collector registration attempted");
  EXPECT_TRUE(Is(again, AlreadyRegistered()));
  EXPECT_EQ(collectors.Register(nullptr).Text(), "registering a null metrics collector");

  Result<std::string> text = collectors.Gather();
  ASSERT_TRUE(text.ok()) << text.error().Text();
  const auto family = ParseExposition(*text).families.at("jobs_total");
  // The refused registration left no second copy: one sample, still 3.
  EXPECT_EQ(family.samples.size(), 1u);
  EXPECT_EQ(family.Value("jobs_total", {{"kind", "build"}}), 3);
}

TEST(CollectorRegistryTest, SharedRegistryGoesIntoTheFrameworkRegistryOnce) {
  // Both registries used here are process-wide, so a registration made by another test in this
  // process would make the first Register below fail.
  test_support::InFreshProcess([] {
    SharedHTTPMetrics().requests_in_flight.WithLabelValues("/framework", "GET").Set(2);
    ASSERT_TRUE(FrameworkRegistry().Register(Registry().Collectable()).ok());
    EXPECT_TRUE(Is(FrameworkRegistry().Register(Registry().Collectable()), AlreadyRegistered()));
    Result<std::string> text = FrameworkRegistry().Gather();
    ASSERT_TRUE(text.ok()) << text.error().Text();
    EXPECT_EQ(ParseExposition(*text)
                  .families.at("http_requests_in_flight")
                  .Value("http_requests_in_flight", {{"path", "/framework"}, {"method", "GET"}}),
              2);
  });
}

TEST(CollectorRegistryTest, MergesFamiliesAcrossCollectorsInNameAndLabelOrder) {
  MetricRegistry a;
  MetricRegistry b;
  // The names are spread so that registration order cannot pass for sorted order: `a` is
  // registered first but holds zeta_total, and its "shared" sample "c" must come after the "a"
  // from the second registry.
  Must(a.NewCounterVec("zeta_total", "Z.", {})).WithLabelValues().Inc();
  Must(a.NewGaugeVec("shared", "Shared.", {"who"})).WithLabelValues("c").Set(3);
  Must(b.NewGaugeVec("shared", "Shared.", {"who"})).WithLabelValues("a").Set(1);
  Must(b.NewGaugeVec("alpha", "Line one\nback\\slash", {})).WithLabelValues().Set(5);
  CollectorRegistry collectors;
  ASSERT_TRUE(collectors.Register(a.Collectable()).ok());
  ASSERT_TRUE(collectors.Register(b.Collectable()).ok());

  Result<std::string> text = collectors.Gather();
  ASSERT_TRUE(text.ok()) << text.error().Text();
  // "shared" gets one HELP and TYPE header for the samples of both registries. In the help of
  // alpha the newline is written as backslash and n, and the backslash is doubled, so the help
  // stays on one line.
  EXPECT_EQ(*text,
            "# HELP alpha Line one\\nback\\\\slash\n# TYPE alpha gauge\nalpha 5\n"
            "# HELP shared Shared.\n# TYPE shared gauge\nshared{who=\"a\"} 1\nshared{who=\"c\"} 3\n"
            "# HELP zeta_total Z.\n# TYPE zeta_total counter\nzeta_total 1\n");
}

// Each case fills a second registry that clashes with the first, which holds the gauge "queue"
// with help "Queue." and the sample q="x". The first two cases use q="y", so that only the help or
// the kind can be at fault; the last repeats q="x" in an otherwise equal family.
TEST(CollectorRegistryTest, InconsistentFamiliesFailTheGathering) {
  struct Case {
    std::string what;
    std::function<void(MetricRegistry&)> second;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"other help",
       [](MetricRegistry& r) { Must(r.NewGaugeVec("queue", "Other.", {"q"})).WithLabelValues("y").Inc(); },
       "gathered metric family \"queue\" is a gauge with help \"Other.\", but another collector has it as a "
       "gauge "
       "with help \"Queue.\""},
      {"other kind",
       [](MetricRegistry& r) { Must(r.NewCounterVec("queue", "Queue.", {"q"})).WithLabelValues("y").Inc(); },
       "gathered metric family \"queue\" is a counter with help \"Queue.\", but another collector has it as "
       "a gauge "
       "with help \"Queue.\""},
      {"same labels twice",
       [](MetricRegistry& r) { Must(r.NewGaugeVec("queue", "Queue.", {"q"})).WithLabelValues("x").Inc(); },
       "collected metric \"queue\" {q=\"x\"} was collected before with the same name and label values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MetricRegistry first;
    MetricRegistry second;
    Must(first.NewGaugeVec("queue", "Queue.", {"q"})).WithLabelValues("x").Set(1);
    c.second(second);
    CollectorRegistry collectors;
    // Both registrations succeed even though the families clash.
    ASSERT_TRUE(collectors.Register(first.Collectable()).ok());
    ASSERT_TRUE(collectors.Register(second.Collectable()).ok());
    Result<std::string> text = collectors.Gather();
    // One clash fails the whole gathering; no text with just the consistent part is returned.
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().Text(), c.text);
  }
}

}  // namespace
}  // namespace quarvel::utils::metrics
