// A lock that coroutines hold across suspension points: waiters queue in arrival order and each Unlock
// hands the lock to the next one still waiting. A waiter whose context ends leaves the queue with the
// context's error and holds nothing.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>

#include "lib/core/context.h"
#include "lib/core/notification.h"
#include "lib/core/thread_annotations.h"

namespace quarvel::executor::poolmgr {

class AsyncLock final {
 public:
  // No error once held; the context's error when it ended first (the lock is then not held).
  boost::asio::awaitable<Error> Lock(Context ctx) {
    auto turn = std::make_shared<Notification>();
    {
      MutexLock lock(mu_);
      if (!held_) {
        held_ = true;
        co_return Error();
      }
      waiters_.push_back(turn);
    }
    Error err = co_await turn->Wait(ctx);
    if (!err) co_return Error();
    bool handed_over = false;
    {
      MutexLock lock(mu_);
      auto it = std::find(waiters_.begin(), waiters_.end(), turn);
      if (it != waiters_.end()) {
        waiters_.erase(it);
      } else {
        handed_over = true;  // Unlock chose this waiter as its context ended: pass the lock on
      }
    }
    if (handed_over) Unlock();
    co_return err;
  }

  void Unlock() {
    std::shared_ptr<Notification> next;
    {
      MutexLock lock(mu_);
      if (waiters_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->Notify();
  }

 private:
  Mutex mu_;
  bool held_ GUARDED_BY(mu_) = false;
  std::deque<std::shared_ptr<Notification>> waiters_ GUARDED_BY(mu_);
};

}  // namespace quarvel::executor::poolmgr
