/*
 * Drives the scheduler with a fake clock, so that minutes and hours of schedule pass without real
 * waiting. The usual order is to add jobs, start the scheduler, advance the clock so that due
 * activations start, call Wait until the started runs have returned, and then read the counters.
 * Jobs run apart from the test's own thread, so counts are guarded by a mutex and reading them
 * before Wait could miss runs. Tests with deliberately blocked jobs wait on a counter instead,
 * because Wait would not return.
 */
#include "lib/cron/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/timefmt.h"

namespace quarvel::cron {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// 2024-05-01T10:00:00Z, a Wednesday.
const WallTime kStart{seconds(1714557600)};

// Counts runs of a job; `WaitFor` blocks (in real time, bounded) until a number of runs has started.
class Counter {
 public:
  // The returned job holds a pointer to this counter, so the counter must outlive the runs. The
  // tests declare counters before the scheduler: locals are destroyed in reverse order, and the
  // scheduler's destructor waits for running jobs.
  Job Count() {
    return [this] {
      std::lock_guard<std::mutex> lock(mu_);
      ++runs_;
      cv_.notify_all();
    };
  }
  int runs() const {
    std::lock_guard<std::mutex> lock(mu_);
    return runs_;
  }
  // The condition is tested before sleeping and after each wake-up, so runs that came earlier
  // count as well. Returns false if fewer than n runs have started after ten seconds, and true for
  // n or more, so an exact count needs a separate check.
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return runs_ >= n; });
  }

 private:
  // Mutable so that the const method runs() can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int runs_ = 0;
};

// Moves the clock one second at a time and notes, after all runs started by each step have returned,
// the offsets from kStart at which the job ran (once per run).
std::vector<seconds> RunFor(FakeClock& clock, Scheduler& scheduler, Counter& counter, seconds span) {
  std::vector<seconds> fired;
  for (seconds elapsed{1}; elapsed <= span; ++elapsed) {
    const int before = counter.runs();
    clock.Advance(seconds(1));
    // Waiting inside the loop ties each run to the second that started it; otherwise a late run
    // could be booked under a later step.
    scheduler.Wait();
    // Two runs in one step would add the same offset twice, so duplicate activations show up in
    // the result.
    for (int i = before; i < counter.runs(); ++i) fired.push_back(elapsed);
  }
  return fired;
}

TEST(SchedulerTest, RunsJobsAtTheirActivations) {
  struct Case {
    std::string spec;
    seconds span;
    std::vector<seconds> want;
  };
  // The clock starts exactly on a full minute, yet no row expects offset 0, because activations
  // lie strictly after the start. "30 0 10 * * *" means 10:00:30, hence 30 s, and "@every 45s"
  // counts from the start: 45, 90, 135. The next full hour is outside the 60 s span of the last
  // row.
  const Case cases[] = {
      {"*/20 * * * * *", seconds(70), {seconds(20), seconds(40), seconds(60)}},
      {"* * * * *", seconds(150), {seconds(60), seconds(120)}},
      {"30 0 10 * * *", seconds(40), {seconds(30)}},
      {"@every 45s", seconds(140), {seconds(45), seconds(90), seconds(135)}},
      {"@hourly", seconds(60), {}},
  };
  for (const Case& c : cases) {
    auto clock = std::make_shared<FakeClock>(kStart);
    Counter counter;
    Scheduler scheduler(clock, Location::UTC());
    ASSERT_TRUE(scheduler.AddFunc(c.spec, counter.Count()).ok()) << c.spec;
    scheduler.Start();
    EXPECT_THAT(RunFor(*clock, scheduler, counter, c.span), ElementsAreArray(c.want)) << c.spec;
  }
}

