// Work queues for controllers: a key is handed to one worker at a time, additions of a key that is already
// waiting collapse into one, and a key added again while a worker holds it is queued again when the
// worker marks it done. Workers loop on `Get` until it reports shutdown.
//
//   while (true) {
//     auto [key, shutdown] = queue.Get();
//     if (shutdown) return;
//     Process(key);
//     queue.Done(key);
//   }
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "lib/core/thread_annotations.h"

namespace quarvel::kube::workqueue {

template <typename T>
struct GetResult {
  T item{};
  bool shutdown = false;
};

// `T` must be copyable and default-constructible; `Hash` and `KeyEqual` decide which items are the same.
// Objects are usually queued as keys ("namespace/name") or as shared pointers (same object, same item).
template <typename T, typename Hash = std::hash<T>, typename KeyEqual = std::equal_to<T>>
class Queue {
 public:
  // The name labels the queue in logs; it has no effect on behaviour.
  explicit Queue(std::string name = "") : core_(std::make_shared<Core>()), name_(std::move(name)) {}
  virtual ~Queue() { core_->ShutDown(false); }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Queues the item unless it is already waiting, or holds it back until `Done` while a worker has it.
  // Ignored after shutdown.
  void Add(const T& item) { core_->Add(item); }
  // Blocks until an item is available and marks it as being processed. After shutdown, items still
  // waiting are handed out first; then it returns at once with `shutdown` set.
  GetResult<T> Get() { return core_->Get(); }
  // As `Get` without blocking: nothing when no item is waiting (and the queue is not shutting down).
  std::optional<GetResult<T>> TryGet() { return core_->TryGet(); }
  // Ends the processing of an item; queues it again if it was added meanwhile.
  void Done(const T& item) { core_->Done(item); }
  // Number of items waiting (not those being processed).
  size_t Len() const { return core_->Len(); }
  // Stops accepting items and wakes every worker blocked in `Get`.
  virtual void ShutDown() { core_->ShutDown(false); }
  // As `ShutDown`, then blocks until every item being processed is done.
  virtual void ShutDownWithDrain() { core_->ShutDown(true); }
  bool ShuttingDown() const { return core_->ShuttingDown(); }
  const std::string& name() const { return name_; }

 protected:
  // Shared with timers that may outlive the queue object (see DelayingQueue).
  class Core {
   public:
    void Add(const T& item) {
      MutexLock lock(mu_);
      if (shutting_down_ || dirty_.count(item) != 0) return;
      dirty_.insert(item);
      if (processing_.count(item) != 0) return;
      queue_.push_back(item);
      cv_.NotifyOne();
    }

    GetResult<T> Get() {
      MutexLock lock(mu_);
      while (!(!queue_.empty() || shutting_down_)) cv_.Wait(lock);
      if (queue_.empty()) return GetResult<T>{T{}, true};
      GetResult<T> out{std::move(queue_.front()), false};
      queue_.pop_front();
      processing_.insert(out.item);
      dirty_.erase(out.item);
      return out;
    }

    std::optional<GetResult<T>> TryGet() {
      MutexLock lock(mu_);
      if (queue_.empty()) {
        if (shutting_down_) return GetResult<T>{T{}, true};
        return std::nullopt;
      }
      GetResult<T> out{std::move(queue_.front()), false};
      queue_.pop_front();
      processing_.insert(out.item);
      dirty_.erase(out.item);
      return out;
    }

    void Done(const T& item) {
      MutexLock lock(mu_);
      processing_.erase(item);
      if (dirty_.count(item) != 0) {
        queue_.push_back(item);
        cv_.NotifyOne();
      } else if (processing_.empty()) {
        cv_.NotifyAll();  // a drain may be waiting
      }
    }

    size_t Len() const {
      MutexLock lock(mu_);
      return queue_.size();
    }

    void ShutDown(bool drain) {
      MutexLock lock(mu_);
      shutting_down_ = true;
      cv_.NotifyAll();
      if (drain)
        while (!(processing_.empty())) cv_.Wait(lock);
    }

    bool ShuttingDown() const {
      MutexLock lock(mu_);
      return shutting_down_;
    }

   private:
    mutable Mutex mu_;
    CondVar cv_;
    std::deque<T> queue_ GUARDED_BY(mu_);
    std::unordered_set<T, Hash, KeyEqual> dirty_ GUARDED_BY(mu_);  // waiting, or added again while processing
    std::unordered_set<T, Hash, KeyEqual> processing_ GUARDED_BY(mu_);  // handed out, not yet done
    bool shutting_down_ GUARDED_BY(mu_) = false;
  };

  std::shared_ptr<Core> core_;

 private:
  std::string name_;
};

}  // namespace quarvel::kube::workqueue
