// Durations as they are written in settings and messages: "1h30m", "1.5h", "-2s", "300ms", "1µs".
#pragma once

#include <string>
#include <string_view>

#include "lib/core/clock.h"
#include "lib/core/result.h"

namespace quarvel {

// Parses a signed sequence of decimal numbers with units "ns", "us", "µs" (U+00B5 or U+03BC), "ms", "s",
// "m", "h"; "0" alone needs no unit. Errors: `time: invalid duration "<quoted>"`, `time: missing unit in
// duration "<quoted>"`, `time: unknown unit "<quoted unit>" in duration "<quoted>"` (quoted as
// strconv::QuoteBytes does). A number may lack its integer or its fractional digits ("1.s", ".5s") but not
// both; a total beyond the int64 range is invalid.
Result<Duration> ParseDuration(std::string_view s);

// "0s", "1.5s", "300ms", "1µs", "2ns", "1m0s", "1h0m0s", "-2s" (largest units first, trailing zeros of the
// fraction dropped).
std::string FormatDuration(Duration d);

// Seconds as a float, for JSON logs and metrics.
double Seconds(Duration d);

}  // namespace quarvel
