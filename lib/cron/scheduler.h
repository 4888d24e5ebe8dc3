// Runs jobs on cron schedules, timed by an injectable clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "lib/core/clock.h"
#include "lib/core/result.h"
#include "lib/cron/location.h"
#include "lib/cron/schedule.h"

namespace quarvel::cron {

using EntryID = int64_t;
using Job = std::function<void()>;

// A snapshot of one scheduled job.
struct Entry {
  EntryID id = 0;
  // The activation the scheduler waits for; zero before `Start` and when the schedule has no more.
  WallTime next;
  // The last activation that ran the job; zero when it has not run.
  WallTime prev;
};

// Each due activation runs its job on a thread of its own, so a slow or blocked job neither delays the
// clock nor holds back later activations of any job: those are never skipped or merged because of it.
// Activations are computed from the clock's reading when the scheduler wakes; when the clock itself jumps
// past several activations (a suspended machine, a stepped wall clock), the job runs once for all of them.
// A job that throws ends its own run only.
class Scheduler final {
 public:
  // `location` is the zone of schedules that do not name one.
  explicit Scheduler(ClockPtr clock = RealClock(), Location location = Location::Local());
  // Stops, then waits for running jobs (see `Wait`).
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Parses `spec` (see Parse) and adds the job; a text the parser refuses adds nothing.
  Result<EntryID> AddFunc(std::string_view spec, Job job);
  // Adds a job on a schedule of the caller's making. When running, it is timed from now.
  EntryID AddSchedule(SchedulePtr schedule, Job job);
  // Removes a job from future activations; a run already started goes on. Unknown ids are ignored.
  void Remove(EntryID id);
  // The jobs in the order they were added.
  std::vector<Entry> Entries() const;
  const Location& location() const;

  // Times every job from now and starts firing; does nothing when already running. A stopped scheduler
  // may be started again.
  void Start();
  // Ends future activations; runs already started go on. Does nothing when not running.
  void Stop();
  // Blocks until no run is left (after `Stop`: until the last ones have returned). Called from a job's own
  // run, it does not wait for that run.
  void Wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quarvel::cron
