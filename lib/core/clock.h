// Injectable time. Everything with timeouts, expiries, back-offs or schedules takes a `ClockPtr`, so tests
// drive time with a `FakeClock` instead of sleeping.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace quarvel {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using MonoTime = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;

// A pending call made by `Clock::AfterFunc`.
class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the call if it has not started; true when this stopped it, false when the call has already
  // started (or finished) or the timer was already stopped. A true result releases the callback at once.
  // It does not wait for a call that is running.
  virtual bool Stop() = 0;
};
using TimerPtr = std::shared_ptr<Timer>;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (for timestamps and messages).
  virtual WallTime Now() const = 0;
  // Monotonic reading (for elapsed times and expiries).
  virtual MonoTime Monotonic() const = 0;
  // Calls `fn` once, `d` from now, on a clock thread; `fn` must be short (hand longer work elsewhere).
  // A zero or negative `d` calls it as soon as possible. Dropping the returned handle does not stop it.
  virtual TimerPtr AfterFunc(Duration d, std::function<void()> fn) = 0;
  // Blocks the calling thread for `d` of this clock's time; returns at once when `d` is not positive.
  virtual void Sleep(Duration d);
};
using ClockPtr = std::shared_ptr<Clock>;

namespace internal {

// A timer kept inside the object it belongs to, for owners that set and stop one per request (a context's
// deadline): setting and stopping it allocate nothing. The clock holds a plain pointer to it while it is
// queued, so the owner stops it before it dies.
class TimerNode {
 public:
  TimerNode() = default;
  TimerNode(const TimerNode&) = delete;
  TimerNode& operator=(const TimerNode&) = delete;

  // Called with the clock's lock held as the timer falls due and leaves the queue: whether to call `Fire`
  // once the lock is released. Whatever must outlive the release (the owner itself) is taken here; false
  // when the owner is on its way out. Must not block.
  virtual bool Pin() = 0;
  // Called without the lock after `Pin` said true.
  virtual void Fire() = 0;
  // Called without the lock after `Pin` said true, in place of `Fire`, when the clock goes away: lets go
  // of what `Pin` took.
  virtual void Release() = 0;

 protected:
  ~TimerNode() = default;

 private:
  friend class TimerQueue;
  static constexpr size_t kIdle = static_cast<size_t>(-1);
  MonoTime deadline_{};
  uint64_t seq_ = 0;
  size_t index_ = kIdle;  // position in the queue's heap; kIdle when not queued
};

// What the real and the fake clock offer besides `Clock`: timers kept in their owners (see TimerNode).
class TimerScheduler {
 public:
  // Queues `node` to fire `d` from now (as AfterFunc would); the node must not be queued already.
  virtual void Schedule(TimerNode* node, Duration d) = 0;
  // Takes `node` out of the queue; true when this stopped it, false when it was not queued (fired, firing
  // or stopped). Does not wait for a call that is running.
  virtual bool Unschedule(TimerNode* node) = 0;

 protected:
  ~TimerScheduler() = default;
};

}  // namespace internal

// The process-wide real clock (system and steady clocks, one timer thread). The timer thread starts with
// the first timer and is stopped and joined when the process exits; timers still pending then never fire.
const ClockPtr& RealClock();

// A clock that moves only when told. Timers fire on the thread that advances it, in deadline order (ties
// in the order they were set); a timer set for now or earlier fires at the next `Advance`, even `Advance(0)`.
class FakeClock final : public Clock, public internal::TimerScheduler {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1700000000)));
  ~FakeClock() override;

  WallTime Now() const override;
  MonoTime Monotonic() const override;
  TimerPtr AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves time forward by `d`, firing every timer that falls due, each with `Now()` at its own deadline;
  // timers set by those calls fire too when they fall due within `d`. No lock is held during the calls.
  void Advance(Duration d);
  // Number of timers not yet fired or stopped.
  size_t PendingTimers() const;
  // Blocks (in real time) until at least `n` timers are pending; lets a test wait until the code under
  // test has started waiting before it advances the clock. False after `real_timeout`.
  bool WaitForTimers(size_t n, std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) const;

 private:
  void Schedule(internal::TimerNode* node, Duration d) override;
  bool Unschedule(internal::TimerNode* node) override;

  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quarvel
