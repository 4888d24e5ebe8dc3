#include "pkg/utils/manager/manager.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/core/thread_annotations.h"

namespace quarvel::utils::manager {

struct GroupManager::State {
  explicit State(ClockPtr c) : clock(std::move(c)) {}

  // One task fewer; wakes the waiters when none is left. Callers hold `mu`.
  void DoneLocked() {
    if (--count == 0) idle.NotifyAll();
  }

  // Joins the threads whose tasks have returned. A thread moves its own handle to `finished` as its very
  // last step, so each join here waits at most for a thread that is already leaving; without this, a
  // process that runs many short tasks would keep every dead thread's handle (and stack) until shutdown.
  void Reap() {
    std::vector<std::thread> done;
    {
      MutexLock lock(mu);
      done.swap(finished);
    }
    for (std::thread& t : done) t.join();
  }

  const ClockPtr clock;
  Mutex mu;
  CondVar idle;      // signalled when `count` drops to 0, or a timed wait's clock timer fires
  size_t count = 0;  // tasks counted: running threads and live tokens
  uint64_t next_id = 0;
  std::unordered_map<uint64_t, std::thread> running;
  std::vector<std::thread> finished;
};

GroupManager::GroupManager(ClockPtr clock) : state_(std::make_shared<State>(std::move(clock))) {}

GroupManager::~GroupManager() { Wait(); }

void GroupManager::Add(const Context& ctx, Task task) {
  state_->Reap();
  MutexLock lock(state_->mu);
  const uint64_t id = state_->next_id++;
  ++state_->count;
  try {
    // Made under the lock, so the thread cannot file its handle as finished before it is recorded.
    state_->running.emplace(
        id, std::thread([state = state_, id, task_ctx = Context(ctx), task = std::move(task)]() mutable {
          task(task_ctx);
          // What the task owned is released before the group can report it as ended.
          task = nullptr;
          task_ctx = Context();
          MutexLock done_lock(state->mu);
          auto node = state->running.extract(id);
          state->finished.push_back(std::move(node.mapped()));
          state->DoneLocked();
        }));
  } catch (const std::system_error&) {
    state_->DoneLocked();
    throw;
  }
}

void GroupManager::Wait() {
  {
    MutexLock lock(state_->mu);
    while (!(state_->count == 0)) state_->idle.Wait(lock);
  }
  state_->Reap();
}

Error GroupManager::WaitWithTimeout(Duration timeout) {
  bool empty = false;
  if (timeout <= Duration::zero()) {
    MutexLock lock(state_->mu);
    empty = state_->count == 0;
  } else {
    auto expired = std::make_shared<bool>(false);  // guarded by state_->mu
    TimerPtr timer = state_->clock->AfterFunc(timeout, [state = state_, expired] {
      MutexLock lock(state->mu);
      *expired = true;
      state->idle.NotifyAll();
    });
    {
      MutexLock lock(state_->mu);
      while (!(state_->count == 0 || *expired)) state_->idle.Wait(lock);
      empty = state_->count == 0;
    }
    timer->Stop();
  }
  if (!empty) return DeadlineExceeded();
  state_->Reap();
  return Error();
}

TaskToken GroupManager::Track() {
  {
    MutexLock lock(state_->mu);
    ++state_->count;
  }
  return TaskToken([state = state_] {
    MutexLock lock(state->mu);
    state->DoneLocked();
  });
}

GroupManagerPtr New(ClockPtr clock) { return std::make_shared<GroupManager>(std::move(clock)); }

}  // namespace quarvel::utils::manager
