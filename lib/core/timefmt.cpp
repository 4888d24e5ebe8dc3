/*
 * Converts points in time to text for resources, logs and messages, and reads RFC 3339 text back.
 * The formatters split a WallTime into calendar fields, in UTC or the local zone, and append them
 * to a string through shared digit writers. Parsing consumes the text from left to right, then
 * combines the fields into nanoseconds with overflow checks. The one value kept between calls is
 * the steady-clock reading of the process start, from which the monotonic part of a message is
 * counted.
 */
#include "lib/core/timefmt.h"

#include <time.h>

#include <chrono>
#include <cstdint>
#include <utility>

#include "lib/core/strconv.h"

namespace quarvel {
namespace {

using std::chrono::days;
using std::chrono::seconds;

constexpr char kRFC3339Layout[] = "2006-01-02T15:04:05Z07:00";

// A point in time split into calendar fields in some zone.
struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  uint32_t nanos;
};

// Whole seconds (rounded down, also before 1970) and the nanoseconds past them. Plain integer arithmetic:
// converting the rounded-down seconds of WallTime::min() back to nanoseconds would overflow.
std::pair<int64_t, uint32_t> SplitSeconds(WallTime t) {
  const int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  // Integer division rounds towards zero, so an instant before 1970 leaves a negative remainder.
  // One nanosecond before the epoch gives secs 0 and rem -1, which become -1 and 999,999,999.
  if (rem < 0) {
    secs -= 1;
    rem += 1'000'000'000;
  }
  return {secs, static_cast<uint32_t>(rem)};
}

Civil CivilUTC(WallTime t) {
  const auto [secs, nanos] = SplitSeconds(t);
  const auto tp = std::chrono::sys_seconds(seconds(secs));
  // Rounding down keeps the start of the day at or before `tp` also for dates before 1970, so
  // `tod` stays within 0 to 86399. A `tod` of 36061 gives 10:01:01 below.
  const auto day = std::chrono::floor<days>(tp);
  const std::chrono::year_month_day ymd(day);
  const auto tod = (tp - day).count();
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          static_cast<unsigned>(tod / 3600),
          static_cast<unsigned>(tod / 60 % 60),
          static_cast<unsigned>(tod % 60),
          nanos};
}

// The local-zone fields of `t`, with the zone's offset east of UTC in seconds and its abbreviation.
struct LocalCivil {
  Civil civil;
  long offset;
  const char* abbreviation;
};

LocalCivil CivilLocal(WallTime t) {
  const auto [secs, nanos] = SplitSeconds(t);
  const time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return {CivilUTC(t), 0, "UTC"};
  return {{tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
           static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min),
           static_cast<unsigned>(tm.tm_sec), nanos},
          tm.tm_gmtoff,
          tm.tm_zone != nullptr ? tm.tm_zone : ""};
}

