// A metrics endpoint whose registry cannot be gathered answers 500 instead of a partial exposition.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "lib/core/io_pool.h"
#include "pkg/utils/metrics/collector_registry.h"
#include "pkg/utils/metrics/http/serve_metrics.h"
#include "pkg/utils/metrics/http_metrics.h"
#include "pkg/utils/metrics/metric_registry.h"
#include "test/pkg/utils/httpserver/http_probe.h"

namespace quarvel::utils::metrics {
namespace {

using ::quarvel::test_support::Eventually;
using ::quarvel::test_support::FreePort;
using ::quarvel::test_support::Get;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ServeMetricsGatherErrorTest, DisagreeingCollectorsGive500) {
  {
    int status = 200;
    InFlightRequest probe("/probe", "GET", &status);
  }
  // A second registry with the same family under another help text: the two cannot be merged.
  static MetricRegistry other;
  static const CounterVec disagreeing =
      Must(other.NewCounterVec("http_requests_total", "another help text", {"x"}));
  disagreeing.WithLabelValues("y").Inc();
  // Registered by an earlier run of this test in the same process (--gtest_repeat) is as good.
  const Error registered = FrameworkRegistry().Register(other.Collectable());
  ASSERT_TRUE(registered.ok() || Is(registered, AlreadyRegistered())) << registered.Text();

  IoPool pool(IoPool::Options{.io_threads = 1});
  pool.Start();
  auto group = manager::New();
  auto [ctx, cancel] = WithCancel(Context::Background());
  const uint16_t port = FreePort();
  setenv("METRICS_ADDR", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
  group->Add(ctx, [&](const Context& c) {
    ServeMetrics(c, "router", log::Logger(), *group, pool.io_context())
        .IgnoreError();  // checked by its answers
  });

  std::optional<std::string> res;
  EXPECT_TRUE(Eventually([&] { return (res = Get("127.0.0.1", port, "/metrics")).has_value(); }));
  if (res) {
    EXPECT_THAT(*res, StartsWith("HTTP/1.1 500 "));
    EXPECT_THAT(*res, HasSubstr("error gathering metrics: "));
    EXPECT_THAT(*res, ::testing::Not(HasSubstr("http_requests_total{")));
  }
  cancel();
  group->Wait();
}

}  // namespace
}  // namespace quarvel::utils::metrics
