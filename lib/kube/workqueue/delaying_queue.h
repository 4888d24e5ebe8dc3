// A work queue that can also add an item after a delay, on an injectable clock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "lib/core/clock.h"
#include "lib/core/thread_annotations.h"
#include "lib/kube/workqueue/queue.h"

namespace quarvel::kube::workqueue {

template <typename T, typename Hash = std::hash<T>, typename KeyEqual = std::equal_to<T>>
class DelayingQueue : public Queue<T, Hash, KeyEqual> {
 public:
  explicit DelayingQueue(ClockPtr clock = RealClock(), std::string name = "")
      : Queue<T, Hash, KeyEqual>(std::move(name)),
        clock_(std::move(clock)),
        waiting_(std::make_shared<Waiting>()) {}
  ~DelayingQueue() override { StopWaiting(); }

  // Adds the item once `delay` has passed on the clock; at once when `delay` is not positive. An item
  // already waiting keeps the earlier of its two times. Ignored after shutdown.
  void AddAfter(const T& item, Duration delay) {
    if (this->ShuttingDown()) return;
    if (delay <= Duration::zero()) {
      this->Add(item);
      return;
    }
    const MonoTime ready_at = clock_->Monotonic() + delay;
    MutexLock lock(waiting_->mu);
    if (waiting_->stopped) return;
    auto it = waiting_->entries.find(item);
    if (it != waiting_->entries.end()) {
      if (it->second.ready_at <= ready_at) return;
      if (it->second.timer) it->second.timer->Stop();
    } else {
      it = waiting_->entries.emplace(item, Entry{}).first;
    }
    const uint64_t id = ++waiting_->next_id;
    it->second.ready_at = ready_at;
    it->second.id = id;
    // The timer only holds weak references: a queue destroyed first leaves it nothing to do.
    std::weak_ptr<typename Queue<T, Hash, KeyEqual>::Core> core = this->core_;
    std::weak_ptr<Waiting> waiting = waiting_;
    it->second.timer = clock_->AfterFunc(delay, [core, waiting, item, id] {
      auto w = waiting.lock();
      if (!w) return;
      {
        MutexLock lock(w->mu);
        auto entry = w->entries.find(item);
        if (entry == w->entries.end() || entry->second.id != id) return;  // replaced by an earlier time
        w->entries.erase(entry);
      }
      if (auto c = core.lock()) c->Add(item);
    });
  }

  void ShutDown() override {
    Queue<T, Hash, KeyEqual>::ShutDown();
    StopWaiting();
  }
  void ShutDownWithDrain() override {
    StopWaiting();
    Queue<T, Hash, KeyEqual>::ShutDownWithDrain();
  }

  const ClockPtr& clock() const { return clock_; }

 private:
  struct Entry {
    MonoTime ready_at{};
    uint64_t id = 0;
    TimerPtr timer;
  };
  struct Waiting {
    Mutex mu;
    std::unordered_map<T, Entry, Hash, KeyEqual> entries GUARDED_BY(mu);
    uint64_t next_id GUARDED_BY(mu) = 0;
    bool stopped GUARDED_BY(mu) = false;
  };

  void StopWaiting() {
    MutexLock lock(waiting_->mu);
    waiting_->stopped = true;
    for (auto& [item, entry] : waiting_->entries) {
      if (entry.timer) entry.timer->Stop();
    }
    waiting_->entries.clear();
  }

  ClockPtr clock_;
  std::shared_ptr<Waiting> waiting_;
};

}  // namespace quarvel::kube::workqueue
