/*
 * Tests RunOnceAsync with coroutines on an io_context that one thread drives, while futures carry
 * the results out and a fake clock stands in for time. Spawn turns a coroutine into a future, and
 * Holder keeps key "k" busy until OpenGate, so that a second caller has to wait. Both are queued
 * before the I/O thread starts, which lets the holder take the lock first.
 */
#include "pkg/throttler/throttler_asio.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

#include "lib/core/result.h"

namespace quarvel::throttler {
namespace {

namespace asio = boost::asio;
using std::chrono_literals::operator""s;

// Both arguments live in the coroutine frame, since Spawn returns before this body has finished.
// An exception is stored for future.get() to rethrow; asio::detached would drop it and leave a
// broken promise.
asio::awaitable<void> Deliver(std::shared_ptr<std::promise<Result<int>>> promise,
                              asio::awaitable<Result<int>> op) {
  try {
    promise->set_value(co_await std::move(op));
  } catch (...) {
    promise->set_exception(std::current_exception());
  }
}

std::future<Result<int>> Spawn(asio::io_context& io, asio::awaitable<Result<int>> op) {
  auto promise = std::make_shared<std::promise<Result<int>>>();
  auto future = promise->get_future();
  asio::co_spawn(io, Deliver(promise, std::move(op)), asio::detached);
  return future;
}

// One I/O thread: a waiting coroutine must leave it free for the one that holds the lock.
class ThrottlerAsyncTest : public ::testing::Test {
 protected:
  // The work guard has to go before the join, or run() would never return. A pending wait on
  // `gate_` counts as work too, so a test that started Holder opens the gate before it ends.
  ~ThrottlerAsyncTest() override {
    work_.reset();
    if (runner_.joinable()) runner_.join();
  }

  void StartIoThread() {
    runner_ = std::thread([this] { io_.run(); });
  }

  // A first caller whose callback holds until `gate_` is cancelled.
  asio::awaitable<Result<int>> Holder() {
    return RunOnceAsync(throttler_, "k", [this](bool first) -> asio::awaitable<Result<int>> {
      holder_first_ = first;
      holder_entered_.count_down();
      boost::system::error_code ec;
      // The cancellation lands in `ec` instead of being thrown, so the callback goes on to return
      // 1.
      co_await gate_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return 1;
    });
  }

  void OpenGate() {
    // A timer must not be used from two threads at once, so the cancel is posted to the I/O
    // thread. It ends only a wait already begun, so call this after the holder has entered.
    asio::post(io_, [this] { gate_.cancel(); });
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  ThrottlerPtr throttler_ = MakeThrottler(10s, clock_);
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::steady_timer gate_{io_, asio::steady_timer::time_point::max()};
  bool holder_first_ = false;
  std::latch holder_entered_{1};
  std::thread runner_;
};

TEST_F(ThrottlerAsyncTest, WaiterResumesNotFirstWithoutHoldingTheThread) {
  auto held = Spawn(io_, Holder());
  // Starts as true, so the check below fails unless the callback ran and was told false.
  bool waiter_first = true;
  auto waited = Spawn(io_, RunOnceAsync(throttler_, "k", [&](bool first) -> asio::awaitable<Result<int>> {
                        waiter_first = first;
                        co_return 2;
                      }));
  StartIoThread();
  holder_entered_.wait();
  ASSERT_TRUE(clock_->WaitForTimers(2, std::chrono::seconds(5)));  // the sweep and the waiter

  OpenGate();  // runs on the I/O thread the waiter would be blocking if it held it
  ASSERT_EQ(held.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(holder_first_);
  EXPECT_EQ(*held.get(), 1);
  EXPECT_FALSE(waiter_first);
  EXPECT_EQ(*waited.get(), 2);
}

TEST_F(ThrottlerAsyncTest, WaiterTimesOutWithoutRunning) {
  auto held = Spawn(io_, Holder());
  bool ran = false;
  auto waited = Spawn(io_, RunOnceAsync(throttler_, "k", [&](bool) -> asio::awaitable<Result<int>> {
                        ran = true;
                        co_return 2;
                      }));
  StartIoThread();
  ASSERT_TRUE(clock_->WaitForTimers(2, std::chrono::seconds(5)));
  // The holder stays at its gate, so the waiter can only leave by using up its 10 s.
  clock_->Advance(10s);
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  Result<int> result = waited.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), WaitTimeoutError());
  EXPECT_FALSE(ran);

  OpenGate();
  EXPECT_EQ(*held.get(), 1);
}

TEST_F(ThrottlerAsyncTest, ACallbackThatThrowsStillReleasesItsLock) {
  auto thrown = Spawn(io_, RunOnceAsync(throttler_, "k", [](bool) -> asio::awaitable<Result<int>> {
                        throw std::runtime_error("boom");
                        // Not reached, but it makes the lambda a coroutine, so the throw happens
                        // when it is awaited and not when it is called.
                        co_return 1;
                      }));
  // No I/O thread here: without the guard, run() works off the queued coroutine on the test thread
  // and returns.
  work_.reset();
  io_.run();
  EXPECT_THROW({ [[maybe_unused]] const Result<int> r = thrown.get(); }, std::runtime_error);
  // The clock has not moved, so a lock left behind would still be current and `first` would be
  // false.
  Throttler::Ticket next = throttler_->Acquire("k");
  EXPECT_TRUE(next.first);
  throttler_->Release("k", next.lock);
}

}  // namespace
}  // namespace quarvel::throttler