// One step of ten minutes covers the 600 activations from 10:00:01 to 10:10:00. They must run
// singly and not be merged into one, and the entry must end with prev at 10:10:00 and next one
// second later.
TEST(SchedulerTest, ALongClockStepRunsEveryActivationInIt) {
  auto clock = std::make_shared<FakeClock>(kStart);
  Counter counter;
  Scheduler scheduler(clock, Location::UTC());
  Result<EntryID> id = scheduler.AddFunc("* * * * * *", counter.Count());
  ASSERT_TRUE(id.ok());
  scheduler.Start();

  clock->Advance(minutes(10));
  scheduler.Wait();
  EXPECT_EQ(counter.runs(), 600);
  const std::vector<Entry> entries = scheduler.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, *id);
  EXPECT_EQ(entries[0].prev, kStart + minutes(10));
  EXPECT_EQ(entries[0].next, kStart + minutes(10) + seconds(1));
}

TEST(SchedulerTest, StopEndsFutureRunsAndStartResumesFromNow) {
  auto clock = std::make_shared<FakeClock>(kStart);
  Counter counter;
  Scheduler scheduler(clock, Location::UTC());
  ASSERT_TRUE(scheduler.AddFunc("* * * * *", counter.Count()).ok());
  scheduler.Start();
  clock->Advance(minutes(1));
  scheduler.Wait();
  EXPECT_EQ(counter.runs(), 1);

  scheduler.Stop();
  // Stopping also has to take the scheduler's timer off the clock, not merely ignore it when it
  // fires.
  EXPECT_EQ(clock->PendingTimers(), 0u);
  clock->Advance(minutes(5));
  scheduler.Wait();
  EXPECT_EQ(counter.runs(), 1);

  // Started again at 10:06:00 the job is timed from then: 10:07:00, not the activations it missed.
  scheduler.Start();
  EXPECT_EQ(scheduler.Entries()[0].next, kStart + minutes(7));
  // Reaches 10:06:59, one second before the new activation, to show that nothing runs early.
  clock->Advance(seconds(59));
  scheduler.Wait();
  EXPECT_EQ(counter.runs(), 1);
  clock->Advance(seconds(1));
  scheduler.Wait();
  EXPECT_EQ(counter.runs(), 2);
}

TEST(SchedulerTest, ABlockedRunDelaysNothingAndGoesOnAfterStop) {
  auto clock = std::make_shared<FakeClock>(kStart);
  std::promise<void> release;
  // A shared future, because several runs of the slow job wait for the same release.
  std::shared_future<void> released = release.get_future().share();
  // Atomic because the blocked runs are released together and may increment it at the same time.
  std::atomic<int> slow_finished{0};
  Counter slow_started;
  Counter other;
  Job count_start = slow_started.Count();
  Scheduler scheduler(clock, Location::UTC());
  ASSERT_TRUE(scheduler
                  .AddFunc("* * * * * *",
                           [&] {
                             count_start();
                             released.wait();
                             ++slow_finished;
                           })
                  .ok());
  ASSERT_TRUE(scheduler.AddFunc("*/2 * * * * *", other.Count()).ok());
  scheduler.Start();

  // Every run of the slow job blocks, yet each activation of both jobs starts on time.
  clock->Advance(seconds(4));
  // Scheduler.Wait would hang at this point, since the four slow runs cannot return before the
  // promise is set further down.
  EXPECT_TRUE(slow_started.WaitFor(4));
  EXPECT_TRUE(other.WaitFor(2));
  EXPECT_EQ(slow_finished.load(), 0);

  // Stopped while they are blocked: nothing new starts, the blocked runs still finish.
  scheduler.Stop();
  // Ten more seconds would bring ten slow runs and five of the other job if the scheduler were
  // still active; the counts below stay at 4 and 2.
  clock->Advance(seconds(10));
  release.set_value();
  scheduler.Wait();
  EXPECT_EQ(slow_started.runs(), 4);
  EXPECT_EQ(slow_finished.load(), 4);
  EXPECT_EQ(other.runs(), 2);
}

// The parser's message reaches the caller unchanged. Starting afterwards with no entries must not
// set a timer either.
TEST(SchedulerTest, ARejectedSpecAddsNoJob) {
  auto clock = std::make_shared<FakeClock>(kStart);
  Counter counter;
  Scheduler scheduler(clock, Location::UTC());
  Result<EntryID> id = scheduler.AddFunc("* * * *", counter.Count());
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().Text(), "expected 5 to 6 fields, found 4: [* * * *]");
  scheduler.Start();
  EXPECT_TRUE(scheduler.Entries().empty());
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

