/*
 * Turns cron text into schedule objects that tell the next run after a given time. Parse takes off
 * an optional zone prefix, sends "@" forms to ParseDescriptor and splits other text into fields,
 * each of which becomes a 64-bit mask of allowed values. FieldSchedule searches the wall clock of
 * its zone with these masks, while EverySchedule adds a fixed delay. Both round the given time
 * down to a second and return a default-constructed WallTime when they find no run.
 */
#include "lib/cron/schedule.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib/core/duration.h"
#include "lib/core/strconv.h"

namespace quarvel::cron {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

constexpr std::string_view kBlanks = " \t\n\v\f\r";

// Bit i set: value i matches. The top bit marks a field written as "*" or "?", which matters only for the
// day-of-month / day-of-week rule.
using Bits = uint64_t;
// Field values end at 59, so bit 63 cannot be mistaken for one.
constexpr Bits kStar = Bits{1} << 63;

struct Name {
  std::string_view text;  // lower case
  int value;
};
constexpr Name kMonthNames[] = {{"jan", 1}, {"feb", 2}, {"mar", 3}, {"apr", 4},  {"may", 5},  {"jun", 6},
                                {"jul", 7}, {"aug", 8}, {"sep", 9}, {"oct", 10}, {"nov", 11}, {"dec", 12}};
constexpr Name kWeekdayNames[] = {{"sun", 0}, {"mon", 1}, {"tue", 2}, {"wed", 3},
                                  {"thu", 4}, {"fri", 5}, {"sat", 6}};

struct Bounds {
  int min;
  int max;
  std::span<const Name> names;  // empty for numeric-only fields
};

constexpr Bounds kSeconds{0, 59, {}};
constexpr Bounds kMinutes{0, 59, {}};
constexpr Bounds kHours{0, 23, {}};
constexpr Bounds kDaysOfMonth{1, 31, {}};
constexpr Bounds kMonths{1, 12, kMonthNames};
constexpr Bounds kDaysOfWeek{0, 6, kWeekdayNames};

// Needs a step of at least 1, or the loop would not end. The range 0 to 59 with step 20 sets bits
// 0, 20 and 40.
Bits BitRange(int min, int max, int step) {
  Bits bits = 0;
  for (int i = min; i <= max; i += step) bits |= Bits{1} << i;
  return bits;
}

Bits All(const Bounds& b) { return BitRange(b.min, b.max, 1) | kStar; }

bool Has(Bits bits, int value) { return (bits & (Bits{1} << value)) != 0; }

// Keeps empty parts, so "1,,2" yields three and the empty one goes on to be parsed as a value. The
// result has at least one part, which lets ParseRange read element 0 unchecked.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t start = s.find_first_not_of(kBlanks);
  while (start != std::string_view::npos) {
    size_t end = s.find_first_of(kBlanks, start);
    if (end == std::string_view::npos) end = s.size();
    fields.push_back(s.substr(start, end - start));
    start = s.find_first_not_of(kBlanks, end);
  }
  return fields;
}

std::string_view Trim(std::string_view s) {
  const size_t start = s.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kBlanks) - start + 1);
}

Result<int64_t> ParseNumber(std::string_view s) {
  Result<int64_t> n = strconv::ParseInt(s);
  if (!n.ok()) return Errorf("failed to parse int from {}: {}", s, n.error());
  if (*n < 0) return New(fmt::format("negative number ({}) not allowed: {}", *n, s));
  return *n;
}

Result<int64_t> ParseValue(std::string_view s, const Bounds& bounds) {
  if (!bounds.names.empty()) {
    const std::string lower = strconv::AsciiLower(s);
    for (const Name& name : bounds.names) {
      // Names must match in full, ignoring ASCII case; other text falls through to the number
      // parser, so names and numbers can be mixed in one range, as in "mon-5".
      if (lower == name.text) return name.value;
    }
  }
  return ParseNumber(s);
}

