#include "lib/cron/scheduler.h"

#include <pthread.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/core/thread_annotations.h"

namespace quarvel::cron {

using JobPtr = std::shared_ptr<const Job>;

struct Scheduler::State : std::enable_shared_from_this<State> {
  struct Item {
    EntryID id;
    SchedulePtr schedule;
    JobPtr job;
    WallTime next;
    WallTime prev;
  };

  State(ClockPtr c, Location l) : clock(std::move(c)), location(std::move(l)) {}

  const ClockPtr clock;
  const Location location;

  mutable Mutex mu;
  std::vector<Item> items GUARDED_BY(mu);
  EntryID next_id GUARDED_BY(mu) = 1;
  bool running GUARDED_BY(mu) = false;
  // Identifies the one timer whose call counts; a call of an older timer that could not be stopped in time
  // finds a different number and does nothing.
  uint64_t timer_seq GUARDED_BY(mu) = 0;
  TimerPtr timer GUARDED_BY(mu);

  // Threads of runs not yet joined, and the runs that have finished (their threads are about to exit).
  uint64_t next_run GUARDED_BY(mu) = 0;
  std::map<uint64_t, std::thread> runs GUARDED_BY(mu);
  std::vector<uint64_t> finished GUARDED_BY(mu);

  // Re-arms the timer for the earliest activation.
  void ArmLocked(WallTime now) REQUIRES(mu) {
    ++timer_seq;
    if (timer) {
      timer->Stop();
      timer = nullptr;
    }
    if (!running) return;
    WallTime earliest = WallTime::max();
    for (const Item& item : items) {
      if (item.next != WallTime{}) earliest = std::min(earliest, item.next);
    }
    if (earliest == WallTime::max()) return;
    std::weak_ptr<State> weak = weak_from_this();
    const uint64_t seq = timer_seq;
    timer = clock->AfterFunc(earliest - now, [weak, seq] {
      if (std::shared_ptr<State> self = weak.lock()) self->OnTimer(seq);
    });
  }

  // Runs on the clock's thread: starts the due runs and re-arms, and never waits for a job.
  void OnTimer(uint64_t seq) {
    std::vector<std::thread> done;
    {
      MutexLock lock(mu);
      if (!running || seq != timer_seq) return;
      timer = nullptr;
      const WallTime now = clock->Now();
      std::vector<JobPtr> due;
      for (Item& item : items) {
        if (item.next == WallTime{} || item.next > now) continue;
        item.prev = item.next;
        item.next = item.schedule->Next(now);
        due.push_back(item.job);
      }
      for (JobPtr& job : due) LaunchLocked(std::move(job));
      done = TakeFinishedLocked();
      ArmLocked(now);
    }
    for (std::thread& t : done) t.join();
  }

  void LaunchLocked(JobPtr job) REQUIRES(mu) {
    const uint64_t run = next_run++;
    try {
      runs.emplace(run, std::thread([self = shared_from_this(), job = std::move(job), run]() mutable {
                     pthread_setname_np(pthread_self(), "quarvel-cron");
                     RunJob(*job);
                     job = nullptr;  // the job's captures go before the run counts as finished
                     MutexLock lock(self->mu);
                     self->finished.push_back(run);
                   }));
    } catch (const std::system_error&) {
      // No thread to be had: running here delays the clock, which is better than losing the activation.
      RunJob(*job);
    }
  }

  static void RunJob(const Job& job) {
    try {
      job();
    } catch (...) {
    }
  }

  // Threads of finished runs, for joining outside the lock.
  std::vector<std::thread> TakeFinishedLocked() REQUIRES(mu) {
    std::vector<std::thread> done;
    for (uint64_t run : finished) {
      auto it = runs.find(run);
      if (it == runs.end()) continue;  // already taken by Wait
      done.push_back(std::move(it->second));
      runs.erase(it);
    }
    finished.clear();
    return done;
  }
};

Scheduler::Scheduler(ClockPtr clock, Location location)
    : state_(std::make_shared<State>(std::move(clock), std::move(location))) {}

Scheduler::~Scheduler() {
  Stop();
  Wait();
}

Result<EntryID> Scheduler::AddFunc(std::string_view spec, Job job) {
  Result<SchedulePtr> schedule = Parse(spec, state_->location);
  if (!schedule.ok()) return schedule.error();
  return AddSchedule(std::move(*schedule), std::move(job));
}

EntryID Scheduler::AddSchedule(SchedulePtr schedule, Job job) {
  State& s = *state_;
  MutexLock lock(s.mu);
  const EntryID id = s.next_id++;
  State::Item item{id, std::move(schedule), std::make_shared<const Job>(std::move(job)), WallTime{},
                   WallTime{}};
  if (s.running) {
    const WallTime now = s.clock->Now();
    item.next = item.schedule->Next(now);
    s.items.push_back(std::move(item));
    s.ArmLocked(now);
  } else {
    s.items.push_back(std::move(item));
  }
  return id;
}

void Scheduler::Remove(EntryID id) {
  State& s = *state_;
  MutexLock lock(s.mu);
  const auto removed = std::erase_if(s.items, [id](const State::Item& item) { return item.id == id; });
  if (removed > 0 && s.running) s.ArmLocked(s.clock->Now());
}

std::vector<Entry> Scheduler::Entries() const {
  MutexLock lock(state_->mu);
  std::vector<Entry> entries;
  entries.reserve(state_->items.size());
  for (const State::Item& item : state_->items) entries.push_back(Entry{item.id, item.next, item.prev});
  return entries;
}

const Location& Scheduler::location() const { return state_->location; }

void Scheduler::Start() {
  State& s = *state_;
  MutexLock lock(s.mu);
  if (s.running) return;
  s.running = true;
  const WallTime now = s.clock->Now();
  for (State::Item& item : s.items) item.next = item.schedule->Next(now);
  s.ArmLocked(now);
}

void Scheduler::Stop() {
  State& s = *state_;
  MutexLock lock(s.mu);
  if (!s.running) return;
  s.running = false;
  s.ArmLocked(WallTime{});  // only cancels the timer
}

void Scheduler::Wait() {
  State& s = *state_;
  while (true) {
    std::map<uint64_t, std::thread> runs;
    {
      MutexLock lock(s.mu);
      if (s.runs.empty()) return;
      runs.swap(s.runs);
      s.finished.clear();  // every id in it names a run taken here or earlier
    }
    for (auto& [run, thread] : runs) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  }
}

}  // namespace quarvel::cron
