/*
 * Tests Context: how one ends by cancel, deadline or parent, what error and cause it then reports,
 * and how callbacks, waits and values behave along the chain. Most tests derive contexts from a
 * root on a FakeClock, so deadlines pass only when the clock is advanced and PendingTimers shows
 * whether they were released. PendingDoneCallbacks does the same for registrations left in a
 * parent. The later tests repeat these rules on real time and with many threads that create,
 * cancel and drop children while a parent or a deadline ends them.
 */
#include "lib/core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quarvel {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Every test gets a clock and root of its own, so the timer counts it checks include only what it
// made itself.
class ContextTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  Context root_ = BackgroundWithClock(clock_);
};

TEST_F(ContextTest, BackgroundNeverEnds) {
  for (const Context& ctx : {Context(), Context::Background(), root_}) {
    EXPECT_FALSE(ctx.Done());
    EXPECT_FALSE(ctx.Err());
    EXPECT_FALSE(ctx.Cause());
    EXPECT_FALSE(ctx.Deadline());
    bool called = false;
    // Dropped at the end of each pass without having been called.
    Registration registration = ctx.OnDone([&] { called = true; });
    EXPECT_FALSE(called);
  }
  EXPECT_EQ(Context().clock(), RealClock());
  EXPECT_EQ(root_.clock(), clock_);
  EXPECT_EQ(Canceled().Text(), "context canceled");
  EXPECT_EQ(DeadlineExceeded().Text(), "context deadline exceeded");

  std::thread advancer([&] {
    // WaitFor below blocks the test thread, so another thread must move the clock, and only once
    // the wait has set its timer. False then means that the time ran out, not that the context
    // ended.
    clock_->WaitForTimers(1);
    clock_->Advance(hours(1));
  });
  EXPECT_FALSE(root_.WaitFor(hours(1)));
  advancer.join();
}

// How a context is made and then ended, and what it reports afterwards.
struct EndCase {
  std::string name;
  // Makes the context under test from the test's root; the returned function ends it.
  std::function<std::pair<Context, std::function<void()>>(const Context& root, FakeClock& clock)> make;
  Error want_err;
  std::string want_cause;
  // Set when the context is already over on creation, so the checks for a live context are
  // skipped.
  bool done_at_once = false;
};

// Converts the cancel function to the std::function that every row of the table returns.
std::pair<Context, std::function<void()>> CancelledBy(std::pair<Context, CancelFunc> made) {
  return {made.first, made.second};
}

