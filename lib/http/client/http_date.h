// HTTP-dates, as Retry-After, Date and Expires carry them.
#pragma once

#include <string_view>

#include "lib/core/clock.h"
#include "lib/core/result.h"

namespace quarvel::http {

// Parses the three forms a recipient must accept: "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate),
// "Sunday, 06-Nov-94 08:49:37 GMT" (two-digit years 69-99 are 19xx, the rest 20xx) and
// "Sun Nov  6 08:49:37 1994" (asctime).
Result<WallTime> ParseHTTPDate(std::string_view text);

}  // namespace quarvel::http
