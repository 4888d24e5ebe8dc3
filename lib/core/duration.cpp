#include "lib/core/duration.h"

#include <array>
#include <cstdint>

#include "lib/core/strconv.h"

namespace quarvel {
namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |min int64|

Error Invalid(std::string_view orig) { return New("time: invalid duration " + strconv::QuoteBytes(orig)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00B5s" || u == "\u03BCs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

// Writes v / 10^prec's fraction (".123", trailing zeros and a bare point dropped) before `w` and returns
// the new start; v becomes the integer part.
char* PutFraction(char* w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) *--w = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--w = '.';
  return w;
}

char* PutInt(char* w, uint64_t v) {
  do {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return w;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) return Invalid(orig);

  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !IsDigit(s[0])) return Invalid(orig);

    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (whole > kMaxMagnitude / 10) return Invalid(orig);
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kMaxMagnitude) return Invalid(orig);
    }
    const bool digits_before = i > 0;
    s.remove_prefix(i);

    // Fraction digits beyond what 63 bits hold are read but ignored.
    uint64_t frac = 0;
    double scale = 1;
    bool digits_after = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && IsDigit(s[i]); ++i) {
        if (overflow) continue;
        if (frac > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t next = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        if (next > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      digits_after = i > 0;
      s.remove_prefix(i);
    }
    if (!digits_before && !digits_after) return Invalid(orig);  // "." alone, as in ".s"

    for (i = 0; i < s.size() && s[i] != '.' && !IsDigit(s[i]); ++i) {
    }
    if (i == 0) return New("time: missing unit in duration " + strconv::QuoteBytes(orig));
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return New("time: unknown unit " + strconv::QuoteBytes(unit_text) + " in duration " +
                 strconv::QuoteBytes(orig));
    }
    if (whole > kMaxMagnitude / unit) return Invalid(orig);
    whole *= unit;
    if (frac > 0) {
      // A double is exact enough here: the fraction of the largest unit is at most 3.6e12 ns.
      whole += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (whole > kMaxMagnitude) return Invalid(orig);
    }
    total += whole;
    if (total > kMaxMagnitude) return Invalid(orig);
  }
  if (negative) return Duration(static_cast<int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return Invalid(orig);
  return Duration(static_cast<int64_t>(total));
}

std::string FormatDuration(Duration d) {
  // The longest text is "-2562047h47m16.854775808s".
  std::array<char, 32> buf;
  char* const end = buf.data() + buf.size();
  char* w = end;
  const int64_t n = d.count();
  const bool negative = n < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);

  if (u < 1'000'000'000) {
    // Below a second the unit shrinks so the number keeps an integer part: "1.5ms", "300µs", "2ns".
    int prec = 0;
    *--w = 's';
    if (u == 0) return "0s";
    if (u < 1'000) {
      *--w = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      w -= 2;
      w[0] = '\xC2';  // U+00B5, the micro sign
      w[1] = '\xB5';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = PutFraction(w, u, prec);
    w = PutInt(w, u);
  } else {
    *--w = 's';
    w = PutFraction(w, u, 9);
    w = PutInt(w, u % 60);  // u is whole seconds now
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = PutInt(w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        *--w = 'h';
        w = PutInt(w, u);
      }
    }
  }
  if (negative) *--w = '-';
  return std::string(w, end);
}

double Seconds(Duration d) {
  const int64_t n = d.count();
  const int64_t sec = n / 1'000'000'000;
  const int64_t nsec = n % 1'000'000'000;
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

}  // namespace quarvel
