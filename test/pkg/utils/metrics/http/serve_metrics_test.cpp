/*
 * Runs ServeMetrics against real loopback sockets and judges it by its log entries and HTTP
 * answers. The fixture's Serve passes the address through the METRICS_ADDR environment variable,
 * runs ServeMetrics in the task group, and returns once a new "starting server" entry appears.
 * That entry does not prove that the port accepts connections yet, so the tests retry their first
 * request or dial. All servers of a test share one context, group, logger and I/O pool.
 */
#include "pkg/utils/metrics/http/serve_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "lib/core/io_pool.h"
#include "pkg/utils/metrics/collector_registry.h"
#include "pkg/utils/metrics/http_metrics.h"
#include "test/pkg/utils/httpserver/http_probe.h"

namespace quarvel::utils::metrics {
namespace {

using ::quarvel::test_support::CountLogged;
using ::quarvel::test_support::Dial;
using ::quarvel::test_support::Eventually;
using ::quarvel::test_support::FreePort;
using ::quarvel::test_support::Get;
using ::quarvel::test_support::MemoryLogger;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ServeMetricsTest : public ::testing::Test {
 protected:
  ServeMetricsTest() {
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
    pool_.Start();
  }
  // Cancelling has to come first: Wait joins the group's tasks, and the context is what tells the
  // servers to stop. The variable is removed only after that, when no task can still be reading
  // it.
  ~ServeMetricsTest() override {
    cancel_();
    group_->Wait();
    unsetenv("METRICS_ADDR");
  }

  // Starts ServeMetrics with METRICS_ADDR set to `addr`, and waits until it has read it.
  void Serve(const std::string& addr, const std::string& service) {
    setenv("METRICS_ADDR", addr.c_str(), 1);
    // Counted before the task starts, so that a second Serve in the same test waits for its own
    // entry and not for the first server's. Returning earlier would let the next setenv change the
    // address under a task that has not read it.
    const size_t before = CountLogged(*sink_, {"\"msg\":\"starting server\""});
    group_->Add(ctx_, [this, service](const Context& ctx) {
      // Failures to listen are logged, which is what these tests look at.
      ServeMetrics(ctx, service, logger_, *group_, pool_.io_context()).IgnoreError();
    });
    ASSERT_TRUE(Eventually([&] { return CountLogged(*sink_, {"\"msg\":\"starting server\""}) > before; }));
  }

  // Declared first and so destroyed last, after the group and the logger that the server tasks
  // use.
  IoPool pool_{IoPool::Options{.io_threads = 2}};
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger logger_ = MemoryLogger(sink_);
  manager::GroupManagerPtr group_ = manager::New();
  Context ctx_;
  CancelFunc cancel_;
};

TEST_F(ServeMetricsTest, SecondCallLogsTheFailedRegistrationAndStillServes) {
  // The shared registry lives as long as the process: a path of this run's own keeps earlier runs' counts
  // (under --gtest_repeat, or other tests counting "/probe") out of the sample checked below.
  static int run = 0;
  const std::string path = "/probe-" + std::to_string(++run);
  {
    // Declared before the probe because the probe's destructor reads it through the pointer. The
    // closing brace therefore records one finished request with code 200.
    int status = 200;
    InFlightRequest probe(path, "GET", &status);
  }
  const uint16_t first = FreePort();
  Serve("127.0.0.1:" + std::to_string(first), "router");
  const uint16_t second = FreePort();
  Serve("127.0.0.1:" + std::to_string(second), "executor");

  // At least one, not exactly one: if an earlier test in this process has already registered the
  // shared registry, the first call fails to register as well.
  EXPECT_GE(CountLogged(*sink_, {"\"level\":\"error\"", "\"msg\":\"failed to register metrics\"",
                                 "duplicate metrics collector registration attempted"}),
            1u);
  EXPECT_EQ(CountLogged(*sink_, {"\"msg\":\"starting server\"", "\"service\":\"router/metrics\""}), 1u);
  EXPECT_EQ(CountLogged(*sink_, {"\"msg\":\"starting server\"", "\"service\":\"executor/metrics\""}), 1u);
  for (uint16_t port : {first, second}) {
    SCOPED_TRACE(port);
    std::optional<std::string> res;
    ASSERT_TRUE(Eventually([&] { return (res = Get("127.0.0.1", port, "/metrics")).has_value(); }));
    EXPECT_THAT(*res, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(*res, HasSubstr("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
    EXPECT_THAT(*res, HasSubstr("# TYPE http_requests_total counter\n"));
    EXPECT_THAT(*res,
                HasSubstr("http_requests_total{code=\"200\",method=\"GET\",path=\"" + path + "\"} 1\n"));
    auto other = Get("127.0.0.1", port, "/other");
    ASSERT_TRUE(other.has_value());
    EXPECT_THAT(*other, StartsWith("HTTP/1.1 404 "));
  }
}

TEST_F(ServeMetricsTest, AddressWithAHostBindsThatAddressOnly) {
  boost::asio::io_context io;
  const uint16_t host_port = FreePort();
  Serve("127.0.0.1:" + std::to_string(host_port), "storagesvc");
  ASSERT_TRUE(Eventually([&] { return Dial(io, "127.0.0.1", host_port).has_value(); }));
  EXPECT_FALSE(Dial(io, "127.0.0.2", host_port).has_value());

  const uint16_t bare_port = FreePort();
  // A port without a host is logged with a colon in front and listens on all addresses, so both
  // loopback addresses must connect.
  Serve(std::to_string(bare_port), "mqtrigger");
  EXPECT_EQ(CountLogged(*sink_, {"\"service\":\"mqtrigger/metrics\"",
                                 "\"addr\":\":" + std::to_string(bare_port) + "\""}),
            1u);
  ASSERT_TRUE(Eventually([&] { return Dial(io, "127.0.0.1", bare_port).has_value(); }));
  EXPECT_TRUE(Dial(io, "127.0.0.2", bare_port).has_value());
}

}  // namespace
}  // namespace quarvel::utils::metrics
