#include "lib/core/clock.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "lib/core/spin_lock.h"
#include "lib/core/thread_annotations.h"

namespace quarvel {
namespace internal {

// Deadline-ordered timers, shared by the real and the fake clock: a binary heap of the queued nodes, each
// knowing its place in it, so that stopping one takes it out at once (a request's deadline is nearly
// always stopped long before it falls due) and the heap holds only live timers. Each clock guards its
// queue with a lock of its own.
class TimerQueue {
 public:
  void Add(TimerNode* node, MonoTime deadline) {
    node->deadline_ = deadline;
    node->seq_ = next_seq_++;
    node->index_ = heap_.size();
    heap_.push_back(node);
    SiftUp(node->index_);
  }

  // Takes `node` out; false when it was not queued.
  bool Remove(TimerNode* node) {
    const size_t i = node->index_;
    if (i == TimerNode::kIdle) return false;
    node->index_ = TimerNode::kIdle;
    TimerNode* last = heap_.back();
    heap_.pop_back();
    if (last != node) {
      Place(last, i);
      SiftDown(SiftUp(i));
    }
    return true;
  }

  // Removes and returns the earliest timer due at `now`, or null.
  TimerNode* PopDue(MonoTime now) {
    if (heap_.empty() || heap_.front()->deadline_ > now) return nullptr;
    TimerNode* node = heap_.front();
    Remove(node);
    return node;
  }

  // The earliest deadline; false when none.
  bool NextDeadline(MonoTime* out) const {
    if (heap_.empty()) return false;
    *out = heap_.front()->deadline_;
    return true;
  }

  static MonoTime DeadlineOf(const TimerNode* node) { return node->deadline_; }

  size_t pending() const { return heap_.size(); }

  // Empties the queue; the nodes that still want their owners handed over are returned, pinned.
  std::vector<TimerNode*> Clear() {
    std::vector<TimerNode*> pinned;
    for (TimerNode* node : heap_) {
      node->index_ = TimerNode::kIdle;
      if (node->Pin()) pinned.push_back(node);
    }
    heap_.clear();
    return pinned;
  }

 private:
  // Heap order: the earliest deadline on top, ties in the order the timers were set.
  static bool Before(const TimerNode* a, const TimerNode* b) {
    if (a->deadline_ != b->deadline_) return a->deadline_ < b->deadline_;
    return a->seq_ < b->seq_;
  }

  void Place(TimerNode* node, size_t i) {
    heap_[i] = node;
    node->index_ = i;
  }

  // Moves the node at `i` up to its place; returns where it ended.
  size_t SiftUp(size_t i) {
    TimerNode* node = heap_[i];
    while (i > 0) {
      const size_t parent = (i - 1) / 2;
      if (!Before(node, heap_[parent])) break;
      Place(heap_[parent], i);
      i = parent;
    }
    Place(node, i);
    return i;
  }

  void SiftDown(size_t i) {
    TimerNode* node = heap_[i];
    const size_t n = heap_.size();
    for (;;) {
      size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && Before(heap_[child + 1], heap_[child])) ++child;
      if (!Before(heap_[child], node)) break;
      Place(heap_[child], i);
      i = child;
    }
    Place(node, i);
  }

  std::vector<TimerNode*> heap_;
  uint64_t next_seq_ = 0;
};

}  // namespace internal

namespace {

using internal::TimerNode;
using internal::TimerQueue;

// A clock's queue with the lock that guards it: what a timer handle keeps, so that it can still be stopped
// once its clock is gone.
class TimerHome {
 public:
  virtual ~TimerHome() = default;
  // Takes `node` out of the queue under the lock; false when it was not queued.
  virtual bool Remove(TimerNode* node) = 0;
};

// A timer set with AfterFunc: the node and the handle in one allocation. While queued it holds itself, as
// the caller may drop the handle and still expects the call.
class FuncTimer final : public Timer, public TimerNode {
 public:
  FuncTimer(std::shared_ptr<TimerHome> home, std::function<void()> fn)
      : home_(std::move(home)), fn_(std::move(fn)) {}

  // A timer that holds itself until it fires or is stopped, ready to be queued.
  static std::shared_ptr<FuncTimer> Make(std::shared_ptr<TimerHome> home, std::function<void()> fn) {
    auto timer = std::make_shared<FuncTimer>(std::move(home), std::move(fn));
    timer->self_ = timer;
    return timer;
  }

  bool Stop() override {
    if (!home_->Remove(this)) return false;
    // Out of the queue before it fell due: no one else touches the members now.
    Release();
    return true;
  }

