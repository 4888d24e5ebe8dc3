#include "lib/cron/location.h"

#include <date/tz.h>

#include <cstdlib>
#include <exception>
#include <utility>

#include "lib/core/strconv.h"

namespace quarvel::cron {
namespace {

constexpr size_t kMaxZoneNameBytes = 255;

// Finds a zone and loads its data once, so that errors show here and never later in `Next`. The library
// reads only the zoneinfo directory it was built for and looks names up in the list it made of it.
const date::time_zone* FindZone(std::string_view name) {
  try {
    const date::time_zone* zone = date::locate_zone(name);
    (void)zone->get_info(date::sys_seconds{});
    return zone;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

namespace internal {

bool IsSafeZoneName(std::string_view name) {
  if (name.empty() || name.size() > kMaxZoneNameBytes) return false;
  // No dots at all: no database name has one, and without them no element can be "." or "..".
  char prev = '/';
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '+' || c == '-' || (c == '/' && prev != '/');
    if (!ok) return false;
    prev = c;
  }
  return prev != '/';
}

Location ResolveLocal(const char* tz) {
  if (tz != nullptr) {
    std::string_view name(tz);
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    if (name.empty() || name == "UTC") return Location::UTC();
    if (IsSafeZoneName(name)) {
      if (Result<Location> loc = Location::Load(name); loc.ok()) return *loc;
    }
    // A POSIX rule or an unknown name: fall back to the system setting.
  }
  try {
    if (const date::time_zone* zone = date::current_zone(); zone != nullptr) {
      if (Result<Location> loc = Location::Load(zone->name()); loc.ok()) return *loc;
    }
  } catch (const std::exception&) {
  }
  return Location::UTC();
}

}  // namespace internal

Location Location::UTC() { return Location("UTC", nullptr); }

const Location& Location::Local() {
  static const Location local = internal::ResolveLocal(std::getenv("TZ"));
  return local;
}

Result<Location> Location::Load(std::string_view name) {
  if (name.empty() || name == "UTC") return UTC();
  if (name == "Local") return Local();
  if (!internal::IsSafeZoneName(name)) return New("invalid time zone name " + strconv::Quote(name));
  const date::time_zone* zone = FindZone(name);
  if (zone == nullptr) return New("unknown time zone " + strconv::Quote(name));
  return Location(std::string(name), zone);
}

CivilTime Location::ToCivil(std::chrono::sys_seconds t) const {
  date::local_seconds local{t.time_since_epoch()};
  if (zone_ != nullptr) local = zone_->to_local(t);
  const date::local_days day = date::floor<date::days>(local);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss<std::chrono::seconds> tod(local - day);
  CivilTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(tod.hours().count());
  c.minute = static_cast<int>(tod.minutes().count());
  c.second = static_cast<int>(tod.seconds().count());
  c.weekday = static_cast<int>(date::weekday(day).c_encoding());
  return c;
}

std::chrono::sys_seconds Location::StartOfDay(int year, int month, int day) const {
  const date::local_days local{date::year(year) / date::month(static_cast<unsigned>(month)) /
                               date::day(static_cast<unsigned>(day))};
  if (zone_ == nullptr) return std::chrono::sys_seconds{local.time_since_epoch()};
  // A skipped midnight maps to the end of the gap, a repeated one to its first occurrence.
  return zone_->to_sys(date::local_seconds{local}, date::choose::earliest);
}

}  // namespace quarvel::cron
