/*
 * Tests StartServer over real loopback connections, with the runner as a task of a group and its
 * log kept in memory. Run stores the runner's result under a mutex, so a test can poll Returned
 * while requests are served on the pool's threads. Cancelling the fixture's context makes the
 * runner return; the tests then check the log, the port and the returned error.
 */
#include "pkg/utils/httpserver/httpserver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "lib/core/io_pool.h"
#include "test/pkg/utils/httpserver/http_probe.h"

namespace quarvel::utils::httpserver {
namespace {

using ::quarvel::test_support::CountLogged;
using ::quarvel::test_support::Dial;
using ::quarvel::test_support::Eventually;
using ::quarvel::test_support::FreePort;
using ::quarvel::test_support::Get;
using ::quarvel::test_support::MemoryLogger;
using ::quarvel::test_support::ReadToEnd;
using ::testing::EndsWith;
using ::testing::HasSubstr;
namespace asio = boost::asio;
using namespace std::chrono_literals;

class StartServerTest : public ::testing::Test {
 protected:
  StartServerTest() {
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
    pool_.Start();
  }
  // The cancel comes first, because the runner returns only once its context has ended and Wait
  // would block. Waiting also keeps the members that the task writes alive until it is done.
  ~StartServerTest() override {
    cancel_();
    group_->Wait();
  }

  // Runs StartServer in a task of the group, as services do.
  void Run(std::string port, http::Handler handler) {
    // `port` and `handler` are copied because the task outlives this call.
    group_->Add(ctx_, [this, port, handler](const Context& ctx) {
      Error err = StartServer(ctx, logger_, *group_, "svc", port, handler, pool_.io_context());
      std::lock_guard lock(mu_);
      result_ = err;
      returned_ = true;
    });
  }
  bool Returned() {
    std::lock_guard lock(mu_);
    return returned_;
  }

  // Declared first and so destroyed last, after the members that depend on its threads.
  IoPool pool_{IoPool::Options{.io_threads = 2}};
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger logger_ = MemoryLogger(sink_);
  manager::GroupManagerPtr group_ = manager::New();
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  // Guarded by `mu_`, as is `result_`, which means nothing until this is true.
  bool returned_ = false;
  Error result_;
};

TEST(ListenAddressTest, BarePortsListenOnEveryInterface) {
  // A colon is put in front only where the value has none; the other three come back unchanged.
  EXPECT_EQ(ListenAddress("8080"), ":8080");
  EXPECT_EQ(ListenAddress(":9090"), ":9090");
  EXPECT_EQ(ListenAddress("127.0.0.1:8080"), "127.0.0.1:8080");
  EXPECT_EQ(ListenAddress("[::1]:8080"), "[::1]:8080");
}

TEST_F(StartServerTest, ServesUntilTheContextEndsAndLeavesBusyRequestsToFinish) {
  const uint16_t port = FreePort();
  std::atomic<bool> slow_started{false};
  std::atomic<bool> release{false};
  Run(std::to_string(port), [&](http::ResponseWriter& w, http::Request& req) -> asio::awaitable<void> {
    if (req.path == "/slow") {
      slow_started = true;
      asio::steady_timer t(co_await asio::this_coro::executor);
      // Suspends for 2 ms at a time instead of blocking, so the pool's thread stays free for other
      // work until the test sets `release`.
      while (!release) {
        t.expires_after(2ms);
        // as_tuple hands back the timer's error as a value, so it is not thrown out of the
        // handler.
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      (co_await w.Write("late answer")).IgnoreError();
      co_return;
    }
    (co_await w.Write("hello")).IgnoreError();
  });

  std::optional<std::string> answer;
  // The server comes up on other threads, so refused connections are retried until one request is
  // answered.
  ASSERT_TRUE(Eventually([&] { return (answer = Get("127.0.0.1", port, "/")).has_value(); }));
  EXPECT_THAT(*answer, EndsWith("hello"));
  // The closing quote is part of the pattern, so port 808 would not match an entry for 8080.
  const std::string addr = "\"addr\":\":" + std::to_string(port) + "\"";
  EXPECT_EQ(
      CountLogged(*sink_, {"\"level\":\"info\"", "\"msg\":\"starting server\"", "\"service\":\"svc\"", addr}),
      1u);

  // Never run: the socket needs a context to belong to, but is used with blocking calls only.
  asio::io_context client_io;
  auto slow = Dial(client_io, "127.0.0.1", port);
  ASSERT_TRUE(slow.has_value());
  asio::write(*slow, asio::buffer(std::string_view("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n")));
  // The cancel has to fall while the handler is busy, or the test would not show how a shutdown
  // treats a request in progress.
  ASSERT_TRUE(Eventually([&] { return slow_started.load(); }));

  cancel_();
  // The runner does not wait for the busy request.
  EXPECT_TRUE(Eventually([&] { return Returned(); }));
  // Still false, so the runner returned while /slow had no answer yet.
  EXPECT_FALSE(release.load());
  EXPECT_EQ(CountLogged(*sink_, {"\"msg\":\"shutting down server\"", "\"service\":\"svc\"", addr}), 1u);
  EXPECT_EQ(CountLogged(*sink_, {"server shutdown error"}), 0u);
  EXPECT_FALSE(Get("127.0.0.1", port, "/").has_value()) << "still accepting after the shutdown";

  release = true;
  // Read from the connection opened before the shutdown, which therefore has to survive it.
  EXPECT_THAT(ReadToEnd(*slow), EndsWith("late answer"));
  group_->Wait();
  std::lock_guard lock(mu_);
  EXPECT_TRUE(result_.ok()) << result_.Text();
}

TEST_F(StartServerTest, PortInUseIsLoggedAndTheRunnerWaitsForTheContext) {
  asio::io_context io;
  // Holds a port picked by the system for the whole test, so the server cannot bind the same
  // address and port.
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  Run(addr, [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    (co_await w.Write("x")).IgnoreError();
  });

  ASSERT_TRUE(Eventually([&] {
    return CountLogged(*sink_, {"\"level\":\"error\"", "\"msg\":\"server error\"", "already in use",
                                "\"addr\":\"" + addr + "\""}) == 1;
  })) << ::testing::PrintToString(sink_->Entries());
  // The service goes on without its server until its context ends.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(Returned());

  cancel_();
  ASSERT_TRUE(Eventually([&] { return Returned(); }));
  std::lock_guard lock(mu_);
  // The bind error is kept through the wait and returned once the context ends.
  EXPECT_THAT(result_.Text(), HasSubstr("already in use"));
  // The shutdown is logged even though the server never came to listen.
  EXPECT_EQ(CountLogged(*sink_, {"\"msg\":\"shutting down server\""}), 1u);
}

}  // namespace
}  // namespace quarvel::utils::httpserver
