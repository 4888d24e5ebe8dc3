// Kubernetes resource quantities ("100m", "0.5", "1Gi", "1e3", "1.5Gi"): exact fixed-point values with the
// text forms, comparison and arithmetic the API server uses for resource requests, limits and usage.
//
// A quantity is held as a signed count of nano-units (10^-9) in 128 bits, so every value the API server
// accepts in practice (its own fast path stops at 64 bits) is exact; parsing rounds anything finer than 1n
// up to the next nano-unit, away from zero, so a non-zero request never becomes zero. Magnitudes above
// about 1.7e29 are refused when parsed and saturate in arithmetic.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "lib/core/result.h"

namespace quarvel::kube {

class Quantity {
 public:
  // How a quantity writes itself; parsing records the form of its suffix.
  enum class Format {
    kDecimalExponent,  // "1e3", "12e-6"
    kBinarySI,         // "Ki" .. "Ei"; falls back to decimal text when the value is not a whole multiple
    kDecimalSI,        // "n", "u", "m", "", "k" .. "E"
  };

  // Zero, decimal SI.
  Quantity() = default;

  // Parses the text forms the API server accepts. Errors carry the API server's texts.
  static Result<Quantity> Parse(std::string_view text);
  // For literals known to be valid; throws std::invalid_argument ("cannot parse '<text>': <reason>").
  static Quantity MustParse(std::string_view text);

  // value, value/1000 and value * 10^scale (rounded away from zero below 1n).
  static Quantity FromInt64(int64_t value, Format format = Format::kDecimalSI);
  static Quantity FromMilli(int64_t milli, Format format = Format::kDecimalSI);
  static Quantity FromScaled(int64_t value, int scale, Format format = Format::kDecimalSI);

  Format format() const { return format_; }
  void set_format(Format f) { format_ = f; }

  bool IsZero() const { return nanos_ == 0; }
  // -1, 0 or 1.
  int Sign() const { return nanos_ < 0 ? -1 : (nanos_ > 0 ? 1 : 0); }
  // -1, 0 or 1 as this is less than, equal to or greater than `other`; the format plays no part.
  int Cmp(const Quantity& other) const;
  int CmpInt64(int64_t other) const;
  // Value equality, whatever the formats.
  friend bool operator==(const Quantity& a, const Quantity& b) { return a.nanos_ == b.nanos_; }

  // A zero quantity takes the format of `other`, so "0" + "1Gi" writes as binary.
  void Add(const Quantity& other);
  void Sub(const Quantity& other);
  void Neg();

  // The value in units of 10^scale, rounded away from zero when not exact and clamped to 64 bits:
  // "100m".Value() is 1 and "-1.5".Value() is -2.
  int64_t ScaledValue(int scale) const;
  int64_t Value() const { return ScaledValue(0); }
  int64_t MilliValue() const { return ScaledValue(-3); }
  // Nearest double, for ratios and percentages only.
  double AsApproximateFloat64() const;

  // Canonical text: the smallest exact mantissa with an exponent that is a multiple of three (ten for
  // binary suffixes), no "+" sign, "0" for zero. "1.5Gi" -> "1536Mi", "0.5" -> "500m", "1000m" -> "1".
  std::string String() const;

 private:
  __int128 nanos_ = 0;
  Format format_ = Format::kDecimalSI;
};

std::ostream& operator<<(std::ostream& os, const Quantity& q);

// JSON form: the canonical text as a string. Reading accepts a string (surrounding blanks ignored), a
// number, or null (zero).
Result<Quantity> QuantityFromJson(const nlohmann::json& j);
void to_json(nlohmann::json& j, const Quantity& q);
// Throws nlohmann::json::other_error with the parse error's text.
void from_json(const nlohmann::json& j, Quantity& q);

}  // namespace quarvel::kube

template <>
struct fmt::formatter<quarvel::kube::Quantity> : fmt::formatter<std::string_view> {
  auto format(const quarvel::kube::Quantity& q, fmt::format_context& ctx) const {
    std::string text = q.String();
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