  bool Pin() override { return true; }

  // Out of the queue, these two are this thread's alone: Stop no longer touches the members.
  void Fire() override {
    std::shared_ptr<FuncTimer> self = std::move(self_);
    std::function<void()> fn = std::move(fn_);
    fn();
  }
  // Lets go of the function and of itself, with no lock held: the function may own anything.
  void Release() override {
    std::shared_ptr<FuncTimer> self = std::move(self_);
    std::function<void()> fn = std::move(fn_);
  }

 private:
  const std::shared_ptr<TimerHome> home_;
  std::function<void()> fn_;
  std::shared_ptr<FuncTimer> self_;
};

MonoTime SteadyNow() { return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now()); }

// The real clock's queue. Request deadlines are set and stopped on every serving thread, so it is guarded
// by a spin lock; the timer thread sleeps on the clock's mutex, apart from it.
class RealTimers final : public TimerHome {
 public:
  bool Remove(TimerNode* node) override {
    SpinLockHolder hold(lock);
    return queue.Remove(node);
  }

  // Queues `node` at `deadline` (the lock held); says whether the timer thread must be woken for it. The
  // thread sleeps until the earliest deadline it knew of and need not hear of later ones. Most timers are
  // request deadlines set later than every one pending, and waking the thread for each (a futex wake and
  // a context switch on the cores serving the requests) cost a busy server more than its timers did. A
  // timer stopped before then leaves the thread to wake once for nothing, and sleep again.
  bool AddLocked(TimerNode* node, MonoTime deadline) REQUIRES(lock) {
    queue.Add(node, deadline);
    if (deadline >= wake_at) return false;
    wake_at = deadline;
    return true;
  }

  SpinLock lock;
  TimerQueue queue GUARDED_BY(lock);
  // When the timer thread will next look at the queue by itself; min while it is awake (it looks at the
  // queue again before it sleeps).
  MonoTime wake_at GUARDED_BY(lock) = MonoTime::min();
};

class RealClockImpl final : public Clock, public internal::TimerScheduler {
 public:
  ~RealClockImpl() override { Shutdown(); }

  WallTime Now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }
  MonoTime Monotonic() const override { return SteadyNow(); }

  TimerPtr AfterFunc(Duration d, std::function<void()> fn) override {
    std::shared_ptr<FuncTimer> timer = FuncTimer::Make(timers_, std::move(fn));
    Schedule(timer.get(), d);
    return timer;
  }

  void Schedule(TimerNode* node, Duration d) override {
    const MonoTime deadline = SteadyNow() + std::max(d, Duration::zero());
    bool wake;
    {
      SpinLockHolder hold(timers_->lock);
      wake = timers_->AddLocked(node, deadline);
    }
    Added(wake);
  }

  bool Unschedule(TimerNode* node) override { return timers_->Remove(node); }

  void Sleep(Duration d) override {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  }

  // Stops the timer thread for good. A timer callback that ends the process cannot join its own thread;
  // it is detached then, and exits with the process.
  void Shutdown() {
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    wake_.NotifyAll();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  // After a timer was queued: starts the thread with the first timer, and wakes it when told to.
  void Added(bool wake) {
    if (!wake && started_.load(std::memory_order_acquire)) return;
    MutexLock lock(mu_);
    if (!started_.load(std::memory_order_relaxed) && !stopping_) {
      thread_ = std::thread([this] { Run(); });
      started_.store(true, std::memory_order_release);
    }
    if (wake) {
      kicked_ = true;
      wake_.NotifyOne();
    }
  }

  void Run() {
    pthread_setname_np(pthread_self(), "quarvel-timer");
    MutexLock lock(mu_);
    while (!stopping_) {
      // A wake-up asked for before this point is for a timer the queue now shows.
      kicked_ = false;
      MonoTime next = MonoTime::max();
      TimerNode* due;
      bool fire = false;
      {
        SpinLockHolder hold(timers_->lock);
        due = timers_->queue.PopDue(SteadyNow());
        if (due != nullptr) {
          fire = due->Pin();
          timers_->wake_at = MonoTime::min();
        } else {
          timers_->queue.NextDeadline(&next);
          timers_->wake_at = next;
        }
      }
      if (due != nullptr) {
        lock.Unlock();
        if (fire) due->Fire();
        lock.Lock();
        continue;
      }
      // Until `next`, unless a timer due earlier is set meanwhile: its setter raises `kicked_`.
      while (!kicked_ && !stopping_) {
        if (next == MonoTime::max()) {
          wake_.Wait(lock);
        } else if (!wake_.WaitUntil(lock, next)) {
          break;
        }
      }
    }
  }

  const std::shared_ptr<RealTimers> timers_ = std::make_shared<RealTimers>();
  Mutex mu_;
  CondVar wake_;
  bool kicked_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::atomic<bool> started_{false};  // set under mu_
  std::thread thread_;
};

