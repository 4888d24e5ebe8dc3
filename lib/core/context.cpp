#include "lib/core/context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/core/spin_lock.h"
#include "lib/core/thread_annotations.h"

// Every request makes a cancellable context and registers callbacks on it, so the request path pays for
// what is here: a cancellable context is one allocation (its node, with the signal inline), an OnDone
// registration is one (its callback node), and the parent keeps its children and callbacks in one
// intrusive list, so linking and unlinking allocate nothing. A deadline on the real or the fake clock is a
// timer node inside its signal, taken out of the clock's queue when the signal ends: a deadline set and
// cancelled before it fires (the fate of nearly every one) allocates nothing of its own. Done/Err/Cause
// read an atomic flag and take no lock. Each signal has its own lock; nothing is shared between
// unrelated contexts but the clock's timer queue.

namespace quarvel {
namespace {
class Signal;
}  // namespace

struct Context::State {
  std::shared_ptr<State> parent;    // keeps the chain alive: values, the clock and the signals above
  const ClockPtr* clock = nullptr;  // points into the root of the chain; no count to touch per context
  // The clock's own timer queue when it has one (the real and the fake clock): deadlines keep their
  // timers in their signals. Found once, at the root.
  internal::TimerScheduler* timers = nullptr;
  std::optional<WallTime> deadline;
  Signal* signal = nullptr;  // the nearest signal of this chain (possibly this node); null: never ends
  const void* key = nullptr;
  std::shared_ptr<void> value;
  ClockPtr own_clock;  // roots only
};

namespace internal {

// An entry in a signal's list: a child signal or an OnDone callback. The links and `linked` are guarded by
// the mutex of the signal whose list it is in.
struct Waiter {
  explicit Waiter(bool child) : is_child(child) {}
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool linked = false;
  const bool is_child;
};

// One registration. Owned jointly by the Registration and by the signal (while listed or running).
struct DoneCallback final : Waiter {
  enum State : int { kPending, kRunning, kFinished };
  DoneCallback() : Waiter(false) {}
  void Unref() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  std::atomic<int> refs{2};
  std::atomic<int> state{kPending};
  std::thread::id runner;          // set with kRunning, under the signal's mutex
  std::shared_ptr<Signal> signal;  // a pending registration keeps what it waits on
  std::function<void()> fn;
};

}  // namespace internal

namespace {

using internal::DoneCallback;
using internal::Waiter;

class WaiterList {
 public:
  void PushBack(Waiter* w) {
    w->prev = tail_;
    w->next = nullptr;
    (tail_ ? tail_->next : head_) = w;
    tail_ = w;
    w->linked = true;
    ++size_;
  }
  void Remove(Waiter* w) {
    (w->prev ? w->prev->next : head_) = w->next;
    (w->next ? w->next->prev : tail_) = w->prev;
    w->prev = w->next = nullptr;
    w->linked = false;
    --size_;
  }
  Waiter* PopFront() {
    Waiter* w = head_;
    if (w) Remove(w);
    return w;
  }
  size_t size() const { return size_; }

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  size_t size_ = 0;
};

// A context that can end, with what ends with it. Listed in its parent signal's list (`up`) while both
// are running; the parent holds it weakly there: a child dropped without being cancelled leaves the list
// from its destructor, so children do not accumulate under a long-lived parent.
class Signal final : public Context::State,
                     public Waiter,
                     public internal::TimerNode,
                     public std::enable_shared_from_this<Signal> {
 public:
  Signal() : Waiter(true) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  ~Signal() {
    // Releases the deadline timer held by the clock (End did when the signal ended: whoever runs End
    // holds the signal, so it has returned). The list is empty: its entries hold this alive.
    if (deadline_timers_ && !Done()) deadline_timers_->Unschedule(this);
    if (timer_) timer_->Stop();
    Detach();
  }

  // Makes this signal's deadline a timer of its own on `timers`, reporting `cause` when it fires. Set
  // before the signal is attached (so before anything else can end it) and never changed.
  void SetDeadlineTimer(internal::TimerScheduler* timers, Error cause) {
    deadline_timers_ = timers;
    deadline_cause_ = std::move(cause);
  }
  void StartDeadlineTimer(Duration left) {
    deadline_timers_->Schedule(this, left);
    // End may have run before the timer was queued, and then found nothing to take out.
    if (Done()) deadline_timers_->Unschedule(this);
  }

  // The deadline timer (see TimerNode). Pinning holds this alive from the clock's lock to the call; it
  // fails once the last owner is gone and the destructor is about to take the timer out.
  bool Pin() override {
    pinned_ = weak_from_this().lock();
    return pinned_ != nullptr;
  }
  void Fire() override {
    std::shared_ptr<Signal> self = std::move(pinned_);
    End(DeadlineExceeded(), deadline_cause_);
  }
  void Release() override { pinned_ = nullptr; }

  bool Done() const { return done_.load(std::memory_order_acquire) != 0; }
  // `err_` and `cause_` are written once, before `done_` is set, and never again.
  Error Err() const { return Done() ? err_ : Error(); }
  Error Cause() const { return Done() ? cause_ : Error(); }

  // Links this new signal under `up`, or ends it at once when `up` has ended.
  void Attach(Signal* up) {
    if (!up->Done()) {
      SpinLockHolder lock(up->mu_);
      if (!up->done_.load(std::memory_order_relaxed)) {
        up_ = up;
        up->waiters_.PushBack(this);
        return;
      }
    }
    End(up->err_, up->cause_);
  }

  // Ends the signal and runs the list, one entry at a time, in registration order, with no lock held.
  void End(const Error& err, const Error& cause) {
    // A context is often cancelled again after it ended (by its parent, its deadline or an earlier
    // cancel): that changes nothing and needs no lock.
    if (Done()) return;
    TimerPtr timer;
    bool listed;
    {
      SpinLockHolder lock(mu_);
      if (done_.load(std::memory_order_relaxed)) return;
      err_ = err;
      cause_ = cause ? cause : err;
      done_.store(1, std::memory_order_seq_cst);
      timer = std::move(timer_);
      // Once done, nothing joins the list: an empty one stays empty.
      listed = waiters_.size() != 0;
    }
    // Only a thread blocked in Wait needs the wake-up. The library's notify makes a futex call whenever
    // any thread waits on an atomic that shares this one's slot of its table, which the long-lived
    // waiters of a server make likely: that was a system call for most contexts a request ended.
    // Sequentially consistent with Wait: either it sees the count, or the sleeper sees `done_` set.
    if (sleepers_.load(std::memory_order_seq_cst) != 0) done_.notify_all();
    Detach();
    if (deadline_timers_) deadline_timers_->Unschedule(this);
    while (listed) {
      SpinLockHolder lock(mu_);
      Waiter* w = waiters_.PopFront();
      if (w == nullptr) break;
      if (w->is_child) {
        // Null when the child is being destroyed: its destructor waits for our lock, then finds itself
        // unlinked.
        std::shared_ptr<Signal> child = static_cast<Signal*>(w)->weak_from_this().lock();
        lock.Unlock();
        if (child) child->End(err_, cause_);
      } else {
        auto* callback = static_cast<DoneCallback*>(w);
        callback->runner = std::this_thread::get_id();
        callback->state.store(DoneCallback::kRunning, std::memory_order_relaxed);
        lock.Unlock();
        callback->fn();
        callback->fn = nullptr;
        callback->state.store(DoneCallback::kFinished, std::memory_order_release);
        callback->state.notify_all();
        callback->Unref();
      }
    }
    if (timer) timer->Stop();
  }

  Registration Register(std::function<void()> fn) {
    if (!Done()) {
      auto* callback = new DoneCallback;
      callback->fn = std::move(fn);
      callback->signal = shared_from_this();
      {
        SpinLockHolder lock(mu_);
        if (!done_.load(std::memory_order_relaxed)) {
          waiters_.PushBack(callback);
          return Registration(callback);
        }
      }
      fn = std::move(callback->fn);
      delete callback;
    }
    fn();
    return Registration();
  }

  static void Drop(DoneCallback* callback) {
    if (callback->state.load(std::memory_order_acquire) != DoneCallback::kFinished) {
      Signal& signal = *callback->signal;
      SpinLockHolder lock(signal.mu_);
      if (callback->linked) {
        signal.waiters_.Remove(callback);
        lock.Unlock();
        callback->Unref();  // the list's hold; the function dies with the last one, unlocked
      } else if (callback->runner != std::this_thread::get_id()) {
        // Taken by End and running elsewhere: the owner of the registration may be about to destroy what
        // the callback uses, so wait. On End's own thread (the callback dropping its own registration) it
        // must not wait for itself.
        lock.Unlock();
        int state;
        while ((state = callback->state.load(std::memory_order_acquire)) != DoneCallback::kFinished) {
          callback->state.wait(state, std::memory_order_acquire);
        }
      }
    }
    callback->Unref();
  }

  void SetTimer(TimerPtr timer) {
    {
      SpinLockHolder lock(mu_);
      if (!done_.load(std::memory_order_relaxed)) {
        timer_ = std::move(timer);
        return;
      }
    }
    timer->Stop();
  }

  void Wait() const {
    if (Done()) return;
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    while (done_.load(std::memory_order_seq_cst) == 0) done_.wait(0, std::memory_order_acquire);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }

  size_t PendingCallbacks() {
    SpinLockHolder lock(mu_);
    return waiters_.size();
  }

 private:
  // Leaves the parent's list, once: End and the destructor both ask, never at the same time. `up_` is
  // alive until then: this node's chain holds it.
  void Detach() {
    if (up_ == nullptr) return;
    SpinLockHolder lock(up_->mu_);
    if (linked) up_->waiters_.Remove(this);
    up_ = nullptr;
  }

  // Held for a few pointer writes at a time (a child or a callback joining or leaving the list, the end
  // being recorded); a request takes about ten of these locks, seldom on the same signal at once.
  SpinLock mu_;
  // An int, not a bool: waiting and notifying on an int use its own address, while for a bool every
  // notify bumps a counter in a table shared by the whole process, a cache line all threads would
  // contend for once per request.
  std::atomic<int> done_{0};
  // Threads blocked in Wait.
  mutable std::atomic<int> sleepers_{0};
  Error err_;
  Error cause_;
  WaiterList waiters_ GUARDED_BY(mu_);
  TimerPtr timer_ GUARDED_BY(mu_);  // the deadline on a clock without a timer queue of its own
  Signal* up_ = nullptr;
  internal::TimerScheduler* deadline_timers_ = nullptr;
  Error deadline_cause_;
  std::shared_ptr<Signal> pinned_;  // from Pin to Fire or Release, on the clock's thread
};

}  // namespace

namespace internal {
void DropDoneCallback(DoneCallback* callback) noexcept { Signal::Drop(callback); }
}  // namespace internal

namespace {
// A sentinel is never destroyed, and its copies share no reference count: every context that ends keeps
// one or two, and a count shared by all threads is a cache line they would all write, twice a context.
// The owner stays reachable beside the copy handed out, so leak checkers see the node as kept, not lost.
struct Sentinel {
  Error owner;
  Error shared;
};

const Sentinel* NewSentinel(const char* text) {
  Error owner = New(text);
  Error shared(ErrorNodePtr(ErrorNodePtr(), owner.node()));
  return new Sentinel{std::move(owner), std::move(shared)};
}
}  // namespace

const Error& Canceled() {
  static const Sentinel* const sentinel = NewSentinel("context canceled");
  return sentinel->shared;
}

const Error& DeadlineExceeded() {
  static const Sentinel* const sentinel = NewSentinel("context deadline exceeded");
  return sentinel->shared;
}

Context Context::Background() {
  // Never destroyed: contexts may be copied from it during exit. Shared without an owner, so copying
  // it touches no reference count that every thread would fight over.
  static State* const state = [] {
    auto* s = new State;
    s->own_clock = RealClock();
    s->clock = &s->own_clock;
    s->timers = dynamic_cast<internal::TimerScheduler*>(s->own_clock.get());
    return s;
  }();
  return Context(std::shared_ptr<State>(std::shared_ptr<State>(), state));
}

Context::Context() : Context(Background()) {}

bool Context::Done() const { return state_->signal && state_->signal->Done(); }

Error Context::Err() const { return state_->signal ? state_->signal->Err() : Error(); }

Error Context::Cause() const { return state_->signal ? state_->signal->Cause() : Error(); }

std::optional<WallTime> Context::Deadline() const { return state_->deadline; }

const ClockPtr& Context::clock() const { return *state_->clock; }

void Context::Wait() const {
  if (state_->signal) {
    state_->signal->Wait();
    return;
  }
  Mutex mu;
  CondVar never;
  MutexLock lock(mu);
  while (!(false)) never.Wait(lock);
}

bool Context::WaitFor(Duration d) const {
  if (Done() || d <= Duration::zero()) return Done();
  struct Waiter {
    Mutex mu;
    CondVar cv;
    bool woken = false;
  };
  auto waiter = std::make_shared<Waiter>();
  auto wake = [waiter] {
    MutexLock lock(waiter->mu);
    waiter->woken = true;
    waiter->cv.NotifyAll();
  };
  TimerPtr timer = clock()->AfterFunc(d, wake);
  Registration registration = OnDone(wake);
  {
    MutexLock lock(waiter->mu);
    while (!(waiter->woken)) waiter->cv.Wait(lock);
  }
  timer->Stop();
  return Done();
}

Registration Context::OnDone(std::function<void()> fn) const {
  if (!state_->signal) return Registration();
  return state_->signal->Register(std::move(fn));
}

const void* Context::RawValue(const void* key) const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->value && s->key == key) return s->value.get();
  }
  return nullptr;
}

