/*
 * Checks that text and 64-bit nanosecond durations convert into one another: reading signed sums
 * of units, the exact error texts, formatting, and the conversion to floating-point seconds.
 * Tables pair an input with the expected result, and a random round trip feeds the formatter's
 * output back to the parser. Durations are compared through count(), so a mismatch prints as a
 * plain number of nanoseconds. The tests share no state and can run in any order.
 */
#include "lib/core/duration.h"

#include <gtest/gtest.h>

#include <random>

namespace quarvel {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(ParseDurationTest, ReadsSignedSumsOfUnits) {
  struct Case {
    const char* in;
    Duration want;
  };
  // The last four rows sit on the edges of the range. 2562047h47m16s is 9223372036 seconds, so
  // with .854775807 it makes 2^63-1 ns. The negative side reaches one nanosecond further, which
  // means a parser can't hold the magnitude in a signed 64-bit value and negate it at the end.
  // Fractions are cut, not rounded: 0.8301034832854775807h is 2988.3725398277... seconds, and the
  // row wants 372539827 ns, not ...828.
  const Case cases[] = {
      {"0", Duration::zero()},
      {"-0", Duration::zero()},
      {"+0", Duration::zero()},
      {"0s", Duration::zero()},
      {"5s", seconds(5)},
      {"+5s", seconds(5)},
      {"-2s", seconds(-2)},
      {"300ms", milliseconds(300)},
      {"1h30m", minutes(90)},
      {"1.5h", minutes(90)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"1.0s", seconds(1)},
      {"2ns", nanoseconds(2)},
      {"1us", microseconds(1)},
      {"1\u00b5s", microseconds(1)},  // micro sign
      {"1\u03bcs", microseconds(1)},  // Greek mu
      {"1h1m1s1ms1us1ns",
       hours(1) + minutes(1) + seconds(1) + milliseconds(1) + microseconds(1) + nanoseconds(1)},
      {"-1m30s", seconds(-90)},  // the sign covers the whole sum
      {"39h9m14.425s", hours(39) + minutes(9) + milliseconds(14425)},
      {"1.000000001s", seconds(1) + nanoseconds(1)},
      {"1.0000000001s", seconds(1)},  // below a nanosecond: dropped
      // More fraction digits than 63 bits hold: the extra ones are ignored.
      {"0.100000000000000000000h", minutes(6)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
      {"9223372036854775807ns", Duration::max()},
      {"2562047h47m16.854775807s", Duration::max()},
      {"-9223372036854775808ns", Duration::min()},
      {"-2562047h47m16.854775808s", Duration::min()},
  };
  for (const Case& c : cases) {
    Result<Duration> got = ParseDuration(c.in);
    // A failed ASSERT leaves the test here, so got is not dereferenced below without a value. The
    // error text is built only when the check fails.
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(ParseDurationTest, ErrorTexts) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The texts tell three failures apart: no number where one must start, a number with no unit,
  // and a unit that isn't known. In "1.5.5s" the number ends at the second '.', which also ends a
  // unit, so the unit is empty and counts as missing. Overflow is reported as an invalid duration:
  // 3000000h would be 1.08e19 ns, above 2^63-1 at about 9.22e18, and in "9223372036854775807ns1ns"
  // each term fits but the sum does not.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-.s", R"(time: invalid duration "-.s")"},
      {"1h.s", R"(time: invalid duration "1h.s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"1.5.5s", R"(time: missing unit in duration "1.5.5s")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      {"1h-2m", R"(time: unknown unit "h-" in duration "1h-2m")"},  // a unit runs up to a digit or '.'

      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1\u00b5x", R"(time: unknown unit "\xc2\xb5x" in duration "1\xc2\xb5x")"},
      {"\t1s", R"(time: invalid duration "\x091s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854775807ns1ns", R"(time: invalid duration "9223372036854775807ns1ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const Case& c : cases) {
    Result<Duration> got = ParseDuration(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().Text(), c.want) << c.in;
  }
}

TEST(FormatDurationTest, LargestUnitsFirstSmallUnitsBelowASecond) {
  struct Case {
    Duration d;
    const char* want;
  };
  // From one second up, zero units below the largest are kept, as in "1h0m0s"; 4000 s is 3600 +
  // 6*60 + 40, hence "1h6m40s". Below a second a single unit carries a fraction without trailing
  // zeros, and 999999999 ns stays "999.999999ms" instead of rounding up to a second.
  // Duration::min() is here because its magnitude does not fit a signed 64-bit count.
  const Case cases[] = {
      {Duration::zero(), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(-1), "-1ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {microseconds(1), "1\u00b5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(300), "300ms"},
      {nanoseconds(999'999'999), "999.999999ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {seconds(-2), "-2s"},
      {seconds(60), "1m0s"},
      {seconds(4000), "1h6m40s"},
      {hours(1), "1h0m0s"},
      {minutes(90), "1h30m0s"},
      {hours(2) + milliseconds(500), "2h0m0.5s"},
      {hours(26) + nanoseconds(1), "26h0m0.000000001s"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(FormatDurationTest, ParsesBackToTheSameValue) {
  // A fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // Mix full-range values with small ones, where the sub-second units are used.
    const auto raw = static_cast<int64_t>(rng());
    // The remainder keeps the sign of raw, so odd rounds stay within 1999999999 ns on either side
    // of zero.
    const Duration d(i % 2 == 0 ? raw : raw % 2'000'000'000);
    const std::string text = FormatDuration(d);
    Result<Duration> back = ParseDuration(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().Text();
    ASSERT_EQ(back->count(), d.count()) << text;
  }
}

TEST(SecondsTest, SplitsWholeAndFractionalSeconds) {
  // EXPECT_EQ on doubles allows no tolerance: the results must equal the literals exactly. For a
  // negative duration both the whole and the fractional part must count downwards, -1 and -0.5
  // here.
  EXPECT_EQ(Seconds(milliseconds(1500)), 1.5);
  EXPECT_EQ(Seconds(milliseconds(-1500)), -1.5);
  EXPECT_EQ(Seconds(nanoseconds(1)), 1e-9);
  EXPECT_EQ(Seconds(Duration::max()), 9223372036.854775807);
}

}  // namespace
}  // namespace quarvel
