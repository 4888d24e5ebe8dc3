// Properties: whatever ParseDuration accepts, FormatDuration writes in a form it reads back to the same
// value; any 64-bit count formats to text that reads back; error texts are ASCII without control characters
// below 0x20.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/core/duration.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void CheckRoundTrip(quarvel::Duration d) {
  const std::string text = quarvel::FormatDuration(d);
  quarvel::Result<quarvel::Duration> back = quarvel::ParseDuration(text);
  Check(back.ok() && *back == d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  quarvel::Result<quarvel::Duration> d = quarvel::ParseDuration(s);
  if (d.ok()) {
    CheckRoundTrip(*d);
  } else {
    const std::string text = d.error().Text();
    Check(text.rfind("time: ", 0) == 0);
    for (char c : text) Check(c >= 0x20 && c <= 0x7F);  // DEL is kept as it is
  }
  if (size >= sizeof(int64_t)) {
    int64_t n;
    std::memcpy(&n, data, sizeof n);
    CheckRoundTrip(quarvel::Duration(n));
  }
  return 0;
}
