/*
 * Checks the thread pools that run coroutines and handlers: how many threads an IoPool starts,
 * which thread runs which io_context, when an executor counts as serial, and how blocking calls
 * leave the I/O threads and come back. Handlers record thread ids or counters, and a promise set
 * by the last of them tells the test when to look. Pools follow the order Start, Stop, Join, after
 * which they may be started again. Work queued in a BlockingPool before Stop still runs.
 */
#include "lib/core/io_pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/asio_context.h"
#include "test/support/eventually.h"

namespace quarvel {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;

using test_support::Ready;

// By default one thread per core the process may run on, not per core of the machine: a process pinned to
// fewer cores would only pay for the extra threads.
TEST(IoPoolTest, DefaultThreadsFollowTheCoresThisProcessMayRunOn) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  // Looks for the lowest core in the current mask, since core 0 need not be allowed. The loop ends
  // because a running thread has at least one allowed core.
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  // The pool must be built while the narrow mask is in force. The full mask is put back before the
  // result is checked, so a failed check doesn't leave later tests pinned to one core.
  const size_t pinned = IoPool().threads();
  ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
  EXPECT_EQ(pinned, 1u);
  EXPECT_EQ(IoPool().threads(), static_cast<size_t>(CPU_COUNT(&all)));
}

TEST(IoPoolTest, RunsTheIoContextOnItsThreadsUntilStopped) {
  IoPool pool({.io_threads = 3});
  ASSERT_EQ(pool.threads(), 3u);
  EXPECT_FALSE(pool.InPool());
  for (int round = 0; round < 2; ++round) {  // a stopped and joined pool starts again
    SCOPED_TRACE(round);
    pool.Start();
    pool.Start();  // no second set of threads
    // Three handlers that can only finish together prove three threads.
    std::latch all_in(3);
    std::mutex mu;
    std::set<std::thread::id> ids;
    std::atomic<int> in_pool{0};
    std::promise<void> done;
    std::atomic<int> left{3};
    for (int i = 0; i < 3; ++i) {
      asio::post(pool.io_context(), [&] {
        // Blocks until three handlers are inside at once. With fewer than three threads the latch
        // would not open and the promise would stay unset.
        all_in.arrive_and_wait();
        if (pool.InPool()) ++in_pool;
        {
          std::lock_guard<std::mutex> lock(mu);
          ids.insert(std::this_thread::get_id());
        }
        // Counting down after the insert means that whoever reaches zero knows the other inserts
        // are done. So the promise is set just once, and ids can be read below without the lock.
        if (--left == 0) done.set_value();
      });
    }
    ASSERT_TRUE(Ready(done.get_future()));
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(in_pool, 3);
    pool.Stop();
    // The handlers refer to this round's locals, and the future can become ready while the last
    // handler is still inside set_value. Joining before the round ends keeps the promise alive
    // until that handler has returned.
    pool.Join();
  }
}

TEST(IoPoolTest, PerThreadContextsEachRunOnOneThreadOfTheirOwn) {
  IoPool pool({.io_threads = 3, .per_thread_contexts = true});
  const std::vector<asio::io_context*> contexts = pool.contexts();
  ASSERT_EQ(contexts.size(), 3u);
  // Without an index, io_context() gives the first context.
  EXPECT_EQ(&pool.io_context(), contexts[0]);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(&pool.io_context(i), contexts[i]);
  EXPECT_EQ(std::set<asio::io_context*>(contexts.begin(), contexts.end()).size(), 3u);
  for (int round = 0; round < 2; ++round) {  // a stopped and joined pool starts again
    SCOPED_TRACE(round);
    pool.Start();
    // Several handlers per context: each context's all run on one thread, and no two contexts share one.
    std::mutex mu;
    std::vector<std::set<std::thread::id>> ids(3);
    std::atomic<int> in_pool{0};
    std::promise<void> done;
    std::atomic<int> left{30};
    for (int n = 0; n < 10; ++n) {
      for (size_t i = 0; i < 3; ++i) {
        // i is captured by value because the handler may run after the loop has moved on; what it
        // takes by reference outlives the handlers.
        asio::post(*contexts[i], [&, i] {
          if (pool.InPool()) ++in_pool;
          {
            std::lock_guard<std::mutex> lock(mu);
            ids[i].insert(std::this_thread::get_id());
          }
          if (--left == 0) done.set_value();
        });
      }
    }
    ASSERT_TRUE(Ready(done.get_future()));
    std::set<std::thread::id> all;
    for (const auto& s : ids) {
      // One id per context and three ids in the union together show that no two contexts share a
      // thread; either check alone would miss a case.
      EXPECT_EQ(s.size(), 1u);
      all.insert(s.begin(), s.end());
    }
    EXPECT_EQ(all.size(), 3u);
    EXPECT_EQ(in_pool, 30);
    pool.Stop();
    pool.Join();
  }
}

