/*
 * Tests the two clocks behind timers and sleeps. FakeClock moves only when Advance is called and
 * fires due callbacks from inside that call, so its tests can check order, exact firing times and
 * leftover timers without real delays. RealClock is tested on real time with wide margins, and
 * since its callbacks run on another thread, their log is locked and waited for.
 */
#include "lib/core/clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quarvel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::Pair;

// Records which timer fired and how far the fake clock had moved when it did.
struct FireLog {
  explicit FireLog(FakeClock& clock) : clock(clock), start(clock.Now()) {}
  std::function<void()> Record(std::string name) {
    // Captures `this`, so the log must stay in place and alive for as long as the timer can fire.
    // The time is read when the callback runs, not when it is made.
    return [this, name] { fired.emplace_back(name, clock.Now() - start); };
  }
  FakeClock& clock;
  WallTime start;
  std::vector<std::pair<std::string, Duration>> fired;
};

TEST(FakeClockTest, AdvanceFiresDueTimersInDeadlineOrderEachAtItsOwnDeadline) {
  FakeClock clock;
  FireLog log(clock);
  const MonoTime mono_start = clock.Monotonic();
  clock.AfterFunc(seconds(3), log.Record("c"));
  clock.AfterFunc(seconds(1), log.Record("a"));
  clock.AfterFunc(seconds(2), log.Record("b"));
  clock.AfterFunc(seconds(2), log.Record("b2"));  // same deadline: after the one set first
  clock.AfterFunc(seconds(10), log.Record("late"));

  // Every callback sees the clock at its own deadline, 1, 2, 2 and 3 s, and not at the 5 s the
  // call ends on. The timer at 10 s stays pending.
  clock.Advance(seconds(5));
  EXPECT_THAT(log.fired, ElementsAre(Pair("a", seconds(1)), Pair("b", seconds(2)), Pair("b2", seconds(2)),
                                     Pair("c", seconds(3))));
  EXPECT_EQ(clock.Now() - log.start, seconds(5));
  EXPECT_EQ(clock.Monotonic() - mono_start, seconds(5));
  EXPECT_EQ(clock.PendingTimers(), 1u);

  // Ends exactly on the last deadline, 5 + 5 = 10 s, which counts as due.
  clock.Advance(seconds(5));
  EXPECT_EQ(log.fired.back(), std::make_pair(std::string("late"), Duration(seconds(10))));
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(FakeClockTest, TimersSetByAFiringTimerFireWithinTheSameAdvance) {
  FakeClock clock;
  FireLog log(clock);
  clock.AfterFunc(seconds(1), [&] {
    log.Record("first")();
    clock.AfterFunc(Duration::zero(), log.Record("now"));
    clock.AfterFunc(seconds(1), log.Record("second"));
    clock.AfterFunc(seconds(10), log.Record("beyond"));
  });
  // The first callback runs at 1 s, so its timers fall at 1 + 0 = 1 s, 1 + 1 = 2 s and 1 + 10 = 11
  // s. The first two lie within the 5 s advance; the last stays pending.
  clock.Advance(seconds(5));
  EXPECT_THAT(log.fired,
              ElementsAre(Pair("first", seconds(1)), Pair("now", seconds(1)), Pair("second", seconds(2))));
  EXPECT_EQ(clock.PendingTimers(), 1u);
}

TEST(FakeClockTest, NonPositiveDelaysFireAtTheNextAdvanceWithoutMovingTime) {
  FakeClock clock;
  FireLog log(clock);
  clock.AfterFunc(Duration::zero(), log.Record("zero"));
  clock.AfterFunc(-seconds(5), log.Record("negative"));
  EXPECT_TRUE(log.fired.empty());  // never from inside AfterFunc
  // Both delays count as due now, so they fire in the order they were set, and the negative one
  // does not go first.
  clock.Advance(Duration::zero());
  EXPECT_THAT(log.fired, ElementsAre(Pair("zero", Duration::zero()), Pair("negative", Duration::zero())));
  clock.Advance(-seconds(1));  // time never goes back
  EXPECT_EQ(clock.Now(), log.start);
}

TEST(FakeClockTest, StopPreventsOnlyACallThatHasNotStarted) {
  FakeClock clock;
  int calls = 0;
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;

  TimerPtr stopped = clock.AfterFunc(seconds(1), [&calls, owned] { ++calls; });
  // Leaves the callback as the only owner, so the weak pointer shows when the callback itself is
  // destroyed.
  owned.reset();
  EXPECT_TRUE(stopped->Stop());
  EXPECT_TRUE(watch.expired()) << "a stopped timer must release its callback at once";
  EXPECT_FALSE(stopped->Stop()) << "already stopped";

  TimerPtr fired = clock.AfterFunc(seconds(1), [&] { ++calls; });
  TimerPtr self_stopping;
  bool stop_from_inside = true;
  // The handle is assigned before any time passes, so the callback can use it to stop the timer it
  // is running for.
  self_stopping = clock.AfterFunc(seconds(2), [&] { stop_from_inside = self_stopping->Stop(); });
  // The stopped timer no longer counts; the two set after it do.
  EXPECT_EQ(clock.PendingTimers(), 2u);

  clock.Advance(seconds(3));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(fired->Stop()) << "already fired";
  EXPECT_FALSE(stop_from_inside) << "a running call cannot be stopped";
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(FakeClockTest, ManyStoppedTimersLeaveTheRestFiringInOrder) {
  FakeClock clock;
  std::vector<int> fired;
  std::vector<TimerPtr> timers;
  // Set in reverse so that heap order, not insertion order, decides.
  for (int i = 999; i >= 0; --i) {
    // Values are pushed from 999 down, so the timer for value i sits at index 999 - i and falls
    // due at i + 1 ms.
    timers.push_back(clock.AfterFunc(milliseconds(i + 1), [&fired, i] { fired.push_back(i); }));
  }
  for (int i = 0; i < 1000; ++i) {
    // Keeps the multiples of 3 from 0 to 999, which is 334 timers.
    if (i % 3 != 0) {
      EXPECT_TRUE(timers[999 - i]->Stop());
    }
  }
  EXPECT_EQ(clock.PendingTimers(), 334u);
  // Value 999 is due at 1000 ms, so one second just covers the last timer.
  clock.Advance(seconds(1));
  ASSERT_EQ(fired.size(), 334u);
  // The survivors must come out as 0, 3, 6 and so on, up to 3 * 333 = 999.
  for (size_t k = 0; k < fired.size(); ++k) EXPECT_EQ(fired[k], static_cast<int>(3 * k));
}

TEST(FakeClockTest, WaitForTimersLetsATestAdvanceOnceTheSleeperIsWaiting) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.Sleep(std::chrono::minutes(1));
    woke = true;
  });
  // Without this the advance could come before the sleeper has set its timer, and the minute would
  // start late.
  ASSERT_TRUE(clock.WaitForTimers(1));
  // No second timer is ever set, so this wait must give up after its 10 ms and return false.
  EXPECT_FALSE(clock.WaitForTimers(2, milliseconds(10)));
  clock.Advance(seconds(59));
  EXPECT_FALSE(woke);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(seconds(1));
  sleeper.join();
  EXPECT_TRUE(woke);
}

