/*
 * Gathers the build's details and the server's time and writes them as compact JSON. ApiInfo
 * combines both, and the overloads without a clock use the real one. The String methods never
 * throw on malformed text: one field that is not valid UTF-8 makes the whole result empty.
 */
#include "pkg/info/info.h"

#include <nlohmann/json.hpp>

#include "lib/core/timefmt.h"

namespace quarvel::info {
namespace {

// Keys in field order, as peers and people reading `version` output expect.
nlohmann::ordered_json ToJson(const BuildMeta& meta) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Empty fields are left out: with just a version "1.2" this gives {"Version":"1.2"}, and with
  // nothing set {}.
  if (!meta.git_commit.empty()) j["GitCommit"] = meta.git_commit;
  if (!meta.build_date.empty()) j["BuildDate"] = meta.build_date;
  if (!meta.version.empty()) j["Version"] = meta.version;
  return j;
}

nlohmann::ordered_json ToJson(const Time& t) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!t.timezone.empty()) j["Timezone"] = t.timezone;
  j["CurrentTime"] = FormatRFC3339Nano(t.current_time);
  return j;
}

std::string Dump(const nlohmann::ordered_json& j) {
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return "";  // a text that is not valid UTF-8
  }
}

}  // namespace

std::string BuildMeta::String() const { return Dump(ToJson(*this)); }

std::string ServerInfo::String() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["Build"] = ToJson(build);
  j["ServerTime"] = ToJson(server_time);
  return Dump(j);
}

BuildMeta BuildInfo() {
  return BuildMeta{std::string(GitCommit()), std::string(BuildDate()), std::string(Version())};
}

std::pair<std::string, WallTime> TimeInfo(const Clock& clock) {
  // One reading serves both values, so the zone abbreviation belongs to the returned instant even
  // around a daylight-saving change.
  WallTime now = clock.Now();
  return {LocalZoneAbbreviation(now), now};
}

std::pair<std::string, WallTime> TimeInfo() { return TimeInfo(*RealClock()); }

ServerInfo ApiInfo(const Clock& clock) {
  auto [zone, now] = TimeInfo(clock);
  return ServerInfo{BuildInfo(), Time{std::move(zone), now}};
}

ServerInfo ApiInfo() { return ApiInfo(*RealClock()); }

}  // namespace quarvel::info