// One element of a comma list: "*", "?", "a", "a-b", each optionally followed by "/step".
Result<Bits> ParseRange(std::string_view expr, const Bounds& bounds) {
  const std::vector<std::string_view> range_and_step = Split(expr, '/');
  if (range_and_step.size() > 2) return New(fmt::format("too many slashes: {}", expr));
  const std::vector<std::string_view> low_and_high = Split(range_and_step[0], '-');
  if (low_and_high.size() > 2) return New(fmt::format("too many hyphens: {}", expr));

  int64_t start = 0;
  int64_t end = 0;
  Bits extra = 0;
  if (low_and_high[0] == "*" || low_and_high[0] == "?") {
    if (low_and_high.size() > 1)
      return New(fmt::format("a range cannot start with {}: {}", low_and_high[0], expr));
    start = bounds.min;
    end = bounds.max;
    extra = kStar;
  } else {
    Result<int64_t> low = ParseValue(low_and_high[0], bounds);
    if (!low.ok()) return low.error();
    start = end = *low;
    if (low_and_high.size() == 2) {
      Result<int64_t> high = ParseValue(low_and_high[1], bounds);
      if (!high.ok()) return high.error();
      end = *high;
    }
  }

  int64_t step = 1;
  if (range_and_step.size() == 2) {
    Result<int64_t> n = ParseNumber(range_and_step[1]);
    if (!n.ok()) return n.error();
    step = *n;
    // "a/n" runs from a to the end of the field.
    if (low_and_high.size() == 1) end = bounds.max;
    // "*/2" no longer means "every value" for the day rule; "*/1" still does.
    if (step > 1) extra = 0;
  }

  if (start < bounds.min) {
    return New(fmt::format("beginning of range ({}) below minimum ({}): {}", start, bounds.min, expr));
  }
  if (end > bounds.max) {
    return New(fmt::format("end of range ({}) above maximum ({}): {}", end, bounds.max, expr));
  }
  if (start > end) {
    // Ranges do not wrap around: "sat-sun" reads as 6 to 0 and ends here.
    return New(fmt::format("beginning of range ({}) beyond end of range ({}): {}", start, end, expr));
  }
  if (step == 0) return New(fmt::format("step of range should be a positive number: {}", expr));
  // A step beyond the field's span still selects the start alone; clamp it so the loop cannot overflow.
  step = std::min<int64_t>(step, 64);
  // The values stay 64 bits wide until the checks above have put them within the field's bounds,
  // so narrowing them here loses nothing. For minutes, "5/20" gives 5, 25 and 45.
  return BitRange(static_cast<int>(start), static_cast<int>(end), static_cast<int>(step)) | extra;
}

Result<Bits> ParseField(std::string_view field, const Bounds& bounds) {
  Bits bits = 0;
  for (std::string_view expr : Split(field, ',')) {
    Result<Bits> range = ParseRange(expr, bounds);
    if (!range.ok()) return range.error();
    bits |= *range;
  }
  return bits;
}

