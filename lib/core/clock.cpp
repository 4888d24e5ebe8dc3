#include "lib/core/clock.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "lib/core/thread_annotations.h"

namespace quarvel {
namespace internal {

// Deadline-ordered timers, shared by the real and the fake clock: a binary heap of the queued nodes, each
// knowing its place in it, so that stopping one takes it out at once (a request's deadline is nearly
// always stopped long before it falls due) and the heap holds only live timers.
class TimerQueue {
 public:
  Mutex mu;
  // Signalled whenever a timer is added (the fake clock) or the earliest deadline moves earlier (the real
  // clock).
  CondVar added;

  void Add(TimerNode* node, MonoTime deadline) REQUIRES(mu) {
    node->deadline_ = deadline;
    node->seq_ = next_seq_++;
    node->index_ = heap_.size();
    heap_.push_back(node);
    SiftUp(node->index_);
  }

  // Takes `node` out; false when it was not queued.
  bool Remove(TimerNode* node) REQUIRES(mu) {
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
  TimerNode* PopDue(MonoTime now) REQUIRES(mu) {
    if (heap_.empty() || heap_.front()->deadline_ > now) return nullptr;
    TimerNode* node = heap_.front();
    Remove(node);
    return node;
  }

  // The earliest deadline; false when none.
  bool NextDeadline(MonoTime* out) const REQUIRES(mu) {
    if (heap_.empty()) return false;
    *out = heap_.front()->deadline_;
    return true;
  }

  static MonoTime DeadlineOf(const TimerNode* node) { return node->deadline_; }

  size_t pending() const REQUIRES(mu) { return heap_.size(); }

  // Empties the queue; the nodes that still want their owners handed over are returned, pinned.
  std::vector<TimerNode*> Clear() REQUIRES(mu) {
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

  void Place(TimerNode* node, size_t i) REQUIRES(mu) {
    heap_[i] = node;
    node->index_ = i;
  }

  // Moves the node at `i` up to its place; returns where it ended.
  size_t SiftUp(size_t i) REQUIRES(mu) {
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

  void SiftDown(size_t i) REQUIRES(mu) {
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

  std::vector<TimerNode*> heap_ GUARDED_BY(mu);
  uint64_t next_seq_ GUARDED_BY(mu) = 0;
};

}  // namespace internal

namespace {

using internal::TimerNode;
using internal::TimerQueue;

// A timer set with AfterFunc: the node and the handle in one allocation. While queued it holds itself, as
// the caller may drop the handle and still expects the call.
class FuncTimer final : public Timer, public TimerNode {
 public:
  FuncTimer(std::shared_ptr<TimerQueue> queue, std::function<void()> fn)
      : queue_(std::move(queue)), fn_(std::move(fn)) {}

  // A timer queued on `queue` at `deadline`.
  static std::shared_ptr<FuncTimer> Add(const std::shared_ptr<TimerQueue>& queue, MonoTime deadline,
                                        std::function<void()> fn) REQUIRES(queue->mu) {
    auto timer = std::make_shared<FuncTimer>(queue, std::move(fn));
    timer->self_ = timer;
    queue->Add(timer.get(), deadline);
    return timer;
  }

  bool Stop() override {
    std::function<void()> doomed;  // destroyed after the lock is released: it may own anything
    std::shared_ptr<FuncTimer> self;
    MutexLock lock(queue_->mu);
    if (!queue_->Remove(this)) return false;
    doomed = std::move(fn_);
    self = std::move(self_);
    lock.Unlock();
    return true;
  }

  bool Pin() override { return true; }

  // Out of the queue, these two are this thread's alone: Stop no longer touches the members.
  void Fire() override {
    std::shared_ptr<FuncTimer> self = std::move(self_);
    std::function<void()> fn = std::move(fn_);
    fn();
  }
  void Release() override {
    std::shared_ptr<FuncTimer> self = std::move(self_);
    std::function<void()> fn = std::move(fn_);
  }

 private:
  const std::shared_ptr<TimerQueue> queue_;
  std::function<void()> fn_;
  std::shared_ptr<FuncTimer> self_;
};

MonoTime SteadyNow() { return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now()); }

class RealClockImpl final : public Clock, public internal::TimerScheduler {
 public:
  ~RealClockImpl() override { Shutdown(); }

  WallTime Now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }
  MonoTime Monotonic() const override { return SteadyNow(); }

  TimerPtr AfterFunc(Duration d, std::function<void()> fn) override {
    const MonoTime deadline = SteadyNow() + std::max(d, Duration::zero());
    std::shared_ptr<FuncTimer> timer;
    bool wake;
    {
      MutexLock lock(queue_->mu);
      timer = FuncTimer::Add(queue_, deadline, std::move(fn));
      wake = AddedLocked(deadline);
    }
    if (wake) queue_->added.NotifyOne();
    return timer;
  }

  void Schedule(TimerNode* node, Duration d) override {
    const MonoTime deadline = SteadyNow() + std::max(d, Duration::zero());
    bool wake;
    {
      MutexLock lock(queue_->mu);
      queue_->Add(node, deadline);
      wake = AddedLocked(deadline);
    }
    if (wake) queue_->added.NotifyOne();
  }

  bool Unschedule(TimerNode* node) override {
    MutexLock lock(queue_->mu);
    return queue_->Remove(node);
  }

  void Sleep(Duration d) override {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  }

  // Stops the timer thread for good. A timer callback that ends the process cannot join its own thread;
  // it is detached then, and exits with the process.
  void Shutdown() {
    {
      MutexLock lock(queue_->mu);
      stopping_ = true;
    }
    queue_->added.NotifyAll();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  // After a timer for `deadline` was queued: starts the thread with the first timer, and says whether the
  // thread must be woken. It sleeps until the earliest deadline it knew of and need not hear of later ones.
  // Most timers are request deadlines set later than every one pending, and waking the thread for each
  // (a futex wake and a context switch on the cores serving the requests) cost a busy server more than its
  // timers did. A timer stopped before then leaves the thread to wake once for nothing, and sleep again.
  bool AddedLocked(MonoTime deadline) REQUIRES(queue_->mu) {
    if (!started_ && !stopping_) {
      started_ = true;
      thread_ = std::thread([this] { Run(); });
    }
    if (deadline >= wake_at_) return false;
    wake_at_ = deadline;
    return true;
  }

  void Run() {
    pthread_setname_np(pthread_self(), "quarvel-timer");
    MutexLock lock(queue_->mu);
    while (!stopping_) {
      TimerNode* due = queue_->PopDue(SteadyNow());
      if (!due) {
        MonoTime next;
        if (queue_->NextDeadline(&next)) {
          wake_at_ = next;
          queue_->added.WaitUntil(lock, next);
        } else {
          wake_at_ = MonoTime::max();
          queue_->added.Wait(lock);
        }
        wake_at_ = MonoTime::min();
        continue;
      }
      const bool fire = due->Pin();
      lock.Unlock();
      if (fire) due->Fire();
      lock.Lock();
    }
  }

  std::shared_ptr<TimerQueue> queue_ = std::make_shared<TimerQueue>();
  bool started_ GUARDED_BY(queue_->mu) = false;
  bool stopping_ GUARDED_BY(queue_->mu) = false;
  // When the timer thread will next look at the queue by itself; min while it is running the due timers.
  MonoTime wake_at_ GUARDED_BY(queue_->mu) = MonoTime::min();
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
    bool woken GUARDED_BY(mu) = false;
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

struct FakeClock::State {
  std::shared_ptr<TimerQueue> queue = std::make_shared<TimerQueue>();
  // Both readings move together.
  WallTime wall GUARDED_BY(queue->mu);
  MonoTime mono GUARDED_BY(queue->mu);

  void MoveTo(MonoTime t) REQUIRES(queue->mu) {
    if (t <= mono) return;  // another thread may have advanced past it meanwhile
    wall += t - mono;
    mono = t;
  }
};

FakeClock::FakeClock(WallTime start) : state_(std::make_shared<State>()) {
  MutexLock lock(state_->queue->mu);  // (no one else has it yet; the analysis cannot know)
  state_->wall = start;
  // An arbitrary non-zero origin, so code that treats a zero MonoTime as "unset" still works.
  state_->mono = MonoTime(std::chrono::hours(1));
}

FakeClock::~FakeClock() {
  std::vector<TimerNode*> pinned;
  {
    MutexLock lock(state_->queue->mu);
    pinned = state_->queue->Clear();
  }
  // Outside the lock: the callbacks released may own anything.
  for (TimerNode* node : pinned) node->Release();
}

WallTime FakeClock::Now() const {
  MutexLock lock(state_->queue->mu);
  return state_->wall;
}

MonoTime FakeClock::Monotonic() const {
  MutexLock lock(state_->queue->mu);
  return state_->mono;
}

TimerPtr FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  std::shared_ptr<FuncTimer> timer;
  {
    MutexLock lock(state_->queue->mu);
    timer = FuncTimer::Add(state_->queue, state_->mono + std::max(d, Duration::zero()), std::move(fn));
  }
  state_->queue->added.NotifyAll();
  return timer;
}

void FakeClock::Schedule(TimerNode* node, Duration d) {
  {
    MutexLock lock(state_->queue->mu);
    state_->queue->Add(node, state_->mono + std::max(d, Duration::zero()));
  }
  state_->queue->added.NotifyAll();
}

bool FakeClock::Unschedule(TimerNode* node) {
  MutexLock lock(state_->queue->mu);
  return state_->queue->Remove(node);
}

void FakeClock::Advance(Duration d) {
  MutexLock lock(state_->queue->mu);
  const MonoTime target = state_->mono + std::max(d, Duration::zero());
  while (TimerNode* due = state_->queue->PopDue(target)) {
    state_->MoveTo(TimerQueue::DeadlineOf(due));
    const bool fire = due->Pin();
    lock.Unlock();
    if (fire) due->Fire();
    lock.Lock();
  }
  state_->MoveTo(target);
}

size_t FakeClock::PendingTimers() const {
  MutexLock lock(state_->queue->mu);
  return state_->queue->pending();
}

bool FakeClock::WaitForTimers(size_t n, std::chrono::milliseconds real_timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + real_timeout;
  MutexLock lock(state_->queue->mu);
  while (state_->queue->pending() < n) {
    if (!state_->queue->added.WaitUntil(lock, deadline)) return state_->queue->pending() >= n;
  }
  return true;
}

}  // namespace quarvel
