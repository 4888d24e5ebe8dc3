// Notification: a one-shot signal that any thread raises once and that coroutines (or threads) wait for,
// each wait bounded by its own context. The executor uses it as the latch of a creation that other
// requests wait for, and to hand a pod to a request that queued for one.
//
//   auto done = std::make_shared<Notification>();
//   ... elsewhere: done->Notify();
//   Error err = co_await done->Wait(req.ctx);   // no error once notified; ctx.Err() when ctx ended first
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/core/context.h"
#include "lib/core/error.h"

namespace quarvel {

class Notification final {
 public:
  Notification() = default;
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  // Raises the signal and wakes every waiter; later calls change nothing.
  void Notify();
  bool HasBeenNotified() const;

  // Completes with no error once the signal is raised (at once when it already is), or with `ctx.Err()`
  // when `ctx` ends first. The coroutine resumes on its own executor. The notification must outlive the
  // wait (hold it in a shared_ptr when the raiser may drop it).
  boost::asio::awaitable<Error> Wait(Context ctx);
  // The same for a plain thread: blocks until notified (true) or until `ctx` ends (false).
  bool WaitBlocking(const Context& ctx) const;

  struct Waiter;

 private:
  void Remove(const Waiter* waiter);

  mutable std::mutex mu_;
  bool notified_ = false;                         // guarded by mu_
  std::vector<std::shared_ptr<Waiter>> waiters_;  // guarded by mu_; the coroutines waiting now
};

}  // namespace quarvel
