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
// until the test opens its gate; its result is the caller's value. Every wait on it is bounded, so a
// throttler that never lets a caller in fails the test within seconds instead of hanging it.
class Caller {
 public:
  Caller(Throttler& throttler, FakeClock& clock, std::string key, int value)
      : clock_(clock), thread_([this, &throttler, key = std::move(key), value] {
          result_.emplace(throttler.RunOnce(key, [&](bool first) -> Result<int> {
            first_ = first;
            entered_.set_value();
            gate_.wait();
            return value;
          }));
          done_.set_value();
        }) {}
  // A caller still waiting for its key (the test failed) is let go by moving the clock past any expiry.
  ~Caller() {
    Open();
    while (done_future_.wait_for(10ms) != std::future_status::ready) clock_.Advance(std::chrono::hours(1));
    if (thread_.joinable()) thread_.join();
  }

  // Whether the callback started within a few seconds.
  [[nodiscard]] bool WaitEntered() { return entered_future_.wait_for(kBound) == std::future_status::ready; }
  bool Entered() { return entered_future_.wait_for(0s) == std::future_status::ready; }
  // Lets the callback return once it runs.
  void Open() {
    if (!opened_.exchange(true)) gate_.count_down();
  }
  // Whether RunOnce returned within a few seconds.
  [[nodiscard]] bool Join() {
    if (done_future_.wait_for(kBound) != std::future_status::ready) return false;
    thread_.join();
    return true;
  }
  // Open and Join.
  [[nodiscard]] bool Finish() {
    Open();
    return Join();
  }

  bool first() const { return first_; }
  const Result<int>& result() const { return *result_; }

 private:
  static constexpr auto kBound = std::chrono::seconds(5);

  FakeClock& clock_;
  std::promise<void> entered_;
  std::future<void> entered_future_ = entered_.get_future();
  std::promise<void> done_;
  std::future<void> done_future_ = done_.get_future();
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
  Caller a(*throttler_, *clock_, "k", 1);
  ASSERT_TRUE(a.WaitEntered());
  EXPECT_TRUE(a.first());

  Caller b(*throttler_, *clock_, "k", 2);
  b.Open();
  ASSERT_TRUE(WaitForWaiters(1));
  EXPECT_FALSE(b.Entered());

  ASSERT_TRUE(a.Finish());
  ASSERT_TRUE(b.Join());
  EXPECT_FALSE(b.first());
  EXPECT_EQ(*a.result(), 1);
  EXPECT_EQ(*b.result(), 2);
  EXPECT_EQ(clock_->PendingTimers(), 1u);  // the waiter's timer is given back
}

TEST_F(ThrottlerTest, CallersOnDifferentKeysDoNotWaitForEachOther) {
  Caller a(*throttler_, *clock_, "a", 1);
  ASSERT_TRUE(a.WaitEntered());
  Caller b(*throttler_, *clock_, "b", 2);
  ASSERT_TRUE(b.Finish());  // completes while "a" is still held
  EXPECT_TRUE(a.first());
  EXPECT_TRUE(b.first());
  EXPECT_EQ(*b.result(), 2);
}

// A first caller overruns its lock; a later caller replaces the lock and works in parallel. The releases of
// the overrunning caller and of the old lock's waiter come late, and must not free the newer caller's key.
TEST_F(ThrottlerTest, LateReleasesLeaveANewerFirstCallersLockInPlace) {
  Caller a(*throttler_, *clock_, "k", 1);
  ASSERT_TRUE(a.WaitEntered());
  clock_->Advance(5s);
  Caller waiter(*throttler_, *clock_, "k", 2);
  waiter.Open();
  ASSERT_TRUE(WaitForWaiters(1));

  clock_->Advance(6s);  // a's lock is 11 s old; the waiter has waited 6 s of its 10
  Caller b(*throttler_, *clock_, "k", 3);
  ASSERT_TRUE(b.WaitEntered());
  EXPECT_TRUE(b.first());
  ASSERT_TRUE(waiter.Join());  // woken when a's lock was replaced; its callback ran and it released
  EXPECT_FALSE(waiter.first());
  EXPECT_EQ(*waiter.result(), 2);
  ASSERT_TRUE(a.Finish());
  EXPECT_EQ(*a.result(), 1);

  Caller c(*throttler_, *clock_, "k", 4);
  c.Open();
  ASSERT_TRUE(WaitForWaiters(1)) << "a caller after the late releases must wait for b";
  EXPECT_FALSE(c.Entered());
  ASSERT_TRUE(b.Finish());
  ASSERT_TRUE(c.Join());
  EXPECT_FALSE(c.first());
  EXPECT_EQ(*c.result(), 4);
}

TEST_F(ThrottlerTest, WaiterGivesUpAfterTheExpiryWithoutRunningOrReleasing) {
  Caller a(*throttler_, *clock_, "k", 1);
  ASSERT_TRUE(a.WaitEntered());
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
  Caller c(*throttler_, *clock_, "k", 3);
  c.Open();
  ASSERT_TRUE(WaitForWaiters(1));
  EXPECT_FALSE(c.Entered());
  ASSERT_TRUE(a.Finish());
  ASSERT_TRUE(c.Join());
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
  Caller waiter(*throttler_, *clock_, "k", 2);
  waiter.Open();
  ASSERT_TRUE(WaitForWaiters(1));
  gate.count_down();
  thrower.join();
  ASSERT_TRUE(waiter.Join());
  EXPECT_FALSE(waiter.first());
  EXPECT_EQ(*waiter.result(), 2);

  Throttler::Ticket next = throttler_->Acquire("k");
  EXPECT_TRUE(next.first);
  throttler_->Release("k", next.lock);
}

TEST_F(ThrottlerTest, SweepReleasesOnlyOldLocks) {
  throttler_ = MakeThrottler(50s, clock_);
  Caller stuck(*throttler_, *clock_, "stuck", 1);
  ASSERT_TRUE(stuck.WaitEntered());
  clock_->Advance(30s);
  Caller young(*throttler_, *clock_, "young", 2);
  ASSERT_TRUE(young.WaitEntered());
  clock_->Advance(15s);  // t = 45 s: "stuck" is 45 s old, "young" 15 s
  Caller stuck_waiter(*throttler_, *clock_, "stuck", 3);
  Caller young_waiter(*throttler_, *clock_, "young", 4);
  stuck_waiter.Open();
  young_waiter.Open();
  ASSERT_TRUE(WaitForWaiters(2));  // both wait until t = 95 s at most

  clock_->Advance(15s - 1ns);
  EXPECT_FALSE(stuck_waiter.Entered());
  clock_->Advance(1ns);  // the first sweep, at t = 60 s
  ASSERT_TRUE(stuck_waiter.Join());
  EXPECT_FALSE(stuck_waiter.first());
  EXPECT_TRUE(stuck_waiter.result().ok());
  EXPECT_FALSE(young_waiter.Entered());
  EXPECT_EQ(clock_->PendingTimers(), 2u);  // the re-armed sweep and the young lock's waiter

  ASSERT_TRUE(young.Finish());
  ASSERT_TRUE(young_waiter.Join());
  EXPECT_FALSE(young_waiter.first());
  ASSERT_TRUE(stuck.Finish());
}

}  // namespace
}  // namespace quarvel::throttler
