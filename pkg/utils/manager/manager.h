// The process's set of long-running tasks: servers, informers, reapers, controller workers and watch loops.
// The process entry makes one group, hands it to the service it starts and, at shutdown, waits until every
// task in it has returned. The group only starts and counts tasks; it does not stop, restart or supervise
// them, and a task that crashes takes the process with it.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "lib/core/clock.h"
#include "lib/core/context.h"
#include "lib/core/error.h"

namespace quarvel::utils::manager {

// A task receives the context it was added with and returns once that context has ended.
using Task = std::function<void(const Context&)>;

// Keeps one task counted by its group for as long as it lives (tasks that run elsewhere than on a thread
// of the group, such as coroutines). Move-only.
class TaskToken {
 public:
  TaskToken() = default;
  explicit TaskToken(std::function<void()> release) : release_(std::move(release)) {}
  TaskToken(TaskToken&& o) noexcept : release_(std::exchange(o.release_, nullptr)) {}
  TaskToken& operator=(TaskToken&& o) noexcept {
    if (this != &o) {
      Release();
      release_ = std::exchange(o.release_, nullptr);
    }
    return *this;
  }
  TaskToken(const TaskToken&) = delete;
  TaskToken& operator=(const TaskToken&) = delete;
  ~TaskToken() { Release(); }

  // Stops counting the task now (at most once).
  void Release() {
    if (release_) std::exchange(release_, nullptr)();
  }

 private:
  std::function<void()> release_;
};

class Interface {
 public:
  virtual ~Interface() = default;

  // Counts one more task, then runs `task(ctx)` on a thread of its own; the count drops when it returns.
  // Returns at once. Safe from any thread, also from inside a running task: the new task is counted
  // before the adding task can return.
  virtual void Add(const Context& ctx, Task task) = 0;

  // Does what `Add` does, for each informer of the map, with a task that runs the informer until `ctx`
  // ends. Works with any map whose values point to something with `Run(const Context&)` (the informers
  // of lib/kube, or a test's fakes). Does not wait for the informers' caches to fill.
  template <typename InformerMap>
  requires requires(const typename InformerMap::mapped_type& informer, const Context& ctx) {
    informer->Run(ctx);
  }
  void AddInformers(const Context& ctx, const InformerMap& informers) {
    for (const auto& [name, informer] : informers) {
      Add(ctx, [informer = informer](const Context& task_ctx) { informer->Run(task_ctx); });
    }
  }

  // Blocks until every task added so far, and every task those tasks added before returning, has returned.
  // Never from inside a task of the same group (it would wait for itself).
  virtual void Wait() = 0;

  // Waits like `Wait`, but at most `timeout` on the group's clock: no error when the group became empty in
  // time, otherwise `DeadlineExceeded()` ("context deadline exceeded"). The tasks still running stay
  // counted.
  virtual Error WaitWithTimeout(Duration timeout) = 0;

  // Counts one task that the caller runs itself until the token is dropped (see manager_asio.h).
  [[nodiscard]] virtual TaskToken Track() = 0;
};
using InterfacePtr = std::shared_ptr<Interface>;

class GroupManager final : public Interface {
 public:
  // `clock` times `WaitWithTimeout`.
  explicit GroupManager(ClockPtr clock = RealClock());
  // Waits for every task (the threads are joined, none outlives the group). Do not drop the last handle
  // from inside one of its tasks.
  ~GroupManager() override;
  GroupManager(const GroupManager&) = delete;
  GroupManager& operator=(const GroupManager&) = delete;

  void Add(const Context& ctx, Task task) override;
  void Wait() override;
  Error WaitWithTimeout(Duration timeout) override;
  [[nodiscard]] TaskToken Track() override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};
using GroupManagerPtr = std::shared_ptr<GroupManager>;

// A new, empty group.
GroupManagerPtr New(ClockPtr clock = RealClock());

}  // namespace quarvel::utils::manager