// Some rows let their cancel function go out of scope when `make` returns. The context must still
// be live after that: dropping the handle is not a cancel.
TEST_F(ContextTest, EndingReportsTheErrorAndTheCause) {
  const Error timeout_cause = New("function specialization timeout (130)s exceeded");
  const std::vector<EndCase> cases = {
      {"cancel", [](const Context& root, FakeClock&) { return CancelledBy(WithCancel(root)); }, Canceled(),
       "context canceled"},
      {"cancel with a cause",
       [](const Context& root, FakeClock&) {
         auto [ctx, cancel] = WithCancelCause(root);
         return std::make_pair(
             ctx, std::function<void()>([cancel = cancel] { cancel(New("stopped by the user")); }));
       },
       Canceled(), "stopped by the user"},
      {"cancel with no cause",
       [](const Context& root, FakeClock&) {
         auto [ctx, cancel] = WithCancelCause(root);
         // An empty cause falls back to the error itself, so Cause() reads "context canceled".
         return std::make_pair(ctx, std::function<void()>([cancel = cancel] { cancel(Error()); }));
       },
       Canceled(), "context canceled"},
      {"timeout",
       [](const Context& root, FakeClock& clock) {
         auto [ctx, cancel] = WithTimeout(root, seconds(5));
         return std::make_pair(ctx, std::function<void()>([&clock] { clock.Advance(seconds(5)); }));
       },
       DeadlineExceeded(), "context deadline exceeded"},
      {"timeout with a cause",
       [&](const Context& root, FakeClock& clock) {
         auto [ctx, cancel] = WithTimeout(root, seconds(130), timeout_cause);
         // Gets to the deadline in two steps, 129 + 1 = 130 s.
         return std::make_pair(ctx, std::function<void()>([&clock] {
                                 clock.Advance(seconds(129));
                                 clock.Advance(seconds(1));
                               }));
       },
       DeadlineExceeded(), "function specialization timeout (130)s exceeded"},
      {"deadline already passed",
       [&](const Context& root, FakeClock& clock) {
         // One second in the past: the context is made already ended, with the given cause, so
         // ending it has nothing to do.
         auto [ctx, cancel] = WithDeadline(root, clock.Now() - seconds(1), timeout_cause);
         return std::make_pair(ctx, std::function<void()>([] {}));
       },
       DeadlineExceeded(), "function specialization timeout (130)s exceeded", true},
      {"cancel before the deadline",
       [&](const Context& root, FakeClock& clock) {
         // The cancel comes first and the clock then passes the 5 s deadline by 5 s. The first end
         // wins, so neither the error nor the cause may turn into the timeout's.
         auto [ctx, cancel] = WithTimeout(root, seconds(5), timeout_cause);
         return std::make_pair(ctx, std::function<void()>([cancel = cancel, &clock] {
                                 cancel();
                                 clock.Advance(seconds(10));
                               }));
       },
       Canceled(), "context canceled"},
      {"parent cancelled with a cause",
       [](const Context& root, FakeClock&) {
         auto [parent, cancel] = WithCancelCause(root);
         static const int key = 0;
         // Puts a value context between parent and child, so the cause must pass through both
         // links.
         auto [child, unused] = WithCancel(WithValue(parent, &key, std::make_shared<const int>(1)));
         return std::make_pair(child,
                               std::function<void()>([cancel = cancel] { cancel(New("shutting down")); }));
       },
       Canceled(), "shutting down"},
      {"parent deadline with a cause",
       [&](const Context& root, FakeClock& clock) {
         auto [parent, cancel] = WithTimeout(root, seconds(2), timeout_cause);
         // The parent's 2 s run out long before the child's hour, so the child reports the
         // parent's cause and not its own.
         auto [child, unused] = WithTimeout(parent, hours(1), New("child's own cause"));
         return std::make_pair(child, std::function<void()>([&clock] { clock.Advance(seconds(2)); }));
       },
       DeadlineExceeded(), "function specialization timeout (130)s exceeded"},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock_ptr = std::make_shared<FakeClock>();
    // Some `end` functions keep a reference to this clock, so it has to live until the last call
    // of `end` below.
    FakeClock& clock = *clock_ptr;
    auto [ctx, end] = c.make(BackgroundWithClock(clock_ptr), clock);
    EXPECT_EQ(ctx.Done(), c.done_at_once);
    if (!c.done_at_once) {
      EXPECT_FALSE(ctx.Err());
      EXPECT_FALSE(ctx.Cause());
    }
    end();
    ASSERT_TRUE(ctx.Done());
    EXPECT_EQ(ctx.Err(), c.want_err) << ctx.Err().Text();
    EXPECT_EQ(ctx.Cause().Text(), c.want_cause);
    // Nobody moves the fake clock here, so this returns only because an ended context needs no
    // waiting.
    EXPECT_TRUE(ctx.WaitFor(seconds(1)));
    end();  // ending again changes nothing
    EXPECT_EQ(ctx.Err(), c.want_err);
    EXPECT_EQ(ctx.Cause().Text(), c.want_cause);
    EXPECT_EQ(clock.PendingTimers(), 0u) << "deadline timers are released when the context ends";
  }
}

TEST_F(ContextTest, ChildrenEndWithTheirParentButNotTheOtherWayRound) {
  auto [parent, cancel_parent] = WithCancel(root_);
  auto [child, cancel_child] = WithCancel(parent);
  // This branch holds the only timer in the tree; the zero count further down shows that the
  // parent's end released it without its hour passing.
  auto [sibling, cancel_sibling] = WithTimeout(parent, hours(1));
  static const int key = 0;
  auto [grandchild, cancel_grandchild] =
      WithCancel(WithValue(sibling, &key, std::make_shared<const std::string>("v")));

  // The end must move neither up to the parent nor across to the sibling.
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  // Reaches the sibling directly and the grandchild through the sibling and a value context.
  cancel_parent();
  for (const Context& ctx : {parent, sibling, grandchild}) {
    EXPECT_EQ(ctx.Err(), Canceled());
  }
  EXPECT_EQ(clock_->PendingTimers(), 0u);

  auto [late, cancel_late] = WithCancel(parent);  // made after the parent ended
  EXPECT_EQ(late.Err(), Canceled());
}