namespace {

// A child of `parent` with a signal of its own that ends when the parent's does. With `timers`, its
// deadline is a timer of its own there (see Signal::SetDeadlineTimer).
std::shared_ptr<Signal> NewSignal(const Context& parent, std::optional<WallTime> deadline,
                                  internal::TimerScheduler* timers = nullptr, Error cause = {}) {
  auto signal = std::make_shared<Signal>();
  const Context::State& up = *parent.state();
  signal->parent = parent.state();
  signal->clock = up.clock;
  signal->timers = up.timers;
  signal->deadline = deadline;
  signal->signal = signal.get();
  if (timers) signal->SetDeadlineTimer(timers, std::move(cause));
  if (up.signal != nullptr) signal->Attach(up.signal);
  return signal;
}

}  // namespace

struct CancelFuncAccess {
  static CancelFunc Make(std::shared_ptr<Signal> signal) { return CancelFunc(std::move(signal)); }
};

// The state a CancelFunc holds is a signal's own node.
void CancelFunc::operator()() const {
  if (state_) state_->signal->End(Canceled(), Canceled());
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  std::shared_ptr<Signal> signal = NewSignal(parent, parent.Deadline());
  CancelFunc cancel = CancelFuncAccess::Make(signal);
  return {Context(std::move(signal)), std::move(cancel)};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  std::shared_ptr<Signal> signal = NewSignal(parent, parent.Deadline());
  CancelCauseFunc cancel = [signal](Error cause) { signal->End(Canceled(), cause); };
  return {Context(std::move(signal)), std::move(cancel)};
}

