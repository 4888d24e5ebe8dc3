/*
 * Checks the conversion between wall-clock times and text in both directions. Most tables pair
 * literal instants with exact strings, and a randomized test feeds the formatter's output back to
 * the parser. The RFC 3339 functions are tested without setting a zone, while the tests of
 * local-time output run on a fixture that changes the TZ environment variable. That variable is
 * shared by the whole process, so a zone has to be chosen before the call that formats, and the
 * fixture puts the earlier setting back after the test.
 */
#include "lib/core/timefmt.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>

namespace quarvel {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2024-05-01T10:00:00Z
constexpr WallTime kMay1 = WallTime(seconds(1714557600));
// 2024-01-15T10:00:00Z
constexpr WallTime kJan15 = WallTime(seconds(1705312800));

// Sets the process's local zone for one test and restores the previous one afterwards.
class LocalZoneTest : public ::testing::Test {
 protected:
  // The value is copied into a string because the pointer from getenv may stop being valid once
  // setenv changes the variable.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  // An unset TZ and an empty one mean different things to the C library (system default as against
  // UTC in glibc), so a variable that was absent is removed again instead of being set to "".
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Changing the environment alone does not update the C library's zone data; tzset makes it
    // read TZ again, so later tests see the restored zone.
    tzset();
  }
  // May be called repeatedly within a test: SetUp has already kept the original value, so
  // switching zones in a loop does not affect what TearDown restores.
  static void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  // Holds no value when TZ was unset before the test.
  std::optional<std::string> saved_;
};