// Stops the real clock's thread at exit. The clock object itself is never destroyed, so handles to it held
// by other static objects stay valid during exit.
struct RealClockHolder {
  RealClockHolder() : impl(std::make_shared<RealClockImpl>()), clock(new ClockPtr(impl)) {}
  ~RealClockHolder() { impl->Shutdown(); }
  std::shared_ptr<RealClockImpl> impl;
  const ClockPtr* clock;
};

}  // namespace

void Clock::Sleep(Duration d) {
  if (d <= Duration::zero()) return;
  struct Waiter {
    Mutex mu;
    CondVar cv;
    bool woken = false;
  };
  auto waiter = std::make_shared<Waiter>();
  AfterFunc(d, [waiter] {
    MutexLock lock(waiter->mu);
    waiter->woken = true;
    waiter->cv.NotifyAll();
  });
  MutexLock lock(waiter->mu);
  while (!waiter->woken) waiter->cv.Wait(lock);
}

const ClockPtr& RealClock() {
  static RealClockHolder holder;
  return *holder.clock;
}

struct FakeClock::State final : TimerHome {
  bool Remove(TimerNode* node) override {
    MutexLock lock(mu);
    return queue.Remove(node);
  }

  void MoveTo(MonoTime t) REQUIRES(mu) {
    if (t <= mono) return;  // another thread may have advanced past it meanwhile
    wall += t - mono;
    mono = t;
  }

  Mutex mu;
  // Signalled whenever a timer is added.
  CondVar added;
  TimerQueue queue GUARDED_BY(mu);
  // Both readings move together.
  WallTime wall GUARDED_BY(mu);
  MonoTime mono GUARDED_BY(mu);
};

FakeClock::FakeClock(WallTime start) : state_(std::make_shared<State>()) {
  MutexLock lock(state_->mu);  // (no one else has it yet; the analysis cannot know)
  state_->wall = start;
  // An arbitrary non-zero origin, so code that treats a zero MonoTime as "unset" still works.
  state_->mono = MonoTime(std::chrono::hours(1));
}

FakeClock::~FakeClock() {
  std::vector<TimerNode*> pinned;
  {
    MutexLock lock(state_->mu);
    pinned = state_->queue.Clear();
  }
  // Outside the lock: the callbacks released may own anything.
  for (TimerNode* node : pinned) node->Release();
}

WallTime FakeClock::Now() const {
  MutexLock lock(state_->mu);
  return state_->wall;
}

MonoTime FakeClock::Monotonic() const {
  MutexLock lock(state_->mu);
  return state_->mono;
}

TimerPtr FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  std::shared_ptr<FuncTimer> timer = FuncTimer::Make(state_, std::move(fn));
  Schedule(timer.get(), d);
  return timer;
}

void FakeClock::Schedule(TimerNode* node, Duration d) {
  {
    MutexLock lock(state_->mu);
    state_->queue.Add(node, state_->mono + std::max(d, Duration::zero()));
  }
  state_->added.NotifyAll();
}

bool FakeClock::Unschedule(TimerNode* node) { return state_->Remove(node); }

void FakeClock::Advance(Duration d) {
  MutexLock lock(state_->mu);
  const MonoTime target = state_->mono + std::max(d, Duration::zero());
  while (TimerNode* due = state_->queue.PopDue(target)) {
    state_->MoveTo(TimerQueue::DeadlineOf(due));
    const bool fire = due->Pin();
    lock.Unlock();
    if (fire) due->Fire();
    lock.Lock();
  }
  state_->MoveTo(target);
}

size_t FakeClock::PendingTimers() const {
  MutexLock lock(state_->mu);
  return state_->queue.pending();
}

bool FakeClock::WaitForTimers(size_t n, std::chrono::milliseconds real_timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + real_timeout;
  MutexLock lock(state_->mu);
  while (state_->queue.pending() < n) {
    if (!state_->added.WaitUntil(lock, deadline)) return state_->queue.pending() >= n;
  }
  return true;
}

}  // namespace quarvel
