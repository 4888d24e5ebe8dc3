/*
 * Lets one caller per key do the work while later ones wait on its lock. Acquire hands out a
 * ticket from the map of locks; a waiter passes its lock to Wait, which blocks on top of
 * WaitAsync. A lock leaves the map through Release, replacement in Acquire or the periodic Expire,
 * and each path then releases it, which wakes its waiters. The throttler's mutex guards the map,
 * each lock's own mutex its waiters, and wake callbacks run with neither held.
 */
#include "pkg/throttler/throttler.h"

#include <condition_variable>
#include <cstdint>
#include <vector>

#include "lib/core/thread_annotations.h"

namespace quarvel::throttler {

const Error& WaitTimeoutError() {
  static const Error kErr = New("error waiting for actionLock to be released: Exceeded timeout");
  return kErr;
}

class Throttler::ActionLock {
 public:
  ActionLock(MonoTime ctimestamp, Duration time_expiry)
      : ctimestamp_(ctimestamp), time_expiry_(time_expiry) {}

  // Strictly greater: a lock taken at 100 s with a 30 s expiry is still young at 130 s and old
  // just after.
  bool IsOld(MonoTime now) const { return now - ctimestamp_ > time_expiry_; }
  Duration time_expiry() const { return time_expiry_; }

  // Registers `wake` for the release; false (and `wake` not kept) when the lock is already released.
  bool OnRelease(uint64_t* id, std::function<void()> wake) {
    MutexLock lock(mu_);
    if (released_) return false;
    *id = next_id_++;
    waiters_.emplace(*id, std::move(wake));
    return true;
  }

  void Forget(uint64_t id) {
    // Declared before the guard, so it is destroyed after the unlock: dropping the callback may
    // free what it captured, which should not happen under mu_.
    std::function<void()> doomed;
    MutexLock lock(mu_);
    if (auto it = waiters_.find(id); it != waiters_.end()) {
      doomed = std::move(it->second);
      waiters_.erase(it);
    }
  }

  // Wakes every waiter; only the first call does anything.
  void Release() {
    std::unordered_map<uint64_t, std::function<void()>> waiters;
    {
      MutexLock lock(mu_);
      if (released_) return;
      released_ = true;
      waiters.swap(waiters_);
    }
    for (auto& [id, wake] : waiters) wake();
  }

 private:
  const MonoTime ctimestamp_;
  const Duration time_expiry_;
  Mutex mu_;
  bool released_ = false;
  uint64_t next_id_ = 0;
  std::unordered_map<uint64_t, std::function<void()>> waiters_;
};

namespace {

// One wait: finished once, by the release or by the timer, whichever comes first.
class WaitState {
 public:
  explicit WaitState(std::function<void(Error)> done) : done_(std::move(done)) {}

  void Finish(Error err) {
    std::function<void(Error)> done;
    TimerPtr timer;
    {
      MutexLock lock(mu_);
      if (finished_) return;
      finished_ = true;
      done = std::move(done_);
      // The timer's callback holds this state and the state holds the timer; moving it out breaks
      // that cycle.
      timer = std::move(timer_);
    }
    if (timer) timer->Stop();
    done(std::move(err));
  }

  void SetTimer(TimerPtr timer) {
    {
      MutexLock lock(mu_);
      if (!finished_) {
        timer_ = std::move(timer);
        return;
      }
    }
    // The wait ended before its timer was stored, so Finish had none to stop.
    timer->Stop();
  }

 private:
  Mutex mu_;
  bool finished_ = false;
  std::function<void(Error)> done_;
  TimerPtr timer_;
};

}  // namespace

Throttler::Throttler(Passkey, Duration lock_time_expiry, ClockPtr clock)
    : lock_time_expiry_(lock_time_expiry), clock_(std::move(clock)) {}

Throttler::~Throttler() {
  TimerPtr timer;
  {
    MutexLock lock(mu_);
    timer = std::move(sweep_timer_);
  }
  if (timer) timer->Stop();
}

std::shared_ptr<Throttler> Throttler::Make(Duration lock_time_expiry, ClockPtr clock) {
  auto throttler = std::make_shared<Throttler>(Passkey{}, lock_time_expiry, std::move(clock));
  // weak_from_this needs an owning shared_ptr, so the constructor cannot arm the sweep.
  throttler->ArmSweep();
  return throttler;
}

ThrottlerPtr MakeThrottler(Duration lock_time_expiry, ClockPtr clock) {
  return Throttler::Make(lock_time_expiry, std::move(clock));
}

void Throttler::ArmSweep() {
  // The timer holds the throttler weakly; the destructor stops it.
  TimerPtr timer = clock_->AfterFunc(kSweepInterval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->Expire();
      self->ArmSweep();
    }
  });
  MutexLock lock(mu_);
  sweep_timer_ = std::move(timer);
}

Throttler::Ticket Throttler::Acquire(const std::string& key) {
  const MonoTime now = clock_->Monotonic();
  LockPtr replaced;
  Ticket ticket;
  {
    MutexLock lock(mu_);
    LockPtr& slot = locks_[key];
    if (slot && !slot->IsOld(now)) return Ticket{slot, false};
    replaced = std::move(slot);
    // Filled before mu_ is let go, so Expire never meets the null entry that operator[] creates.
    slot = std::make_shared<ActionLock>(now, lock_time_expiry_);
    ticket = Ticket{slot, true};
  }
  // Runs the old lock's waiters on this thread, hence after the unlock.
  if (replaced) replaced->Release();
  return ticket;
}

void Throttler::WaitAsync(const LockPtr& lock, std::function<void(Error)> done) {
  auto state = std::make_shared<WaitState>(std::move(done));
  uint64_t id = 0;
  if (!lock->OnRelease(&id, [state] { state->Finish(Error()); })) {
    state->Finish(Error());
    return;
  }
  // With a 10 s expiry, a waiter arriving 4 s into the lock gives up at 14 s, unless an Acquire or
  // sweep past 10 s releases the lock first.
  state->SetTimer(clock_->AfterFunc(lock->time_expiry(), [state, lock, id] {
    lock->Forget(id);  // a waiter that gave up leaves nothing behind on a lock that may live on
    state->Finish(WaitTimeoutError());
  }));
}

Error Throttler::Wait(const LockPtr& lock) {
  struct Sync {
    Mutex mu;
    CondVar cv;
    bool done = false;
    Error err;
  };
  // Shared with the callback, which may still be in NotifyAll when this thread sees done and
  // returns.
  auto sync = std::make_shared<Sync>();
  WaitAsync(lock, [sync](Error err) {
    {
      MutexLock guard(sync->mu);
      sync->done = true;
      sync->err = std::move(err);
    }
    sync->cv.NotifyAll();
  });
  MutexLock guard(sync->mu);
  while (!(sync->done)) sync->cv.Wait(guard);
  return sync->err;
}

void Throttler::Release(const std::string& key, const LockPtr& lock) {
  LockPtr removed;
  {
    MutexLock guard(mu_);
    auto it = locks_.find(key);
    if (it == locks_.end() || it->second != lock) return;
    removed = std::move(it->second);
    locks_.erase(it);
  }
  removed->Release();
}

void Throttler::Expire() {
  const MonoTime now = clock_->Monotonic();
  std::vector<LockPtr> removed;
  {
    MutexLock guard(mu_);
    for (auto it = locks_.begin(); it != locks_.end();) {
      if (it->second->IsOld(now)) {
        removed.push_back(std::move(it->second));
        it = locks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Waiters of an expired lock finish with no error, just as after a normal release.
  for (const LockPtr& lock : removed) lock->Release();
}

}  // namespace quarvel::throttler
