/*
 * Checks the exact delays of the delaying queue, the rate limiters and the queue that joins them.
 * Time comes from a FakeClock that moves only when a test calls Advance, so a delay is measured
 * without waiting for it. A delayed item is first a pending timer on that clock, and once its time
 * is reached it shows up in Len and can be taken with Get. One test supplies its own Clock
 * instead, to keep a timer's callback after its queue is gone.
 */
#include "lib/kube/workqueue/rate_limiting_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/kube/workqueue/delaying_queue.h"
#include "lib/kube/workqueue/rate_limiter.h"

namespace quarvel::kube::workqueue {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Done follows each Get at once, so that a test can add the same item again later without it being
// held back as still in process. Get does not block here because Len was checked first and no
// other thread takes items.
template <typename Q>
std::vector<std::string> Drain(Q& q) {
  std::vector<std::string> out;
  while (q.Len() > 0) {
    std::string item = q.Get().item;
    q.Done(item);
    out.push_back(item);
  }
  return out;
}

TEST(DelayingQueueTest, AddsWhenTheDelayHasPassed) {
  auto clock = std::make_shared<FakeClock>();
  DelayingQueue<std::string> q(clock);
  q.AddAfter("a", seconds(1));
  q.AddAfter("now", Duration::zero());
  // Zero and negative delays are queued within the call, before the clock moves, while "a" stays
  // behind its timer.
  q.AddAfter("past", -seconds(1));
  EXPECT_THAT(Drain(q), ElementsAre("now", "past"));
  clock->Advance(milliseconds(999));
  EXPECT_EQ(q.Len(), 0u);
  clock->Advance(milliseconds(1));
  EXPECT_THAT(Drain(q), ElementsAre("a"));
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

TEST(DelayingQueueTest, AnItemWaitingTwiceKeepsTheEarlierTime) {
  auto clock = std::make_shared<FakeClock>();
  DelayingQueue<std::string> q(clock);
  // The 5 s wait is replaced by the shorter 2 s one. For "sooner-first" below, the later request
  // for 5 s changes nothing. Both end up due at 2 s and come out in the order their 2 s timers
  // were set.
  q.AddAfter("sooner-second", seconds(5));
  q.AddAfter("sooner-second", seconds(2));
  q.AddAfter("sooner-first", seconds(2));
  q.AddAfter("sooner-first", seconds(5));
  EXPECT_EQ(clock->PendingTimers(), 2u);  // the replaced timer is stopped
  clock->Advance(seconds(2));
  EXPECT_THAT(Drain(q), ElementsAre("sooner-second", "sooner-first"));
  // Moves well past 5 s to show that neither longer request delivers its item a second time.
  clock->Advance(seconds(10));
  EXPECT_THAT(Drain(q), IsEmpty());
}

TEST(DelayingQueueTest, ShutDownDropsWaitingItemsAndATimerMayOutliveTheQueue) {
  auto clock = std::make_shared<FakeClock>();
  {
    DelayingQueue<std::string> q(clock);
    q.AddAfter("a", seconds(1));
    q.ShutDown();
    EXPECT_EQ(clock->PendingTimers(), 0u);
    // After shutdown a delayed add is dropped too, so advancing past its time queues nothing.
    q.AddAfter("b", seconds(1));
    clock->Advance(seconds(2));
    EXPECT_EQ(q.Len(), 0u);
    EXPECT_TRUE(q.Get().shutdown);
  }
  // A timer set through a clock whose Stop comes too late finds the queue gone and does nothing.
  std::function<void()> late;
  // Stores the callback instead of scheduling it. Its timer's Stop returns false, as for a timer
  // that already fired, so the queue cannot take the callback back.
  class CapturingClock final : public Clock {
   public:
    explicit CapturingClock(std::function<void()>& slot) : slot_(slot) {}
    WallTime Now() const override { return WallTime{}; }
    MonoTime Monotonic() const override { return MonoTime{}; }
    TimerPtr AfterFunc(Duration, std::function<void()> fn) override {
      slot_ = std::move(fn);
      struct Started final : Timer {
        bool Stop() override { return false; }
      };
      return std::make_shared<Started>();
    }

   private:
    // Refers to a variable outside the clock, so the callback survives when the queue and the
    // clock are destroyed.
    std::function<void()>& slot_;
  };
  {
    DelayingQueue<std::string> q(std::make_shared<CapturingClock>(late));
    q.AddAfter("a", seconds(1));
  }
  ASSERT_TRUE(late);
  late();  // must not touch the destroyed queue (ASan would report it)
}

TEST(RateLimiterTest, ItemExponentialDoublesPerItemUpToTheMaximum) {
  ItemExponentialFailureRateLimiter<std::string> limiter(milliseconds(1), milliseconds(10));
  std::vector<Duration> delays;
  for (int i = 0; i < 6; ++i) delays.push_back(limiter.When("a"));
  // The fifth delay would be 16 ms and is cut to the 10 ms maximum.
  EXPECT_THAT(delays, ElementsAre(milliseconds(1), milliseconds(2), milliseconds(4), milliseconds(8),
                                  milliseconds(10), milliseconds(10)));
  EXPECT_EQ(limiter.When("b"), milliseconds(1));  // items back off independently
  EXPECT_EQ(limiter.NumRequeues("a"), 6);
  for (int i = 0; i < 2000; ++i) limiter.When("a");
  EXPECT_EQ(limiter.When("a"), milliseconds(10));  // no overflow after many failures
  limiter.Forget("a");
  EXPECT_EQ(limiter.NumRequeues("a"), 0);
  EXPECT_EQ(limiter.When("a"), milliseconds(1));
  // Forgetting "a" leaves the count of "b" as it was.
  EXPECT_EQ(limiter.NumRequeues("b"), 1);
}

TEST(RateLimiterTest, BucketAllowsTheBurstThenSpacesAtTheRate) {
  auto clock = std::make_shared<FakeClock>();
  // Ten tokens a second with a burst of 100, so each call beyond the burst waits another 100 ms.
  BucketRateLimiter<std::string> limiter(10, 100, clock);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(limiter.When("x"), Duration::zero()) << i;
  EXPECT_EQ(limiter.When("x"), milliseconds(100));
  EXPECT_EQ(limiter.When("y"), milliseconds(200));  // one bucket for all items
  clock->Advance(seconds(1));                       // ten tokens back: eight after the debt of two
  for (int i = 0; i < 8; ++i) ASSERT_EQ(limiter.When("x"), Duration::zero()) << i;
  EXPECT_EQ(limiter.When("x"), milliseconds(100));
  // 1000 s would earn 10000 tokens, but the bucket holds no more than 100.
  clock->Advance(seconds(1000));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(limiter.When("x"), Duration::zero()) << i;  // capped at the burst
  EXPECT_EQ(limiter.When("x"), milliseconds(100));
  // The bucket keeps no count per item, so it reports zero even after many calls.
  EXPECT_EQ(limiter.NumRequeues("x"), 0);
}

TEST(RateLimiterTest, DefaultControllerLimiterTakesTheLongerDelay) {
  auto clock = std::make_shared<FakeClock>();
  RateLimiterPtr<std::string> limiter = DefaultControllerRateLimiter<std::string>(clock);
  // The bucket still has its burst and asks for no delay, so the per-item back-off of 5 ms,
  // doubling, decides.
  EXPECT_EQ(limiter->When("a"), milliseconds(5));
  EXPECT_EQ(limiter->When("a"), milliseconds(10));
  EXPECT_EQ(limiter->NumRequeues("a"), 2);
  // With the two calls for "a" these make 100, exactly the burst.
  for (int i = 0; i < 98; ++i) limiter->When("item-" + std::to_string(i));  // the burst is used up
  EXPECT_EQ(limiter->When("fresh"), milliseconds(100));                     // the bucket's delay wins
  for (int i = 0; i < 10; ++i) limiter->When("a");
  // After 12 earlier failures the back-off is 5 ms * 2^12 = 20.48 s, while the bucket, 12 tokens
  // in debt, asks for only 1.2 s.
  EXPECT_EQ(limiter->When("a"), milliseconds(5) * 4096);  // 13th failure: the back-off wins again
  limiter->Forget("a");
  EXPECT_EQ(limiter->NumRequeues("a"), 0);
}

// The retry pattern of the controllers: at most three rate-limited retries, then the item is dropped.
TEST(RateLimitingQueueTest, RetriesBackOffAndForgetResets) {
  auto clock = std::make_shared<FakeClock>();
  auto q = NewDefaultRateLimitingQueue<std::string>("EnvAddUpdateQueue", clock);
  EXPECT_EQ(q->name(), "EnvAddUpdateQueue");
  q->Add("ns/env");
  std::vector<Duration> waited;
  int attempts = 0;
  while (true) {
    const MonoTime before = clock->Monotonic();
    while (q->Len() == 0 && clock->PendingTimers() > 0) clock->Advance(milliseconds(1));
    // Nothing is queued and no timer is pending, so no further retry can come.
    if (q->Len() == 0) break;
    waited.push_back(clock->Monotonic() - before);
    auto [key, shutdown] = q->Get();
    ++attempts;
    // The count is 0, 1 and 2 on the first three attempts, which gives retries after 5, 10 and 20
    // ms. On the fourth it is 3 and the item is given up.
    if (q->NumRequeues(key) < 3) {
      q->AddRateLimited(key);  // failed: try again later
    } else {
      q->Forget(key);  // given up
    }
    q->Done(key);
  }
  EXPECT_EQ(attempts, 4);
  EXPECT_THAT(waited, ElementsAre(Duration::zero(), milliseconds(5), milliseconds(10), milliseconds(20)));
  EXPECT_EQ(q->NumRequeues("ns/env"), 0);
  // The delay starts at 5 ms again because Forget cleared the count.
  q->AddRateLimited("ns/env");
  EXPECT_EQ(q->Len(), 0u);
  clock->Advance(milliseconds(5));
  EXPECT_EQ(q->Len(), 1u);
}

// A worker thread blocked in Get receives an item once the fake clock reaches its time.
TEST(RateLimitingQueueTest, BlockedWorkerReceivesADelayedItem) {
  auto clock = std::make_shared<FakeClock>();
  auto q = NewDefaultRateLimitingQueue<std::string>("SpecializedPodCleanupQueue", clock);
  // Needs no lock: the worker alone writes it, and the test reads it only after join.
  std::vector<std::string> seen;
  std::thread worker([&] {
    while (true) {
      auto [key, shutdown] = q->Get();
      if (shutdown) return;
      seen.push_back(key);
      q->Done(key);
    }
  });
  q->AddRateLimited("ns/pod");
  // The timer must be set before the clock moves, or its 5 ms would count from the later time and
  // never pass.
  ASSERT_TRUE(clock->WaitForTimers(1));
  clock->Advance(milliseconds(5));
  while (q->Len() > 0) std::this_thread::yield();
  // Returns once the worker has called Done for the item; the worker's next Get then reports the
  // shutdown and ends its loop.
  q->ShutDownWithDrain();
  worker.join();
  EXPECT_THAT(seen, ElementsAre("ns/pod"));
}

}  // namespace
}  // namespace quarvel::kube::workqueue
