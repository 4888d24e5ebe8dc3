#include "lib/core/context.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace quarvel {
namespace {

// The part of a context that ends. Contexts that only add a value share their parent's; contexts that
// never end have none.
class DoneSignal final : public std::enable_shared_from_this<DoneSignal> {
 public:
  DoneSignal() = default;
  DoneSignal(const DoneSignal&) = delete;
  DoneSignal& operator=(const DoneSignal&) = delete;

  ~DoneSignal() {
    // Releases the deadline callback held by the clock; `parent_link_` unregisters from the parent, so
    // children that are dropped without being cancelled do not accumulate under a long-lived parent.
    if (timer_) timer_->Stop();
  }

  bool Done() const { return done_.load(std::memory_order_acquire); }
  // `err_` and `cause_` are written once, before `done_` is set, and never again.
  Error Err() const { return Done() ? err_ : Error(); }
  Error Cause() const { return Done() ? cause_ : Error(); }

  // Ends the signal and runs the callbacks, one at a time, in registration order, with no lock held.
  void End(const Error& err, const Error& cause) {
    Registration link;
    TimerPtr timer;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (done_.load(std::memory_order_relaxed)) return;
      err_ = err;
      cause_ = cause ? cause : err;
      done_.store(true, std::memory_order_release);
      link = std::move(parent_link_);
      timer = std::move(timer_);
    }
    cv_.notify_all();
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (callbacks_.empty()) break;
        auto node = callbacks_.extract(callbacks_.begin());
        running_id_ = node.key();
        running_thread_ = std::this_thread::get_id();
        fn = std::move(node.mapped());
      }
      fn();
      fn = nullptr;
      {
        std::lock_guard<std::mutex> lock(mu_);
        running_id_ = 0;
      }
      cv_.notify_all();
    }
    if (timer) timer->Stop();
    link.Reset();
  }

  Registration Register(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!done_.load(std::memory_order_relaxed)) {
        const uint64_t id = next_id_++;
        callbacks_.emplace(id, std::move(fn));
        return Registration([weak = weak_from_this(), id] {
          if (auto self = weak.lock()) self->Unregister(id);
        });
      }
    }
    fn();
    return Registration();
  }

  // The registration of this signal in its parent's; dropped when this one ends.
  void SetParentLink(Registration link) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!done_.load(std::memory_order_relaxed)) {
        parent_link_ = std::move(link);
        return;
      }
    }
    link.Reset();  // outside the lock: it may wait for the parent's call into End to return
  }

  void SetTimer(TimerPtr timer) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!done_.load(std::memory_order_relaxed)) {
        timer_ = std::move(timer);
        return;
      }
    }
    timer->Stop();
  }

  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return done_.load(std::memory_order_relaxed); });
  }

  size_t PendingCallbacks() {
    std::lock_guard<std::mutex> lock(mu_);
    return callbacks_.size();
  }

 private:
  void Unregister(uint64_t id) {
    std::function<void()> doomed;  // destroyed after the lock is released: it may own contexts
    std::unique_lock<std::mutex> lock(mu_);
    if (auto it = callbacks_.find(id); it != callbacks_.end()) {
      doomed = std::move(it->second);
      callbacks_.erase(it);
      return;
    }
    // Already taken by End. If it is running elsewhere, wait: the owner of the registration may be about
    // to destroy what the callback uses. On End's own thread (the callback dropping its registration) it
    // must not wait for itself.
    if (running_thread_ != std::this_thread::get_id()) {
      cv_.wait(lock, [&] { return running_id_ != id; });
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> done_{false};
  Error err_;
  Error cause_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t next_id_ = 1;
  uint64_t running_id_ = 0;
  std::thread::id running_thread_;
  Registration parent_link_;
  TimerPtr timer_;
};

}  // namespace

struct Context::State {
  std::shared_ptr<State> parent;  // for value lookups
  ClockPtr clock;
  std::optional<WallTime> deadline;
  std::shared_ptr<DoneSignal> signal;  // null: never ends
  const void* key = nullptr;
  std::shared_ptr<void> value;
};

const Error& Canceled() {
  static const Error* const err = new Error(New("context canceled"));
  return *err;
}

const Error& DeadlineExceeded() {
  static const Error* const err = new Error(New("context deadline exceeded"));
  return *err;
}

Context Context::Background() {
  // Never destroyed: contexts may be copied from it during exit.
  static const auto* const state = new std::shared_ptr<State>(new State{.clock = RealClock()});
  return Context(*state);
}

