// Trace and span identifiers: fixed-size byte strings, written as lower-case hex; all-zero means "none".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::otel {

class TraceId {
 public:
  static constexpr size_t kSize = 16;

  constexpr TraceId() = default;
  constexpr explicit TraceId(const std::array<uint8_t, kSize>& bytes) : bytes_(bytes) {}
  // High half first, both big-endian; 64-bit ids of older formats go in the low half.
  static TraceId FromHalves(uint64_t high, uint64_t low);
  // Exactly 32 lower-case hex digits; nullopt otherwise. The all-zero id parses (and is not valid).
  static std::optional<TraceId> FromHex(std::string_view hex);

  // 32 lower-case hex digits.
  std::string Hex() const;
  bool IsValid() const;
  const std::array<uint8_t, kSize>& bytes() const { return bytes_; }
  uint64_t high() const;
  uint64_t low() const;

  friend bool operator==(const TraceId&, const TraceId&) = default;

 private:
  std::array<uint8_t, kSize> bytes_{};
};

class SpanId {
 public:
  static constexpr size_t kSize = 8;

  constexpr SpanId() = default;
  constexpr explicit SpanId(const std::array<uint8_t, kSize>& bytes) : bytes_(bytes) {}
  static SpanId FromUint64(uint64_t value);
  // Exactly 16 lower-case hex digits; nullopt otherwise.
  static std::optional<SpanId> FromHex(std::string_view hex);

  // 16 lower-case hex digits.
  std::string Hex() const;
  bool IsValid() const;
  const std::array<uint8_t, kSize>& bytes() const { return bytes_; }
  uint64_t value() const;

  friend bool operator==(const SpanId&, const SpanId&) = default;

 private:
  std::array<uint8_t, kSize> bytes_{};
};

// Fresh random ids, never all-zero. A per-thread generator seeded from the kernel's random source (and
// reseeded in a forked child) keeps this lock-free and cheap; the ids are unique, not secret.
TraceId NewTraceId();
SpanId NewSpanId();

}  // namespace quarvel::otel
