#include "lib/core/clock.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "lib/core/thread_annotations.h"

namespace quarvel {
namespace {

struct TimerEntry {
  enum class State { kPending, kFired, kStopped };

  MonoTime deadline;
  uint64_t seq = 0;
  std::function<void()> fn;
  State state = State::kPending;
};
using EntryPtr = std::shared_ptr<TimerEntry>;

// Deadline-ordered timers, shared by the real and the fake clock. A stopped timer stays in the heap (Stop is
// O(1)) but gives up its callback at once; the heap is rebuilt when dead entries outnumber live ones, so
// many short-lived timeouts that are stopped early (the usual fate of a request deadline) do not pile up.
class TimerQueue {
 public:
  Mutex mu;
  // Signalled whenever a timer is added.
  CondVar added;

  EntryPtr Add(MonoTime deadline, std::function<void()> fn) REQUIRES(mu) {
    auto entry = std::make_shared<TimerEntry>();
    entry->deadline = deadline;
    entry->seq = next_seq_++;
    entry->fn = std::move(fn);
    heap_.push_back(entry);
    std::push_heap(heap_.begin(), heap_.end(), Later);
    ++pending_;
    return entry;
  }

  // Removes and returns the earliest pending timer due at `now` (marked fired), or null.
  EntryPtr PopDue(MonoTime now) REQUIRES(mu) {
    DropStoppedTop();
    if (heap_.empty() || heap_.front()->deadline > now) return nullptr;
    std::pop_heap(heap_.begin(), heap_.end(), Later);
    EntryPtr entry = std::move(heap_.back());
    heap_.pop_back();
    entry->state = TimerEntry::State::kFired;
    --pending_;
    return entry;
  }

  // Whether `entry` is the earliest pending timer: only then must a thread waiting for the earliest
  // deadline wake up and wait again.
  bool IsFirst(const EntryPtr& entry) REQUIRES(mu) {
    DropStoppedTop();
    return !heap_.empty() && heap_.front() == entry;
  }

  // The earliest pending deadline; false when none.
  bool NextDeadline(MonoTime* out) REQUIRES(mu) {
    DropStoppedTop();
    if (heap_.empty()) return false;
    *out = heap_.front()->deadline;
    return true;
  }

  size_t pending() const REQUIRES(mu) { return pending_; }

  bool Stop(const EntryPtr& entry) {
    std::function<void()> doomed;  // destroyed after the lock is released: it may own anything
    MutexLock lock(mu);
    if (entry->state != TimerEntry::State::kPending) return false;
    entry->state = TimerEntry::State::kStopped;
    doomed = std::move(entry->fn);
    entry->fn = nullptr;
    --pending_;
    ++stopped_;
    if (stopped_ > 32 && stopped_ > heap_.size() / 2) {
      std::erase_if(heap_, [](const EntryPtr& e) { return e->state == TimerEntry::State::kStopped; });
      std::make_heap(heap_.begin(), heap_.end(), Later);
      stopped_ = 0;
    }
    return true;
  }

  // Releases every pending callback (outside the lock) so nothing they own outlives the clock.
  void Clear() {
    std::vector<EntryPtr> entries;
    {
      MutexLock lock(mu);
      entries.swap(heap_);
      for (const EntryPtr& e : entries) {
        if (e->state == TimerEntry::State::kPending) e->state = TimerEntry::State::kStopped;
      }
      pending_ = 0;
      stopped_ = 0;
    }
    for (const EntryPtr& e : entries) e->fn = nullptr;
  }

 private:
  // Heap order: the earliest deadline on top, ties in the order the timers were set.
  static bool Later(const EntryPtr& a, const EntryPtr& b) {
    if (a->deadline != b->deadline) return a->deadline > b->deadline;
    return a->seq > b->seq;
  }

