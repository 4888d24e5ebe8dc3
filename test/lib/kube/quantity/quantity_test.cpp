/*
 * Checks a Kubernetes resource quantity: an exact number with a preferred way of writing it. Parse
 * turns text into a value plus a format, String writes the canonical form, and the arithmetic,
 * comparison, integer and JSON tests all build on those two. The value is held to a nano-unit,
 * finer input rounds away from zero, and results beyond the range are clamped or refused depending
 * on the call. Comparison looks at the value alone, so quantities written in different formats can
 * be equal.
 */
#include "lib/kube/quantity/quantity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace quarvel::kube {
namespace {

using Format = Quantity::Format;

// The three messages reflect how far the parser got: the overall shape, then the suffix, then the
// number. The tests compare them whole.
constexpr char kFormatWrong[] =
    "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";
constexpr char kNumeric[] = "unable to parse numeric part of quantity";
constexpr char kSuffix[] = "unable to parse quantity's suffix";
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// MustParse throws on bad text, so a mistyped table entry fails its test instead of yielding a
// wrong value.
Quantity Q(const char* text) { return Quantity::MustParse(text); }

struct CanonicalCase {
  const char* input;
  const char* canonical;
  Format format;
};

// The canonical form takes the largest suffix that leaves a whole number: 1000m becomes 1, but
// 1500m stays because 1.5 is not whole. Exponents move in steps of three, so 1e1 prints as 10 and
// 1e-1 as 100e-3. A binary quantity that is not a whole number of units falls back to decimal
// suffixes: 1.1Gi is 1181116006.4 units and prints as 1181116006400m.
TEST(QuantityTest, ParsesAndWritesTheCanonicalText) {
  const CanonicalCase cases[] = {
      {"0", "0", Format::kDecimalSI},
      {"-0", "0", Format::kDecimalSI},
      {"0Gi", "0", Format::kBinarySI},
      {"0e9", "0", Format::kDecimalExponent},
      {"000.000", "0", Format::kDecimalSI},
      {"1", "1", Format::kDecimalSI},
      {"+1", "1", Format::kDecimalSI},
      {"01", "1", Format::kDecimalSI},
      {"1.", "1", Format::kDecimalSI},
      {"1.000", "1", Format::kDecimalSI},
      {".5", "500m", Format::kDecimalSI},
      {"0.5", "500m", Format::kDecimalSI},
      {"100m", "100m", Format::kDecimalSI},
      {"1000m", "1", Format::kDecimalSI},
      {"1500m", "1500m", Format::kDecimalSI},
      {"1.5", "1500m", Format::kDecimalSI},
      {"0.1", "100m", Format::kDecimalSI},
      {"0.0001", "100u", Format::kDecimalSI},
      {"1000", "1k", Format::kDecimalSI},
      {"1500", "1500", Format::kDecimalSI},
      {"1.5k", "1500", Format::kDecimalSI},
      {"12M", "12M", Format::kDecimalSI},
      {"1E", "1E", Format::kDecimalSI},
      {"1000E", "1000E", Format::kDecimalSI},
      {"-250m", "-250m", Format::kDecimalSI},
      // Nothing finer than a nano-unit: the remainder rounds away from zero.
      {"1n", "1n", Format::kDecimalSI},
      {"0.0000000001", "1n", Format::kDecimalSI},
      {"-0.0000000001", "-1n", Format::kDecimalSI},
      {"1.0000000001", "1000000001n", Format::kDecimalSI},
      {"1e-99", "1e-9", Format::kDecimalExponent},
      // Exponent forms keep the exponent form, at a multiple of three.
      {"1e3", "1e3", Format::kDecimalExponent},
      {"1E3", "1e3", Format::kDecimalExponent},
      {"1e+3", "1e3", Format::kDecimalExponent},
      {"1000e0", "1e3", Format::kDecimalExponent},
      {"1e1", "10", Format::kDecimalExponent},
      {"1.5e3", "1500", Format::kDecimalExponent},
      {"1e-1", "100e-3", Format::kDecimalExponent},
      {"12e-6", "12e-6", Format::kDecimalExponent},
      {"1e21", "1e21", Format::kDecimalExponent},
      // Binary stays binary when it is a whole number of units of at least 1Ki.
      {"1Ki", "1Ki", Format::kBinarySI},
      {"-1Ki", "-1Ki", Format::kBinarySI},
      {"100Ki", "100Ki", Format::kBinarySI},
      {"1024Mi", "1Gi", Format::kBinarySI},
      {"1025Mi", "1025Mi", Format::kBinarySI},
      {"1Gi", "1Gi", Format::kBinarySI},
      {"1.5Gi", "1536Mi", Format::kBinarySI},
      {"0.5Gi", "512Mi", Format::kBinarySI},
      {"0.5Ki", "512", Format::kBinarySI},
      {"1.1Gi", "1181116006400m", Format::kBinarySI},
      {"0.1Ki", "102400m", Format::kBinarySI},
      {"0.0001Ki", "102400u", Format::kDecimalSI},  // below one unit it is no longer binary
      {"7Ei", "7Ei", Format::kBinarySI},
      {"1000.5Ki", "1024512", Format::kBinarySI},  // not a whole number of Ki: plain digits
      // Binary values are capped at the largest 64-bit count of units.
      {"8Ei", "9223372036854775807", Format::kBinarySI},
      {"-1000000Ei", "-9223372036854775807", Format::kBinarySI},
  };
  for (const CanonicalCase& c : cases) {
    SCOPED_TRACE(c.input);
    Result<Quantity> q = Quantity::Parse(c.input);
    ASSERT_TRUE(q.ok()) << q.error().Text();
    EXPECT_EQ(q->String(), c.canonical);
    EXPECT_EQ(q->format(), c.format);
    // The canonical text reads back to the same value and the same text.
    Result<Quantity> again = Quantity::Parse(q->String());
    ASSERT_TRUE(again.ok()) << again.error().Text();
    // Equality is by value, and the format is left unchecked because the text may not carry it:
    // 0Gi prints as 0, which reads back as decimal.
    EXPECT_EQ(*again, *q);
    EXPECT_EQ(again->String(), c.canonical);
  }
}

TEST(QuantityTest, RefusesMalformedText) {
  const std::pair<const char*, const char*> cases[] = {
      {"", kFormatWrong},
      {"+", kFormatWrong},
      {"abc", kFormatWrong},
      {" 1", kFormatWrong},
      {"1 ", kFormatWrong},
      {"1.2.3", kFormatWrong},
      {"1.1.M", kFormatWrong},
      {"1+1.0M", kFormatWrong},
      {"1e--3", kFormatWrong},
      {"1Gi ", kFormatWrong},
      {"1x", kFormatWrong},
      {"1i", kSuffix},
      {".5i", kSuffix},
      {"0.1mi", kSuffix},
      {"1e", kSuffix},
      {"-3.01e-", kSuffix},
      {"1ee3", kSuffix},
      {"1Ki5", kSuffix},
      {"1m1", kSuffix},
      {"1KI", kFormatWrong},
      {"1e99999999999999999999", kSuffix},
      {".", kNumeric},
      {"-.k", kNumeric},
      {"1e99", kNumeric},
      {"200000000000000000000E", kNumeric},
      // One nano-unit past the largest magnitude, directly and by rounding up.
      {"170141183460469231731687303715.884105728", kNumeric},
      {"-170141183460469231731687303715.8841057271", kNumeric},
  };
  for (const auto& [input, text] : cases) {
    SCOPED_TRACE(input);
    Result<Quantity> q = Quantity::Parse(input);
    ASSERT_FALSE(q.ok()) << q->String();
    EXPECT_EQ(q.error().Text(), text);
  }
  try {
    Quantity::MustParse("1x");
    // Reached only if nothing was thrown; without it, accepting bad text would pass unnoticed.
    ADD_FAILURE() << "MustParse accepted 1x";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), std::string("cannot parse '1x': ") + kFormatWrong);
  }
}

