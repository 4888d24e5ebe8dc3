/*
 * Tests how the end of a Context reaches coroutines suspended in asio operations: through a
 * ContextCancellation bound to one operation or to a whole spawned coroutine, and through the
 * awaitables SleepFor and WaitDone. The fixture runs each coroutine on a strand of a three-thread
 * pool while the test thread cancels contexts or moves a fake clock, and results come back through
 * futures. Where a wait must stay pending, a Ready of 20 ms checks that it does, which also gives
 * the coroutine time to suspend. The shutdown tests poll an io_context by hand instead, so that it
 * can be destroyed with waits still pending.
 */
#include "lib/core/asio_context.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/core/io_pool.h"
#include "test/support/eventually.h"

namespace quarvel {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Socket = asio::local::stream_protocol::socket;

using test_support::Ready;

// The io_context runs on several threads; coroutines run on a strand of it, as servers run them.
class AsioContextTest : public ::testing::Test {
 protected:
  AsioContextTest() { pool_.Start(); }

  // The future carries the coroutine's return value, or rethrows from get() whatever the coroutine
  // threw.
  template <typename T>
  std::future<T> Spawn(asio::awaitable<T> task) {
    return asio::co_spawn(strand_, std::move(task), asio::use_future);
  }
  // Returns once every handler queued on the strand so far has run.
  void Drain() { asio::post(strand_, asio::use_future).wait(); }

