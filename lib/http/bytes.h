// Eight bytes at a time: loads and tests the HTTP readers and writers share. Internal to the HTTP library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quarvel::http::internal {

inline uint64_t Load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof(w));
  return w;
}

inline uint64_t Load4(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof(w));
  return w;
}

// The `n` bytes at `p` (4 <= n <= 8) in one word: two four-byte loads, overlapping when n < 8, so that
// every byte of the word is one of the text's (a test of "every byte" or "some byte" holds for the text).
inline uint64_t Load4Pair(const char* p, size_t n) { return Load4(p) | Load4(p + n - 4) << 32; }

inline constexpr uint64_t kEachByte = 0x0101010101010101ULL;
inline constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Whether some byte of `w` is below `n` (n at most 0x80). Exact: no byte is missed, none reported wrongly.
constexpr bool HasByteBelow(uint64_t w, uint8_t n) { return ((w - kEachByte * n) & ~w & kHighBits) != 0; }

// Whether some byte of `w` is `b`.
constexpr bool HasByte(uint64_t w, uint8_t b) { return HasByteBelow(w ^ (kEachByte * b), 1); }

}  // namespace quarvel::http::internal
