/*
 * Turns quantity text into a signed 128-bit count of nano-units and back, with the arithmetic in
 * between. Parsing collects the digits without their point, lets the suffix move the point (or
 * multiply the digits by a power of two), then takes the digits down to the nano position as an
 * integer. The arithmetic works on that count alone and saturates at a symmetric limit, while a
 * format carried beside it matters only when text is written. The JSON functions pass through the
 * same parser and writer.
 */
#include "lib/kube/quantity/quantity.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <ostream>
#include <stdexcept>
#include <utility>

namespace quarvel::kube {
namespace {

using u128 = unsigned __int128;
using i128 = __int128;

// The expression is only error text; Parse checks the same shape by hand, character by character.
constexpr char kFormatWrong[] =
    "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";
constexpr char kNumeric[] = "unable to parse numeric part of quantity";
constexpr char kSuffix[] = "unable to parse quantity's suffix";

// This is 2^127 - 1. Its negative is the lowest value ever stored, so negating a stored count
// cannot overflow.
constexpr i128 kMaxNanos = static_cast<i128>(~u128{0} >> 1);
constexpr u128 kNano = 1'000'000'000;
// Binary quantities are capped at the largest 64-bit count of units, as the API server does.
constexpr u128 kBinaryCapNanos = static_cast<u128>(std::numeric_limits<int64_t>::max()) * kNano;
// Decimal exponents beyond this cannot change the outcome (overflow, or rounding up to 1n) for any input
// that fits in memory; clamping keeps the arithmetic on digit positions in range.
constexpr int64_t kExponentClamp = int64_t{1} << 40;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Any mix of these letters passes the scan. "1x" therefore fails as a wrong format, while "1mk"
// gets as far as InterpretSuffix and fails as an unknown suffix.
bool IsSuffixLetter(char c) {
  switch (c) {
    case 'e':
    case 'E':
    case 'i':
    case 'n':
    case 'u':
    case 'm':
    case 'k':
    case 'K':
    case 'M':
    case 'G':
    case 'T':
    case 'P':
      return true;
    default:
      return false;
  }
}

// There is no overflow check: 10^38 is the largest power that fits in 128 bits, and callers must
// keep `n` at or below 38.
u128 Pow10(int n) {
  u128 v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

// v = v * 10 + digit, false on overflow past kMaxNanos.
bool PushDigit(u128& v, unsigned digit) {
  // The limit is rearranged so that the test itself cannot wrap, as v * 10 could.
  if (v > (static_cast<u128>(kMaxNanos) - digit) / 10) return false;
  v = v * 10 + digit;
  return true;
}

// std::to_string has no overload for 128-bit integers. Digits come out last first and are
// reversed; zero needs its own case because the loop would produce no digit.
std::string ToDecimal(u128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// The negation is done in unsigned arithmetic, where it is defined even for -2^127.
u128 Magnitude(i128 v) { return v < 0 ? static_cast<u128>(0) - static_cast<u128>(v) : static_cast<u128>(v); }

i128 Saturate(i128 a, i128 b, bool subtract) {
  i128 out;
  const bool overflow = subtract ? __builtin_sub_overflow(a, b, &out) : __builtin_add_overflow(a, b, &out);
  if (!overflow && out >= -kMaxNanos) return out;
  // Only one direction can overflow for given signs; -2^127 is folded onto -kMaxNanos to keep Neg total.
  if (!overflow) return -kMaxNanos;
  // The sign of `b` alone gives the direction: a sum overflows upward only when `b` is positive, a
  // difference only when `b` is negative.
  return (subtract ? b < 0 : b > 0) ? kMaxNanos : -kMaxNanos;
}

int64_t ClampToInt64(i128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

struct Suffix {
  int base = 10;     // 10 or 2
  int64_t exponent;  // power of the base
  Quantity::Format format;
};

// `out` is written only on success. The table is searched before the exponent form, so "E" alone
// means 10^18, while "E3" falls through and is read as 10^3.
bool InterpretSuffix(std::string_view s, Suffix& out) {
  struct Entry {
    std::string_view text;
    int base;
    int exponent;
    Quantity::Format format;
  };
  static constexpr Entry kTable[] = {
      {"", 10, 0, Quantity::Format::kDecimalSI},   {"n", 10, -9, Quantity::Format::kDecimalSI},
      {"u", 10, -6, Quantity::Format::kDecimalSI}, {"m", 10, -3, Quantity::Format::kDecimalSI},
      {"k", 10, 3, Quantity::Format::kDecimalSI},  {"M", 10, 6, Quantity::Format::kDecimalSI},
      {"G", 10, 9, Quantity::Format::kDecimalSI},  {"T", 10, 12, Quantity::Format::kDecimalSI},
      {"P", 10, 15, Quantity::Format::kDecimalSI}, {"E", 10, 18, Quantity::Format::kDecimalSI},
      {"Ki", 2, 10, Quantity::Format::kBinarySI},  {"Mi", 2, 20, Quantity::Format::kBinarySI},
      {"Gi", 2, 30, Quantity::Format::kBinarySI},  {"Ti", 2, 40, Quantity::Format::kBinarySI},
      {"Pi", 2, 50, Quantity::Format::kBinarySI},  {"Ei", 2, 60, Quantity::Format::kBinarySI},
  };
  for (const Entry& e : kTable) {
    if (e.text == s) {
      out = Suffix{e.base, e.exponent, e.format};
      return true;
    }
  }
  if (s.size() < 2 || (s[0] != 'e' && s[0] != 'E')) return false;
  // A decimal exponent: "e3", "E-6", "e+2".
  std::string_view digits = s.substr(1);
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Refuses a sign without digits, such as "e+".
  if (digits.empty()) return false;
  int64_t exponent = 0;
  for (char c : digits) {
    if (!IsDigit(c)) return false;
    // Refuses an exponent that would not fit in 64 bits, before the multiplication could overflow.
    if (exponent > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return false;
    exponent = exponent * 10 + (c - '0');
  }
  out = Suffix{10, negative ? -exponent : exponent, Quantity::Format::kDecimalExponent};
  return true;
}

// digits (most significant first) *= 2^shift, for shift <= 60.
void MultiplyByPowerOfTwo(std::string& digits, int shift) {
  // With a shift of at most 60, a digit times the factor plus the carry stays far below 128 bits,
  // however long the digit string is.
  const u128 factor = u128{1} << shift;
  u128 carry = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    carry += static_cast<u128>(*it - '0') * factor;
    *it = static_cast<char>('0' + static_cast<int>(carry % 10));
    carry /= 10;
  }
  // The carry left after the first digit can hold many digits itself; they are produced in reverse
  // and put in front.
  std::string head;
  while (carry != 0) {
    head.push_back(static_cast<char>('0' + static_cast<int>(carry % 10)));
    carry /= 10;
  }
  std::reverse(head.begin(), head.end());
  digits.insert(0, head);
}

Error Fail(const char* text) { return New(text); }

// Power of ten between a unit of 10^scale and a nano-unit, bounded well past any value that fits.
int ScaleShift(int scale) { return static_cast<int>(std::clamp<int64_t>(int64_t{scale} + 9, -100, 100)); }

}  // namespace

// The value is held as 0.digits times 10^point. For "100m" the digits are "100" and the point is
// 3, which the suffix moves to 0; the nano position is then 9 digits in, and "100" padded with
// zeros gives 100000000 nano-units.
Result<Quantity> Quantity::Parse(std::string_view s) {
  size_t pos = 0;
  bool negative = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    negative = s[pos] == '-';
    ++pos;
  }
  const size_t number_start = pos;
  std::string digits;
  int64_t point = -1;  // digits before the decimal point; -1 until a point is seen
  for (; pos < s.size() && (IsDigit(s[pos]) || s[pos] == '.'); ++pos) {
    if (s[pos] != '.') {
      digits.push_back(s[pos]);
    } else if (point >= 0) {
      return Fail(kFormatWrong);
    } else {
      point = static_cast<int64_t>(digits.size());
    }
  }
  if (pos == number_start) return Fail(kFormatWrong);
  // The suffix is scanned as letters, an optional sign and digits, in that order. Anything left
  // over is a format error; a well-shaped but unknown suffix gets its own text.
  const size_t suffix_start = pos;
  while (pos < s.size() && IsSuffixLetter(s[pos])) ++pos;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
  while (pos < s.size() && IsDigit(s[pos])) ++pos;
  if (pos != s.size()) return Fail(kFormatWrong);
  Suffix suffix;
  if (!InterpretSuffix(s.substr(suffix_start), suffix)) return Fail(kSuffix);
  if (digits.empty()) return Fail(kNumeric);  // "." or "-.": the pattern matches, but there is no number
  if (point < 0) point = static_cast<int64_t>(digits.size());

  Quantity q;
  q.format_ = suffix.format;
  const size_t first = digits.find_first_not_of('0');
  // The format is already set, so "0Gi" is a zero that still remembers its binary form.
  if (first == std::string::npos) return q;  // zero, whatever the exponent
  // The range tests on `nano_digits` below rely on the first digit being non-zero. "0.05" arrives
  // as "005" with the point at 1 and becomes "5" with the point at -1.
  digits.erase(0, first);
  point -= static_cast<int64_t>(first);
  if (suffix.base == 10) {
    point += std::clamp(suffix.exponent, -kExponentClamp, kExponentClamp);
  } else {
    // The product grows at the front, so the point is remembered as a distance from the end. For
    // "1.5Gi", "15" becomes "16106127360" with one fraction digit, so the point is at 10 and the
    // value is 1610612736.
    const int64_t fraction_digits = static_cast<int64_t>(digits.size()) - point;
    MultiplyByPowerOfTwo(digits, static_cast<int>(suffix.exponent));
    point = static_cast<int64_t>(digits.size()) - fraction_digits;
  }

  // Whole nano-units, rounded up when anything is left below them.
  const int64_t nano_digits = point + 9;
  u128 magnitude = 0;
  bool overflow = false;
  // With no digit at or above the nano position, the value is below 1n but not zero, so it becomes
  // 1n.
  if (nano_digits <= 0) {
    magnitude = 1;
  } else if (nano_digits > 39) {
    overflow = true;
  } else {
    const size_t whole = static_cast<size_t>(nano_digits);
    for (size_t i = 0; i < whole && !overflow; ++i) {
      // Positions past the last digit count as zeros: "1" needs 10 digits and reads as 1000000000.
      overflow = !PushDigit(magnitude, i < digits.size() ? static_cast<unsigned>(digits[i] - '0') : 0u);
    }
    // Any non-zero digit beyond the nano position rounds up: "1.0000000001" becomes 1000000001
    // nano-units.
    if (!overflow && whole < digits.size() && digits.find_first_not_of('0', whole) != std::string::npos) {
      if (magnitude == static_cast<u128>(kMaxNanos)) {
        overflow = true;
      } else {
        ++magnitude;
      }
    }
  }
  // Too large a binary value is capped instead of refused, so the overflow flag is cleared here; a
  // decimal one still fails below.
  if (suffix.format == Format::kBinarySI) {
    if (overflow || magnitude > kBinaryCapNanos) {
      magnitude = kBinaryCapNanos;
      overflow = false;
    }
    // A binary value below one unit cannot be written with a binary suffix.
    if (magnitude < kNano) q.format_ = Format::kDecimalSI;
  }
  if (overflow) return Fail(kNumeric);
  q.nanos_ = negative ? -static_cast<i128>(magnitude) : static_cast<i128>(magnitude);
  return q;
}

Quantity Quantity::MustParse(std::string_view text) {
  Result<Quantity> q = Parse(text);
  if (!q.ok()) {
    throw std::invalid_argument("cannot parse '" + std::string(text) + "': " + q.error().Text());
  }
  return *q;
}

Quantity Quantity::FromInt64(int64_t value, Format format) { return FromScaled(value, 0, format); }

Quantity Quantity::FromMilli(int64_t milli, Format format) { return FromScaled(milli, -3, format); }

Quantity Quantity::FromScaled(int64_t value, int scale, Format format) {
  Quantity q;
  q.format_ = format;
  // The value is widened to 128 bits before it is negated, so the lowest 64-bit integer works too.
  const u128 magnitude = Magnitude(value);
  u128 nanos;
  const int shift = ScaleShift(scale);
  if (shift >= 0) {
    // 64 bits times 10^k stays within 127 bits up to k = 19; beyond that only zero fits.
    if (shift > 19 && magnitude != 0) {
      nanos = static_cast<u128>(kMaxNanos);
    } else {
      // The lower bound on the power matters only for a zero value, which can arrive here with a
      // shift of up to 100.
      nanos = magnitude * Pow10(std::min(shift, 19));
      if (nanos > static_cast<u128>(kMaxNanos)) nanos = static_cast<u128>(kMaxNanos);
    }
  } else if (shift < -20) {
    // The divisor would be above 10^20, more than any 64-bit magnitude, so every non-zero value
    // rounds up to one nano-unit.
    nanos = magnitude == 0 ? 0 : 1;
  } else {
    const u128 divisor = Pow10(-shift);
    // The remainder decides the rounding: value 15 at scale -10 divides by 10 and gives 2
    // nano-units, not 1.
    nanos = magnitude / divisor + (magnitude % divisor != 0 ? 1 : 0);
  }
  q.nanos_ = value < 0 ? -static_cast<i128>(nanos) : static_cast<i128>(nanos);
  return q;
}

int Quantity::Cmp(const Quantity& other) const {
  return nanos_ < other.nanos_ ? -1 : (nanos_ > other.nanos_ ? 1 : 0);
}

int Quantity::CmpInt64(int64_t other) const { return Cmp(FromInt64(other)); }

void Quantity::Add(const Quantity& other) {
  // This must come before the sum, because it depends on whether the old value was zero.
  if (nanos_ == 0) format_ = other.format_;
  nanos_ = Saturate(nanos_, other.nanos_, false);
}

void Quantity::Sub(const Quantity& other) {
  if (nanos_ == 0) format_ = other.format_;
  nanos_ = Saturate(nanos_, other.nanos_, true);
}

void Quantity::Neg() { nanos_ = -nanos_; }

int64_t Quantity::ScaledValue(int scale) const {
  const int shift = ScaleShift(scale);
  const u128 magnitude = Magnitude(nanos_);
  u128 out;
  if (shift <= 0) {
    // Multiplying: anything past 64 bits is clamped below, so stop as soon as it is that large.
    out = magnitude;
    // Stopping just past 2^64 keeps the product from wrapping, since one more step adds only a
    // factor of ten.
    for (int i = shift; i < 0 && out != 0 && out <= (u128{1} << 64); ++i) out *= 10;
  } else if (shift > 38) {
    // One unit is now larger than the greatest count that can be stored, so any non-zero value is
    // a fraction of it and rounds to 1.
    out = magnitude == 0 ? 0 : 1;
  } else {
    const u128 divisor = Pow10(shift);
    out = magnitude / divisor + (magnitude % divisor != 0 ? 1 : 0);
  }
  // 2^64 lies outside the signed 64-bit range on either side of zero, so ClampToInt64 still turns
  // a capped result into the right limit.
  if (out > (u128{1} << 64)) out = u128{1} << 64;
  const i128 signed_out = static_cast<i128>(out);
  return ClampToInt64(nanos_ < 0 ? -signed_out : signed_out);
}

double Quantity::AsApproximateFloat64() const { return static_cast<double>(nanos_) / 1e9; }

std::string Quantity::String() const {
  if (nanos_ == 0) return "0";
  const u128 magnitude = Magnitude(nanos_);
  const std::string sign = nanos_ < 0 ? "-" : "";
  Format format = format_;
  if (format == Format::kBinarySI && (magnitude < 1024 * kNano || magnitude % kNano != 0)) {
    // Small or fractional binary values would need a rounded or odd-looking binary text.
    format = Format::kDecimalSI;
  }
  if (format == Format::kBinarySI) {
    static constexpr std::string_view kBinary[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
    u128 units = magnitude / kNano;
    int power = 0;
    // Divides while the result stays whole: 1610612736 units pass through 1572864 to 1536, which
    // 1024 does not divide, giving "1536Mi".
    while (power < 6 && units % 1024 == 0) {
      units /= 1024;
      ++power;
    }
    return sign + ToDecimal(units) + std::string(kBinary[power]);
  }
  u128 mantissa = magnitude;
  int exponent = -9;
  // Ends because zero has already returned; a non-zero number runs out of factors of ten.
  while (mantissa % 10 == 0) {
    mantissa /= 10;
    ++exponent;
  }
  // Down to a multiple of three; this never exceeds the original magnitude.
  const int excess = ((exponent % 3) + 3) % 3;
  // For 0.5 the loop leaves mantissa 5 and exponent -1. The excess is 2, so this becomes 500 with
  // exponent -3, written "500m".
  mantissa *= Pow10(excess);
  exponent -= excess;
  if (format == Format::kDecimalExponent) {
    return sign + ToDecimal(mantissa) + (exponent == 0 ? std::string() : "e" + std::to_string(exponent));
  }
  if (exponent > 18) {
    // No SI suffix above exa: keep "E" with a longer mantissa.
    mantissa *= Pow10(exponent - 18);
    // 10^21 units arrive as mantissa 1 with exponent 21 and are written as "1000E".
    exponent = 18;
  }
  static constexpr std::string_view kDecimal[] = {"n", "u", "m", "", "k", "M", "G", "T", "P", "E"};
  // The exponent is a multiple of three from -9 to 18, so the index runs from 0 ("n") through 3
  // (no suffix) to 9 ("E").
  return sign + ToDecimal(mantissa) + std::string(kDecimal[(exponent + 9) / 3]);
}

std::ostream& operator<<(std::ostream& os, const Quantity& q) { return os << q.String(); }

Result<Quantity> QuantityFromJson(const nlohmann::json& j) {
  if (j.is_null()) return Quantity();
  if (j.is_string()) {
    std::string_view text = j.get_ref<const std::string&>();
    const size_t begin = text.find_first_not_of(" \t\n\r\v\f");
    // A string of blanks only gives the same error as an empty one.
    if (begin == std::string_view::npos) return Quantity::Parse("");
    const size_t end = text.find_last_not_of(" \t\n\r\v\f");
    return Quantity::Parse(text.substr(begin, end - begin + 1));
  }
  // The number goes through its JSON text. A large double can be dumped as "1e+20", which the
  // parser accepts as a decimal exponent.
  if (j.is_number()) return Quantity::Parse(j.dump());
  return New(fmt::format("cannot read a quantity from JSON {}", j.type_name()));
}

void to_json(nlohmann::json& j, const Quantity& q) { j = q.String(); }

void from_json(const nlohmann::json& j, Quantity& q) {
  Result<Quantity> parsed = QuantityFromJson(j);
  // nlohmann's conversion hook has no way to return an error, so a failed parse has to leave as an
  // exception.
  if (!parsed.ok()) throw nlohmann::json::other_error::create(501, parsed.error().Text(), &j);
  q = *parsed;
}

}  // namespace quarvel::kube
