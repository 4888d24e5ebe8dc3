// Cron schedules: the parser of schedule texts and the activation times they describe.
//
// Accepted texts, optionally preceded by "TZ=<zone> " or "CRON_TZ=<zone> " (a zone of the system database;
// see Location::Load):
//   - five fields "minute hour day-of-month month day-of-week", firing at second 0 of matching minutes,
//     or six fields with a leading seconds field; fields are separated by blanks;
//   - each field: "*" or "?" (every value; both spellings in every field), a number, a range "a-b",
//     a step "*/n", "a-b/n" or "a/n" (from a to the field's maximum), or a comma list of these; months
//     take JAN-DEC and weekdays SUN-SAT as well as numbers, in any letter case;
//   - bounds: seconds and minutes 0-59, hours 0-23, days 1-31, months 1-12, weekdays 0-6 (Sunday is 0;
//     7 is refused);
//   - day of month and day of week: when both are restricted, a day matches if either matches; when one
//     of them is "*" or "?" (or "*/1"), only the other counts;
//   - descriptors: "@yearly", "@annually", "@monthly", "@weekly", "@daily", "@midnight", "@hourly", and
//     "@every <duration>" (a positive duration as ParseDuration reads it, cut down to whole seconds with
//     one second at least; the schedule fires that long after each time it is asked from, in whole seconds).
#pragma once

#include <memory>
#include <string_view>

#include "lib/core/clock.h"
#include "lib/core/result.h"
#include "lib/cron/location.h"

namespace quarvel::cron {

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first activation strictly after `t`, in whole seconds; a zero `WallTime{}` when there is none
  // within five calendar years of `t` (as for "0 0 30 2 *").
  //
  // Fields are matched against the wall clock of the schedule's zone, instant by instant. So when the
  // clock springs forward, the skipped wall-clock times do not occur that day and schedules naming only
  // them do not fire; when it falls back, the repeated wall-clock times occur twice and fire twice.
  virtual WallTime Next(WallTime t) const = 0;
};
using SchedulePtr = std::shared_ptr<const Schedule>;

// Parses a schedule text; `location` is the zone of schedules without a "TZ=" prefix.
Result<SchedulePtr> Parse(std::string_view spec, const Location& location);
// As above, in the process's local zone.
Result<SchedulePtr> Parse(std::string_view spec);

}  // namespace quarvel::cron