TEST(SchedulerTest, JobsAddedOrRemovedWhileRunningAreRetimed) {
  auto clock = std::make_shared<FakeClock>(kStart);
  Counter hourly;
  Counter minutely;
  Counter removed;
  Scheduler scheduler(clock, Location::UTC());
  ASSERT_TRUE(scheduler.AddFunc("@hourly", hourly.Count()).ok());
  Result<EntryID> gone = scheduler.AddFunc("*/10 * * * * *", removed.Count());
  ASSERT_TRUE(gone.ok());
  scheduler.Start();

  // There is no Wait before the removal, so the runs started at 10, 20 and 30 seconds may still be
  // in progress. The final count of 3 shows that removing an entry does not cancel them.
  clock->Advance(seconds(30));  // 10:00:30
  scheduler.Remove(*gone);
  scheduler.Remove(*gone + 100);  // unknown: ignored
  ASSERT_TRUE(scheduler.AddFunc("* * * * *", minutely.Count()).ok());
  EXPECT_EQ(scheduler.Entries().back().next, kStart + minutes(1));

  // Covers the minutes from 10:01 to 11:00, which makes 60 runs of the new job, and 11:00 itself,
  // which makes one hourly run.
  clock->Advance(minutes(60));  // 11:00:30
  scheduler.Wait();
  EXPECT_EQ(removed.runs(), 3);
  EXPECT_EQ(minutely.runs(), 60);
  EXPECT_EQ(hourly.runs(), 1);
}

// Only the planned times are compared, so the clock is not moved: 13:00 in Berlin in May is
// 11:00Z, while the prefixed spec keeps 13:00Z.
TEST(SchedulerTest, SpecsWithoutAZoneUseTheSchedulersZone) {
  auto clock = std::make_shared<FakeClock>(kStart);  // 12:00 in Berlin
  Result<Location> berlin = Location::Load("Europe/Berlin");
  ASSERT_TRUE(berlin.ok());
  Scheduler scheduler(clock, *berlin);
  ASSERT_TRUE(scheduler.AddFunc("0 13 * * *", [] {}).ok());
  ASSERT_TRUE(scheduler.AddFunc("TZ=UTC 0 13 * * *", [] {}).ok());
  scheduler.Start();
  std::vector<std::string> next;
  for (const Entry& e : scheduler.Entries()) next.push_back(FormatRFC3339(e.next));
  EXPECT_THAT(next, ElementsAre("2024-05-01T11:00:00Z", "2024-05-01T13:00:00Z"));
}

TEST(SchedulerTest, DestroyingTheSchedulerWaitsForRunningJobs) {
  auto clock = std::make_shared<FakeClock>(kStart);
  std::promise<void> release;
  std::atomic<bool> finished{false};
  Counter started;
  Job count_start = started.Count();
  // Declared outside the inner block because the thread must still exist while the scheduler is
  // being destroyed at the end of that block.
  std::thread releaser;
  {
    Scheduler scheduler(clock, Location::UTC());
    ASSERT_TRUE(scheduler
                    .AddFunc("* * * * * *",
                             [&, future = release.get_future().share()] {
                               count_start();
                               future.wait();
                               finished = true;
                             })
                    .ok());
    scheduler.Start();
    clock->Advance(seconds(1));
    // Makes sure the run has begun, so that the destructor really meets a job in progress.
    ASSERT_TRUE(started.WaitFor(1));
    // The run is still blocked when the scheduler goes; it is let go a moment later.
    releaser = std::thread([&] {
      // The pause gives the destructor time to begin while the job is still blocked.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      release.set_value();
    });
  }
  // Read straight after the block with no further waiting, so it holds because the destructor
  // stayed until the job had returned.
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(started.runs(), 1);
  EXPECT_EQ(clock->PendingTimers(), 0u);
  // A std::thread that is still joinable when destroyed ends the program, so it is joined here.
  releaser.join();
}

}  // namespace
}  // namespace quarvel::cron
