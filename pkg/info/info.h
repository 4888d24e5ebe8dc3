// What this build is and what time the server thinks it is: printed by the `version` option and served on
// the router's version path.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "lib/core/clock.h"

namespace quarvel::info {

// Values stamped into the executable when it is built; empty when the build sets none.
std::string_view GitCommit();
std::string_view BuildDate();
std::string_view Version();

// JSON keys "GitCommit", "BuildDate", "Version"; each is left out when empty.
struct BuildMeta {
  std::string git_commit;
  std::string build_date;
  std::string version;

  // The JSON text; empty when it cannot be encoded.
  std::string String() const;
};

// JSON keys "Timezone" (left out when empty) and "CurrentTime" (RFC 3339 with fractional seconds).
struct Time {
  std::string timezone;
  WallTime current_time;
};

// JSON keys "Build" and "ServerTime".
struct ServerInfo {
  BuildMeta build;
  Time server_time;

  // The JSON text; empty when it cannot be encoded.
  std::string String() const;
};

BuildMeta BuildInfo();
// The abbreviation of the local time zone in effect now ("UTC" in UTC) and the current time.
std::pair<std::string, WallTime> TimeInfo(const Clock& clock);
std::pair<std::string, WallTime> TimeInfo();
ServerInfo ApiInfo(const Clock& clock);
ServerInfo ApiInfo();

}  // namespace quarvel::info