// Whether work bound to an executor can skip a strand: only when no two handlers of it can run at once.
TEST(IoPoolTest, SerialExecutorsAreStrandsAndContextsOneThreadRuns) {
  IoPool per_thread({.io_threads = 2, .per_thread_contexts = true});
  IoPool shared({.io_threads = 2});
  IoPool single({.io_threads = 1});
  per_thread.Start();
  shared.Start();
  single.Start();
  // The answer depends on the calling thread, so the question has to be put from a thread that
  // runs the given context. Waiting for the future also keeps the promise and the executor alive
  // while the handler uses them.
  auto ask_on = [](asio::io_context& where, asio::any_io_executor ex) {
    std::promise<bool> answer;
    asio::post(where, [&] { answer.set_value(IsSerialExecutor(ex)); });
    auto f = answer.get_future();
    EXPECT_EQ(f.wait_for(seconds(10)), std::future_status::ready);
    return f.get();
  };
  asio::io_context& first = per_thread.io_context(0);
  asio::io_context& second = per_thread.io_context(1);
  struct Case {
    const char* name;
    asio::io_context* asked_on;
    asio::any_io_executor ex;
    bool serial;
  };
  // The first two rows ask about the same executor: true on the thread that runs its context,
  // false from the thread of the other one. A strand is serial wherever it is asked about, even
  // when wrapped around an any_io_executor.
  const Case cases[] = {
      {"own per-thread context", &first, first.get_executor(), true},
      {"another thread's context", &second, first.get_executor(), false},
      {"context shared by two threads", &shared.io_context(), shared.io_context().get_executor(), false},
      {"pool of one thread", &single.io_context(), single.io_context().get_executor(), true},
      {"strand on a shared context", &shared.io_context(), asio::make_strand(shared.io_context()), true},
      {"strand of any executor", &second, asio::make_strand(asio::any_io_executor(first.get_executor())),
       true},
  };
  for (const Case& c : cases) EXPECT_EQ(ask_on(*c.asked_on, c.ex), c.serial) << c.name;
  // Off the pool's threads nothing is known to run only here.
  EXPECT_FALSE(IsSerialExecutor(first.get_executor()));
}

TEST(IoPoolTest, AHandlerThatThrowsDoesNotTakeAThreadDown) {
  // With a single thread, the second handler can run only if that thread outlived the exception.
  IoPool pool({.io_threads = 1});
  pool.Start();
  asio::post(pool.io_context(), [] { throw std::runtime_error("escaped"); });
  std::promise<void> after;
  asio::post(pool.io_context(), [&] { after.set_value(); });
  EXPECT_TRUE(Ready(after.get_future()));
}

TEST(BlockingPoolTest, RunHandsTheResultBackToTheCoroutinesExecutor) {
  IoPool pool({.io_threads = 2, .blocking_threads = 2});
  pool.Start();
  auto strand = asio::make_strand(pool.io_context());
  BlockingPool& blocking = pool.blocking();

  // The lambda has a name because the coroutine reaches its captures through the closure object,
  // which must live until the coroutine ends. A temporary closure would be gone by the first
  // resumption.
  auto task = [&]() -> asio::awaitable<std::string> {
    // Starts as true, so the false expected below can come only from the blocking call having run
    // off the I/O threads.
    bool ran_in_io_pool = true;
    std::string value = co_await blocking.Run([&] {
      ran_in_io_pool = pool.InPool();
      return std::string("read from disk");
    });
    EXPECT_FALSE(ran_in_io_pool);
    EXPECT_TRUE(strand.running_in_this_thread());

    int side_effect = 0;
    co_await blocking.Run([&] { side_effect = 42; });
    EXPECT_EQ(side_effect, 42);

    try {
      // A lambda that only throws would be deduced to return void; the written int return type
      // exercises the path that hands back a value.
      co_await blocking.Run([]() -> int { throw std::runtime_error("disk on fire"); });
      ADD_FAILURE() << "the exception was lost";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "disk on fire");
    }
    EXPECT_TRUE(strand.running_in_this_thread());
    co_return value;
  };
  std::future<std::string> result = asio::co_spawn(strand, task(), asio::use_future);
  ASSERT_TRUE(Ready(result));
  EXPECT_EQ(result.get(), "read from disk");
}

TEST(BlockingPoolTest, StopRunsWhatIsQueuedAndRefusesMore) {
  BlockingPool pool(2);
  EXPECT_EQ(pool.threads(), 2u);
  std::atomic<int> ran{0};
  std::latch gate(1);
  for (int i = 0; i < 50; ++i) {
    // The gate holds up the two workers, so at least 48 of the 50 tasks are still queued when Stop
    // is called.
    ASSERT_TRUE(pool.Post([&] {
      gate.wait();
      ++ran;
    }));
  }
  pool.Stop();
  // Must return false at once. Were the task accepted after all, the extra 1000 would show in the
  // final count.
  EXPECT_FALSE(pool.Post([&] { ran += 1000; }));
  // The gate opens before Join, since the workers cannot finish while they wait on it.
  gate.count_down();
  pool.Join();
  EXPECT_EQ(ran, 50);

  // A coroutine still gets its result from a stopped pool: the call runs on the caller's thread.
  asio::io_context io;
  std::future<std::thread::id> where =
      asio::co_spawn(io, pool.Run([] { return std::this_thread::get_id(); }), asio::use_future);
  // Runs the coroutine on this thread and returns once it is done, so this thread's id is the one
  // to expect from the call.
  io.run();
  ASSERT_TRUE(Ready(where));
  EXPECT_EQ(where.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace quarvel
