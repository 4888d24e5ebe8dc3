#include "lib/core/clock.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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
  std::mutex mu;
  // Signalled whenever a timer is added.
  std::condition_variable added;

  // Callers hold `mu`.
  EntryPtr Add(MonoTime deadline, std::function<void()> fn) {
    auto entry = std::make_shared<TimerEntry>();
    entry->deadline = deadline;
    entry->seq = next_seq_++;
    entry->fn = std::move(fn);
    heap_.push_back(entry);
    std::push_heap(heap_.begin(), heap_.end(), Later);
    ++pending_;
    return entry;
  }

  // Removes and returns the earliest pending timer due at `now` (marked fired), or null. Callers hold `mu`.
  EntryPtr PopDue(MonoTime now) {
    DropStoppedTop();
    if (heap_.empty() || heap_.front()->deadline > now) return nullptr;
    std::pop_heap(heap_.begin(), heap_.end(), Later);
    EntryPtr entry = std::move(heap_.back());
    heap_.pop_back();
    entry->state = TimerEntry::State::kFired;
    --pending_;
    return entry;
  }

  // The earliest pending deadline; false when none. Callers hold `mu`.
  bool NextDeadline(MonoTime* out) {
    DropStoppedTop();
    if (heap_.empty()) return false;
    *out = heap_.front()->deadline;
    return true;
  }

  size_t pending() const { return pending_; }

  bool Stop(const EntryPtr& entry) {
    std::function<void()> doomed;  // destroyed after the lock is released: it may own anything
    std::lock_guard<std::mutex> lock(mu);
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
      std::lock_guard<std::mutex> lock(mu);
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

  void DropStoppedTop() {
    while (!heap_.empty() && heap_.front()->state == TimerEntry::State::kStopped) {
      std::pop_heap(heap_.begin(), heap_.end(), Later);
      heap_.pop_back();
      --stopped_;
    }
  }

  std::vector<EntryPtr> heap_;
  uint64_t next_seq_ = 0;
  size_t pending_ = 0;
  size_t stopped_ = 0;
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
    {
      std::lock_guard<std::mutex> lock(queue_->mu);
      entry = queue_->Add(deadline, std::move(fn));
      if (!started_ && !stopping_) {
        started_ = true;
        thread_ = std::thread([this] { Run(); });
      }
    }
    queue_->added.notify_one();
    return std::make_shared<QueueTimer>(queue_, std::move(entry));
  }

  void Sleep(Duration d) override {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  }

  // Stops the timer thread for good. A timer callback that ends the process cannot join its own thread;
  // it is detached then, and exits with the process.
  void Shutdown() {
    {
      std::lock_guard<std::mutex> lock(queue_->mu);
      stopping_ = true;
    }
    queue_->added.notify_all();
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
    std::unique_lock<std::mutex> lock(queue_->mu);
    while (!stopping_) {
      MonoTime next;
      if (!queue_->NextDeadline(&next)) {
        queue_->added.wait(lock);
        continue;
      }
      EntryPtr due = queue_->PopDue(SteadyNow());
      if (!due) {
        queue_->added.wait_until(lock, next);
        continue;
      }
      std::function<void()> fn = std::move(due->fn);
      due->fn = nullptr;
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }

  std::shared_ptr<TimerQueue> queue_ = std::make_shared<TimerQueue>();
  bool started_ = false;   // guarded by queue_->mu
  bool stopping_ = false;  // guarded by queue_->mu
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
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  auto waiter = std::make_shared<Waiter>();
  AfterFunc(d, [waiter] {
    std::lock_guard<std::mutex> lock(waiter->mu);
    waiter->woken = true;
    waiter->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(waiter->mu);
  waiter->cv.wait(lock, [&] { return waiter->woken; });
}

const ClockPtr& RealClock() {
  static RealClockHolder holder;
  return *holder.clock;
}

struct FakeClock::State {
  std::shared_ptr<TimerQueue> queue = std::make_shared<TimerQueue>();
  // Guarded by queue->mu; both readings move together.
  WallTime wall;
  MonoTime mono;
};

FakeClock::FakeClock(WallTime start) : state_(std::make_shared<State>()) {
  state_->wall = start;
  // An arbitrary non-zero origin, so code that treats a zero MonoTime as "unset" still works.
  state_->mono = MonoTime(std::chrono::hours(1));
}

FakeClock::~FakeClock() { state_->queue->Clear(); }

WallTime FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(state_->queue->mu);
  return state_->wall;
}

MonoTime FakeClock::Monotonic() const {
  std::lock_guard<std::mutex> lock(state_->queue->mu);
  return state_->mono;
}

TimerPtr FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  TimerQueue& queue = *state_->queue;
  EntryPtr entry;
  {
    std::lock_guard<std::mutex> lock(queue.mu);
    entry = queue.Add(state_->mono + std::max(d, Duration::zero()), std::move(fn));
  }
  queue.added.notify_all();
  return std::make_shared<QueueTimer>(state_->queue, std::move(entry));
}

void FakeClock::Advance(Duration d) {
  TimerQueue& queue = *state_->queue;
  std::unique_lock<std::mutex> lock(queue.mu);
  const MonoTime target = state_->mono + std::max(d, Duration::zero());
  auto move_to = [this](MonoTime t) {
    if (t <= state_->mono) return;  // another thread may have advanced past it meanwhile
    state_->wall += t - state_->mono;
    state_->mono = t;
  };
  while (EntryPtr due = queue.PopDue(target)) {
    move_to(due->deadline);
    std::function<void()> fn = std::move(due->fn);
    due->fn = nullptr;
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
  }
  move_to(target);
}

size_t FakeClock::PendingTimers() const {
  std::lock_guard<std::mutex> lock(state_->queue->mu);
  return state_->queue->pending();
}

bool FakeClock::WaitForTimers(size_t n, std::chrono::milliseconds real_timeout) const {
  TimerQueue& queue = *state_->queue;
  std::unique_lock<std::mutex> lock(queue.mu);
  return queue.added.wait_for(lock, real_timeout, [&] { return queue.pending() >= n; });
}

}  // namespace quarvel
