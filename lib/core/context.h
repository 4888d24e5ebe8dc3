// Context: cancellation, an optional deadline with a cause, and request-scoped values, passed first to
// every long-running task, request handler and outgoing call. A cheap, shareable handle; children end when
// their parent ends. Asio bindings are in lib/core/asio_context.h.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "lib/core/clock.h"
#include "lib/core/error.h"

namespace quarvel {

// The sentinels of `Context::Err`, texts "context canceled" and "context deadline exceeded".
const Error& Canceled();
const Error& DeadlineExceeded();

namespace internal {
struct DoneCallback;
void DropDoneCallback(DoneCallback* callback) noexcept;
}  // namespace internal

// Unregisters a done callback when destroyed (or when `Reset`).
class Registration {
 public:
  Registration() = default;
  explicit Registration(internal::DoneCallback* callback) : callback_(callback) {}
  Registration(Registration&& o) noexcept : callback_(std::exchange(o.callback_, nullptr)) {}
  Registration& operator=(Registration&& o) noexcept {
    if (this != &o) {
      Reset();
      callback_ = std::exchange(o.callback_, nullptr);
    }
    return *this;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Reset(); }
  void Reset() {
    if (callback_) internal::DropDoneCallback(std::exchange(callback_, nullptr));
  }

 private:
  internal::DoneCallback* callback_ = nullptr;
};

class Context {
 public:
  // Never ends; real clock. Also what a default-constructed Context is.
  static Context Background();
  Context();

  // True once the context has ended.
  bool Done() const;
  // No error while running; afterwards `Canceled()` or `DeadlineExceeded()`.
  Error Err() const;
  // The cause given when the context ended (a custom deadline cause, a cancel cause), else `Err()`.
  Error Cause() const;
  std::optional<WallTime> Deadline() const;
  const ClockPtr& clock() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `d` passes on the context's clock; true when it ended. With a
  // FakeClock, `d` passes only as the clock is advanced.
  bool WaitFor(Duration d) const;

  // Calls `fn` once when the context ends: at once on this thread when it already has, otherwise on the
  // thread that ends it. `fn` must be short and must not block. Never called for a context that cannot
  // end (Background). Dropping the registration before the call prevents it; when the call is running on
  // another thread at that moment, the drop waits for it to return, so `fn` may use objects that die
  // with the registration. A pending registration keeps the context it waits on, so `fn` still runs when
  // the context ends (by its parent or its deadline) after every copy of it has been dropped.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // Request-scoped values (the current span, and the like), looked up through the parent chain by key.
  const void* RawValue(const void* key) const;
  template <typename T>
  std::shared_ptr<const T> Value(const void* key) const {
    auto* holder = static_cast<const std::shared_ptr<const T>*>(RawValue(key));
    return holder ? *holder : nullptr;
  }

  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Ends the context it came with (WithCancel, WithDeadline, WithTimeout) with `Canceled()`; once it has
// ended, by this or otherwise, calling it changes nothing. A copyable handle that keeps what it ends alive
// and needs no allocation of its own; it converts to std::function<void()> where one is wanted.
class CancelFunc {
 public:
  CancelFunc() = default;
  CancelFunc(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): `cancel = nullptr` lets go of it
  void operator()() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend struct CancelFuncAccess;
  explicit CancelFunc(std::shared_ptr<Context::State> state) : state_(std::move(state)) {}
  std::shared_ptr<Context::State> state_;
};

using CancelCauseFunc = std::function<void(Error cause)>;

// A child that ends when `cancel` is called or the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// As WithCancel; the cancel operation records a cause (no error: `Canceled()`), reported by `Cause()`.
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// A child that also ends at `deadline` (on the parent's clock) with `DeadlineExceeded()`; `cause`, when
// given, is what `Cause()` reports then. A later deadline than the parent's changes nothing.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, WallTime deadline, Error cause = {});
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Error cause = {});
// A context that never ends, using `clock` for its children's deadlines and waits (tests pass a FakeClock).
Context BackgroundWithClock(ClockPtr clock);

// A child carrying `value` under `key` (use the address of a static object of your own as the key).
template <typename T>
Context WithValue(const Context& parent, const void* key, std::shared_ptr<const T> value);

namespace internal {
Context WithRawValue(const Context& parent, const void* key, std::shared_ptr<void> holder);
// Callbacks (OnDone registrations and live children) waiting on `ctx`; for leak checks in tests.
size_t PendingDoneCallbacks(const Context& ctx);
}  // namespace internal

template <typename T>
Context WithValue(const Context& parent, const void* key, std::shared_ptr<const T> value) {
  auto holder = std::make_shared<std::shared_ptr<const T>>(std::move(value));
  return internal::WithRawValue(parent, key, std::static_pointer_cast<void>(holder));
}

}  // namespace quarvel