// The cancel function is a handle of its own: empty by default and after `= nullptr`; a copy of it, or a
// std::function made from it, still ends the context after every Context copy has been dropped.
TEST_F(ContextTest, ACancelFunctionOutlivesItsContextAndConvertsToAFunction) {
  CancelFunc none;
  EXPECT_FALSE(none);

  auto [parent, cancel_parent] = WithCancel(root_);
  std::atomic<int> ended{0};
  Registration reg;
  std::function<void()> as_function;
  {
    auto [child, cancel_child] = WithTimeout(parent, hours(1));
    // Held outside the block, so the callback is still registered when the child's own names are
    // gone.
    reg = child.OnDone([&ended] { ++ended; });
    as_function = cancel_child;
    // Empties this handle only; the function made from it above keeps its own hold on the context.
    cancel_child = nullptr;
    EXPECT_FALSE(cancel_child);
  }
  as_function();
  as_function();  // once ended, nothing more happens
  EXPECT_EQ(ended.load(), 1);
  EXPECT_EQ(clock_->PendingTimers(), 0u);
  // Takes just the cancel function from the pair, and the Context dies with the temporary. The
  // timer count of 1 shows that the handle keeps the context and its deadline alive.
  CancelFunc lone = WithTimeout(parent, hours(1)).second;  // nothing else holds its context
  EXPECT_EQ(clock_->PendingTimers(), 1u);
  lone();
  EXPECT_EQ(clock_->PendingTimers(), 0u);
  EXPECT_FALSE(parent.Done());
}

TEST_F(ContextTest, AChildDeadlineLaterThanItsParentsKeepsTheParents) {
  const Error parent_cause = New("parent's deadline");
  auto [parent, cancel_parent] = WithTimeout(root_, seconds(10), parent_cause);
  const WallTime parent_deadline = clock_->Now() + seconds(10);
  ASSERT_EQ(parent.Deadline(), parent_deadline);

  // An hour from now lies beyond the parent's 10 s, so the child reports the parent's deadline as
  // its own.
  auto [later, cancel_later] = WithDeadline(parent, clock_->Now() + hours(1), New("later"));
  auto [earlier, cancel_earlier] = WithTimeout(parent, seconds(3), New("earlier"));
  auto [plain, cancel_plain] = WithCancel(parent);
  EXPECT_EQ(later.Deadline(), parent_deadline);
  EXPECT_EQ(plain.Deadline(), parent_deadline);
  EXPECT_EQ(earlier.Deadline(), clock_->Now() + seconds(3));

  // At 3 s only the child with the shorter deadline ends, and nothing passes from it to the
  // parent.
  clock_->Advance(seconds(3));
  EXPECT_EQ(earlier.Cause().Text(), "earlier");
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(later.Done());

  // 3 + 7 = 10 s is the parent's deadline. The child made with the cause "later" must carry the
  // parent's cause, because its own deadline never came into play.
  clock_->Advance(seconds(7));
  EXPECT_EQ(later.Err(), DeadlineExceeded());
  EXPECT_EQ(later.Cause(), parent_cause);
  EXPECT_EQ(plain.Cause(), parent_cause);
}

