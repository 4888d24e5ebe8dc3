/*
 * Converts bytes to padded base64 text and back, three bytes to four symbols. Encoding indexes the
 * alphabet with six-bit slices; decoding reverses that through a table built from the same
 * alphabet at compile time, so the two directions can't drift apart. Decoding gathers four symbols
 * before emitting bytes, and any error discards the output gathered so far.
 */
#include "lib/core/base64.h"

#include <array>

#include "lib/core/error.h"

namespace quarvel {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Outside the range of real symbol values, 0 to 63, so it can't be mistaken for one.
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<std::uint8_t, 256> kDecode = MakeDecodeTable();

Error Illegal(size_t offset) { return New(fmt::format("illegal base64 data at input byte {}", offset)); }

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> data) {
  std::string out;
  // Exact output length, rounding up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 symbols.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += kAlphabet[(v >> 6) & 0x3F];
    out += kAlphabet[v & 0x3F];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: the single byte 0x4D gives indices 19 and 16, then
    // padding, "TQ==".
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  // One group of four symbols at a time; error offsets count line breaks too, so they point into `text`.
  std::array<std::uint8_t, 4> group{};
  size_t n = 0;
  bool ended = false;  // a group with padding has been read: nothing but line breaks may follow
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (ended) return Illegal(i);
    if (c == '=') {
      // Padding is valid only as the last one or two symbols of a group of four.
      if (n < 2) return Illegal(i);
      if (n == 2) {
        size_t j = i + 1;
        while (j < text.size() && (text[j] == '\r' || text[j] == '\n')) ++j;
        if (j >= text.size() || text[j] != '=') return Illegal(j >= text.size() ? text.size() : j);
        // Consumes the second "=" here, so the loop resumes after it and `ended` does not reject
        // it.
        i = j;
        out.push_back(static_cast<std::uint8_t>((group[0] << 2) | (group[1] >> 4)));
      } else {
        out.push_back(static_cast<std::uint8_t>((group[0] << 2) | (group[1] >> 4)));
        // The cast drops the bits already emitted: for "TWE=", (22 << 4) | (4 >> 2) is 353, stored
        // as 97.
        out.push_back(static_cast<std::uint8_t>((group[1] << 4) | (group[2] >> 2)));
      }
      n = 0;
      ended = true;
      continue;
    }
    const std::uint8_t v = kDecode[static_cast<unsigned char>(c)];
    if (v == kInvalid) return Illegal(i);
    group[n] = v;
    if (++n == 4) {
      out.push_back(static_cast<std::uint8_t>((group[0] << 2) | (group[1] >> 4)));
      out.push_back(static_cast<std::uint8_t>((group[1] << 4) | (group[2] >> 2)));
      out.push_back(static_cast<std::uint8_t>((group[2] << 6) | group[3]));
      n = 0;
    }
  }
  // A padded ending has reset `n`, so only an unfinished group fails here; empty text yields an
  // empty vector.
  if (n != 0) return Illegal(text.size());
  return out;
}

}  // namespace quarvel