namespace {

// A child ending at `deadline`, which is `left` from now.
std::pair<Context, CancelFunc> WithDeadlineIn(const Context& parent, WallTime deadline, Duration left,
                                              Error cause) {
  if (auto current = parent.Deadline(); current && *current <= deadline) return WithCancel(parent);
  if (internal::TimerScheduler* timers = parent.state()->timers; timers && left > Duration::zero()) {
    std::shared_ptr<Signal> signal = NewSignal(parent, deadline, timers, std::move(cause));
    CancelFunc cancel = CancelFuncAccess::Make(signal);
    signal->StartDeadlineTimer(left);
    return {Context(std::move(signal)), std::move(cancel)};
  }
  std::shared_ptr<Signal> signal = NewSignal(parent, deadline);
  CancelFunc cancel = CancelFuncAccess::Make(signal);
  if (left <= Duration::zero()) {
    signal->End(DeadlineExceeded(), cause);
  } else if (!signal->Done()) {
    signal->SetTimer(
        parent.clock()->AfterFunc(left, [weak = signal->weak_from_this(), cause = std::move(cause)] {
          if (auto s = weak.lock()) s->End(DeadlineExceeded(), cause);
        }));
  }
  return {Context(std::move(signal)), std::move(cancel)};
}

}  // namespace

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, WallTime deadline, Error cause) {
  return WithDeadlineIn(parent, deadline, deadline - parent.clock()->Now(), std::move(cause));
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Error cause) {
  // One reading of the clock, where WithDeadline would take a second to find what is left.
  return WithDeadlineIn(parent, parent.clock()->Now() + timeout, timeout, std::move(cause));
}

Context BackgroundWithClock(ClockPtr clock) {
  auto state = std::make_shared<Context::State>();
  state->own_clock = std::move(clock);
  state->clock = &state->own_clock;
  state->timers = dynamic_cast<internal::TimerScheduler*>(state->own_clock.get());
  return Context(std::move(state));
}

namespace internal {

Context WithRawValue(const Context& parent, const void* key, std::shared_ptr<void> holder) {
  auto state = std::make_shared<Context::State>();
  const Context::State& up = *parent.state();
  state->parent = parent.state();
  state->clock = up.clock;
  state->timers = up.timers;
  state->deadline = up.deadline;
  state->signal = up.signal;
  state->key = key;
  state->value = std::move(holder);
  return Context(std::move(state));
}

size_t PendingDoneCallbacks(const Context& ctx) {
  Signal* signal = ctx.state()->signal;
  return signal ? signal->PendingCallbacks() : 0;
}

}  // namespace internal
}  // namespace quarvel
