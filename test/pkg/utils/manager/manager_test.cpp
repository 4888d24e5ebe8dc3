/*
 * Checks that a group counts its tasks from the moment they are added until they return, and that
 * waiting on it follows that count. Latches hold tasks open at known points, and a fake clock
 * makes timeouts pass only when a test advances it. A timed wait that has to block runs in
 * std::async, so the test thread stays free to move the clock or open the latch.
 */
#include "pkg/utils/manager/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quarvel::utils::manager {
namespace {

using std::chrono_literals::operator""ns;
using std::chrono_literals::operator""s;
using std::chrono_literals::operator""h;
using std::chrono_literals::operator""ms;

class GroupManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  GroupManagerPtr group_ = New(clock_);
};

// Stands in for an informer: it reports its start, blocks until its context ends, and only then
// counts a run. A count of 1 thus shows that Run was both entered and left.
struct FakeInformer {
  void Run(const Context& ctx) {
    started.count_down();
    ctx.Wait();
    ++runs;
  }
  // Good for one Run only, since counting a latch down below zero is undefined behaviour.
  std::latch started{1};
  std::atomic<int> runs{0};
};

TEST_F(GroupManagerTest, EmptyGroupAndEmptyInformerMapNeedNoWaiting) {
  group_->Wait();
  group_->AddInformers(Context::Background(), std::map<std::string, std::shared_ptr<FakeInformer>>{});
  // The clock never moves: only an empty group can answer.
  EXPECT_TRUE(group_->WaitWithTimeout(1h).ok());
  EXPECT_EQ(clock_->PendingTimers(), 0u);
}

TEST_F(GroupManagerTest, InformersRunUntilTheirContextEnds) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::map<std::string, std::shared_ptr<FakeInformer>> informers = {
      {"ns1", std::make_shared<FakeInformer>()}, {"ns2", std::make_shared<FakeInformer>()}};
  group_->AddInformers(ctx, informers);
  // With both informers known to be running, the cancel below is what lets them return.
  for (auto& [ns, informer] : informers) informer->started.wait();
  EXPECT_EQ(group_->WaitWithTimeout(0ns), DeadlineExceeded());

  cancel();
  group_->Wait();
  for (auto& [ns, informer] : informers) EXPECT_EQ(informer->runs, 1) << ns;
}

TEST_F(GroupManagerTest, TaskIsCountedBeforeAddReturns) {
  std::latch gate(1);
  group_->Add(Context::Background(), [&](const Context&) { gate.wait(); });
  // A zero timeout asks for the present state without moving the clock. The gate keeps the task
  // from ending, so the answer does not depend on whether its thread has started yet.
  EXPECT_EQ(group_->WaitWithTimeout(0ns), DeadlineExceeded());
  gate.count_down();
  group_->Wait();
  EXPECT_TRUE(group_->WaitWithTimeout(0ns).ok());
}

TEST_F(GroupManagerTest, TaskAddedFromATaskIsWaitedFor) {
  std::latch child_gate(1);
  std::latch parent_added(1);
  std::atomic<bool> child_done{false};
  group_->Add(Context::Background(), [&](const Context& ctx) {
    group_->Add(ctx, [&](const Context&) {
      child_gate.wait();
      child_done = true;
    });
    // Signalled after the inner Add, so once the test passes this latch the child is counted and
    // only its gate keeps it from ending.
    parent_added.count_down();
  });
  parent_added.wait();

  auto waited = std::async(std::launch::async, [&] { return group_->WaitWithTimeout(5s); });
  // The waiter's timer must exist before the clock moves. A timer set after the advance would not
  // see those 5 seconds, and waited.get() would block for good.
  ASSERT_TRUE(clock_->WaitForTimers(1));
  clock_->Advance(5s);
  EXPECT_EQ(waited.get(), DeadlineExceeded());

  child_gate.count_down();
  group_->Wait();
  EXPECT_TRUE(child_done);
}

TEST_F(GroupManagerTest, WaitWithTimeoutReportsTheDeadlineWhileTheTaskGoesOn) {
  std::latch gate(1);
  std::atomic<bool> finished{false};
  group_->Add(Context::Background(), [&](const Context&) {
    gate.wait();
    finished = true;
  });

  auto waited = std::async(std::launch::async, [&] { return group_->WaitWithTimeout(10s); });
  ASSERT_TRUE(clock_->WaitForTimers(1));
  // Stops one nanosecond short of the deadline, so the wait must still be pending; the next
  // advance of 1 ns reaches exactly 10 s.
  clock_->Advance(10s - 1ns);
  EXPECT_EQ(waited.wait_for(0ms), std::future_status::timeout);
  clock_->Advance(1ns);
  Error err = waited.get();
  EXPECT_EQ(err, DeadlineExceeded());
  EXPECT_EQ(err.Text(), "context deadline exceeded");

  EXPECT_FALSE(finished);
  // Timing out neither stops the task nor removes it from the group.
  EXPECT_EQ(group_->WaitWithTimeout(0ns), DeadlineExceeded());
  gate.count_down();
  group_->Wait();
  EXPECT_TRUE(finished);
}

TEST_F(GroupManagerTest, WaitWithTimeoutEndsWhenTheGroupEmptiesInTime) {
  std::latch gate(1);
  group_->Add(Context::Background(), [&](const Context&) { gate.wait(); });
  auto waited = std::async(std::launch::async, [&] { return group_->WaitWithTimeout(10s); });
  // Makes sure the wait is really under way before the gate opens; otherwise the group could be
  // empty before anyone waited on it.
  ASSERT_TRUE(clock_->WaitForTimers(1));
  gate.count_down();
  EXPECT_TRUE(waited.get().ok());
  EXPECT_EQ(clock_->PendingTimers(), 0u);  // its timer is given back
}

TEST_F(GroupManagerTest, ManyTasksAddedFromManyThreadsAreAllWaitedFor) {
  constexpr int kThreads = 4;
  constexpr int kTasksPerThread = 250;
  std::atomic<int> ran{0};
  std::vector<std::thread> adders;
  for (int i = 0; i < kThreads; ++i) {
    adders.emplace_back([&] {
      for (int j = 0; j < kTasksPerThread; ++j)
        group_->Add(Context::Background(), [&](const Context&) { ++ran; });
    });
  }
  // The adding threads are joined first, because Wait could otherwise find the group empty for a
  // moment and return before the remaining tasks were added.
  for (std::thread& t : adders) t.join();
  group_->Wait();
  // 4 threads with 250 tasks each make 1000 runs; the atomic counter keeps concurrent increments
  // from being lost.
  EXPECT_EQ(ran, kThreads * kTasksPerThread);
}

}  // namespace
}  // namespace quarvel::utils::manager
