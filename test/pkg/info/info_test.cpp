#include "pkg/info/info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

namespace quarvel::info {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(InfoTest, BuildMetaLeavesOutEmptyFields) {
  struct Case {
    BuildMeta meta;
    std::string json;
  };
  const Case cases[] = {
      {{}, "{}"},
      {{"", "", "1.2.0"}, R"({"Version":"1.2.0"})"},
      {{"abc123", "2024-05-01", ""}, R"({"GitCommit":"abc123","BuildDate":"2024-05-01"})"},
      {{"abc123", "2024-05-01", "1.2.0"},
       R"({"GitCommit":"abc123","BuildDate":"2024-05-01","Version":"1.2.0"})"},
      // A text JSON cannot carry makes the whole record unencodable.
      {{"", "", "v\xff"}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.meta.String(), c.json);
  }
}

TEST(InfoTest, BuildInfoCarriesTheStampedValues) {
  BuildMeta meta = BuildInfo();
  EXPECT_EQ(meta.git_commit, STAMPED_GIT_COMMIT);
  EXPECT_EQ(meta.build_date, STAMPED_BUILD_DATE);
  EXPECT_EQ(meta.version, STAMPED_VERSION);
  if (std::string(STAMPED_GIT_COMMIT).empty() && std::string(STAMPED_BUILD_DATE).empty() &&
      std::string(STAMPED_VERSION).empty()) {
    EXPECT_EQ(meta.String(), "{}");
  }
}

TEST(InfoTest, ServerInfoAlwaysWritesBuildAndTime) {
  ServerInfo info{{}, Time{"", WallTime(seconds(1700000000) + milliseconds(500))}};
  EXPECT_EQ(info.String(), R"({"Build":{},"ServerTime":{"CurrentTime":"2023-11-14T22:13:20.5Z"}})");
}

TEST(InfoTest, ApiInfoReadsZoneAndTimeNow) {
  const char* saved = std::getenv("TZ");
  std::string saved_tz = saved ? saved : "";
  setenv("TZ", "UTC", 1);
  tzset();

  FakeClock clock(WallTime(seconds(1700000000)));
  ServerInfo info = ApiInfo(clock);
  EXPECT_EQ(info.server_time.timezone, "UTC");
  EXPECT_EQ(info.server_time.current_time, clock.Now());
  nlohmann::json j = nlohmann::json::parse(info.String());
  EXPECT_EQ(j["ServerTime"],
            nlohmann::json::parse(R"({"Timezone":"UTC","CurrentTime":"2023-11-14T22:13:20Z"})"));
  EXPECT_EQ(j["Build"], nlohmann::json::parse(BuildInfo().String()));

  if (saved) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace quarvel::info