TEST_F(ContextTest, OnDoneRunsEachCallbackOnceInRegistrationOrder) {
  auto [ctx, cancel] = WithCancel(root_);
  std::vector<int> calls;
  Registration first = ctx.OnDone([&] { calls.push_back(1); });
  Registration dropped = ctx.OnDone([&] { calls.push_back(2); });
  Registration second = ctx.OnDone([&] { calls.push_back(3); });
  Registration moved_to;
  moved_to = std::move(second);  // the moved-from one no longer unregisters
  // Takes the second callback out from between two live ones, so the order of the others is tested
  // too.
  dropped.Reset();
  {
    // Leaves scope on the next line, which unregisters it as Reset does.
    Registration temporary = ctx.OnDone([&] { calls.push_back(4); });
  }

  cancel();
  cancel();
  // 2 and 4 were unregistered in time, and the second cancel runs nothing again.
  EXPECT_EQ(calls, (std::vector<int>{1, 3}));

  // After the end: at once, on the calling thread.
  std::thread::id ran_on;
  // The callback has already run when OnDone returns, so there is nothing left to register.
  Registration after = ctx.OnDone([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(internal::PendingDoneCallbacks(ctx), 0u);
}

TEST_F(ContextTest, DroppingARegistrationWaitsForItsCallbackRunningElsewhere) {
  auto [ctx, cancel] = WithCancel(root_);
  std::promise<void> entered;
  std::promise<void> release;
  std::future<void> released = release.get_future();
  std::atomic<bool> finished{false};
  // Held by pointer so that another thread can destroy it at a chosen moment.
  auto registration = std::make_unique<Registration>(ctx.OnDone([&] {
    entered.set_value();
    // Bounded, so a failed check cannot leave the cancelling thread stuck in the callback.
    released.wait_for(seconds(10));
    finished = true;
  }));
  std::future<void> in_callback = entered.get_future();
  std::thread canceller([&, cancel = cancel] { cancel(); });
  // From here the callback is known to be running on the cancelling thread, and it stays there
  // until `release` is set.
  in_callback.wait();

  std::atomic<bool> dropped{false};
  bool finished_when_dropped = false;
  std::thread dropper([&] {
    registration.reset();
    // Read right after the drop returns: it is true only if the drop outlasted the callback.
    finished_when_dropped = finished;
    dropped = true;
  });
  // Gives a drop that does not wait the time to show itself.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(dropped) << "the drop must wait for the running callback";
  // Must come before the joins: the dropper waits for the callback, and the callback waits for
  // this.
  release.set_value();
  dropper.join();
  canceller.join();
  EXPECT_TRUE(finished_when_dropped);
}

TEST_F(ContextTest, ACallbackMayDropItsOwnRegistration) {
  auto [ctx, cancel] = WithCancel(root_);
  Registration registration;
  bool called = false;
  registration = ctx.OnDone([&] {
    // The callback runs on the thread that called cancel, so waiting here for it to finish would
    // block for ever.
    registration.Reset();  // must not wait for itself
    called = true;
  });
  cancel();
  EXPECT_TRUE(called);
}

TEST_F(ContextTest, ShortLivedChildrenLeaveNothingBehindInALongLivedParent) {
  auto [parent, cancel_parent] = WithCancel(root_);
  int called = 0;
  for (int i = 0; i < 10000; ++i) {
    auto [child, cancel] = WithTimeout(parent, std::chrono::minutes(1));
    // Destroyed before the child and its cancel function, as locals go in reverse order, so a
    // child that is only dropped never calls back.
    Registration registration = child.OnDone([&] { ++called; });
    if (i % 2 == 0) cancel();  // the others are only dropped, as by a caller that forgot to cancel
  }
  // Only the even values of i cancel, half of 10000.
  EXPECT_EQ(called, 5000);
  EXPECT_EQ(internal::PendingDoneCallbacks(parent), 0u);
  EXPECT_EQ(clock_->PendingTimers(), 0u);

  auto [kept, cancel_kept] = WithCancel(parent);
  // A live child takes one place in its parent's list, so the zero above covers all the children
  // made before.
  EXPECT_EQ(internal::PendingDoneCallbacks(parent), 1u);
  cancel_kept();
  EXPECT_EQ(internal::PendingDoneCallbacks(parent), 0u);
}

TEST_F(ContextTest, APendingRegistrationOutlivesEveryCopyOfItsContext) {
  auto [parent, cancel_parent] = WithCancelCause(root_);
  int parent_ended = 0;
  int deadline_passed = 0;
  Registration by_parent;
  Registration by_deadline;
  {
    auto [child, cancel_child] = WithCancel(parent);
    auto [timed, cancel_timed] = WithTimeout(root_, seconds(5));
    // Once the block closes, this registration is all that holds the child, and through it the
    // link to the parent.
    by_parent = child.OnDone([&] { ++parent_ended; });
    by_deadline = timed.OnDone([&] { ++deadline_passed; });
  }  // the contexts and their cancel functions are gone; the registrations are not
  // The one entry is the child's own link to the parent.
  EXPECT_EQ(internal::PendingDoneCallbacks(parent), 1u);
  // The timed context has lost its handles as well, yet its deadline must still fire the callback.
  clock_->Advance(seconds(5));
  cancel_parent(New("shutting down"));
  EXPECT_EQ(parent_ended, 1);
  EXPECT_EQ(deadline_passed, 1);
  EXPECT_EQ(internal::PendingDoneCallbacks(parent), 0u);

  Registration dropped_late;
  {
    auto [child, cancel_child] = WithCancel(root_);
    dropped_late = child.OnDone([&] { ++parent_ended; });
  }
  // Dropping is not ending: the callback must not run as the context goes away.
  dropped_late.Reset();  // the last hold on the context goes with it
  EXPECT_EQ(parent_ended, 1);
}

TEST_F(ContextTest, WaitForUsesTheContextsClock) {
  auto [ctx, cancel] = WithCancel(root_);
  {
    auto waited = std::async(std::launch::async, [&, ctx = ctx] { return ctx.WaitFor(seconds(10)); });
    // The wait must have set its timer first, or the 9 s would pass before it began to count.
    ASSERT_TRUE(clock_->WaitForTimers(1));
    clock_->Advance(seconds(9));
    EXPECT_EQ(waited.wait_for(milliseconds(20)), std::future_status::timeout);
    // 9 + 1 = 10 s, the full wait. False says that the time ran out with the context still live.
    clock_->Advance(seconds(1));
    EXPECT_FALSE(waited.get());
  }
  {
    auto waited = std::async(std::launch::async, [&, ctx = ctx] { return ctx.WaitFor(hours(1)); });
    ASSERT_TRUE(clock_->WaitForTimers(1));
    // Ends the wait long before its hour; the timer count below shows that the wait's timer was
    // removed with it.
    cancel();
    EXPECT_TRUE(waited.get());
  }
  EXPECT_EQ(clock_->PendingTimers(), 0u);
  // An ended context gives true even when there is no time to wait.
  EXPECT_TRUE(ctx.WaitFor(Duration::zero()));

  auto [timed, cancel_timed] = WithTimeout(root_, seconds(5));
  auto waited = std::async(std::launch::async, [&, timed = timed] {
    timed.Wait();
    return timed.Err();
  });
  // The timer counted here is the deadline that WithTimeout set, not one from Wait. The result is
  // the same whether the other thread starts waiting before or after the advance.
  ASSERT_TRUE(clock_->WaitForTimers(1));
  clock_->Advance(seconds(5));
  EXPECT_EQ(waited.get(), DeadlineExceeded());
}

TEST_F(ContextTest, ValuesAreFoundThroughTheChainAndShareTheParentsEnd) {
  // Keys are told apart by address: both hold 0, yet they name different values. Being static,
  // each keeps its address for the whole run.
  static const int name_key = 0;
  static const int count_key = 0;
  Context named = WithValue(root_, &name_key, std::make_shared<const std::string>("a"));
  auto [cancellable, cancel] = WithCancel(named);
  Context counted = WithValue(cancellable, &count_key, std::make_shared<const int>(7));
  // Hides the inherited name for this context and any made from it; `counted` keeps finding "a".
  Context renamed = WithValue(counted, &name_key, std::make_shared<const std::string>("b"));

  ASSERT_NE(counted.Value<std::string>(&name_key), nullptr);
  EXPECT_EQ(*counted.Value<std::string>(&name_key), "a");
  EXPECT_EQ(*counted.Value<int>(&count_key), 7);
  EXPECT_EQ(*renamed.Value<std::string>(&name_key), "b");
  // The lookup goes only towards the root, and the count was added further down the chain.
  EXPECT_EQ(named.Value<int>(&count_key), nullptr);
  EXPECT_EQ(root_.Value<std::string>(&name_key), nullptr);
  EXPECT_EQ(renamed.clock(), clock_);

  cancel();
  EXPECT_TRUE(counted.Done());
  EXPECT_EQ(renamed.Err(), Canceled());
  // `named` is the parent of the cancelled context, so it stays live, while the value contexts
  // made below that one end with it.
  EXPECT_FALSE(named.Done());
}

// A clock with no timer queue a context can use directly: its deadlines are AfterFunc timers.
class ForwardingClock final : public Clock {
 public:
  WallTime Now() const override { return RealClock()->Now(); }
  MonoTime Monotonic() const override { return RealClock()->Monotonic(); }
  TimerPtr AfterFunc(Duration d, std::function<void()> fn) override {
    return RealClock()->AfterFunc(d, std::move(fn));
  }
};

// On real time, on the real clock (whose deadlines are timers kept in the contexts) and on any other:
// a deadline fires at its time with its cause, and one ended or dropped first never fires.
TEST(ContextRealTimeTest, DeadlinesFireOnTimeOnTheRealClockAndOnAnyOther) {
  // Both clocks read the same real time and differ only in how a context can set its deadline on
  // them.
  for (const ClockPtr& clock : {RealClock(), ClockPtr(std::make_shared<ForwardingClock>())}) {
    SCOPED_TRACE(clock == RealClock() ? "real clock" : "another clock");
    const Context root = BackgroundWithClock(clock);
    auto [fires, cancel_fires] = WithTimeout(root, milliseconds(20), New("too slow"));
    std::atomic<bool> early{false};
    // Notes whether the callback ran while the clock still read less than the deadline; on time or
    // late both pass.
    Registration on_time =
        fires.OnDone([&, deadline = *fires.Deadline()] { early = clock->Now() < deadline; });
    auto [cancelled, cancel] = WithTimeout(root, milliseconds(10));
    std::atomic<int> cancelled_calls{0};
    Registration once = cancelled.OnDone([&] { ++cancelled_calls; });
    // Its 10 ms deadline would pass during the wait of about 20 ms below. The error must stay
    // Canceled and the callback count must stay at 1.
    cancel();
    { auto dropped = WithTimeout(root, milliseconds(5)); }

    ASSERT_TRUE(fires.WaitFor(seconds(10)));
    EXPECT_FALSE(early);
    EXPECT_EQ(fires.Err(), DeadlineExceeded());
    EXPECT_EQ(fires.Cause().Text(), "too slow");
    EXPECT_EQ(cancelled.Err(), Canceled());
    EXPECT_EQ(cancelled_calls.load(), 1);
  }
}

TEST(ContextConcurrencyTest, ManyThreadsRegisteringAndCancellingAtOnce) {
  auto clock = std::make_shared<FakeClock>();
  auto [parent, cancel_parent] = WithCancelCause(BackgroundWithClock(clock));
  constexpr int kThreads = 8;
  constexpr int kChildren = 300;
  // Each one is held by unique_ptr, so the raw pointer in its callback stays valid while the
  // vectors grow.
  struct Child {
    Context ctx;
    CancelFunc cancel;
    Registration registration;
    std::atomic<int> calls{0};
    bool kept = true;
  };
  std::vector<std::vector<std::unique_ptr<Child>>> children(kThreads);
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t, parent = parent] {
      for (int i = 0; i < kChildren; ++i) {
        auto child = std::make_unique<Child>();
        // Timeouts run from 1 to 5 s, for i % 5 from 0 to 4.
        std::tie(child->ctx, child->cancel) = WithTimeout(parent, seconds(1 + i % 5));
        Child* raw = child.get();
        child->registration = child->ctx.OnDone([raw] { raw->calls++; });
        switch (i % 4) {
          case 0:
            child->cancel();
            break;
          case 1:
            // The parent's end or a deadline may get in just before this, so a child treated this
            // way may have had one call or none.
            child->registration.Reset();
            child->kept = false;
            break;
          case 2:
            // A quarter of the 2400 iterations advance the clock, 600 * 10 ms = 6 s in total, so
            // deadlines can fall while other threads are at work.
            clock->Advance(milliseconds(10));
            break;
          default:
            break;
        }
        // Each thread writes only to its own list, so the lists need no lock; the main thread
        // reads them after the joins.
        children[t].push_back(std::move(child));
        ++created;
      }
    });
  }
  // The parent ends half-way, while children are being made, registered and cancelled.
  while (created < kThreads * kChildren / 2) std::this_thread::yield();
  cancel_parent(New("shutting down"));
  for (auto& thread : threads) thread.join();

  for (auto& list : children) {
    for (auto& child : list) {
      // Children made after the parent ended count too: they are over from the start.
      ASSERT_TRUE(child->ctx.Done());
      if (child->kept) {
        // A cancel, a deadline and the parent's end may all compete for the same child, but its
        // callback runs exactly once.
        EXPECT_EQ(child->calls, 1);
      } else {
        EXPECT_LE(child->calls, 1);
      }
    }
  }
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

