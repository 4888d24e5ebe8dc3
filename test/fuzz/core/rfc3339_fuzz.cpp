// Properties: what ParseRFC3339 accepts, FormatRFC3339Nano writes in a form that reads back to the same
// instant; any 64-bit nanosecond count formats to text that reads back; error texts are ASCII without
// control characters.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/core/timefmt.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void CheckRoundTrip(quarvel::WallTime t) {
  quarvel::Result<quarvel::WallTime> back = quarvel::ParseRFC3339(quarvel::FormatRFC3339Nano(t));
  Check(back.ok() && *back == t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  quarvel::Result<quarvel::WallTime> t = quarvel::ParseRFC3339(s);
  if (t.ok()) {
    CheckRoundTrip(*t);
  } else {
    const std::string text = t.error().Text();
    Check(text.rfind("parsing time ", 0) == 0);
    for (char c : text) Check(c >= 0x20 && c <= 0x7F);
  }
  if (size >= sizeof(int64_t)) {
    int64_t n;
    std::memcpy(&n, data, sizeof n);
    CheckRoundTrip(quarvel::WallTime(quarvel::Duration(n)));
  }
  return 0;
}
