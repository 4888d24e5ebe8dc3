// Lock discipline the compiler checks: members say which mutex guards them, functions say which mutex they
// need held, and clang's -Wthread-safety proves every access holds it. g++ has no such analysis; there the
// macros are empty.
//
//   class Cache {
//    public:
//     void Put(std::string k) {
//       MutexLock lock(mu_);
//       keys_.push_back(std::move(k));
//     }
//    private:
//     void DropLocked() REQUIRES(mu_);
//     Mutex mu_;
//     std::vector<std::string> keys_ GUARDED_BY(mu_);
//   };
//
// libstdc++'s std::mutex and std::lock_guard carry no annotations, so the analysis cannot see them: guarded
// state uses `Mutex`, `MutexLock` and `CondVar` below. Waits are written as loops (`while (!ready_)
// cv_.Wait(lock);`) so the condition is read where the analysis knows the lock is held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

// gRPC's headers bring Abseil's older macros of the same names and meanings (GUARDED_BY, PT_GUARDED_BY,
// ACQUIRED_BEFORE, ACQUIRED_AFTER, NO_THREAD_SAFETY_ANALYSIS): whichever comes first is used.
#if defined(__clang__)
#define QUARVEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUARVEL_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define CAPABILITY(x) QUARVEL_THREAD_ANNOTATION(capability(x))
// An RAII type that holds a lock for its lifetime.
#define SCOPED_CAPABILITY QUARVEL_THREAD_ANNOTATION(scoped_lockable)
// The member may be read or written only with the mutex held.
#ifndef GUARDED_BY
#define GUARDED_BY(x) QUARVEL_THREAD_ANNOTATION(guarded_by(x))
#endif
// The pointed-to data (not the pointer) is guarded by the mutex.
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) QUARVEL_THREAD_ANNOTATION(pt_guarded_by(x))
#endif
// Mutexes taken in this order only.
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) QUARVEL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) QUARVEL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif
// The caller holds the mutex (exclusively, or at least shared).
#define REQUIRES(...) QUARVEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QUARVEL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes (or releases) the mutex and returns with it held (or not held).
#define ACQUIRE(...) QUARVEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QUARVEL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QUARVEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QUARVEL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QUARVEL_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUARVEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The caller must not hold the mutex (the function takes it).
#define EXCLUDES(...) QUARVEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// Tells the analysis the mutex is held here, for code it cannot follow.
#define ASSERT_CAPABILITY(x) QUARVEL_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the mutex.
#define RETURN_CAPABILITY(x) QUARVEL_THREAD_ANNOTATION(lock_returned(x))
// Turns the analysis off for one function; say why beside it.
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS QUARVEL_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif

namespace quarvel {

class CondVar;

// std::mutex as the analysis sees it. Also BasicLockable, for the rare code that needs a standard lock type
// (the analysis does not follow those).
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction (or to an early Unlock()).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go before the end of the scope / takes it again.
  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// std::shared_mutex as the analysis sees it: many readers or one writer.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void ReaderLock() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void ReaderUnlock() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex exclusively for its lifetime.
class SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterMutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

  // Lets go before the end of the scope.
  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }

 private:
  SharedMutex& mu_;
  bool held_ = true;
};

// Holds a SharedMutex shared for its lifetime.
class SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.ReaderLock(); }
  ~ReaderMutexLock() RELEASE() { mu_.ReaderUnlock(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable waited on with a MutexLock held. Each wait releases the lock while it blocks and
// holds it again when it returns; wake-ups may be spurious, so wait in a loop on the condition.
class CondVar {
 public:
  void Wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  // False when `deadline` passed (the condition may still have become true meanwhile).
  template <typename Clock, typename Dur>
  bool WaitUntil(MutexLock& lock, std::chrono::time_point<Clock, Dur> deadline) {
    return cv_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
  }
  template <typename Rep, typename Period>
  bool WaitFor(MutexLock& lock, std::chrono::duration<Rep, Period> d) {
    return cv_.wait_for(lock.lock_, d) == std::cv_status::no_timeout;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace quarvel
