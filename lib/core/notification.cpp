/*
 * Keeps a flag and a list of waiting coroutines under one mutex. `Wait` lists an entry and
 * registers a callback on the context; `Notify` raises the flag, takes the whole list and fires
 * its entries. `WaitBlocking` joins no list: it polls the flag, and the end of its context wakes
 * it early.
 */
#include "lib/core/notification.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <functional>
#include <utility>

namespace quarvel {

// One waiting coroutine: whichever of the notification and the context's end comes first completes it,
// exactly once, by posting the result to the coroutine's executor.
struct Notification::Waiter {
  std::atomic<bool> fired{false};
  std::function<void(Error)> complete;

  void Fire(Error result) {
    // `exchange` returns the old value, so of two racing callers only the one that reads false
    // completes the wait; the other's result is dropped.
    if (!fired.exchange(true)) complete(std::move(result));
  }
};

void Notification::Notify() {
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (notified_) return;
    notified_ = true;
    waiters.swap(waiters_);
  }
  for (auto& waiter : waiters) waiter->Fire(Error());
}

bool Notification::HasBeenNotified() const {
  std::lock_guard<std::mutex> lock(mu_);
  return notified_;
}

void Notification::Remove(const Waiter* waiter) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(waiters_, [waiter](const std::shared_ptr<Waiter>& w) { return w.get() == waiter; });
}

boost::asio::awaitable<Error> Notification::Wait(Context ctx) {
  if (HasBeenNotified()) co_return Error();
  if (ctx.Done()) co_return ctx.Err();
  auto waiter = std::make_shared<Waiter>();
  Registration registration;
  Error result = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Error)>(
      [this, &waiter, &registration, &ctx](auto handler) {
        // Tracked work keeps an io_context from running out of work and returning while this wait
        // is all it has left.
        auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                            boost::asio::execution::outstanding_work.tracked);
        // `std::function` needs a copyable target and the handler is move-only, so the lambdas
        // share it by pointer.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        waiter->complete = [shared, executor](Error err) {
          boost::asio::post(executor, [shared, err = std::move(err)]() mutable { std::move (*shared)(err); });
        };
        bool already = false;
        {
          std::lock_guard<std::mutex> lock(mu_);
          // Checked again under the lock: a Notify since the first check has already taken the
          // list, and an entry added now would miss it.
          if (notified_) {
            already = true;
          } else {
            waiters_.push_back(waiter);
          }
        }
        if (already) {
          waiter->Fire(Error());
          return;
        }
        registration = ctx.OnDone([w = waiter, c = ctx] { w->Fire(c.Err()); });
      },
      boost::asio::use_awaitable);
  registration.Reset();
  // When the context ended first the entry is still listed; after Notify took the list this finds
  // nothing.
  Remove(waiter.get());
  co_return result;
}

bool Notification::WaitBlocking(const Context& ctx) const {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  Registration registration = ctx.OnDone([&] {
    std::lock_guard<std::mutex> lock(mu);
    ended = true;
    cv.notify_all();
  });
  // Polls the flag at a short real-time period: a blocking waiter is rare (start-up and handler threads),
  // and this keeps the notification free of per-waiter condition variables.
  std::unique_lock<std::mutex> lock(mu);
  while (true) {
    if (HasBeenNotified()) return true;
    // Reads the flag once more, so a signal raised since the check above still returns true.
    if (ended) return HasBeenNotified();
    cv.wait_for(lock, std::chrono::milliseconds(5));
  }
}

}  // namespace quarvel