// Expects a month from 1 to 12, since it indexes the table directly. By the century rule 2000 has
// a February 29 and 2100 does not.
int DaysInMonth(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// A WallTime (nanoseconds since 1970 in 64 bits) holds the years 1677 to 2262. Searches run between the
// starts of the first and the last whole year, so that no step leaves that range.
constexpr sys_seconds kSearchStart{seconds{-9214560000}};  // 1678-01-01T00:00:00Z
constexpr sys_seconds kSearchEnd{seconds{9214646400}};     // 2262-01-01T00:00:00Z

sys_seconds FloorSeconds(WallTime t) {
  // The comparison comes first because rounding down the earliest WallTime would give a second
  // that no longer fits when converted back to nanoseconds.
  return t < WallTime(kSearchStart) ? kSearchStart : std::chrono::floor<seconds>(t);
}

class FieldSchedule final : public Schedule {
 public:
  struct Fields {
    Bits second = 0, minute = 0, hour = 0, dom = 0, month = 0, dow = 0;
  };

  FieldSchedule(Fields f, Location location) : f_(f), location_(std::move(location)) {}

  // Finds a match strictly after `t` by testing from month down to second, jumping at the first
  // field that fails and reading the wall clock again. For "30 9 * * 1-5" in UTC from Saturday
  // 2024-05-04 12:00, day steps reach Sunday and then Monday midnight, nine hour steps reach
  // 09:00, and thirty minute steps reach 09:30:00, where all fields match.
  WallTime Next(WallTime t) const override {
    const sys_seconds from = FloorSeconds(t);
    if (from >= kSearchEnd) return {};
    sys_seconds s = from + seconds{1};
    // A date that never comes, such as February 30, would otherwise keep the search going until
    // kSearchEnd.
    const int year_limit = location_.ToCivil(s).year + 5;
    while (s < kSearchEnd) {
      const CivilTime c = location_.ToCivil(s);
      if (c.year > year_limit) return {};
      if (!Has(f_.month, c.month)) {
        s = Later(s, c.month == 12 ? location_.StartOfDay(c.year + 1, 1, 1)
                                   : location_.StartOfDay(c.year, c.month + 1, 1));
      } else if (!DayMatches(c)) {
        s = Later(s, c.day < DaysInMonth(c.year, c.month) ? location_.StartOfDay(c.year, c.month, c.day + 1)
                     : c.month == 12                      ? location_.StartOfDay(c.year + 1, 1, 1)
                                                          : location_.StartOfDay(c.year, c.month + 1, 1));
      } else if (!Has(f_.hour, c.hour)) {
        // To the next hour of the wall clock; a clock change inside the hour is sorted out by the next
        // round, which reads the wall clock afresh.
        s += seconds{3600 - c.minute * 60 - c.second};
      } else if (!Has(f_.minute, c.minute)) {
        // Lands on second 0 of the next minute: 10:17:05 moves on by 55 seconds to 10:18:00.
        s += seconds{60 - c.second};
      } else if (!Has(f_.second, c.second)) {
        s += seconds{1};
      } else {
        return WallTime(s);
      }
    }
    return {};
  }

 private:
  // Moves the search forward even where a zone's history moves midnight backwards.
  static sys_seconds Later(sys_seconds current, sys_seconds candidate) {
    // At least one second of progress per jump keeps the loop in Next finite.
    return std::max(candidate, current + seconds{1});
  }

  bool DayMatches(const CivilTime& c) const {
    const bool dom = Has(f_.dom, c.day);
    const bool dow = Has(f_.dow, c.weekday);
    if ((f_.dom & kStar) != 0 || (f_.dow & kStar) != 0) return dom && dow;
    return dom || dow;
  }

  Fields f_;
  Location location_;
};

class EverySchedule final : public Schedule {
 public:
  explicit EverySchedule(seconds delay) : delay_(delay) {}

  // Counts elapsed time and ignores zones and clock changes. With a delay of 90 seconds,
  // 10:00:00.7 gives 10:01:30.
  WallTime Next(WallTime t) const override {
    const WallTime from = FloorSeconds(t);
    // Compares against the maximum less the delay because adding first could overflow.
    if (from > WallTime::max() - delay_) return {};
    return from + delay_;
  }

 private:
  seconds delay_;
};

// Starts from midnight on every day, which is already "@daily", and lets the other names narrow or
// widen single fields. Names are case-sensitive.
Result<SchedulePtr> ParseDescriptor(std::string_view spec, const Location& location) {
  FieldSchedule::Fields f;
  f.second = Bits{1} << 0;
  f.minute = Bits{1} << 0;
  f.hour = Bits{1} << 0;
  f.dom = All(kDaysOfMonth);
  f.month = All(kMonths);
  f.dow = All(kDaysOfWeek);
  if (spec == "@yearly" || spec == "@annually") {
    f.dom = Bits{1} << 1;
    f.month = Bits{1} << 1;
  } else if (spec == "@monthly") {
    f.dom = Bits{1} << 1;
  } else if (spec == "@weekly") {
    // The day of month keeps its star, so DayMatches goes by the weekday alone and picks Sundays.
    f.dow = Bits{1} << 0;
  } else if (spec == "@daily" || spec == "@midnight") {
  } else if (spec == "@hourly") {
    f.hour = All(kHours);
  } else if (spec.starts_with("@every") && spec.size() > 6 &&
             kBlanks.find(spec[6]) != std::string_view::npos) {
    const std::string_view text = Trim(spec.substr(6));
    Result<Duration> d = ParseDuration(text);
    if (!d.ok()) return Errorf("failed to parse duration {}: {}", text, d.error());
    if (*d <= Duration::zero()) return New(fmt::format("@every needs a positive duration: {}", text));
    // Whole seconds only: 1.9s becomes 1s, and 500ms is raised to 1s, since a zero delay would
    // return the same instant again.
    return SchedulePtr(
        std::make_shared<EverySchedule>(std::max(std::chrono::floor<seconds>(*d), seconds{1})));
  } else {
    return New(fmt::format("unrecognized descriptor: {}", spec));
  }
  return SchedulePtr(std::make_shared<FieldSchedule>(f, location));
}

}  // namespace