// Pads with zeros to at least `width` digits; a longer number is written in full, not cut. Digits
// arrive lowest first, so they are gathered in `buf` and copied backwards. Its 20 places hold the
// largest 64-bit value.
void PutDigits(std::string& out, uint64_t v, int width) {
  char buf[20];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

// "2024-05-01" then `sep` then "10:00:00".
void PutDateTime(std::string& out, const Civil& c, char sep) {
  PutDigits(out, static_cast<uint64_t>(c.year), 4);  // WallTime spans years 1677 to 2262
  out += '-';
  PutDigits(out, c.month, 2);
  out += '-';
  PutDigits(out, c.day, 2);
  out += sep;
  PutDigits(out, c.hour, 2);
  out += ':';
  PutDigits(out, c.minute, 2);
  out += ':';
  PutDigits(out, c.second, 2);
}

// ".5", ".123456789"; nothing for a zero fraction.
void PutTrimmedFraction(std::string& out, uint32_t nanos) {
  if (nanos == 0) return;
  int width = 9;
  // Ends only because zero was turned away above. The width shrinks with each zero removed, which
  // keeps the leading ones: 50,000,000 becomes 5 with width 2 and prints as ".05".
  while (nanos % 10 == 0) {
    nanos /= 10;
    --width;
  }
  out += '.';
  PutDigits(out, nanos, width);
}

// "+0200", "-0530" ("+0000" for UTC); seconds of historical offsets are dropped.
void PutNumericOffset(std::string& out, long offset) {
  long minutes = offset / 60;
  out += minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  PutDigits(out, static_cast<uint64_t>(minutes / 60), 2);
  PutDigits(out, static_cast<uint64_t>(minutes % 60), 2);
}

// The function-local static is set on the first call, so initialisers in other files that run
// earlier still get a valid reading.
const MonoTime& ProcessStart() {
  static const MonoTime start = std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
  return start;
}
// Take the reading while the process starts, not on first use.
[[maybe_unused]] const bool kProcessStartTaken = (ProcessStart(), true);

// `rest_` is the unread text, and each successful Number or Literal shortens it. On failure they
// store the reason in `err_` and return false, so Parse can chain them with || and return `err_`
// at once. The parser holds only views, so the text must outlive it.
class RFC3339Parser {
 public:
  explicit RFC3339Parser(std::string_view s) : orig_(s), rest_(s) {}

  Result<WallTime> Parse() {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!Number(4, "2006", year) || !Literal('-') || !Number(2, "01", month)) return err_;
    if (month < 1 || month > 12) return OutOfRange("month");
    // The day is checked against its month once the whole text has been read.
    if (!Literal('-') || !Number(2, "02", day)) return err_;
    if (!Literal('T') || !Number(2, "15", hour)) return err_;
    if (hour > 23) return OutOfRange("hour");
    if (!Literal(':') || !Number(2, "04", minute)) return err_;
    if (minute > 59) return OutOfRange("minute");
    if (!Literal(':') || !Number(2, "05", second)) return err_;
    if (second > 59) return OutOfRange("second");

    int64_t nanos = 0;
    // A separator counts only with a digit behind it. In "10:00:00.Z" it stays unread, and the
    // zone step below reports ".Z" as the text it cannot parse.
    if (rest_.size() >= 2 && (rest_[0] == '.' || rest_[0] == ',') && IsDigit(rest_[1])) {
      size_t i = 1;
      int64_t scale = 100'000'000;
      // The first digit is worth 100,000,000 ns and the ninth 1. After that the scale is 0, so
      // more digits are consumed without changing the sum.
      for (; i < rest_.size() && IsDigit(rest_[i]); ++i, scale /= 10) nanos += (rest_[i] - '0') * scale;
      rest_.remove_prefix(i);
    }

    int64_t offset = 0;
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
    } else {
      // Kept so that errors inside the offset quote it from its sign, not from where reading
      // stopped.
      const std::string_view at = rest_;
      int oh = 0, om = 0;
      if (rest_.empty() || (rest_[0] != '+' && rest_[0] != '-')) return CannotParse(at, "Z07:00");
      rest_.remove_prefix(1);
      if (!Number(2, "Z07:00", oh, at) || !Literal(':', at, "Z07:00") || !Number(2, "Z07:00", om, at)) {
        return err_;
      }
      if (oh > 23) return OutOfRange("time zone offset hour");
      if (om > 59) return OutOfRange("time zone offset minute");
      // Seconds east of UTC, subtracted below: "12:00:00+02:00" gives 7200 and so 10:00 UTC.
      offset = (oh * 60 + om) * 60 * (at[0] == '-' ? -1 : 1);
    }
    if (!rest_.empty()) return Fail(": extra text: " + strconv::QuoteBytes(rest_));

    const std::chrono::year_month_day ymd{std::chrono::year(year),
                                          std::chrono::month(static_cast<unsigned>(month)),
                                          std::chrono::day(static_cast<unsigned>(day))};
    // Turns away day 0 and days the month lacks. Without this check the conversion below would
    // roll February 30 over into March.
    if (!ymd.ok()) return OutOfRange("day");
    int64_t secs = std::chrono::sys_days(ymd).time_since_epoch().count() * 86400 + hour * 3600 + minute * 60 +
                   second - offset;
    // WallTime counts nanoseconds in 64 bits (years 1677 to 2262). Before 1970 the fraction is taken off
    // the next whole second, so that the earliest representable instant still fits on the way.
    if (secs < 0 && nanos > 0) {
      // The earliest instant arrives as secs -9,223,372,037 and nanos 145,224,192, and that many
      // seconds would overflow when multiplied. Shifted to -9,223,372,036 and -854,775,808, both
      // the product and the sum fit.
      secs += 1;
      nanos -= 1'000'000'000;
    }
    int64_t total;
    if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &total) ||
        __builtin_add_overflow(total, nanos, &total)) {
      return Fail(": time out of range");
    }
    return WallTime(Duration(total));
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Reads exactly `width` digits; on failure the error quotes the text from `at` (default: here).
  bool Number(size_t width, const char* element, int& out, std::string_view at = {}) {
    if (at.data() == nullptr) at = rest_;
    if (rest_.size() < width) return Bad(at, element);
    int v = 0;
    for (size_t i = 0; i < width; ++i) {
      if (!IsDigit(rest_[i])) return Bad(at, element);
      v = v * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(width);
    out = v;
    return true;
  }

  bool Literal(char c, std::string_view at = {}, const char* element = nullptr) {
    if (!rest_.empty() && rest_[0] == c) {
      rest_.remove_prefix(1);
      return true;
    }
    const char text[2] = {c, '\0'};
    return Bad(at.data() == nullptr ? rest_ : at, element != nullptr ? element : text);
  }

  bool Bad(std::string_view at, const char* element) {
    err_ = CannotParse(at, element);
    return false;
  }

  Error CannotParse(std::string_view at, std::string_view element) {
    return New("parsing time " + strconv::QuoteBytes(orig_) + " as " + strconv::QuoteBytes(kRFC3339Layout) +
               ": cannot parse " + strconv::QuoteBytes(at) + " as " + strconv::QuoteBytes(element));
  }
  Error OutOfRange(const char* field) { return Fail(std::string(": ") + field + " out of range"); }
  Error Fail(const std::string& message) {
    return New("parsing time " + strconv::QuoteBytes(orig_) + message);
  }

  std::string_view orig_, rest_;
  Error err_;
};

}  // namespace