// Children made and dropped (some with a registration still pending) on several threads while the parent
// ends: a child on its way out must not be ended, and nothing may be left in the parent's list.
TEST(ContextConcurrencyTest, ChildrenDroppedWhileTheParentEnds) {
  auto clock = std::make_shared<FakeClock>();
  auto [parent, cancel_parent] = WithCancel(BackgroundWithClock(clock));
  constexpr int kThreads = 6;
  constexpr int kChildren = 2000;
  std::atomic<int> created{0};
  std::atomic<int> calls{0};
  std::vector<std::vector<Context>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t, parent = parent] {
      for (int i = 0; i < kChildren; ++i) {
        // The clock never moves in this test, so the 1 s timeouts cannot fall due and every end is
        // a cancel.
        auto [child, cancel] = i % 3 == 0 ? WithTimeout(parent, seconds(1)) : WithCancel(parent);
        auto [grandchild, cancel_grandchild] = WithCancel(child);
        Registration registration = grandchild.OnDone([&] { ++calls; });
        if (i % 2 == 0) cancel();
        // Unregisters early, at times while the parent's end is about to run the callback; in the
        // other passes the registration goes at the end of the loop body.
        if (i % 5 == 0) registration = Registration();
        // These outlive the child between them and the parent, and must still learn of the
        // parent's end.
        if (i % 7 == 0) kept[t].push_back(grandchild);
        ++created;
      }
    });
  }
  while (created < kThreads * kChildren / 2) std::this_thread::yield();
  cancel_parent();
  for (auto& thread : threads) thread.join();

  for (const auto& list : kept) {
    for (const Context& ctx : list) ASSERT_EQ(ctx.Err(), Canceled());
  }
  EXPECT_EQ(internal::PendingDoneCallbacks(parent), 0u);
  EXPECT_EQ(clock->PendingTimers(), 0u);
  // Certain even without the parent's end: at i = 0 each thread cancels the child while the
  // grandchild's callback is registered.
  EXPECT_GT(calls.load(), 0);
}

