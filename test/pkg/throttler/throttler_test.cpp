#include "pkg/throttler/throttler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "lib/core/result.h"

namespace quarvel::throttler {
namespace {

using std::chrono_literals::operator""ns;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

// A caller of RunOnce on a thread of its own. Its callback records whether it came first and then holds
// until the test opens its gate; its result is the caller's value.
class Caller {
 public:
  Caller(Throttler& throttler, std::string key, int value)
      : thread_([this, &throttler, key = std::move(key), value] {
          result_.emplace(throttler.RunOnce(key, [&](bool first) -> Result<int> {
            first_ = first;
            entered_.count_down();
            gate_.wait();
            return value;
          }));
        }) {}
  ~Caller() {
    Open();
    if (thread_.joinable()) thread_.join();
  }

  void WaitEntered() { entered_.wait(); }
  bool Entered() { return entered_.try_wait(); }
  // Lets the callback return once it runs.
  void Open() {
    if (!opened_.exchange(true)) gate_.count_down();
  }
  void Join() { thread_.join(); }
  // Open and Join.
  void Finish() {
    Open();
    Join();
  }

  bool first() const { return first_; }
  const Result<int>& result() const { return *result_; }

 private:
  std::latch entered_{1};
  std::latch gate_{1};
  std::atomic<bool> opened_{false};
  bool first_ = false;
  std::optional<Result<int>> result_;
  std::thread thread_;  // last: starts once the members above exist
};

class ThrottlerTest : public ::testing::Test {
 protected:
  // The sweep's timer, plus one per caller waiting for a lock.
  bool WaitForWaiters(size_t n) { return clock_->WaitForTimers(1 + n, std::chrono::seconds(5)); }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  ThrottlerPtr throttler_ = MakeThrottler(10s, clock_);
};

TEST_F(ThrottlerTest, SecondCallerOnAKeyRunsNotFirstAfterTheFirstReleases) {
  Caller a(*throttler_, "k", 1);
  a.WaitEntered();
  EXPECT_TRUE(a.first());

  Caller b(*throttler_, "k", 2);
  b.Open();
  ASSERT_TRUE(WaitForWaiters(1));
  EXPECT_FALSE(b.Entered());

  a.Finish();
  b.Join();
  EXPECT_FALSE(b.first());
  EXPECT_EQ(*a.result(), 1);
  EXPECT_EQ(*b.result(), 2);
  EXPECT_EQ(clock_->PendingTimers(), 1u);  // the waiter's timer is given back
}

TEST_F(ThrottlerTest, CallersOnDifferentKeysDoNotWaitForEachOther) {
  Caller a(*throttler_, "a", 1);
  a.WaitEntered();
  Caller b(*throttler_, "b", 2);
  b.Finish();  // completes while "a" is still held
  EXPECT_TRUE(a.first());
  EXPECT_TRUE(b.first());
  EXPECT_EQ(*b.result(), 2);
}

// A first caller overruns its lock; a later caller replaces the lock and works in parallel. The releases of
// the overrunning caller and of the old lock's waiter come late, and must not free the newer caller's key.
TEST_F(ThrottlerTest, LateReleasesLeaveANewerFirstCallersLockInPlace) {
  Caller a(*throttler_, "k", 1);
  a.WaitEntered();
  clock_->Advance(5s);
  Caller waiter(*throttler_, "k", 2);
  waiter.Open();
  ASSERT_TRUE(WaitForWaiters(1));

  clock_->Advance(6s);  // a's lock is 11 s old; the waiter has waited 6 s of its 10
  Caller b(*throttler_, "k", 3);
  b.WaitEntered();
  EXPECT_TRUE(b.first());
  waiter.Join();  // woken when a's lock was replaced; its callback ran and it released
  EXPECT_FALSE(waiter.first());
  EXPECT_EQ(*waiter.result(), 2);
  a.Finish();
  EXPECT_EQ(*a.result(), 1);

  Caller c(*throttler_, "k", 4);
  c.Open();
  ASSERT_TRUE(WaitForWaiters(1)) << "a caller after the late releases must wait for b";
  EXPECT_FALSE(c.Entered());
  b.Finish();
  c.Join();
  EXPECT_FALSE(c.first());
  EXPECT_EQ(*c.result(), 4);
}

TEST_F(ThrottlerTest, WaiterGivesUpAfterTheExpiryWithoutRunningOrReleasing) {
  Caller a(*throttler_, "k", 1);
  a.WaitEntered();
  std::atomic<bool> ran{false};
  auto waited = std::async(std::launch::async, [&] {
    return throttler_->RunOnce("k", [&](bool) -> Result<int> {
      ran = true;
      return 2;
    });
  });
  ASSERT_TRUE(WaitForWaiters(1));
  clock_->Advance(10s - 1ns);
  EXPECT_EQ(waited.wait_for(0ms), std::future_status::timeout);
  clock_->Advance(1ns);
  Result<int> result = waited.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), WaitTimeoutError());
  EXPECT_EQ(result.error().Text(), "error waiting for actionLock to be released: Exceeded timeout");
  EXPECT_FALSE(ran);