// The nanosecond form drops trailing zeros, and the point too when the fraction is zero. The
// whole-second form rounds down towards the past, not towards zero: one nanosecond before the
// epoch is 23:59:59 on 1969-12-31, not 00:00:00 on 1970-01-01.
TEST(FormatRFC3339Test, UTCWithTrimmedOrNoFraction) {
  struct Case {
    WallTime t;
    const char* nano;
    const char* whole;
  };
  // The last two rows are the ends of a signed 64-bit nanosecond count. The maximum is
  // 9223372036.854775807 s after the epoch, which gives the fraction .854775807. The minimum is
  // 9223372036.854775808 s before it, and counting up from the second below gives 1 - .854775808 =
  // .145224192.
  const Case cases[] = {
      {WallTime(), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {kMay1 + milliseconds(500), "2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00Z"},
      {kMay1 + nanoseconds(123456789), "2024-05-01T10:00:00.123456789Z", "2024-05-01T10:00:00Z"},
      {kMay1 + nanoseconds(1), "2024-05-01T10:00:00.000000001Z", "2024-05-01T10:00:00Z"},
      {kMay1 - nanoseconds(1), "2024-05-01T09:59:59.999999999Z", "2024-05-01T09:59:59Z"},
      {WallTime(nanoseconds(-1)), "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
      {WallTime(seconds(1709164800)), "2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {WallTime::max(), "2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16Z"},
      {WallTime::min(), "1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatRFC3339(c.t), c.whole);
  }
}

// A numeric offset is subtracted to reach UTC: 12:00:00.5+02:00 is 10:00:00.5Z, and 05:30-04:30 is
// 10:00Z. A comma is accepted in place of the decimal point.
TEST(ParseRFC3339Test, OffsetsAndFractions) {
  struct Case {
    const char* in;
    WallTime want;
  };
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", kMay1},
      {"2024-05-01T10:00:00.5Z", kMay1 + milliseconds(500)},
      {"2024-05-01T10:00:00,5Z", kMay1 + milliseconds(500)},
      {"2024-05-01T12:00:00.5+02:00", kMay1 + milliseconds(500)},
      {"2024-05-01T05:30:00-04:30", kMay1},
      {"2024-05-01T00:30:00+01:00", kMay1 - hours(10) - minutes(30)},  // the day before in UTC,
      {"2024-05-01T10:00:00.123456789Z", kMay1 + nanoseconds(123456789)},
      {"2024-05-01T10:00:00.1234567899Z", kMay1 + nanoseconds(123456789)},  // past nanoseconds: dropped
      {"2024-02-29T00:00:00Z", WallTime(seconds(1709164800))},
      {"1969-12-31T23:59:59.999999999Z", WallTime(nanoseconds(-1))},
      {"2262-04-11T23:47:16.854775807Z", WallTime::max()},
      {"1677-09-21T00:12:43.145224192Z", WallTime::min()},
  };
  for (const Case& c : cases) {
    Result<WallTime> got = ParseRFC3339(c.in);
    // Stops the test on a failed parse, since the next line reads the value.
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Text();
    // Comparing tick counts makes a mismatch print as two integers, exact to the nanosecond.
    EXPECT_EQ(got->time_since_epoch().count(), c.want.time_since_epoch().count()) << c.in;
  }
}

// Three kinds of message are pinned. A layout mismatch quotes the unread rest of the input and the
// layout element expected there: in "2024-5-01T10:00:00Z" the month needs two digits, so the rest
// starts at "5-01". A field with a bad value is named without the layout, and leftover input is
// reported as extra text.
TEST(ParseRFC3339Test, ErrorTexts) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The last two rows lie one nanosecond outside the limits that the previous test accepts: ...807
  // parses and ...808 does not, ...192 parses and ...191 does not.
  const Case cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2024-05-01 10:00:00Z",
       R"(parsing time "2024-05-01 10:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 10:00:00Z" as "T")"},
      {"2024-5-01T10:00:00Z",
       R"(parsing time "2024-5-01T10:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "5-01T10:00:00Z" as "01")"},
      {"2024-05-01T10:00:00",
       R"(parsing time "2024-05-01T10:00:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2024-05-01T10:00:00+0200",
       R"(parsing time "2024-05-01T10:00:00+0200" as "2006-01-02T15:04:05Z07:00": cannot parse "+0200" as "Z07:00")"},
      {"2024-05-01T10:00:00.Z",
       R"(parsing time "2024-05-01T10:00:00.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2024-05-01T10:00:00z",
       R"(parsing time "2024-05-01T10:00:00z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
      {"2024-13-01T00:00:00Z", R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2024-05-00T00:00:00Z", R"(parsing time "2024-05-00T00:00:00Z": day out of range)"},
      {"2024-05-01T24:00:00Z", R"(parsing time "2024-05-01T24:00:00Z": hour out of range)"},
      {"2024-05-01T10:60:00Z", R"(parsing time "2024-05-01T10:60:00Z": minute out of range)"},
      {"2024-05-01T10:00:60Z", R"(parsing time "2024-05-01T10:00:60Z": second out of range)"},
      {"2024-05-01T10:00:00+24:00",
       R"(parsing time "2024-05-01T10:00:00+24:00": time zone offset hour out of range)"},
      {"2024-05-01T10:00:00Zjunk", R"(parsing time "2024-05-01T10:00:00Zjunk": extra text: "junk")"},
      {"3000-01-01T00:00:00Z", R"(parsing time "3000-01-01T00:00:00Z": time out of range)"},
      {"2262-04-11T23:47:16.854775808Z",
       R"(parsing time "2262-04-11T23:47:16.854775808Z": time out of range)"},
      {"1677-09-21T00:12:43.145224191Z",
       R"(parsing time "1677-09-21T00:12:43.145224191Z": time out of range)"},
  };
  for (const Case& c : cases) {
    Result<WallTime> got = ParseRFC3339(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().Text(), c.want) << c.in;
  }
}

TEST(ParseRFC3339Test, ReadsBackWhatIsFormatted) {
  // A fixed seed gives the same 5000 values on each run, so a failure can be reproduced.
  std::mt19937_64 rng(3339);
  for (int i = 0; i < 5000; ++i) {
    // Nanoseconds within years 1678 to 2261, with all, some or none of the fraction digits.
    const auto raw = static_cast<int64_t>(rng() % (uint64_t{1} << 62)) * (i % 2 == 0 ? 1 : -1);
    // Two rows in three are cut to whole milliseconds, for example 1234567890 to 1234000000, so
    // that the formatter has zeros to trim. Sign goes by i % 2 and precision by i % 3, so both
    // signs occur with both precisions.
    const int64_t ns = i % 3 == 0 ? raw : raw / 1'000'000 * 1'000'000;
    const WallTime t{nanoseconds(ns)};
    const std::string text = FormatRFC3339Nano(t);
    Result<WallTime> back = ParseRFC3339(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().Text();
    ASSERT_EQ(back->time_since_epoch().count(), ns) << text;
  }
}

// The offset is written without a colon, as in "+0200", a form that ParseRFC3339 rejects. Paris
// appears in May and in January because the offset has to come from the date being formatted, not
// from the present one.
TEST_F(LocalZoneTest, ISO8601MillisUsesZForUTCAndNumericOffsetsElsewhere) {
  struct Case {
    const char* zone;
    WallTime t;
    const char* want;
  };
  const Case cases[] = {
      {"UTC", kMay1 + nanoseconds(123999999), "2024-05-01T10:00:00.123Z"},  // milliseconds are truncated
      {"UTC", WallTime(nanoseconds(-1)), "1969-12-31T23:59:59.999Z"},
      {"Europe/Paris", kMay1 + milliseconds(123), "2024-05-01T12:00:00.123+0200"},
      {"Europe/Paris", kJan15, "2024-01-15T11:00:00.000+0100"},
      {"America/New_York", kMay1, "2024-05-01T06:00:00.000-0400"},
      {"Asia/Kolkata", kMay1, "2024-05-01T15:30:00.000+0530"},
  };
  for (const Case& c : cases) {
    UseZone(c.zone);
    EXPECT_EQ(FormatISO8601Millis(c.t), c.want) << c.zone;
  }
}

// The wall-clock fraction is trimmed, but the m= part keeps nine digits and an explicit sign. Its
// seconds are not split into larger units: 100 hours and 7 ns read +360000.000000007, and -1500 ms
// reads -1.500000000.
TEST_F(LocalZoneTest, TimeVShowsZoneAndMonotonicSecondsSinceStart) {
  struct Case {
    const char* zone;
    WallTime t;
    Duration since_start;
    const char* want;
  };
  // Readings are built as this origin plus a chosen distance, so the expected text does not depend
  // on how long the process has been running.
  const MonoTime start = ProcessStartMonotonic();
  const Case cases[] = {
      {"UTC", kMay1 + nanoseconds(123456789), nanoseconds(12345678901),
       "2024-05-01 10:00:00.123456789 +0000 UTC m=+12.345678901"},
      {"UTC", kMay1, Duration::zero(), "2024-05-01 10:00:00 +0000 UTC m=+0.000000000"},
      {"UTC", kMay1 + milliseconds(500), milliseconds(-1500),
       "2024-05-01 10:00:00.5 +0000 UTC m=-1.500000000"},
      {"UTC", kMay1, hours(100) + nanoseconds(7), "2024-05-01 10:00:00 +0000 UTC m=+360000.000000007"},
      {"Europe/Paris", kMay1 + milliseconds(250), seconds(3),
       "2024-05-01 12:00:00.25 +0200 CEST m=+3.000000000"},
      {"Europe/Paris", kJan15, seconds(3), "2024-01-15 11:00:00 +0100 CET m=+3.000000000"},
  };
  for (const Case& c : cases) {
    UseZone(c.zone);
    EXPECT_EQ(FormatTimeV(c.t, start + c.since_start), c.want);
  }
  // The origin was taken when the process started, so a reading taken now is after it.
  EXPECT_LE(start, RealClock()->Monotonic());
}

// The same zone has to give two abbreviations, CEST for the May instant and CET for the January
// one, so the lookup must use the time passed in.
TEST_F(LocalZoneTest, ZoneAbbreviationFollowsTheDate) {
  UseZone("UTC");
  EXPECT_EQ(LocalZoneAbbreviation(kMay1), "UTC");
  UseZone("Europe/Paris");
  EXPECT_EQ(LocalZoneAbbreviation(kMay1), "CEST");
  EXPECT_EQ(LocalZoneAbbreviation(kJan15), "CET");
}

}  // namespace
}  // namespace quarvel
