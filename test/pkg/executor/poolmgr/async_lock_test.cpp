/*
 * Tests the order in which a coroutine lock is handed on, with futures showing from the test
 * thread which waiters have it. The test takes the lock itself so that three waiters queue up,
 * cancels the second, and then unlocks step by step, expecting one waiter to move each time.
 */
#include "pkg/executor/poolmgr/async_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "test/lib/kube/rest/run.h"

namespace quarvel::executor::poolmgr {
namespace {

TEST(AsyncLockTest, WaitersTakeTurnsAndALeaverHoldsNothing) {
  kube::testing::IoThread io;
  AsyncLock lock;
  ASSERT_FALSE(io.Run(lock.Lock(Context::Background())));
  std::vector<int> order;
  std::mutex mu;
  auto take = [&](int id, Context ctx) -> boost::asio::awaitable<Error> {
    Error err = co_await lock.Lock(ctx);
    if (!err) {
      std::lock_guard<std::mutex> g(mu);
      order.push_back(id);
    }
    // The lock is still held when the coroutine ends; the test's own Unlock passes it on.
    co_return err;
  };
  auto [leaving, leave] = WithCancel(Context::Background());
  std::future<Error> first = io.Start(take(1, Context::Background()));
  std::future<Error> gone = io.Start(take(2, leaving));
  std::future<Error> third = io.Start(take(3, Context::Background()));
  leave();
  ASSERT_EQ(std::future_status::ready, gone.wait_for(std::chrono::seconds(5)));
  EXPECT_TRUE(gone.get());
  // The timeout is the pass: a leaving waiter must not let 1 in while the test holds the lock.
  EXPECT_EQ(std::future_status::timeout, first.wait_for(std::chrono::milliseconds(20)));

  lock.Unlock();  // to 1 (2 left the queue)
  ASSERT_EQ(std::future_status::ready, first.wait_for(std::chrono::seconds(5)));
  EXPECT_FALSE(first.get());
  EXPECT_EQ(std::future_status::timeout, third.wait_for(std::chrono::milliseconds(20)));
  lock.Unlock();  // to 3
  ASSERT_EQ(std::future_status::ready, third.wait_for(std::chrono::seconds(5)));
  EXPECT_FALSE(third.get());
  lock.Unlock();  // free again
  EXPECT_FALSE(io.Run(lock.Lock(Context::Background())));
  EXPECT_EQ((std::vector<int>{1, 3}), order);
}

}  // namespace
}  // namespace quarvel::executor::poolmgr