  // a's lock is exactly as old as the expiry, so not old, and still held: the next caller waits.
  Caller c(*throttler_, "k", 3);
  c.Open();
  ASSERT_TRUE(WaitForWaiters(1));
  EXPECT_FALSE(c.Entered());
  a.Finish();
  c.Join();
  EXPECT_FALSE(c.first());
}

TEST_F(ThrottlerTest, ACallbackThatThrowsStillReleasesItsLock) {
  std::latch entered(1);
  std::latch gate(1);
  std::thread thrower([&] {
    EXPECT_THROW(
        {
          [[maybe_unused]] const Result<int> r = throttler_->RunOnce("k", [&](bool) -> Result<int> {
            entered.count_down();
            gate.wait();
            throw std::runtime_error("boom");
          });
        },
        std::runtime_error);
  });
  entered.wait();
  Caller waiter(*throttler_, "k", 2);
  waiter.Open();
  ASSERT_TRUE(WaitForWaiters(1));
  gate.count_down();
  thrower.join();
  waiter.Join();
  EXPECT_FALSE(waiter.first());
  EXPECT_EQ(*waiter.result(), 2);

  Throttler::Ticket next = throttler_->Acquire("k");
  EXPECT_TRUE(next.first);
  throttler_->Release("k", next.lock);
}

TEST_F(ThrottlerTest, SweepReleasesOnlyOldLocks) {
  throttler_ = MakeThrottler(50s, clock_);
  Caller stuck(*throttler_, "stuck", 1);
  stuck.WaitEntered();
  clock_->Advance(30s);
  Caller young(*throttler_, "young", 2);
  young.WaitEntered();
  clock_->Advance(15s);  // t = 45 s: "stuck" is 45 s old, "young" 15 s
  Caller stuck_waiter(*throttler_, "stuck", 3);
  Caller young_waiter(*throttler_, "young", 4);
  stuck_waiter.Open();
  young_waiter.Open();
  ASSERT_TRUE(WaitForWaiters(2));  // both wait until t = 95 s at most

  clock_->Advance(15s - 1ns);
  EXPECT_FALSE(stuck_waiter.Entered());
  clock_->Advance(1ns);  // the first sweep, at t = 60 s
  stuck_waiter.Join();
  EXPECT_FALSE(stuck_waiter.first());
  EXPECT_TRUE(stuck_waiter.result().ok());
  EXPECT_FALSE(young_waiter.Entered());
  EXPECT_EQ(clock_->PendingTimers(), 2u);  // the re-armed sweep and the young lock's waiter

  young.Finish();
  young_waiter.Join();
  EXPECT_FALSE(young_waiter.first());
  stuck.Finish();
}

}  // namespace
}  // namespace quarvel::throttler
