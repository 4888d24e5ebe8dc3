/*
 * Checks the conversions between text and bool, integers and doubles, and the quoting of strings
 * for messages. Parsers are held to exact values or exact error texts, and a failure must also be
 * reachable as a NumError. Formatting is tested by tables and, for doubles, by reading random
 * values back through ParseFloat and comparing the bits. ExpectResult serves the integer and float
 * tables, whose rows hold either a value or an error text.
 */
#include "lib/core/strconv.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <variant>

namespace quarvel::strconv {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ParseBoolTest, AcceptsOnlyTheTwelveSpellings) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) {
    Result<bool> r = ParseBool(s);
    ASSERT_TRUE(r.ok()) << s;
    EXPECT_TRUE(*r) << s;
  }
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) {
    Result<bool> r = ParseBool(s);
    ASSERT_TRUE(r.ok()) << s;
    EXPECT_FALSE(*r) << s;
  }
  // Near misses: mixed case, a trailing space and other common words for yes must be refused, not
  // trimmed or folded.
  for (const char* s : {"", "yes", "tRUE", "1 ", "2", "on"}) {
    EXPECT_FALSE(ParseBool(s).ok()) << s;
  }
  Result<bool> bad = ParseBool("yes");
  EXPECT_EQ(bad.error().Text(), R"(strconv.ParseBool: parsing "yes": invalid syntax)");
  // The parts of the message are also kept as separate fields, with the input unquoted, so callers
  // need not pick the text apart.
  const NumError* node = As<NumError>(bad.error());
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->func, "ParseBool");
  EXPECT_EQ(node->input, "yes");
  EXPECT_EQ(node->reason, "invalid syntax");
}

// An expected value, or the expected error text.
template <typename T>
using Want = std::variant<T, const char*>;

// The type held by want decides the branch: a C string means that the parse must fail with that
// text, anything else that it must succeed with that value. A failed ASSERT returns from this
// helper only, so the caller's loop still goes on to its remaining rows.
template <typename T>
void ExpectResult(const Result<T>& got, const Want<T>& want, std::string_view input) {
  if (std::holds_alternative<const char*>(want)) {
    ASSERT_FALSE(got.ok()) << input;
    EXPECT_EQ(got.error().Text(), std::get<const char*>(want)) << input;
    // The text alone could come from a plain error; this makes sure the typed node is there too.
    EXPECT_NE(As<NumError>(got.error()), nullptr) << input;
  } else {
    ASSERT_TRUE(got.ok()) << input << ": " << got.error().Text();
    EXPECT_EQ(*got, std::get<T>(want)) << input;
  }
}