  // Declared before the strand, which takes its executor from this pool's io_context; destruction
  // in reverse order keeps that io_context alive until the strand is gone.
  IoPool pool_{IoPool::Options{.io_threads = 3}};
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(pool_.io_context());
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

// as_tuple returns the error as a value, so an aborted read gives operation_aborted instead of
// throwing. The socket and the cancellation are references, so the caller must keep both alive
// until the coroutine ends.
asio::awaitable<error_code> ReadOneByte(Socket& socket, ContextCancellation& cancellation) {
  char byte;
  auto [ec, n] = co_await socket.async_read_some(
      asio::buffer(&byte, 1), BindContext(cancellation, asio::as_tuple(asio::use_awaitable)));
  co_return ec;
}

// The first read takes the cancellation emitted when the context ended; the second must be aborted too.
asio::awaitable<error_code> ReadTwice(Socket& socket, ContextCancellation& cancellation) {
  error_code first = co_await ReadOneByte(socket, cancellation);
  EXPECT_EQ(first, asio::error::operation_aborted);
  co_return co_await ReadOneByte(socket, cancellation);
}

// With an hour to wait, a result that arrives within the test can only come from the cancellation.
asio::awaitable<error_code> WaitAnHour(ContextCancellation& cancellation) {
  asio::steady_timer timer(co_await asio::this_coro::executor, hours(1));
  auto [ec] = co_await timer.async_wait(BindContext(cancellation, asio::as_tuple(asio::use_awaitable)));
  co_return ec;
}

using BoundOp = std::function<asio::awaitable<error_code>(ContextCancellation&)>;

// The context and the operation are taken by value because the coroutine outlives the Spawn call
// that made it; its frame must own them. The cancellation is built in here to get the executor the
// coroutine really runs on, the strand.
asio::awaitable<error_code> RunBound(Context ctx, BoundOp op, std::promise<void>* started) {
  ContextCancellation cancellation(ctx, co_await asio::this_coro::executor);
  // Signalled once the cancellation exists but before the operation starts, which is why the test
  // still gives the operation 20 ms before it cancels.
  started->set_value();
  co_return co_await op(cancellation);
}

// One socket pair serves every row. Only the last row writes to it, so the earlier reads find no
// data and can end only through their context.
TEST_F(AsioContextTest, AnEndedContextAbortsThePendingOperation) {
  Socket reader(strand_), writer(strand_);
  asio::local::connect_pair(reader, writer);
  struct Case {
    std::string name;
    BoundOp op;
    enum { kCancelWhilePending, kCancelBeforeStart, kDataArrives } when;
    error_code want;
  };
  const std::vector<Case> cases = {
      {"socket read, cancelled from another thread", [&](auto& c) { return ReadOneByte(reader, c); },
       Case::kCancelWhilePending, asio::error::operation_aborted},
      {"timer wait, cancelled from another thread", [](auto& c) { return WaitAnHour(c); },
       Case::kCancelWhilePending, asio::error::operation_aborted},
      {"socket read, context already ended", [&](auto& c) { return ReadOneByte(reader, c); },
       Case::kCancelBeforeStart, asio::error::operation_aborted},
      {"timer wait, context already ended", [](auto& c) { return WaitAnHour(c); }, Case::kCancelBeforeStart,
       asio::error::operation_aborted},
      {"second socket read after the end", [&](auto& c) { return ReadTwice(reader, c); },
       Case::kCancelWhilePending, asio::error::operation_aborted},
      {"socket read, data arrives first", [&](auto& c) { return ReadOneByte(reader, c); }, Case::kDataArrives,
       error_code()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithCancel(Context());
    // The coroutine then builds its ContextCancellation on a context that has already ended, and
    // the operation it starts afterwards must still be aborted.
    if (c.when == Case::kCancelBeforeStart) cancel();
    std::promise<void> started;
    std::future<void> running = started.get_future();
    std::future<error_code> result = Spawn(RunBound(ctx, c.op, &started));
    ASSERT_TRUE(Ready(running));
    if (c.when == Case::kCancelWhilePending) {
      // Cancel from this thread while the coroutine runs on the pool's.
      EXPECT_FALSE(Ready(result, milliseconds(20)));
      cancel();
    } else if (c.when == Case::kDataArrives) {
      // One byte completes the read while the context is still live, so the result is success and
      // not an abort.
      asio::write(writer, asio::buffer("x", 1));
    }
    ASSERT_TRUE(Ready(result)) << "not aborted";
    EXPECT_EQ(result.get(), c.want);
    // Ends the context of the data row, which nothing has cancelled yet; for the other rows this
    // is a repeated cancel.
    cancel();
  }
  // Lets whatever is still queued on the strand run before the sockets go out of scope.
  Drain();
}

// Nothing is bound to this wait, so only cancellation of the coroutine itself can reach it.
asio::awaitable<error_code> WaitAnHourUnbound() {
  asio::steady_timer timer(co_await asio::this_coro::executor, hours(1));
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// The binding sits on the completion token of co_spawn, so the end of the context cancels the
// inner coroutine, and asio hands that on to the timer wait it is suspended in. The cancellation
// lives in this frame, which stays suspended until the inner coroutine has finished.
asio::awaitable<error_code> SpawnBound(Context ctx) {
  auto executor = co_await asio::this_coro::executor;
  ContextCancellation cancellation(ctx, executor);
  co_return co_await asio::co_spawn(executor, WaitAnHourUnbound(),
                                    BindContext(cancellation, asio::use_awaitable));
}

TEST_F(AsioContextTest, BindingASpawnCancelsWhatTheWholeCoroutineAwaits) {
  auto [ctx, cancel] = WithCancel(Context());
  std::future<error_code> result = Spawn(SpawnBound(ctx));
  EXPECT_FALSE(Ready(result, milliseconds(20)));
  cancel();
  ASSERT_TRUE(Ready(result));
  EXPECT_EQ(result.get(), asio::error::operation_aborted);
}

TEST_F(AsioContextTest, SleepForRunsOnTheContextsClock) {
  // Differs from DeadlineExceeded on purpose: the sleep must return the plain error, while this
  // cause is read from the context.
  const Error cause = New("function specialization timeout (130)s exceeded");
  struct Case {
    std::string name;
    Duration sleep;
    std::optional<Duration> timeout;  // of the context
    bool cancel_first = false;
    size_t timers = 0;  // pending once asleep (the sleep's, the context's)
    Duration not_yet;   // advanced without waking it
    // Null when the sleep must return without any help from the clock or a cancel.
    std::function<void(FakeClock&, const CancelFunc&)> wake;
    Error want;
  };
  // In the deadline row the sleep wants 5 s and the context allows 2 s, so two timers are pending.
  // Advancing 1 s leaves it asleep, and 1 s more reaches the context's deadline with 3 s of sleep
  // unused.
  const std::vector<Case> cases = {
      {"the time passes", seconds(5), std::nullopt, false, 1, seconds(5) - Duration(1),
       [](FakeClock& clock, const CancelFunc&) { clock.Advance(Duration(1)); }, Error()},
      {"cancelled while asleep", hours(1), std::nullopt, false, 1, seconds(30),
       [](FakeClock&, const CancelFunc& cancel) { cancel(); }, Canceled()},
      {"the context's deadline comes first", seconds(5), seconds(2), false, 2, seconds(1),
       [](FakeClock& clock, const CancelFunc&) { clock.Advance(seconds(1)); }, DeadlineExceeded()},
      {"already cancelled", hours(1), std::nullopt, true, 0, Duration::zero(), nullptr, Canceled()},
      {"nothing to wait", Duration::zero(), std::nullopt, false, 0, Duration::zero(), nullptr, Error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<FakeClock>();
    Context root = BackgroundWithClock(clock);
    auto [ctx, cancel] = c.timeout ? WithTimeout(root, *c.timeout, cause) : WithCancel(root);
    if (c.cancel_first) cancel();
    const WallTime start = clock->Now();

    std::future<Error> result = Spawn(SleepFor(ctx, c.sleep));
    if (c.wake) {
      // The sleep counts from the moment its timer is set. Advancing before that would move the
      // clock without bringing the wake-up nearer, and the wait would hang.
      ASSERT_TRUE(clock->WaitForTimers(c.timers));
      clock->Advance(c.not_yet);
      EXPECT_FALSE(Ready(result, milliseconds(20)));
      c.wake(*clock, cancel);
    }
    ASSERT_TRUE(Ready(result));
    EXPECT_EQ(result.get(), c.want);
    // A sleep that ran out must have taken exactly its length: 5 s less one tick, then the last
    // tick.
    if (!c.want && c.sleep > Duration::zero()) {
      EXPECT_EQ(clock->Now() - start, c.sleep);
    }
    if (c.timeout) {
      EXPECT_EQ(ctx.Cause(), cause);
    }
    // When the time simply passes the context is still live here, so zero callbacks means the
    // sleep took back its own.
    EXPECT_EQ(clock->PendingTimers(), 0u);
    EXPECT_EQ(internal::PendingDoneCallbacks(ctx), 0u);
  }
}

TEST_F(AsioContextTest, SleepForOnTheRealClock) {
  const MonoTime start = RealClock()->Monotonic();
  std::future<Error> result = Spawn(SleepFor(Context(), milliseconds(20)));
  ASSERT_TRUE(Ready(result));
  EXPECT_FALSE(result.get());
  // Only the lower bound is checked, since a loaded machine may wake the sleeper late.
  EXPECT_GE(RealClock()->Monotonic() - start, milliseconds(20));
}

TEST_F(AsioContextTest, WaitDoneReturnsWhenTheContextEndsOnAnotherThread) {
  auto [ctx, cancel] = WithCancelCause(BackgroundWithClock(clock_));
  std::future<Error> result = Spawn(WaitDone(ctx));
  EXPECT_FALSE(Ready(result, milliseconds(20)));
  std::thread([cancel = cancel] { cancel(New("shutting down")); }).join();
  ASSERT_TRUE(Ready(result));
  // WaitDone returns the context's error, not the cause "shutting down".
  EXPECT_EQ(result.get(), Canceled());

  // Waiting on a context that has already ended must complete without another cancel.
  std::future<Error> after = Spawn(WaitDone(ctx));
  ASSERT_TRUE(Ready(after));
  EXPECT_EQ(after.get(), Canceled());
}

TEST_F(AsioContextTest, TheCoroutinesOwnCancellationStopsAWait) {
  auto [ctx, cancel] = WithCancel(BackgroundWithClock(clock_));
  for (bool sleep : {false, true}) {
    SCOPED_TRACE(sleep ? "SleepFor" : "WaitDone");
    asio::cancellation_signal signal;
    std::future<Error> result = asio::co_spawn(strand_, sleep ? SleepFor(ctx, hours(1)) : WaitDone(ctx),
                                               asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    const MonoTime give_up = RealClock()->Monotonic() + seconds(10);
    // Once the callback is registered the coroutine has reached its wait. The limit is in real
    // time because nothing moves the fake clock here.
    while (internal::PendingDoneCallbacks(ctx) == 0 && RealClock()->Monotonic() < give_up) {
      std::this_thread::yield();
    }
    // Posted to the strand, the emit runs after the step that registered the callback, and never
    // at the same time as the coroutine.
    asio::post(strand_, [&signal] { signal.emit(asio::cancellation_type::terminal); });
    ASSERT_TRUE(Ready(result));
    EXPECT_EQ(result.get(), Canceled());
    Drain();  // the signal is touched on the strand only
    EXPECT_FALSE(ctx.Done());
    EXPECT_EQ(internal::PendingDoneCallbacks(ctx), 0u);
    EXPECT_EQ(clock_->PendingTimers(), 0u);
  }
}

// `held` lives in the coroutine's frame.
asio::awaitable<void> HoldWhileWaiting([[maybe_unused]] std::shared_ptr<int> held,
                                       asio::awaitable<Error> wait) {
  (co_await std::move(wait)).IgnoreError();
  // Reached only if the wait completes; destroying the suspended frame skips it.
  ADD_FAILURE() << "the wait ended";
}

TEST(AsioContextShutdownTest, PendingWaitsAreDestroyedWithTheIoContext) {
  auto [ctx, cancel] = WithCancel(Context());
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  {
    asio::io_context io;
    asio::co_spawn(io, HoldWhileWaiting(held, WaitDone(ctx)), asio::detached);
    asio::co_spawn(io, HoldWhileWaiting(held, SleepFor(ctx, hours(1))), asio::detached);
    // From here only the two coroutine frames own the int, so the weak pointer expires exactly
    // when both are destroyed.
    held.reset();
    // Runs both coroutines up to their waits and returns without blocking.
    io.poll();
    EXPECT_EQ(internal::PendingDoneCallbacks(ctx), 2u);
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired()) << "the coroutines were not destroyed";
  // The context never ended, so its callbacks are gone only because the destroyed waits
  // unregistered them.
  EXPECT_EQ(internal::PendingDoneCallbacks(ctx), 0u);
}

// A clock whose timers fire only when the test calls them, and whose Stop always finds the call already
// started: the test holds each callback as a clock thread would while running it, or before letting it go.
class HeldClock final : public Clock {
 public:
  WallTime Now() const override { return WallTime(); }
  MonoTime Monotonic() const override { return MonoTime(); }
  TimerPtr AfterFunc(Duration, std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(fn));
    return std::make_shared<Started>();
  }
  // Hands the callbacks over and empties the list, so the test decides when each one runs and when
  // it is released.
  std::vector<std::function<void()>> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  struct Started final : Timer {
    bool Stop() override { return false; }
  };
  std::mutex mu_;
  std::vector<std::function<void()>> calls_;
};

// A timer that fires just before or just after the io_context goes away, and is released by the clock
// only afterwards, must not reach into it (the sanitizer build sees any such touch).
TEST(AsioContextShutdownTest, AClockTimerOutlivingTheIoContextLeavesItAlone) {
  for (bool fire_before : {true, false}) {
    SCOPED_TRACE(fire_before ? "fired while the io_context ran" : "fired after the io_context ended");
    auto clock = std::make_shared<HeldClock>();
    auto [ctx, cancel] = WithCancel(BackgroundWithClock(clock));
    std::vector<std::function<void()>> calls;
    std::optional<Error> result;
    {
      asio::io_context io;
      // The handler is called only if the coroutine finishes; destroying the io_context drops it
      // uncalled and leaves `result` empty.
      asio::co_spawn(io, SleepFor(ctx, hours(1)), [&result](std::exception_ptr, Error err) { result = err; });
      io.poll();
      calls = clock->Take();
      ASSERT_EQ(calls.size(), 1u);
      if (fire_before) {
        calls[0]();
        // Resumes the coroutine if the callback queued it; an empty error then means the sleep ran
        // its course.
        io.poll();
        ASSERT_TRUE(result.has_value());
        EXPECT_FALSE(*result);
      }
    }
    if (!fire_before) {
      calls[0]();
      EXPECT_FALSE(result.has_value()) << "the wait was destroyed with the io_context";
    }
    // Releases the callbacks, and whatever they captured, after the io_context is gone.
    calls.clear();
    EXPECT_EQ(internal::PendingDoneCallbacks(ctx), 0u);
  }
}

}  // namespace
}  // namespace quarvel