// Deadline contexts made, ended and dropped on several threads while another moves the clock through
// their deadlines: a timer falling due as its context goes away must leave it alone, and none is left.
TEST(ContextConcurrencyTest, DeadlinesDroppedWhileTheyFall) {
  auto clock = std::make_shared<FakeClock>();
  const Context root = BackgroundWithClock(clock);
  constexpr int kThreads = 4;
  constexpr int kContexts = 2000;
  std::atomic<bool> made{false};
  std::vector<std::vector<Context>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kContexts; ++i) {
        // Deadlines of 1, 2 or 3 ms, so that many are close to falling while their contexts are
        // cancelled or dropped.
        auto [ctx, cancel] = WithTimeout(root, milliseconds(1 + i % 3));
        if (i % 2 == 0) cancel();
        // i % 10 == 1 picks odd values only, none of which were cancelled, so a kept context can
        // end only by its deadline.
        if (i % 10 == 1) kept[t].push_back(ctx);
      }
    });
  }
  std::thread advancer([&] {
    while (!made) clock->Advance(milliseconds(1));
  });
  for (auto& thread : threads) thread.join();
  // Set after the joins, so the clock keeps moving for as long as contexts are being made.
  made = true;
  advancer.join();
  // A context made just before the advancer stopped may have its full 3 ms left; this carries the
  // clock past every deadline.
  clock->Advance(milliseconds(3));

  for (const auto& list : kept) {
    for (const Context& ctx : list) ASSERT_EQ(ctx.Err(), DeadlineExceeded());
  }
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

}  // namespace
}  // namespace quarvel