  void DropStoppedTop() REQUIRES(mu) {
    while (!heap_.empty() && heap_.front()->state == TimerEntry::State::kStopped) {
      std::pop_heap(heap_.begin(), heap_.end(), Later);
      heap_.pop_back();
      --stopped_;
    }
  }

  std::vector<EntryPtr> heap_ GUARDED_BY(mu);
  uint64_t next_seq_ GUARDED_BY(mu) = 0;
  size_t pending_ GUARDED_BY(mu) = 0;
  size_t stopped_ GUARDED_BY(mu) = 0;
};

class QueueTimer final : public Timer {
 public:
  QueueTimer(std::shared_ptr<TimerQueue> queue, EntryPtr entry)
      : queue_(std::move(queue)), entry_(std::move(entry)) {}
  bool Stop() override { return queue_->Stop(entry_); }

 private:
  std::shared_ptr<TimerQueue> queue_;
  EntryPtr entry_;
};

MonoTime SteadyNow() { return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now()); }

class RealClockImpl final : public Clock {
 public:
  ~RealClockImpl() override { Shutdown(); }

  WallTime Now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }
  MonoTime Monotonic() const override { return SteadyNow(); }

  TimerPtr AfterFunc(Duration d, std::function<void()> fn) override {
    MonoTime deadline = SteadyNow() + std::max(d, Duration::zero());
    EntryPtr entry;
    bool first;
    {
      MutexLock lock(queue_->mu);
      entry = queue_->Add(deadline, std::move(fn));
      first = queue_->IsFirst(entry);
      if (!started_ && !stopping_) {
        started_ = true;
        thread_ = std::thread([this] { Run(); });
      }
    }
    // The timer thread sleeps until the earliest deadline and need not hear of later ones. Most timers are
    // request deadlines set later than every one pending, and waking the thread for each (a futex wake and
    // a context switch on the cores serving the requests) cost a busy server more than its timers did.
    if (first) queue_->added.NotifyOne();
    return std::make_shared<QueueTimer>(queue_, std::move(entry));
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
  void Run() {
    pthread_setname_np(pthread_self(), "quarvel-timer");
    MutexLock lock(queue_->mu);
    while (!stopping_) {
      MonoTime next;
      if (!queue_->NextDeadline(&next)) {
        queue_->added.Wait(lock);
        continue;
      }
      EntryPtr due = queue_->PopDue(SteadyNow());
      if (!due) {
        queue_->added.WaitUntil(lock, next);
        continue;
      }
      std::function<void()> fn = std::move(due->fn);
      due->fn = nullptr;
      lock.Unlock();
      fn();
      fn = nullptr;
      lock.Lock();
    }
  }

  std::shared_ptr<TimerQueue> queue_ = std::make_shared<TimerQueue>();
  bool started_ GUARDED_BY(queue_->mu) = false;
  bool stopping_ GUARDED_BY(queue_->mu) = false;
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

FakeClock::~FakeClock() { state_->queue->Clear(); }

WallTime FakeClock::Now() const {
  MutexLock lock(state_->queue->mu);
  return state_->wall;
}

MonoTime FakeClock::Monotonic() const {
  MutexLock lock(state_->queue->mu);
  return state_->mono;
}

TimerPtr FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  EntryPtr entry;
  {
    MutexLock lock(state_->queue->mu);
    entry = state_->queue->Add(state_->mono + std::max(d, Duration::zero()), std::move(fn));
  }
  state_->queue->added.NotifyAll();
  return std::make_shared<QueueTimer>(state_->queue, std::move(entry));
}

void FakeClock::Advance(Duration d) {
  MutexLock lock(state_->queue->mu);
  const MonoTime target = state_->mono + std::max(d, Duration::zero());
  while (EntryPtr due = state_->queue->PopDue(target)) {
    state_->MoveTo(due->deadline);
    std::function<void()> fn = std::move(due->fn);
    due->fn = nullptr;
    lock.Unlock();
    fn();
    fn = nullptr;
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
