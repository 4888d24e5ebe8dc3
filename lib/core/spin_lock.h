// A lock for critical sections of a few pointer writes that threads seldom contend for (a context's list
// of children and callbacks, a clock's timer heap), taken several times per request: an atomic exchange
// to take it and a store to let go, where the library mutex's lock and unlock cost several times that. A
// thread that finds it held yields until it is free, so a holder that was preempted gets the core back.
// Never hold it across anything that blocks; there is no condition variable to wait with it.
#pragma once

#include <atomic>
#include <thread>
#include <utility>

#include "lib/core/thread_annotations.h"

namespace quarvel {

class CAPABILITY("mutex") SpinLock {
 public:
  void Lock() ACQUIRE() {
    while (held_.exchange(true, std::memory_order_acquire)) {
      while (held_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void Unlock() RELEASE() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

// Holds a SpinLock from construction to destruction (or to an early Unlock()).
class SCOPED_CAPABILITY SpinLockHolder {
 public:
  explicit SpinLockHolder(SpinLock& lock) ACQUIRE(lock) : lock_(&lock) { lock.Lock(); }
  ~SpinLockHolder() RELEASE() {
    if (lock_) lock_->Unlock();
  }
  SpinLockHolder(const SpinLockHolder&) = delete;
  SpinLockHolder& operator=(const SpinLockHolder&) = delete;
  void Unlock() RELEASE() { std::exchange(lock_, nullptr)->Unlock(); }

 private:
  SpinLock* lock_;
};

}  // namespace quarvel