TEST(ParseIntTest, SignsRangesAndSyntax) {
  struct Case {
    const char* in;
    int bits;
    Want<int64_t> want;
  };
  // bits narrows the accepted range while the result stays int64_t: with 8 bits, 127 and -128
  // pass, 128 and -129 do not. Leading zeros don't switch the base, so "-0012" is -12, not the
  // octal -10. The expected texts are raw strings, so the \n in the last row is a backslash and an
  // n, as quoting must produce.
  const Case cases[] = {
      {"0", 64, int64_t{0}},
      {"+5", 64, int64_t{5}},
      {"-0012", 64, int64_t{-12}},
      {"9223372036854775807", 64, INT64_MAX},
      {"-9223372036854775808", 64, INT64_MIN},
      {"9223372036854775808", 64, R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 64, R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"127", 8, int64_t{127}},
      {"-128", 8, int64_t{-128}},
      {"128", 8, R"(strconv.ParseInt: parsing "128": value out of range)"},
      {"-129", 8, R"(strconv.ParseInt: parsing "-129": value out of range)"},
      {"2147483648", 32, R"(strconv.ParseInt: parsing "2147483648": value out of range)"},
      // The first overflow ends the scan: what follows it is never looked at.
      {"256x", 8, R"(strconv.ParseInt: parsing "256x": value out of range)"},
      {"99999999999999999999x", 64,
       R"(strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
      {"", 64, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"+", 64, R"(strconv.ParseInt: parsing "+": invalid syntax)"},
      {"--1", 64, R"(strconv.ParseInt: parsing "--1": invalid syntax)"},
      {" 5", 64, R"(strconv.ParseInt: parsing " 5": invalid syntax)"},
      {"1_000", 64, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"0x10", 64, R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {"5s", 64, R"(strconv.ParseInt: parsing "5s": invalid syntax)"},
      {"1\n", 64, R"(strconv.ParseInt: parsing "1\n": invalid syntax)"},
  };
  for (const Case& c : cases) ExpectResult(ParseInt(c.in, c.bits), c.want, c.in);
}

TEST(ParseUintTest, NoSignAtAllAndRanges) {
  struct Case {
    const char* in;
    int bits;
    Want<uint64_t> want;
  };
  // Unlike ParseInt, a leading '+' is a syntax error here, and "-1" is bad syntax, not out of
  // range. 18446744073709551616 is 2^64, one past the largest 64-bit value.
  const Case cases[] = {
      {"0", 64, uint64_t{0}},
      {"18446744073709551615", 64, UINT64_MAX},
      {"18446744073709551616", 64,
       R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
      {"4294967295", 32, uint64_t{4294967295}},
      {"4294967296", 32, R"(strconv.ParseUint: parsing "4294967296": value out of range)"},
      {"65535", 16, uint64_t{65535}},
      {"65536", 16, R"(strconv.ParseUint: parsing "65536": value out of range)"},
      {"-1", 64, R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"+5", 64, R"(strconv.ParseUint: parsing "+5": invalid syntax)"},
      {" 5", 64, R"(strconv.ParseUint: parsing " 5": invalid syntax)"},
      {"", 64, R"(strconv.ParseUint: parsing "": invalid syntax)"},
  };
  for (const Case& c : cases) ExpectResult(ParseUint(c.in, c.bits), c.want, c.in);
}

TEST(ParseFloatTest, ValuesSpecialsAndErrors) {
  struct Case {
    const char* in;
    Want<double> want;
  };
  // Hex digits are scaled by a power of two: 0x1.8p1 is 1.5 * 2 = 3, and 0x1p1024 is just past the
  // largest double. In "0x1e3" the e is a digit, so the exponent that hex requires is missing. A
  // number too large is an error with either sign, but one too small gives zero. A sign is fine
  // before inf but not before nan.
  const Case cases[] = {
      {"1.5", 1.5},
      {"-2", -2.0},
      {"+.5", 0.5},
      {"5.", 5.0},
      {"007", 7.0},
      {"1e3", 1000.0},
      {"1E-3", 0.001},
      {"2.5e+2", 250.0},
      {"0.1000000000000000055511151231257827", 0.1},
      {"1.7976931348623157e308", DBL_MAX},
      {"4.9e-324", 4.9e-324},
      {"0x1.8p1", 3.0},
      {"-0X1P-2", -0.25},
      {"0x.8p1", 1.0},
      {"inf", kInf},
      {"+Inf", kInf},
      {"-INFINITY", -kInf},
      {"1e309", R"(strconv.ParseFloat: parsing "1e309": value out of range)"},
      {"-1e309", R"(strconv.ParseFloat: parsing "-1e309": value out of range)"},
      {"0x1p1024", R"(strconv.ParseFloat: parsing "0x1p1024": value out of range)"},
      {"1e-400", 0.0},  // underflow is not an error
      {"", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {".", R"(strconv.ParseFloat: parsing ".": invalid syntax)"},
      {"-", R"(strconv.ParseFloat: parsing "-": invalid syntax)"},
      {"e5", R"(strconv.ParseFloat: parsing "e5": invalid syntax)"},
      {".e1", R"(strconv.ParseFloat: parsing ".e1": invalid syntax)"},
      {"1e", R"(strconv.ParseFloat: parsing "1e": invalid syntax)"},
      {"1e+", R"(strconv.ParseFloat: parsing "1e+": invalid syntax)"},
      {"1.2.3", R"(strconv.ParseFloat: parsing "1.2.3": invalid syntax)"},
      {"1_000.5", R"(strconv.ParseFloat: parsing "1_000.5": invalid syntax)"},
      {" 1", R"(strconv.ParseFloat: parsing " 1": invalid syntax)"},
      {"1.5x", R"(strconv.ParseFloat: parsing "1.5x": invalid syntax)"},
      {"0x1", R"(strconv.ParseFloat: parsing "0x1": invalid syntax)"},  // hex needs its exponent
      {"0x", R"(strconv.ParseFloat: parsing "0x": invalid syntax)"},
      {"0x1p", R"(strconv.ParseFloat: parsing "0x1p": invalid syntax)"},
      {"0x1e3", R"(strconv.ParseFloat: parsing "0x1e3": invalid syntax)"},
      {"infin", R"(strconv.ParseFloat: parsing "infin": invalid syntax)"},
      {"+nan", R"(strconv.ParseFloat: parsing "+nan": invalid syntax)"},
      {"nan ", R"(strconv.ParseFloat: parsing "nan ": invalid syntax)"},
  };
  for (const Case& c : cases) ExpectResult(ParseFloat(c.in), c.want, c.in);

  // NaN differs from itself, so these can't go through the table, which compares with ==.
  for (const char* s : {"nan", "NaN", "nAn"}) {
    Result<double> r = ParseFloat(s);
    ASSERT_TRUE(r.ok()) << s;
    EXPECT_TRUE(std::isnan(*r)) << s;
  }
  Result<double> negative_underflow = ParseFloat("-1e-400");
  ASSERT_TRUE(negative_underflow.ok());
  // -0.0 equals 0.0, so the sign needs the separate signbit check.
  EXPECT_EQ(*negative_underflow, 0.0);
  EXPECT_TRUE(std::signbit(*negative_underflow));
}

TEST(QuoteTest, EscapesWhatIsNotPrintable) {
  struct Case {
    // A std::string and not a C string, because one row contains a NUL byte and gives its length
    // explicitly.
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"h\u00e9llo \u263a \u4e16 \U0001f600", "\"h\u00e9llo \u263a \u4e16 \U0001f600\""},  // kept as they are
      {"\ufffd", "\"\ufffd\""},                           // a real replacement character is a symbol
      {"\u0085", R"("\u0085")"},                          // C1 control
      {"\u00a0\u2028\u3000", R"("\u00a0\u2028\u3000")"},  // spaces other than ASCII space
      {"\u00ad\u200b\ufeff", R"("\u00ad\u200b\ufeff")"},  // format characters
      {"\u0378\ue000", R"("\u0378\ue000")"},              // unassigned, private use
      {"\U000e0001\U000f0000", R"("\U000e0001\U000f0000")"},
      {"\xff", R"("\xff")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},                // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xe2\x82\xac\xe2", "\"\u20ac\\xe2\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(QuoteTest, PrintableTableFollowsCategories) {
  struct Case {
    char32_t r;
    bool printable;
  };
  // The rows sit on both sides of boundaries, such as 0xA0 and 0xA1 or 0xE01EF and 0xE01F0. 0xD800
  // is a surrogate and 0x110000 lies beyond Unicode; for both the answer must be false.
  const Case cases[] = {
      {U' ', true},      {U'~', true},    {0x7F, false},   {0xA0, false},   {0xA1, true},
      {0xAD, false},     {0x300, true},   {0x2028, false}, {0x2029, false}, {0x3000, false},
      {0xD800, false},   {0xFFFD, true},  {0xFFFE, false}, {0x1F600, true}, {0x10FFFF, false},
      {0x110000, false}, {0x20000, true}, {0xE0100, true}, {0xE01EF, true}, {0xE01F0, false},
  };
  // Prints the code point in hex, as the table writes it.
  for (const Case& c : cases) EXPECT_EQ(IsPrint(c.r), c.printable) << std::hex << static_cast<uint32_t>(c.r);
}

TEST(QuoteBytesTest, EscapesControlsAndNonAsciiBytes) {
  // Where Quote keeps a printable micro sign, QuoteBytes escapes its two bytes. It also writes a
  // tab as \x09, not \t, and lets the byte 0x7f through as it is.
  EXPECT_EQ(QuoteBytes("1\xc2\xb5x"), R"("1\xc2\xb5x")");
  EXPECT_EQ(QuoteBytes("\t\"a\\b\"\x7f"), "\"\\x09\\\"a\\\\b\\\"\x7f\"");
  EXPECT_EQ(QuoteBytes(""), R"("")");
}

TEST(FormatFloatVTest, ShortestDigitsAndExponentThresholds) {
  struct Case {
    double v;
    const char* want;
  };
  // Plain notation covers magnitudes from 0.0001 up to but not including a million: 999999.5 stays
  // plain, while 1e6 becomes "1e+06". The exponent has a sign and at least two digits. The digits
  // are the fewest that still read back to the same double, so 0.1 is not spelled out in full.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123.456, "123.456"},
      {100.0, "100"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000012345, "1.2345e-05"},
      {123456.0, "123456"},
      {999999.5, "999999.5"},
      {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {123456789012345678901.0, "1.2345678901234568e+20"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloatV(c.v), c.want) << c.want;
}

TEST(FormatFloatVTest, ReadsBackExactly) {
  std::mt19937_64 rng(20240501);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns, unlike random numbers from a range, spread over the whole span of
    // exponents and reach both signs.
    const uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // The text "NaN" doesn't carry the sign or payload bits, so the comparison of bits below could
    // not hold.
    if (std::isnan(v)) continue;
    const std::string text = FormatFloatV(v);
    Result<double> back = ParseFloat(text);
    ASSERT_TRUE(back.ok()) << text;
    // Compares bits because == would let a lost minus sign on zero pass.
    ASSERT_EQ(std::memcmp(&*back, &v, sizeof v), 0) << text;
  }
}

TEST(FormatFloatFixedTest, RoundsLikePercentF) {
  struct Case {
    double v;
    int decimals;
    const char* want;
  };
  // 0.125 and 0.375 are exact in binary, so they are true halves at two decimals and go to the
  // even digit: 0.12 and 0.38. A negative value that rounds to zero keeps its sign, as in "-0.00".
  // Infinities and NaN ignore the number of decimals.
  const Case cases[] = {
      {1.5, 6, "1.500000"},
      {2.5, 0, "2"},  // exact halves round to even
      {0.125, 2, "0.12"},
      {0.375, 2, "0.38"},
      {-0.0005, 3, "-0.001"},  // the double is a hair beyond the half
      {-1e-9, 2, "-0.00"},
      {1e21, 1, "1000000000000000000000.0"},
      {kInf, 2, "+Inf"},
      {-kInf, 2, "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), 2, "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloatFixed(c.v, c.decimals), c.want) << c.want;
  // DBL_MAX has 309 digits before the point; the other three characters are the point and two
  // decimals. A fixed buffer sized for everyday numbers would fail here.
  EXPECT_EQ(FormatFloatFixed(DBL_MAX, 2).size(), 309u + 3u);
}

}  // namespace
}  // namespace quarvel::strconv
