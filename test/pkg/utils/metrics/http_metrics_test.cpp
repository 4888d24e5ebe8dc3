/*
 * Drives InFlightRequest objects through their lifetimes and checks what they leave in the request
 * counter, the in-flight gauge and the duration summary. Constructing one raises the gauge;
 * destroying it lowers the gauge, counts the request under its final status and records the
 * elapsed time. Results are read either from metric handles or by Scrape, which renders a registry
 * to text and parses it back. One test uses the process-wide registry, the other a registry and a
 * fake clock of its own for each case.
 */
#include "pkg/utils/metrics/http_metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/core/clock.h"
#include "pkg/utils/metrics/collector_registry.h"
#include "test/pkg/utils/metrics/exposition.h"
#include "test/support/fresh_process.h"

namespace quarvel::utils::metrics {
namespace {

using testing::Exposition;
using testing::Labels;
using testing::ParseExposition;
using namespace std::chrono_literals;

// A new CollectorRegistry for each call means that the same registry can be scraped again without
// a duplicate registration. If gathering fails, the expectation is recorded and an empty text is
// parsed, so a caller's families.at() then throws.
Exposition Scrape(const MetricRegistry& registry) {
  CollectorRegistry collectors;
  EXPECT_TRUE(collectors.Register(registry.Collectable()).ok());
  Result<std::string> text = collectors.Gather();
  EXPECT_TRUE(text.ok()) << text.error().Text();
  return ParseExposition(text.value_or(""));
}

TEST(HTTPMetricsTest, SharedRegistryExposesTheThreeRequestFamilies) {
  // The counts below are exact, so requests recorded in the shared registry by other tests must
  // not be there.
  test_support::InFreshProcess([] {
    for (int status : {200, 200, 404}) {
      // Destroyed at the end of each iteration, while `status` still holds that iteration's code:
      // two requests end with 200 and one with 404.
      InFlightRequest request("/v2/functions/{function}", "GET", &status);
    }
    const Exposition exposition = Scrape(Registry());

    struct Want {
      std::string name;
      std::string type;
      std::string help;
    };
    for (const Want& want : std::vector<Want>{
             {"http_requests_total", "counter", "Number of requests by path, method and status code."},
             {"http_requests_duration_seconds", "summary",
              "Time taken to serve the request by path and method."},
             {"http_requests_in_flight", "gauge",
              "Number of requests currently being served by path and method."},
         }) {
      SCOPED_TRACE(want.name);
      ASSERT_TRUE(exposition.families.contains(want.name));
      EXPECT_EQ(exposition.families.at(want.name).type, want.type);
      EXPECT_EQ(exposition.families.at(want.name).help, want.help);
    }

    const Labels route = {{"path", "/v2/functions/{function}"}, {"method", "GET"}};
    // Takes the labels by value, so adding one leaves `route` unchanged for the next lookup.
    auto with = [&](Labels labels, const std::string& name, const std::string& value) {
      labels[name] = value;
      return labels;
    };
    const auto& total = exposition.families.at("http_requests_total");
    EXPECT_EQ(total.Value("http_requests_total", with(route, "code", "200")), 2);
    EXPECT_EQ(total.Value("http_requests_total", with(route, "code", "404")), 1);
    EXPECT_EQ(exposition.families.at("http_requests_in_flight").Value("http_requests_in_flight", route), 0);

    const auto& duration = exposition.families.at("http_requests_duration_seconds");
    // The summary has no code label, so the 200s and the 404 fall into one series: 2 + 1 = 3.
    EXPECT_EQ(duration.Value("http_requests_duration_seconds_count", route), 3);
    std::vector<std::string> quantiles;
    for (const auto& s : duration.samples) {
      // The name is tested first because the _sum and _count samples belong to this family too but
      // carry no quantile label, and at("quantile") would throw on them.
      if (s.name != "http_requests_duration_seconds" || s.labels.at("path") != route.at("path")) continue;
      quantiles.push_back(s.labels.at("quantile"));
      EXPECT_GE(s.value, 0);
    }
    EXPECT_EQ(quantiles, (std::vector<std::string>{"0.5", "0.9", "0.99"}));
  });
}

TEST(HTTPMetricsTest, InFlightRequestCountsOnReturnAndWhenUnwinding) {
  struct Case {
    std::string what;
    std::optional<int> status;  // unset: no status source
    bool unwinds;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"returns with a status", 404, false, "404"},
      {"returns without a status source", std::nullopt, false, "200"},
      {"unwinds after setting a status", 500, true, "500"},
      {"unwinds with the status untouched", 200, true, "200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MetricRegistry registry;
    const HTTPMetrics metrics = Must(HTTPMetrics::Register(registry));
    auto clock = std::make_shared<FakeClock>();
    const Gauge in_flight = metrics.requests_in_flight.WithLabelValues("/fn", "POST");
    // Lives outside the try block so that it is still valid when unwinding destroys `request`,
    // which happens before the catch block is entered.
    int status = 200;
    try {
      InFlightRequest request(metrics, clock, "/fn", "POST", c.status ? &status : nullptr);
      {
        // Without a status source a request counts as 200. It shares the route with the outer one,
        // so the gauge reads 2 here and the 200 counter gains one in every case.
        InFlightRequest other(metrics, clock, "/fn", "POST", nullptr);
        EXPECT_EQ(in_flight.Value(), 2);
        clock->Advance(250ms);
      }
      EXPECT_EQ(in_flight.Value(), 1);
      clock->Advance(1500ms);
      // Set after construction on purpose: the code is read through the pointer when the request
      // ends, not when it begins.
      if (c.status) status = *c.status;
      if (c.unwinds) throw std::runtime_error("handler failed");
    } catch (const std::runtime_error&) {
      EXPECT_TRUE(c.unwinds);
    }
    EXPECT_EQ(in_flight.Value(), 0);
    // The inner request always adds one to "200". When the outer one also ends with 200 the total
    // is 2; with 404 or 500 each code has 1.
    EXPECT_EQ(metrics.requests_total.WithLabelValues("/fn", "POST", c.code).Value(), c.code == "200" ? 2 : 1);

    const Exposition exposition = Scrape(registry);
    const auto& duration = exposition.families.at("http_requests_duration_seconds");
    const Labels route = {{"path", "/fn"}, {"method", "POST"}};
    EXPECT_EQ(duration.Value("http_requests_duration_seconds_count", route), 2);
    // The inner request saw 250 ms. The outer one saw the same 250 ms plus 1500 ms, which makes
    // 1.75 s, so the sum is 2 s. The -1 makes a missing sample fail.
    EXPECT_DOUBLE_EQ(duration.Value("http_requests_duration_seconds_sum", route).value_or(-1), 0.25 + 1.75);
  }
}

}  // namespace
}  // namespace quarvel::utils::metrics
