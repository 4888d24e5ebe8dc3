/*
 * Checks how cron specs are parsed, which activation times they yield and how time zones are found
 * by name. The parser table pins the exact error text of rejected specs. The activation table
 * parses a spec and then calls Next repeatedly, passing the previous result back in, so one row
 * covers a run of activations. Times are written as RFC 3339 text in UTC and converted by two
 * small helpers, with the zero WallTime standing for "no activation". The zone tests cover the
 * local-zone setting and the special names.
 */
#include "lib/cron/schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/core/timefmt.h"
#include "lib/cron/location.h"

namespace quarvel::cron {
namespace {

// With five fields the first one is the minute; a sixth adds seconds in front. "60 * * * *" and
// "60 * * * * *" therefore break the limit of different fields but give the same message, as both
// end at 59.
TEST(ParseTest, AcceptsValidSpecsAndRejectsOthersWithTheirReason) {
  struct Case {
    // A std::string and not a char pointer, because one spec contains a NUL byte. That row passes
    // its length, 27, explicitly: 17 characters up to the end of "lin", counting the NUL, and 10
    // for the five " *" pairs. Without it the text would end at "Ber".
    std::string spec;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      // Five and six fields, every field form.
      {"* * * * *", ""},
      {"0 * * * * *", ""},
      {"  */15   0-6 1,15 JAN-mar mon-FRI  ", ""},
      {"0 30 9 ? * SUN", ""},
      {"5/15 * * * *", ""},
      {"0-59/10 8-18/2 1-31/7 */3 *", ""},
      {"0 0 1 dec Sat", ""},
      {"+5 * * * *", ""},
      // Descriptors.
      {"@yearly", ""},
      {"@annually", ""},
      {"@monthly", ""},
      {"@weekly", ""},
      {"@daily", ""},
      {"@midnight", ""},
      {"@hourly", ""},
      {"@every 1h30m", ""},
      {"@every 500ms", ""},
      {"@every   2s", ""},
      // Zone prefixes.
      {"TZ=Europe/Berlin 0 9 * * *", ""},
      {"CRON_TZ=America/New_York @daily", ""},
      {"TZ=UTC * * * * *", ""},
      {"TZ=Etc/GMT+5 * * * * *", ""},
      // Field counts.
      {"", "empty spec string"},
      {"   ", "empty spec string"},
      {"* * * *", "expected 5 to 6 fields, found 4: [* * * *]"},
      {"0 0 * * * * 2024", "expected 5 to 6 fields, found 7: [0 0 * * * * 2024]"},
      // Bounds of each field.
      {"60 * * * *", "end of range (60) above maximum (59): 60"},
      {"60 * * * * *", "end of range (60) above maximum (59): 60"},
      {"* 24 * * *", "end of range (24) above maximum (23): 24"},
      {"* * 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"* * 32 * *", "end of range (32) above maximum (31): 32"},
      {"* * * 0 *", "beginning of range (0) below minimum (1): 0"},
      {"* * * 13 *", "end of range (13) above maximum (12): 13"},
      {"* * * * 7", "end of range (7) above maximum (6): 7"},
      {"* * * * 0-7", "end of range (7) above maximum (6): 0-7"},
      {"* 1-24/2 * * *", "end of range (24) above maximum (23): 1-24/2"},
      // Malformed ranges, steps and lists.
      {"5-1 * * * *", "beginning of range (5) beyond end of range (1): 5-1"},
      {"*/0 * * * *", "step of range should be a positive number: */0"},
      {"1-2-3 * * * *", "too many hyphens: 1-2-3"},
      {"*/2/3 * * * *", "too many slashes: */2/3"},
      {"*-5 * * * *", "a range cannot start with *: *-5"},
      {"x * * * *", "failed to parse int from x: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"1,,2 * * * *", "failed to parse int from : strconv.ParseInt: parsing \"\": invalid syntax"},
      {"*/x * * * *", "failed to parse int from x: strconv.ParseInt: parsing \"x\": invalid syntax"},
      // Names belong to their own fields, and only in their short form.
      {"jan * * * *", "failed to parse int from jan: strconv.ParseInt: parsing \"jan\": invalid syntax"},
      {"* * * JANUARY *",
       "failed to parse int from JANUARY: strconv.ParseInt: parsing \"JANUARY\": invalid syntax"},
      {"* * * * MON-FOO", "failed to parse int from FOO: strconv.ParseInt: parsing \"FOO\": invalid syntax"},
      {"* * * SUN *", "failed to parse int from SUN: strconv.ParseInt: parsing \"SUN\": invalid syntax"},
      // Descriptors.
      {"@fortnightly", "unrecognized descriptor: @fortnightly"},
      {"@every", "unrecognized descriptor: @every"},
      {"@every5m", "unrecognized descriptor: @every5m"},
      {"@every 5", "failed to parse duration 5: time: missing unit in duration \"5\""},
      {"@every 0s", "@every needs a positive duration: 0s"},
      {"@every -1m", "@every needs a positive duration: -1m"},
      {"@daily 0", "unrecognized descriptor: @daily 0"},
      // Zones: unknown ones, and names that try to leave the zone database.
      {"TZ=Europe/Nowhere * * * * *", "bad time zone prefix: unknown time zone \"Europe/Nowhere\""},
      {"TZ=../../etc/passwd * * * * *", "bad time zone prefix: invalid time zone name \"../../etc/passwd\""},
      {"TZ=/etc/passwd * * * * *", "bad time zone prefix: invalid time zone name \"/etc/passwd\""},
      {"CRON_TZ=Europe/../../../etc/passwd * * * * *",
       "bad time zone prefix: invalid time zone name \"Europe/../../../etc/passwd\""},
      {"TZ=Europe\\Berlin * * * * *", "bad time zone prefix: invalid time zone name \"Europe\\\\Berlin\""},
      {"TZ=Europe//Berlin * * * * *", "bad time zone prefix: invalid time zone name \"Europe//Berlin\""},
      {"TZ=Europe/Berlin/ * * * * *", "bad time zone prefix: invalid time zone name \"Europe/Berlin/\""},
      {"TZ=./UTC * * * * *", "bad time zone prefix: invalid time zone name \"./UTC\""},
      {std::string("TZ=Europe/Ber\0lin * * * * *", 27),
       "bad time zone prefix: invalid time zone name \"Europe/Ber\\x00lin\""},
      {"TZ=Europe/Berlin", "missing schedule after time zone prefix: \"TZ=Europe/Berlin\""},
      {"TZ=UTC 61 * * * *", "end of range (61) above maximum (59): 61"},
  };
  for (const Case& c : cases) {
    // UTC is the default zone here; rows with a TZ= or CRON_TZ= prefix name their own.
    Result<SchedulePtr> got = Parse(c.spec, Location::UTC());
    if (c.error.empty()) {
      // The streamed message is evaluated just when the check fails, so error() is not called on a
      // result that holds a schedule.
      EXPECT_TRUE(got.ok()) << c.spec << ": " << got.error().Text();
    } else {
      // Leaves the test if the spec was accepted, because there would be no error to read below.
      ASSERT_FALSE(got.ok()) << c.spec;
      EXPECT_EQ(got.error().Text(), c.error) << c.spec;
    }
  }
}

// Uses EXPECT because the ASSERT macros return without a value and so cannot be used in a function
// that returns one. A bad literal is recorded as a failure and the epoch is returned in its place.
WallTime At(const std::string& rfc3339) {
  Result<WallTime> t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return t.value_or(WallTime{});
}

// The zero WallTime is the epoch itself, so 1970-01-01T00:00:00Z cannot be shown as an activation;
// the table has to stay clear of it.
std::string Show(WallTime t) { return t == WallTime{} ? "none" : FormatRFC3339(t); }

// "Strictly after" means that a start lying exactly on an activation moves on to the following
// one: "30 15 10 * * *" from 10:15:30 gives the next day, while from 10:15:29.999 it gives
// 10:15:30 the same day.
TEST(ScheduleTest, NextGivesSuccessiveActivationsStrictlyAfterTheGivenTime) {
  // How the steps work out: "5/20" in the seconds field starts at 5 and runs to the end of the
  // field, giving 5, 25 and 45. "0-10/5 9-17/4" gives minutes 0, 5, 10 in hours 9, 13, 17, so
  // after 17:10 comes 09:00 on the next day. "@every 1500ms" advances by one whole second here,
  // because activations fall on whole seconds.
  struct Case {
    std::string spec;
    // Wall-clock fields are matched in the zone and the result is shown in UTC. Midnight in
    // Kathmandu, at +05:45, is 18:15Z on the day before. In Berlin 02:30 is 01:30Z on 30 March but
    // 00:30Z on 1 April, after the change to summer time. On 27 October it is first 00:30Z and
    // then, an hour later, 01:30Z.
    std::string zone;  // the zone of specs without a prefix; empty: UTC
    std::string from;
    // The length of this list also sets how often Next is called.
    std::vector<std::string> want;  // successive results of Next, in UTC; "none" for the zero time
  };
  const Case cases[] = {
      // Six fields fire on their second; the fraction of the start is dropped, never rounded.
      {"* * * * * *", "", "2024-05-01T10:00:00.5Z", {"2024-05-01T10:00:01Z", "2024-05-01T10:00:02Z"}},
      {"*/20 * * * * *",
       "",
       "2024-05-01T10:00:00Z",
       {"2024-05-01T10:00:20Z", "2024-05-01T10:00:40Z", "2024-05-01T10:01:00Z"}},
      {"5/20 * * * * *",
       "",
       "2024-05-01T10:00:00Z",
       {"2024-05-01T10:00:05Z", "2024-05-01T10:00:25Z", "2024-05-01T10:00:45Z", "2024-05-01T10:01:05Z"}},
      {"30 15 10 * * *", "", "2024-05-01T10:15:30Z", {"2024-05-02T10:15:30Z"}},
      {"30 15 10 * * *", "", "2024-05-01T10:15:29.999Z", {"2024-05-01T10:15:30Z"}},
      // Five fields fire at second 0.
      {"* * * * *", "", "2024-05-01T10:00:00Z", {"2024-05-01T10:01:00Z", "2024-05-01T10:02:00Z"}},
      {"* * * * *", "", "2024-05-01T10:00:30Z", {"2024-05-01T10:01:00Z"}},
      {"0-10/5 9-17/4 * * *",
       "",
       "2024-05-01T16:00:00Z",
       {"2024-05-01T17:00:00Z", "2024-05-01T17:05:00Z", "2024-05-01T17:10:00Z", "2024-05-02T09:00:00Z"}},
      {"59 23 31 12 *", "", "2024-12-31T23:59:00Z", {"2025-12-31T23:59:00Z"}},
      // Month ends and leap years.
      {"0 0 31 * *",
       "",
       "2024-01-31T00:00:00Z",
       {"2024-03-31T00:00:00Z", "2024-05-31T00:00:00Z", "2024-07-31T00:00:00Z", "2024-08-31T00:00:00Z"}},
      {"0 0 29 2 *", "", "2024-03-01T00:00:00Z", {"2028-02-29T00:00:00Z", "2032-02-29T00:00:00Z"}},
      {"0 0 29 2 *", "", "2096-03-01T00:00:00Z", {"none"}},  // 2100 is no leap year, 2104 is too far
      {"0 0 30 2 *", "", "2024-01-01T00:00:00Z", {"none"}},
      {"0 0 28-31 2 *",
       "",
       "2023-02-27T00:00:00Z",
       {"2023-02-28T00:00:00Z", "2024-02-28T00:00:00Z", "2024-02-29T00:00:00Z"}},
      // Day of month and day of week: either matches when both are restricted, else only the restricted one.
      {"0 0 13 * FRI",
       "",
       "2024-09-01T00:00:00Z",
       {"2024-09-06T00:00:00Z", "2024-09-13T00:00:00Z", "2024-09-20T00:00:00Z", "2024-09-27T00:00:00Z",
        "2024-10-04T00:00:00Z", "2024-10-11T00:00:00Z", "2024-10-13T00:00:00Z", "2024-10-18T00:00:00Z"}},
      {"0 0 * * MON", "", "2024-09-01T00:00:00Z", {"2024-09-02T00:00:00Z", "2024-09-09T00:00:00Z"}},
      {"0 0 ? * mon", "", "2024-09-01T00:00:00Z", {"2024-09-02T00:00:00Z", "2024-09-09T00:00:00Z"}},
      {"0 0 */1 * 1", "", "2024-09-01T00:00:00Z", {"2024-09-02T00:00:00Z", "2024-09-09T00:00:00Z"}},
      {"0 0 1 * ?", "", "2024-09-01T00:00:00Z", {"2024-10-01T00:00:00Z", "2024-11-01T00:00:00Z"}},
      {"0 0 1-31 * MON", "", "2024-09-01T00:00:00Z", {"2024-09-02T00:00:00Z", "2024-09-03T00:00:00Z"}},
      {"0 0 */10 * SUN",
       "",
       "2024-09-01T00:00:00Z",
       {"2024-09-08T00:00:00Z", "2024-09-11T00:00:00Z", "2024-09-15T00:00:00Z", "2024-09-21T00:00:00Z",
        "2024-09-22T00:00:00Z"}},
      {"0 12 * jan,Jul sun", "", "2024-06-29T00:00:00Z", {"2024-07-07T12:00:00Z", "2024-07-14T12:00:00Z"}},
      // Descriptors.
      {"@hourly", "", "2024-05-01T10:00:00Z", {"2024-05-01T11:00:00Z", "2024-05-01T12:00:00Z"}},
      {"@daily", "", "2024-05-01T10:00:00Z", {"2024-05-02T00:00:00Z"}},
      {"@weekly", "", "2024-05-01T10:00:00Z", {"2024-05-05T00:00:00Z", "2024-05-12T00:00:00Z"}},
      {"@monthly", "", "2024-05-01T00:00:00Z", {"2024-06-01T00:00:00Z"}},
      {"@annually", "", "2024-05-01T10:00:00Z", {"2025-01-01T00:00:00Z"}},
      {"@every 90s", "", "2024-05-01T10:00:00.7Z", {"2024-05-01T10:01:30Z", "2024-05-01T10:03:00Z"}},
      {"@every 1500ms", "", "2024-05-01T10:00:00Z", {"2024-05-01T10:00:01Z", "2024-05-01T10:00:02Z"}},
      // Zones: a prefix overrides the default zone; offsets that are not whole hours.
      {"0 9 * * *", "Europe/Berlin", "2024-01-15T00:00:00Z", {"2024-01-15T08:00:00Z"}},
      {"TZ=UTC 0 9 * * *", "Europe/Berlin", "2024-01-15T00:00:00Z", {"2024-01-15T09:00:00Z"}},
      {"TZ=America/New_York 0 9 * * *",
       "",
       "2024-07-01T00:00:00Z",
       {"2024-07-01T13:00:00Z", "2024-07-02T13:00:00Z"}},
      {"CRON_TZ=Asia/Kathmandu @daily", "", "2024-01-01T00:00:00Z", {"2024-01-01T18:15:00Z"}},
      // Berlin springs forward at 02:00 CET on 2024-03-31: 02:30 does not occur that day.
      {"TZ=Europe/Berlin 30 2 * * *",
       "",
       "2024-03-30T00:00:00Z",
       {"2024-03-30T01:30:00Z", "2024-04-01T00:30:00Z"}},
      {"TZ=Europe/Berlin 0 * * * *",
       "",
       "2024-03-30T23:30:00Z",
       {"2024-03-31T00:00:00Z", "2024-03-31T01:00:00Z", "2024-03-31T02:00:00Z"}},
      // ... and falls back at 03:00 CEST on 2024-10-27: 02:30 occurs twice.
      {"TZ=Europe/Berlin 30 2 * * *",
       "",
       "2024-10-26T12:00:00Z",
       {"2024-10-27T00:30:00Z", "2024-10-27T01:30:00Z", "2024-10-28T01:30:00Z"}},
      // New York springs forward at 02:00 EST on 2024-03-10; a daily 03:00 is unaffected.
      {"CRON_TZ=America/New_York 0 3 * * *",
       "",
       "2024-03-09T12:00:00Z",
       {"2024-03-10T07:00:00Z", "2024-03-11T07:00:00Z"}},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that a zone loaded for one row does not carry over to the next.
    Location zone = Location::UTC();
    if (!c.zone.empty()) {
      Result<Location> loaded = Location::Load(c.zone);
      ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
      zone = *loaded;
    }
    // The zone acts as a default: the row with "TZ=UTC" and a Berlin default expects 09:00Z, not
    // 08:00Z.
    Result<SchedulePtr> schedule = Parse(c.spec, zone);
    ASSERT_TRUE(schedule.ok()) << c.spec << ": " << schedule.error().Text();
    WallTime t = At(c.from);
    std::vector<std::string> got;
    // The loop is bounded by the expected list because most of these schedules have no last
    // activation.
    for (size_t i = 0; i < c.want.size(); ++i) {
      // Feeding the result back in tests the strict ordering again, since a Next that returned its
      // own argument would repeat the same time.
      t = (*schedule)->Next(t);
      got.push_back(Show(t));
      // Going on from the zero time would search again from 1970 and add dates that have nothing
      // to do with the row. If "none" comes too early, the shorter list fails the comparison
      // below.
      if (t == WallTime{}) break;
    }
    EXPECT_EQ(got, c.want) << c.spec << " from " << c.from;
  }
}

// An unusable TZ value gives no error here, unlike a bad zone prefix in a spec: it leads to the
// same zone as an unset variable. A POSIX rule such as "CET-1CEST,M3.5.0,M10.5.0/3" is treated
// that way too, while a leading colon is dropped and an empty name means UTC.
TEST(LocationTest, LocalZoneFollowsTheTzVariableAndFallsBackToTheSystemSetting) {
  // A null pointer stands for an unset TZ. The name depends on the machine, so it is read here and
  // not written into the table.
  const std::string system = internal::ResolveLocal(nullptr).name();
  struct Case {
    const char* tz;
    std::string want;
  };
  const Case cases[] = {
      {"Europe/Berlin", "Europe/Berlin"},
      {":America/New_York", "America/New_York"},
      {"", "UTC"},
      {":", "UTC"},
      {"Europe/Nowhere", system},
      {"../../etc/passwd", system},
      {"CET-1CEST,M3.5.0,M10.5.0/3", system},
  };
  // The value is passed as an argument, so the environment stays untouched and nothing has to be
  // restored.
  for (const Case& c : cases) EXPECT_EQ(internal::ResolveLocal(c.tz).name(), c.want) << c.tz;
}

// The fallback given to value_or is the other special location, so a failed load compares unequal
// on a machine whose local zone is not UTC.
TEST(LocationTest, LoadMapsSpecialNamesAndKeepsZonesApart) {
  EXPECT_EQ(Location::Load("").value_or(Location::Local()), Location::UTC());
  EXPECT_EQ(Location::Load("UTC").value_or(Location::Local()), Location::UTC());
  EXPECT_EQ(Location::Load("Local").value_or(Location::UTC()), Location::Local());
  Result<Location> berlin = Location::Load("Europe/Berlin");
  // The lines below dereference the result, so the test must stop here if the zone cannot be
  // loaded.
  ASSERT_TRUE(berlin.ok());
  EXPECT_EQ(berlin->name(), "Europe/Berlin");
  EXPECT_FALSE(*berlin == Location::UTC());
}

}  // namespace
}  // namespace quarvel::cron
