#include "lib/core/io_pool.h"

#include <pthread.h>
#include <sched.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/core/asio_context.h"
#include "lib/core/thread_annotations.h"

namespace quarvel {
namespace {

void NameThread(const std::string& prefix, size_t index) {
  // Linux keeps 15 characters of a thread name.
  std::string name = (prefix + "-" + std::to_string(index)).substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
}

void JoinAll(std::vector<std::thread> threads) {
  for (std::thread& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // joining itself would deadlock; it is on its way out anyway
    } else if (t.joinable()) {
      t.join();
    }
  }
}

}  // namespace

struct BlockingPool::State {
  std::string name;
  size_t size = 0;
  Mutex mu;
  CondVar cv;
  std::deque<std::function<void()>> queue GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
  std::vector<std::thread> threads GUARDED_BY(mu);

  void Work() {
    for (;;) {
      std::function<void()> fn;
      {
        MutexLock lock(mu);
        while (!(stopping || !queue.empty())) cv.Wait(lock);
        if (queue.empty()) return;
        fn = std::move(queue.front());
        queue.pop_front();
      }
      fn();
    }
  }
};

BlockingPool::BlockingPool(size_t threads, std::string name) : state_(std::make_unique<State>()) {
  state_->name = std::move(name);
  state_->size = threads == 0 ? 4 : threads;
  MutexLock lock(state_->mu);
  for (size_t i = 0; i < state_->size; ++i) {
    state_->threads.emplace_back([state = state_.get(), i] {
      NameThread(state->name, i);
      state->Work();
    });
  }
}

BlockingPool::~BlockingPool() {
  Stop();
  Join();
}

size_t BlockingPool::threads() const { return state_->size; }

bool BlockingPool::Post(std::function<void()> fn) {
  {
    MutexLock lock(state_->mu);
    if (state_->stopping) return false;
    state_->queue.push_back(std::move(fn));
  }
  state_->cv.NotifyOne();
  return true;
}

void BlockingPool::Stop() {
  {
    MutexLock lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.NotifyAll();
}

void BlockingPool::Join() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(state_->mu);
    threads.swap(state_->threads);
  }
  JoinAll(std::move(threads));
}

boost::asio::awaitable<void> BlockingPool::RunErased(std::function<void()> fn) {
  std::exception_ptr error;
  auto call = [&fn, &error] {
    try {
      fn();
    } catch (...) {
      error = std::current_exception();
    }
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [this, &call](auto handler) {
        // The coroutine's frame (and so `call`) lives until the handler is called or destroyed; the
        // handler is move-only and the queue holds copyable functions, hence the shared_ptr.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // Counts as outstanding work, so the io_context keeps running while the call is away.
        auto executor = boost::asio::prefer(boost::asio::get_associated_executor(*shared),
                                            boost::asio::execution::outstanding_work.tracked);
        auto finish = [shared, executor, &call] {
          call();
          boost::asio::post(executor, [shared] { std::move (*shared)(); });
        };
        if (!Post(finish)) finish();
      },
      boost::asio::use_awaitable);
  if (error) std::rethrow_exception(error);
}

namespace {
// An io_context that can be shut down ahead of its destruction (see ~State).
class PoolContext final : public boost::asio::io_context {
 public:
  using boost::asio::execution_context::shutdown;
  using boost::asio::io_context::io_context;
};
}  // namespace

struct IoPool::State {
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  size_t size = 0;
  std::vector<std::unique_ptr<PoolContext>> ios;  // one, or one per thread
  // Declared after `ios` so that it is stopped and joined first: its calls post their results to them.
  BlockingPool blocking;
  Mutex mu;
  std::vector<Guard> guards GUARDED_BY(mu);
  std::vector<std::thread> threads GUARDED_BY(mu);

  State(size_t io_threads, size_t blocking_threads, bool per_thread)
      : size(io_threads), blocking(blocking_threads) {
    if (per_thread) {
      for (size_t i = 0; i < io_threads; ++i) ios.push_back(std::make_unique<PoolContext>(1));
    } else {
      ios.push_back(std::make_unique<PoolContext>(static_cast<int>(io_threads)));
    }
  }

  // Handlers left in one context may own objects of another (a server's listeners, a client's
  // connections): every context drops its handlers while all of them are still whole, and only then are
  // they destroyed. The blocking threads go first: they post their results to the contexts.
  ~State() {
    blocking.Stop();
    blocking.Join();
    for (auto& io : ios) io->shutdown();
  }

  boost::asio::io_context& For(size_t index) { return *ios[index % ios.size()]; }

  void Run(size_t index) {
    NameThread("quarvel-io", index);
    current = this;
    current_context = index % ios.size();
    boost::asio::io_context& io = For(index);
    if (ios.size() > 1 || size == 1) MarkOneThreadContext(&io);
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        // A handler let an exception escape; the other handlers must keep running.
        std::fprintf(stderr, "uncaught exception in an I/O handler: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "uncaught exception in an I/O handler\n");
      }
    }
  }

  static thread_local const State* current;
  static thread_local size_t current_context;
};

thread_local const IoPool::State* IoPool::State::current = nullptr;
thread_local size_t IoPool::State::current_context = 0;

namespace {

// The cores this process may run on: a process pinned to two cores (taskset, a container's cpuset) gains
// nothing from more I/O threads than that, and pays for them in context switches and in the contention of
// threads sharing one io_context.
size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<size_t>(CPU_COUNT(&set));
  }
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

}  // namespace

IoPool::IoPool() : IoPool(Options{}) {}

IoPool::IoPool(Options options) {
  size_t n = options.io_threads;
  if (n == 0) n = UsableCores();
  state_ = std::make_unique<State>(n, options.blocking_threads, options.per_thread_contexts);
}

IoPool::~IoPool() {
  Stop();
  Join();
}

boost::asio::io_context& IoPool::io_context() { return *state_->ios.front(); }

boost::asio::io_context& IoPool::io_context(size_t i) { return state_->For(i); }

std::vector<boost::asio::io_context*> IoPool::contexts() {
  std::vector<boost::asio::io_context*> out;
  for (auto& io : state_->ios) out.push_back(io.get());
  return out;
}

BlockingPool& IoPool::blocking() { return state_->blocking; }

size_t IoPool::threads() const { return state_->size; }

void IoPool::Start() {
  MutexLock lock(state_->mu);
  if (!state_->threads.empty()) return;
  for (auto& io : state_->ios) {
    if (io->stopped()) io->restart();
    state_->guards.emplace_back(io->get_executor());
  }
  for (size_t i = 0; i < state_->size; ++i) {
    state_->threads.emplace_back([state = state_.get(), i] { state->Run(i); });
  }
}

void IoPool::Stop() {
  {
    MutexLock lock(state_->mu);
    state_->guards.clear();
  }
  for (auto& io : state_->ios) io->stop();
}

void IoPool::Join() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(state_->mu);
    threads.swap(state_->threads);
  }
  JoinAll(std::move(threads));
}

bool IoPool::InPool() const { return State::current == state_.get(); }

std::optional<size_t> IoPool::CurrentContext() const {
  if (!InPool()) return std::nullopt;
  return State::current_context;
}

}  // namespace quarvel