std::string FormatRFC3339Nano(WallTime t) {
  const Civil c = CivilUTC(t);
  std::string out;
  out.reserve(30);
  PutDateTime(out, c, 'T');
  PutTrimmedFraction(out, c.nanos);
  out += 'Z';
  return out;
}

std::string FormatRFC3339(WallTime t) {
  std::string out;
  out.reserve(20);
  PutDateTime(out, CivilUTC(t), 'T');
  out += 'Z';
  return out;
}

Result<WallTime> ParseRFC3339(std::string_view s) { return RFC3339Parser(s).Parse(); }

std::string FormatISO8601Millis(WallTime t) {
  const LocalCivil local = CivilLocal(t);
  std::string out;
  out.reserve(28);
  PutDateTime(out, local.civil, 'T');
  out += '.';
  // Cut, not rounded, so 999,999,999 ns prints as 999 and nothing has to carry into the seconds
  // already written.
  PutDigits(out, local.civil.nanos / 1'000'000, 3);
  if (local.offset == 0) {
    out += 'Z';
  } else {
    PutNumericOffset(out, local.offset);
  }
  return out;
}

std::string FormatTimeV(WallTime t, MonoTime m) {
  const LocalCivil local = CivilLocal(t);
  std::string out;
  out.reserve(64);
  PutDateTime(out, local.civil, ' ');
  PutTrimmedFraction(out, local.civil.nanos);
  out += ' ';
  PutNumericOffset(out, local.offset);
  out += ' ';
  if (*local.abbreviation != '\0') {
    out += local.abbreviation;
  } else {
    PutNumericOffset(out, local.offset);
  }
  const int64_t since = (m - ProcessStart()).count();
  out += " m=";
  out += since < 0 ? '-' : '+';
  // Negating in unsigned arithmetic also works for the smallest int64_t, which has no positive
  // counterpart. A `since` of -1,500,000,000 prints as "m=-1.500000000".
  const uint64_t mag = since < 0 ? 0 - static_cast<uint64_t>(since) : static_cast<uint64_t>(since);
  PutDigits(out, mag / 1'000'000'000, 1);
  out += '.';
  PutDigits(out, mag % 1'000'000'000, 9);
  return out;
}

MonoTime ProcessStartMonotonic() { return ProcessStart(); }

std::string LocalZoneAbbreviation(WallTime t) { return CivilLocal(t).abbreviation; }

}  // namespace quarvel
