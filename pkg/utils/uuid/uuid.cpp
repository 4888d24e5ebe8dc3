/*
 * Turns bytes from the kernel into identifiers. Both generators get their bytes through
 * FillRandom, which either fills the whole buffer or exits the process, so neither has an error
 * path.
 */
#include "pkg/utils/uuid/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace quarvel::utils::uuid {
namespace {

void FillRandom(void* buf, size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // advances by what arrived and retries on EINTR.
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "reading the system random source failed: %s\n", std::strerror(errno));
      std::exit(1);
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string NewString() {
  unsigned char b[16];
  FillRandom(b, sizeof b);
  // The masks keep the random low bits: 0xab becomes 0x4b here, and 0xff becomes 0xbf below.
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // variant 10xx
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

std::string RandomLowerAlnum(size_t n) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Bytes at or above the largest multiple of 36 are dropped so that every character is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
  std::string out;
  out.reserve(n);
  unsigned char buf[64];
  while (out.size() < n) {
    FillRandom(buf, sizeof buf);
    for (unsigned char c : buf) {
      // The limit is 252; bytes 252 to 255 would otherwise give "a" to "d" an eighth chance
      // against seven for the rest.
      if (c >= kLimit) continue;
      out += kAlphabet[c % kAlphabet.size()];
      if (out.size() == n) break;
    }
  }
  return out;
}

}  // namespace quarvel::utils::uuid