TEST(FakeClockTest, DestroyingTheClockReleasesPendingCallbacksAndKeepsHandlesUsable) {
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  TimerPtr timer;
  {
    FakeClock clock;
    timer = clock.AfterFunc(seconds(1), [owned] {});
    owned.reset();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
  // The handle outlives its clock; Stop then reports that there was no call left to prevent.
  EXPECT_FALSE(timer->Stop());
}

// Waits (in real time, bounded) until `n` names are in `fired`.
struct RealLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> fired;
  std::function<void()> Record(std::string name) {
    // Runs on the clock's thread, hence the lock.
    return [this, name] {
      std::lock_guard<std::mutex> lock(mu);
      fired.push_back(name);
      cv.notify_all();
    };
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate is checked before waiting, so names logged before this call count too.
    return cv.wait_for(lock, seconds(10), [&] { return fired.size() >= n; });
  }
};

TEST(RealClockTest, AfterFuncFiresInDeadlineOrderAndNotBeforeItsDeadline) {
  const ClockPtr& clock = RealClock();
  // Deadlines a tenth of a second apart: the order holds only if all are set before the first falls
  // due, and a sanitized test on a loaded machine can lose tens of milliseconds between two lines.
  RealLog log;
  const MonoTime start = clock->Monotonic();
  MonoTime b_fired_at;
  clock->AfterFunc(milliseconds(300), [&] {
    // Written before Record takes the log's lock and read by the test under that same lock, so the
    // two threads do not race on it.
    b_fired_at = clock->Monotonic();
    log.Record("b")();
  });
  clock->AfterFunc(milliseconds(100), log.Record("a"));
  TimerPtr stopped = clock->AfterFunc(milliseconds(200), log.Record("stopped"));
  TimerPtr now = clock->AfterFunc(-milliseconds(5), log.Record("now"));
  // Set behind every other one, so the timer thread is not woken for it: it still fires.
  clock->AfterFunc(milliseconds(400), log.Record("last"));
  EXPECT_TRUE(stopped->Stop());
  // Four names are due: "now", "a", "b" and "last"; the stopped one must not add a fifth.
  ASSERT_TRUE(log.WaitFor(4));
  {
    std::lock_guard<std::mutex> lock(log.mu);
    EXPECT_THAT(log.fired, ElementsAre("now", "a", "b", "last"));
    EXPECT_GE(b_fired_at - start, milliseconds(300));
  }
  EXPECT_FALSE(now->Stop());
  clock->Sleep(milliseconds(20));  // would have fired by now
  std::lock_guard<std::mutex> lock(log.mu);
  EXPECT_EQ(log.fired.size(), 4u);
}

TEST(RealClockTest, SleepBlocksForTheDurationAndReadingsFollowTheSystem) {
  const ClockPtr& clock = RealClock();
  // Repeated calls must return the same clock object.
  EXPECT_EQ(clock.get(), RealClock().get());
  const MonoTime start = clock->Monotonic();
  clock->Sleep(milliseconds(20));
  EXPECT_GE(clock->Monotonic() - start, milliseconds(20));
  clock->Sleep(-seconds(10));  // returns at once
  const auto system_now = std::chrono::system_clock::now();
  // Allows for the time between the two readings.
  EXPECT_LT(std::chrono::abs(clock->Now() - system_now), seconds(1));
}

}  // namespace
}  // namespace quarvel
