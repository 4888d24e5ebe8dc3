// Time zones for schedules, from the system's zoneinfo database (/usr/share/zoneinfo). Nothing is ever
// downloaded; a zone the database lacks is an error.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "lib/core/clock.h"
#include "lib/core/result.h"

namespace date {
class time_zone;
}  // namespace date

namespace quarvel::cron {

// Wall-clock fields of a point in time in some zone.
struct CivilTime {
  int year = 0;
  int month = 0;    // 1-12
  int day = 0;      // 1-31
  int hour = 0;     // 0-23
  int minute = 0;   // 0-59
  int second = 0;   // 0-59
  int weekday = 0;  // 0 = Sunday
};

// A cheap, copyable handle on a zone. The zone data lives for the whole process.
class Location {
 public:
  // Coordinated universal time; needs no database.
  static Location UTC();
  // The process's local zone, resolved once: the TZ variable when it names a zone of the database
  // (a leading ':' is ignored; an empty TZ means UTC), else the zone /etc/localtime points to, else UTC.
  static const Location& Local();
  // Looks up a zone by its database name ("Europe/Berlin"). "UTC" and "" give UTC, "Local" the local zone.
  // Names are checked before any lookup, so no name can reach a file outside the database.
  static Result<Location> Load(std::string_view name);

  const std::string& name() const { return name_; }

  // The wall-clock reading of `t` in this zone, to the second (the fraction is dropped).
  CivilTime ToCivil(std::chrono::sys_seconds t) const;
  // The first instant whose wall-clock reading is the start of the given day: midnight, or the end of
  // the gap when midnight was skipped by a clock change.
  std::chrono::sys_seconds StartOfDay(int year, int month, int day) const;

  friend bool operator==(const Location& a, const Location& b) { return a.zone_ == b.zone_; }

 private:
  Location(std::string name, const date::time_zone* zone) : name_(std::move(name)), zone_(zone) {}

  std::string name_;
  const date::time_zone* zone_;  // null for UTC
};

namespace internal {
// True when `name` has the shape of a database name: ASCII letters, digits and "_+-" in path elements
// separated by single '/' (none leading or trailing), at most 255 bytes. Dots are refused outright.
bool IsSafeZoneName(std::string_view name);
// The local zone as the TZ variable `tz` (null when unset) and /etc/localtime make it.
Location ResolveLocal(const char* tz);
}  // namespace internal

}  // namespace quarvel::cron
