// Throttler: many concurrent callers ask for one expensive action on the same key, and only one of them
// performs it. The first caller for a key takes the key's lock and runs its callback with `first` true;
// callers that arrive while the lock is held wait until it is released and then run their callbacks with
// `first` false (typically reading what the first caller stored). A lock ages out after the throttler's
// expiry, so a first caller that takes too long cannot hold the others back for ever.
//
// A caller releases only the lock of its own run: a late release (by a first caller whose lock was
// replaced after it aged out, or by a waiter) never removes the lock of a newer first caller, so at most
// one caller per key runs as first at a time, save for the one that outlived its expiry.
//
// Blocking callers use `RunOnce`; coroutines use `RunOnceAsync` (throttler_asio.h), which waits without
// holding a thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "lib/core/clock.h"
#include "lib/core/error.h"
#include "lib/core/thread_annotations.h"

namespace quarvel::throttler {

// How often old locks are dropped.
inline constexpr Duration kSweepInterval = std::chrono::seconds(60);

// The error of a waiter whose lock was not released within the expiry:
// "error waiting for actionLock to be released: Exceeded timeout".
const Error& WaitTimeoutError();

class Throttler final : public std::enable_shared_from_this<Throttler> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  // One lock on one key; each one is distinct, so a release can tell its own lock from a newer one.
  class ActionLock;
  using LockPtr = std::shared_ptr<ActionLock>;

  // What a caller got for its key: the lock it holds (first) or waits on.
  struct Ticket {
    LockPtr lock;
    bool first = false;
  };

  // Releases the key's lock if it is still the ticket's, on every way out of a run.
  class Releaser {
   public:
    Releaser(Throttler& throttler, const std::string& key, LockPtr lock)
        : throttler_(throttler), key_(key), lock_(std::move(lock)) {}
    Releaser(const Releaser&) = delete;
    Releaser& operator=(const Releaser&) = delete;
    ~Releaser() { throttler_.Release(key_, lock_); }

   private:
    Throttler& throttler_;
    const std::string& key_;
    LockPtr lock_;
  };

  // Use MakeThrottler.
  Throttler(Passkey, Duration lock_time_expiry, ClockPtr clock);
  ~Throttler();
  Throttler(const Throttler&) = delete;
  Throttler& operator=(const Throttler&) = delete;

  static std::shared_ptr<Throttler> Make(Duration lock_time_expiry, ClockPtr clock);

  // Runs `callback(first)` once this caller may: at once with true when the key has no lock or only an old
  // one (which is released and replaced); with false after waiting for a younger lock to be released. A
  // wait lasts at most the expiry, counted from its start; then the callback does not run and the result
  // is `WaitTimeoutError()`. The callback's result (a `Result<T>` or an `Error`) is returned unchanged,
  // and its exceptions pass through; either way this caller's lock is released before RunOnce returns.
  template <typename F>
  std::invoke_result_t<F&, bool> RunOnce(const std::string& key, F&& callback) {
    using R = std::invoke_result_t<F&, bool>;
    static_assert(std::is_constructible_v<R, Error>, "the callback returns a Result<T> or an Error");
    Ticket ticket = Acquire(key);
    if (!ticket.first) {
      if (Error err = Wait(ticket.lock)) return R(std::move(err));
    }
    Releaser releaser(*this, key, ticket.lock);
    return callback(ticket.first);
  }

  // The steps of a run, for the coroutine flavour.

  // The key's young lock (not first), or a new lock in place of a missing or old one (first).
  Ticket Acquire(const std::string& key);
  // Calls `done` exactly once: with no error when `lock` is released, or with `WaitTimeoutError()` when the
  // lock's expiry passes first on the clock. `done` runs on the thread that releases the lock, on the
  // clock's thread, or here when the lock is already released; it must be short and must not block.
  void WaitAsync(const LockPtr& lock, std::function<void(Error)> done);
  // Blocks until `lock` is released (no error) or the lock's expiry has passed (`WaitTimeoutError()`).
  Error Wait(const LockPtr& lock);
  // Removes and releases the key's lock if it is still `lock`; otherwise does nothing. Never blocks.
  void Release(const std::string& key, const LockPtr& lock);
  // Removes and releases every old lock (the sweep does this every `kSweepInterval`).
  void Expire();

  Duration lock_time_expiry() const { return lock_time_expiry_; }

 private:
  void ArmSweep();

  const Duration lock_time_expiry_;
  const ClockPtr clock_;
  Mutex mu_;
  std::unordered_map<std::string, LockPtr> locks_ GUARDED_BY(mu_);
  TimerPtr sweep_timer_ GUARDED_BY(mu_);
};
using ThrottlerPtr = std::shared_ptr<Throttler>;

// An empty throttler whose locks age out after `lock_time_expiry`; it sweeps old locks every
// `kSweepInterval` on `clock` until it is destroyed.
ThrottlerPtr MakeThrottler(Duration lock_time_expiry, ClockPtr clock = RealClock());

}  // namespace quarvel::throttler