TEST(QuantityTest, ValuesRoundAwayFromZero) {
  struct Case {
    const char* input;
    int64_t value;
    int64_t milli;
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"100m", 1, 100},
      {"1.5", 2, 1500},
      {"-1.5", -2, -1500},
      {"1n", 1, 1},
      {"-1n", -1, -1},
      {"1500u", 1, 2},
      {"1Gi", 1073741824, 1073741824000},
      {"8Ei", kInt64Max, kInt64Max},  // clamped to 64 bits
      {"-100E", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Q(c.input).Value(), c.value);
    EXPECT_EQ(Q(c.input).MilliValue(), c.milli);
  }
  EXPECT_EQ(Q("1.5Gi").ScaledValue(6), 1611);  // 1610.612736 M
  // The argument is a power of ten: -1 counted in thousands is -0.001, which rounds away from zero
  // to -1. With -9 the same call counts nano-units.
  EXPECT_EQ(Q("-1").ScaledValue(3), -1);
  EXPECT_EQ(Q("1").ScaledValue(-9), 1000000000);
  EXPECT_DOUBLE_EQ(Q("250m").AsApproximateFloat64(), 0.25);
}

TEST(QuantityTest, ComparesByValueWhateverTheForm) {
  struct Case {
    const char* a;
    const char* b;
    int cmp;
  };
  // Binary and decimal suffixes lie close together but are not equal: 1E is 10^18, less than 1Ei
  // at 2^60, and 1Ki is 1024 against 1000 for 1k.
  const Case cases[] = {
      {"1Gi", "1073741824", 0}, {"100m", "0.1", 0}, {"1e3", "1k", 0},     {"1", "999m", 1},
      {"-1", "0", -1},          {"1Ki", "1k", 1},   {"1n", "0", 1},       {"-1Ki", "-1k", -1},
      {"999999999n", "1", -1},  {"1E", "1Ei", -1},  {"1000E", "1e21", 0}, {"0Gi", "0m", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(Q(c.a).Cmp(Q(c.b)), c.cmp);
    // Swapping the operands must flip the sign, and == must agree with a result of 0.
    EXPECT_EQ(Q(c.b).Cmp(Q(c.a)), -c.cmp);
    EXPECT_EQ(Q(c.a) == Q(c.b), c.cmp == 0);
  }
  EXPECT_EQ(Q("1").CmpInt64(1), 0);
  // One milli-unit over is enough to compare greater, so the fraction is not rounded off before
  // comparing.
  EXPECT_EQ(Q("1001m").CmpInt64(1), 1);
  EXPECT_TRUE(Q("0Mi").IsZero());
  EXPECT_FALSE(Q("1n").IsZero());
  EXPECT_EQ(Q("-3").Sign(), -1);
}

// Add and Sub change the left operand in place. If it is zero it takes the format of the right
// one, which is why 0m plus 1Gi prints 1Gi. Mixed magnitudes lose nothing: 1n plus 0.1 is
// 100000001n.
TEST(QuantityTest, AddAndSubAreExactAndAZeroTakesTheOtherFormat) {
  struct Case {
    const char* a;
    const char* b;
    const char* sum;
    const char* difference;
  };
  const Case cases[] = {
      {"0m", "1Gi", "1Gi", "-1Gi"},
      {"1Gi", "512Mi", "1536Mi", "512Mi"},
      {"100m", "900m", "1", "-800m"},
      {"1", "1500m", "2500m", "-500m"},
      {"1e3", "1", "1001", "999"},
      {"0", "1e3", "1e3", "-1e3"},
      {"1n", "0.1", "100000001n", "-99999999n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " and " + c.b);
    Quantity sum = Q(c.a);
    sum.Add(Q(c.b));
    EXPECT_EQ(sum.String(), c.sum);
    // Starts again from the input, because sum has already been changed by Add.
    Quantity difference = Q(c.a);
    difference.Sub(Q(c.b));
    EXPECT_EQ(difference.String(), c.difference);
  }
  // Past the representable range the sum saturates instead of wrapping around.
  const Quantity top = Q("170141183460469231731687303715.884105727");
  Quantity over = top;
  over.Add(top);
  EXPECT_EQ(over, top);
  Quantity under = top;
  // Goes to the lowest value first, then subtracts further. The result stops at minus the same
  // magnitude, so the range is symmetric and Neg has a counterpart for both ends.
  under.Neg();
  under.Sub(top);
  EXPECT_EQ(under.String(), "-170141183460469231731687303715884105727n");
}

// The second argument of FromScaled is a power of ten, so -5 with 3 is -5000, written -5k. The
// format defaults to decimal for FromInt64, and 1024 becomes 1Ki only because binary is asked for.
TEST(QuantityTest, BuildsFromIntegers) {
  EXPECT_EQ(Quantity::FromInt64(1024, Format::kBinarySI).String(), "1Ki");
  EXPECT_EQ(Quantity::FromInt64(1000).String(), "1k");
  EXPECT_EQ(Quantity::FromMilli(1500).String(), "1500m");
  EXPECT_EQ(Quantity::FromMilli(-2000).String(), "-2");
  EXPECT_EQ(Quantity::FromScaled(-5, 3).String(), "-5k");
  EXPECT_EQ(Quantity::FromScaled(5, -12).String(), "1n");  // rounded up, never zero
  // Far out of range, yet it saturates at the maximum where Parse would refuse such a number.
  EXPECT_EQ(Quantity::FromScaled(kInt64Max, 100), Q("170141183460469231731687303715.884105727"));
}

TEST(QuantityTest, JsonIsTheCanonicalString) {
  nlohmann::json j = Q("1.5Gi");
  EXPECT_EQ(j, nlohmann::json("1536Mi"));
  EXPECT_EQ(nlohmann::json::parse(R"({"cpu":"500m"})").at("cpu").get<Quantity>(), Q("0.5"));

  // JSON input is more lenient than Parse: surrounding spaces are trimmed, though " 1" is
  // malformed as plain text, bare numbers are accepted, and null reads as zero. A boolean is still
  // refused, and an empty string is an error, not zero.
  const std::pair<nlohmann::json, const char*> reads[] = {
      {nlohmann::json(" 1Gi "), "1Gi"},
      {nlohmann::json(0.5), "500m"},
      {nlohmann::json(3), "3"},
      {nlohmann::json(nullptr), "0"},
  };
  for (const auto& [input, text] : reads) {
    SCOPED_TRACE(input.dump());
    Result<Quantity> q = QuantityFromJson(input);
    ASSERT_TRUE(q.ok()) << q.error().Text();
    EXPECT_EQ(q->String(), text);
  }
  EXPECT_FALSE(QuantityFromJson(nlohmann::json(true)).ok());
  EXPECT_EQ(QuantityFromJson(nlohmann::json("")).error().Text(), kFormatWrong);
  // get<Quantity>() has no way to return an error result, so the parse failure surfaces as the
  // JSON library's own exception with the message inside.
  EXPECT_THAT([] { (void)nlohmann::json("1x").get<Quantity>(); },
              ::testing::ThrowsMessage<nlohmann::json::other_error>(::testing::HasSubstr(kFormatWrong)));
  EXPECT_EQ(fmt::format("{}", Q("1000m")), "1");
}

}  // namespace
}  // namespace quarvel::kube
