// Properties: the parser never crashes and explains every refusal; an accepted schedule gives activations
// in whole seconds strictly after the time asked from, and (fixed-field schedules) asking again from just
// before an activation finds that same activation: nothing between two answers is skipped.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "lib/cron/location.h"
#include "lib/cron/schedule.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

using quarvel::WallTime;
using std::chrono::seconds;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first eight bytes, when there are enough, pick the time to start from: any a WallTime can hold.
  WallTime t = WallTime(seconds(1714557600)) + std::chrono::milliseconds(250);  // 2024-05-01T10:00:00.25Z
  if (size >= 8) {
    int64_t raw = 0;
    std::memcpy(&raw, data, sizeof(raw));
    t = WallTime(quarvel::Duration(raw));
    data += 8;
    size -= 8;
  }
  const std::string_view spec(reinterpret_cast<const char*>(data), size);
  quarvel::Result<quarvel::cron::SchedulePtr> schedule =
      quarvel::cron::Parse(spec, quarvel::cron::Location::UTC());
  if (!schedule.ok()) {
    Check(!schedule.error().Text().empty());
    return 0;
  }
  const bool every = spec.find("@every") != std::string_view::npos;
  for (int i = 0; i < 3; ++i) {
    const WallTime next = (*schedule)->Next(t);
    if (next == WallTime{}) break;
    Check(next > t);
    Check(next.time_since_epoch() % seconds(1) == quarvel::Duration::zero());
    if (!every) Check((*schedule)->Next(next - std::chrono::nanoseconds(1)) == next);
    t = next;
  }
  return 0;
}
