/*
 * Checks how long a coroutine given to AddCoroutine counts as part of its group. The tests drive
 * the io_context by hand on their own thread, so they decide when the coroutine starts, suspends
 * or is destroyed. A zero-timeout wait on the group then tells whether it is still counted.
 */
#include "pkg/utils/manager/manager_asio.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

namespace quarvel::utils::manager {
namespace {

namespace asio = boost::asio;
using std::chrono_literals::operator""ns;

TEST(AddCoroutineTest, CountedFromAddUntilItReturns) {
  GroupManagerPtr group = New(std::make_shared<FakeClock>());
  asio::io_context io;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  bool saw_ended_context = false;
  // The context has ended before the coroutine is added, yet the body still runs and sees that
  // through Done().
  AddCoroutine(*group, ctx, io.get_executor(), [&](const Context& c) -> asio::awaitable<void> {
    saw_ended_context = c.Done();
    co_return;
  });
  // Not started yet (nothing runs the io_context), yet counted.
  EXPECT_EQ(group->WaitWithTimeout(0ns), DeadlineExceeded());
  io.run();
  EXPECT_TRUE(saw_ended_context);
  EXPECT_TRUE(group->WaitWithTimeout(0ns).ok());
}

TEST(AddCoroutineTest, SuspendedCoroutineStaysCountedUntilItsFrameIsGone) {
  GroupManagerPtr group = New(std::make_shared<FakeClock>());
  // Held by pointer so the test can destroy it while the group is still there to be asked.
  auto io = std::make_unique<asio::io_context>();
  bool resumed = false;
  AddCoroutine(*group, Context::Background(), io->get_executor(),
               [&](const Context&) -> asio::awaitable<void> {
                 asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
                 co_await timer.async_wait(asio::use_awaitable);
                 resumed = true;
               });
  io->poll();  // runs up to the timer wait
  EXPECT_EQ(group->WaitWithTimeout(0ns), DeadlineExceeded());
  io.reset();  // an io_context that goes away destroys what it still holds
  // The coroutine was destroyed at its suspension point rather than finished, and that alone
  // released the group.
  EXPECT_FALSE(resumed);
  EXPECT_TRUE(group->WaitWithTimeout(0ns).ok());
}

}  // namespace
}  // namespace quarvel::utils::manager