Result<SchedulePtr> Parse(std::string_view spec, const Location& location) {
  spec = Trim(spec);
  if (spec.empty()) return New("empty spec string");
  Location loc = location;
  // A zone named in the text overrides the `location` argument. In "TZ=Europe/Berlin 0 6 * * *"
  // the name runs from the '=' to the first blank.
  if (spec.starts_with("TZ=") || spec.starts_with("CRON_TZ=")) {
    const size_t eq = spec.find('=');
    const size_t blank = spec.find_first_of(kBlanks, eq + 1);
    if (blank == std::string_view::npos) {
      return New(fmt::format("missing schedule after time zone prefix: {}", strconv::Quote(spec)));
    }
    Result<Location> zone = Location::Load(spec.substr(eq + 1, blank - eq - 1));
    if (!zone.ok()) return Errorf("bad time zone prefix: {}", zone.error());
    loc = *zone;
    spec = Trim(spec.substr(blank));
  }

  if (spec.starts_with("@")) return ParseDescriptor(spec, loc);

  std::vector<std::string_view> fields = Fields(spec);
  if (fields.size() != 5 && fields.size() != 6) {
    return New(fmt::format("expected 5 to 6 fields, found {}: [{}]", fields.size(), fmt::join(fields, " ")));
  }
  // Five fields fire at second 0.
  if (fields.size() == 5) fields.insert(fields.begin(), "0");

  FieldSchedule::Fields f;
  // Pairs each mask with its limits in the order the fields are written; the loop below relies on
  // there being exactly six fields by now.
  const std::array<std::pair<Bits*, const Bounds*>, 6> slots = {{{&f.second, &kSeconds},
                                                                 {&f.minute, &kMinutes},
                                                                 {&f.hour, &kHours},
                                                                 {&f.dom, &kDaysOfMonth},
                                                                 {&f.month, &kMonths},
                                                                 {&f.dow, &kDaysOfWeek}}};
  for (size_t i = 0; i < slots.size(); ++i) {
    Result<Bits> bits = ParseField(fields[i], *slots[i].second);
    // The first bad field, counted from the left, decides the error.
    if (!bits.ok()) return bits.error();
    *slots[i].first = *bits;
  }
  return SchedulePtr(std::make_shared<FieldSchedule>(f, loc));
}

Result<SchedulePtr> Parse(std::string_view spec) { return Parse(spec, Location::Local()); }

}  // namespace quarvel::cron
