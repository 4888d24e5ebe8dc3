// Text forms of points in time used by logs, JSON and messages.
#pragma once

#include <string>
#include <string_view>

#include "lib/core/clock.h"
#include "lib/core/result.h"

namespace quarvel {

// RFC 3339 with up to nine fractional digits, trailing zeros dropped ("2024-05-01T10:00:00.5Z"), in UTC.
std::string FormatRFC3339Nano(WallTime t);
// RFC 3339 in whole seconds, UTC ("2024-05-01T10:00:00Z"): the form timestamps take in resources.
std::string FormatRFC3339(WallTime t);
// Parses RFC 3339 with an optional fraction and a "Z" or numeric offset: "2024-05-01T12:00:00.5+02:00".
// Fields have exactly their digits; the fraction may use "." or "," and any number of digits (digits past
// the ninth are dropped). Errors read `parsing time "<quoted>" as "2006-01-02T15:04:05Z07:00": cannot parse
// "<rest>" as "<element>"`, or `parsing time "<quoted>": <field> out of range` / `: extra text: "<rest>"`.
Result<WallTime> ParseRFC3339(std::string_view s);
// ISO-8601 with milliseconds and the numeric offset of the local zone ("Z" for UTC), for log lines:
// "2024-05-01T10:00:00.123Z", "2024-05-01T12:00:00.123+0200".
std::string FormatISO8601Millis(WallTime t);
// The default "%v" form of a point in time with its monotonic reading:
// "2024-05-01 10:00:00.123456789 +0000 UTC m=+12.345678901" (local zone; fraction trailing zeros dropped;
// the monotonic part is seconds since process start with nine decimals and a sign).
std::string FormatTimeV(WallTime t, MonoTime m);
// The steady-clock reading taken when the process started: the origin of the " m=" part above.
MonoTime ProcessStartMonotonic();
// Abbreviation of the local time zone in effect now ("UTC" in UTC).
std::string LocalZoneAbbreviation(WallTime t);

}  // namespace quarvel
