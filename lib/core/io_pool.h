// The threads of a process: `IoPool` runs the process-wide Asio io_context (all network I/O and CPU-light
// work), `BlockingPool` runs calls that block (file I/O, blocking client libraries) away from it, so an
// I/O thread never waits on a disk or a lock held elsewhere.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace quarvel {

// A fixed set of threads running queued calls in order of arrival.
class BlockingPool final {
 public:
  // `threads` 0 means 4.
  explicit BlockingPool(size_t threads = 0, std::string name = "quarvel-block");
  // Stop() and Join().
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  size_t threads() const;

  // Queues `fn`; false (and `fn` dropped) once the pool is stopping. `fn` must not throw.
  bool Post(std::function<void()> fn);

  // Runs `fn` on a pool thread and resumes the calling coroutine on its own executor with the result (or
  // the exception `fn` threw). The coroutine cannot abandon a call that has started: cancellation takes
  // effect when it returns. On a pool that is stopping, `fn` runs on the calling thread.
  template <typename F>
  boost::asio::awaitable<std::invoke_result_t<F&>> Run(F fn);

  // Stops taking work; queued calls still run.
  void Stop();
  // Waits until the threads have finished the queued calls and exited. Not from a pool thread.
  void Join();

 private:
  // The type-erased core of Run: runs `fn` on a pool thread, resumes on the caller's executor, rethrows.
  boost::asio::awaitable<void> RunErased(std::function<void()> fn);

  struct State;
  std::unique_ptr<State> state_;
};

// The io_context of the process and the threads that run it, and the blocking pool beside it.
class IoPool final {
 public:
  struct Options {
    // 0: the number of cores the process may run on (its CPU affinity).
    size_t io_threads = 0;
    // 0: BlockingPool's default.
    size_t blocking_threads = 0;
    // One io_context per thread instead of one shared by all: no scheduler lock or cross-thread wake-up
    // on the request path, but work stays on the context it was started on (a server spreads its
    // connections over them with Server::ListenEach). io_context() is then the first thread's.
    bool per_thread_contexts = false;
  };

  IoPool();
  explicit IoPool(Options options);
  // Stop() and Join().
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  boost::asio::io_context& io_context();
  // The context thread `i` runs (io_context() for every `i` without per_thread_contexts).
  boost::asio::io_context& io_context(size_t i);
  // Every distinct context: one, or one per thread.
  std::vector<boost::asio::io_context*> contexts();
  BlockingPool& blocking();
  size_t threads() const;

  // Starts the threads; they run the io_context (idle ones wait for work) until Stop. A pool that was
  // stopped and joined can be started again. No effect while running.
  void Start();
  // Makes the threads return as soon as their current handlers finish; pending handlers stay queued.
  // Safe from any thread, including the pool's own.
  void Stop();
  // Waits for the threads to return. Not from a pool thread.
  void Join();
  // True on one of this pool's threads.
  bool InPool() const;
  // On one of this pool's threads, the index of the context it runs (io_context(i)); otherwise nullopt.
  std::optional<size_t> CurrentContext() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> BlockingPool::Run(F fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await RunErased([&fn] { fn(); });
  } else {
    std::optional<R> result;
    co_await RunErased([&fn, &result] { result.emplace(fn()); });
    co_return std::move(*result);
  }
}

}  // namespace quarvel