Context::Context() : Context(Background()) {}

bool Context::Done() const { return state_->signal && state_->signal->Done(); }

Error Context::Err() const { return state_->signal ? state_->signal->Err() : Error(); }

Error Context::Cause() const { return state_->signal ? state_->signal->Cause() : Error(); }

std::optional<WallTime> Context::Deadline() const { return state_->deadline; }

const ClockPtr& Context::clock() const { return state_->clock; }

void Context::Wait() const {
  if (state_->signal) {
    state_->signal->Wait();
    return;
  }
  std::mutex mu;
  std::condition_variable never;
  std::unique_lock<std::mutex> lock(mu);
  never.wait(lock, [] { return false; });
}

bool Context::WaitFor(Duration d) const {
  if (Done() || d <= Duration::zero()) return Done();
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  auto waiter = std::make_shared<Waiter>();
  auto wake = [waiter] {
    std::lock_guard<std::mutex> lock(waiter->mu);
    waiter->woken = true;
    waiter->cv.notify_all();
  };
  TimerPtr timer = clock()->AfterFunc(d, wake);
  Registration registration = OnDone(wake);
  {
    std::unique_lock<std::mutex> lock(waiter->mu);
    waiter->cv.wait(lock, [&] { return waiter->woken; });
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

// A child of `parent` with a signal of its own that ends when the parent's does.
std::shared_ptr<Context::State> NewCancelState(const Context& parent, std::optional<WallTime> deadline) {
  auto state = std::make_shared<Context::State>();
  state->parent = parent.state();
  state->clock = parent.clock();
  state->deadline = deadline;
  state->signal = std::make_shared<DoneSignal>();
  if (const std::shared_ptr<DoneSignal>& up = parent.state()->signal) {
    // The parent's callback holds the child weakly: a child dropped without being cancelled goes away, and
    // its link (below) unregisters the callback.
    DoneSignal* up_raw = up.get();  // alive while it runs the callback
    Registration link = up->Register([up_raw, weak = std::weak_ptr<DoneSignal>(state->signal)] {
      if (auto child = weak.lock()) child->End(up_raw->Err(), up_raw->Cause());
    });
    state->signal->SetParentLink(std::move(link));
  }
  return state;
}

CancelFunc MakeCancelFunc(const std::shared_ptr<DoneSignal>& signal) {
  return [signal] { signal->End(Canceled(), Canceled()); };
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = NewCancelState(parent, parent.Deadline());
  CancelFunc cancel = MakeCancelFunc(state->signal);
  return {Context(std::move(state)), std::move(cancel)};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto state = NewCancelState(parent, parent.Deadline());
  CancelCauseFunc cancel = [signal = state->signal](Error cause) { signal->End(Canceled(), cause); };
  return {Context(std::move(state)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, WallTime deadline, Error cause) {
  if (auto current = parent.Deadline(); current && *current <= deadline) return WithCancel(parent);
  auto state = NewCancelState(parent, deadline);
  std::shared_ptr<DoneSignal> signal = state->signal;
  CancelFunc cancel = MakeCancelFunc(signal);
  const Duration left = deadline - parent.clock()->Now();
  if (left <= Duration::zero()) {
    signal->End(DeadlineExceeded(), cause);
  } else if (!signal->Done()) {
    signal->SetTimer(
        parent.clock()->AfterFunc(left, [weak = std::weak_ptr<DoneSignal>(signal), cause = std::move(cause)] {
          if (auto s = weak.lock()) s->End(DeadlineExceeded(), cause);
        }));
  }
  return {Context(std::move(state)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Error cause) {
  return WithDeadline(parent, parent.clock()->Now() + timeout, std::move(cause));
}

Context BackgroundWithClock(ClockPtr clock) {
  auto state = std::make_shared<Context::State>();
  state->clock = std::move(clock);
  return Context(std::move(state));
}

namespace internal {

Context WithRawValue(const Context& parent, const void* key, std::shared_ptr<void> holder) {
  auto state = std::make_shared<Context::State>();
  state->parent = parent.state();
  state->clock = parent.clock();
  state->deadline = parent.Deadline();
  state->signal = parent.state()->signal;
  state->key = key;
  state->value = std::move(holder);
  return Context(std::move(state));
}

size_t PendingDoneCallbacks(const Context& ctx) {
  const auto& signal = ctx.state()->signal;
  return signal ? signal->PendingCallbacks() : 0;
}

}  // namespace internal
}  // namespace quarvel
