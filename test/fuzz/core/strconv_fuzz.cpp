// Properties of the strconv parsers and Quote:
// - ParseInt/ParseUint agree with std::from_chars on every input (value, range error or bad syntax);
// - what ParseFloat accepts, FormatFloatV writes back exactly, and any 64-bit pattern formats readably;
// - Quote writes printable, valid UTF-8 between double quotes that unquotes to the input byte for byte.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "lib/core/strconv.h"

namespace {

using quarvel::Result;
namespace strconv = quarvel::strconv;

// Traps rather than using assert, so a broken property stops the run even in a build with NDEBUG.
void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Compares bit patterns, so 0.0 and -0.0 differ and a lost sign is caught; any NaN matches any
// other, since text does not carry the payload.
bool SameDouble(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Uses from_chars as the reference: a full match must give the same value, and anything else must
// be refused with a NumError.
template <typename T>
void CheckIntegerAgainstFromChars(std::string_view s, const Result<T>& got) {
  std::string_view body = s;
  // from_chars has no '+'; the signed parser takes one before a digit.
  if (std::is_signed_v<T> && body.size() >= 2 && body[0] == '+' && body[1] >= '0' && body[1] <= '9') {
    // Dropped only before a digit: "+5" becomes "5", while "+-5" keeps its plus and is refused
    // instead of being read as -5.
    body.remove_prefix(1);
  }
  T want{};
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), want);
  // from_chars succeeds on a numeric prefix, so the pointer must also reach the end; "12x" stops
  // at the x and falls through to the refusal checks.
  if (ec == std::errc() && ptr == body.data() + body.size()) {
    Check(got.ok() && *got == want);
    return;
  }
  Check(!got.ok());
  const strconv::NumError* e = quarvel::As<strconv::NumError>(got.error());
  // The error must quote s as it was given, with the plus that body may have lost.
  Check(e != nullptr && e->input == s);
  // Out of range only when every byte is a digit (past an optional sign); the first overflow stops the
  // scan, so digits after a bad byte cannot matter.
  if (ec == std::errc::result_out_of_range && ptr == body.data() + body.size()) {
    Check(e->reason == "value out of range");
  }
  if (ec == std::errc::invalid_argument) Check(e->reason == "invalid syntax");
}

// Reads Quote's output back; nullopt when it is not well formed.
std::optional<std::string> Unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  // Takes exactly n lowercase hex digits; uppercase ones count as malformed. Eight digits just
  // fill the 32-bit value.
  auto hex = [&](size_t at, size_t n) -> std::optional<uint32_t> {
    if (at + n > q.size()) return std::nullopt;
    uint32_t v = 0;
    for (size_t i = at; i < at + n; ++i) {
      const char c = q[i];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
  };
  // Encodes a code point in the shortest form: 0xE9 gives 0xC3 (0xC0 | 3) and then 0xA9 (0x80 |
  // 0x29).
  auto put_utf8 = [&](uint32_t r) {
    if (r < 0x80) {
      out += static_cast<char>(r);
    } else if (r < 0x800) {
      out += static_cast<char>(0xC0 | (r >> 6));
      out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
      out += static_cast<char>(0xE0 | (r >> 12));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (r >> 18));
      out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (r & 0x3F));
    }
  };
  for (size_t i = 0; i < q.size();) {
    const char c = q[i];
    if (c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    // A backslash at the end means that the closing quote was itself escaped, as in "abc\".
    if (i + 1 >= q.size()) return std::nullopt;
    const char e = q[i + 1];
    // Zero can mark "no simple escape" because none of the cases below yields a NUL byte.
    char simple = 0;
    switch (e) {
      case 'a':
        simple = '\a';
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'v':
        simple = '\v';
        break;
      case '\\':
        simple = '\\';
        break;
      case '"':
        simple = '"';
        break;
      default:
        break;
    }
    if (simple != 0) {
      out += simple;
      i += 2;
      continue;
    }
    // An unknown escape letter gets length 0, which leaves v empty and refuses the text.
    const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    std::optional<uint32_t> v = n ? hex(i + 2, n) : std::nullopt;
    if (!v) return std::nullopt;
    // \x stands for one raw byte, so \xff restores 0xFF; put_utf8 would turn it into two bytes and
    // break the comparison for input that is not valid UTF-8.
    if (e == 'x') {
      out += static_cast<char>(*v);
    } else {
      if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
      put_utf8(*v);
    }
    i += 2 + n;
  }
  return out;
}

// Strict UTF-8 with every rune printable (as Quote keeps only those unescaped).
bool PrintableUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // Zero marks a byte that cannot start a sequence: a stray continuation byte or 0xF8 and above.
    const size_t len = b0 < 0x80             ? 1
                       : (b0 & 0xE0) == 0xC0 ? 2
                       : (b0 & 0xF0) == 0xE0 ? 3
                       : (b0 & 0xF8) == 0xF0 ? 4
                                             : 0;
    if (len == 0 || i + len > s.size()) return false;
    // The shift leaves the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    uint32_t r = len == 1 ? b0 : b0 & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      r = (r << 6) | (b & 0x3F);
    }
    static constexpr uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
    // The minimum rejects overlong forms: 0xC0 0x80 decodes to 0, below the 0x80 that two bytes
    // require.
    if (r < kMinForLength[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
    if (!strconv::IsPrint(r)) return false;
    i += len;
  }
  return true;
}

void CheckQuote(std::string_view s) {
  const std::string q = strconv::Quote(s);
  Check(PrintableUtf8(q));
  std::optional<std::string> back = Unquote(q);
  Check(back.has_value() && *back == s);
  // QuoteBytes is held only to the byte range here; its output is not read back.
  const std::string qb = strconv::QuoteBytes(s);
  for (char c : qb) Check(c >= 0x20 && c <= 0x7F);  // DEL is kept as it is
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);

  CheckIntegerAgainstFromChars<int64_t>(s, strconv::ParseInt(s));
  CheckIntegerAgainstFromChars<uint64_t>(s, strconv::ParseUint(s));

  Result<double> f = strconv::ParseFloat(s);
  if (f.ok()) {
    Result<double> back = strconv::ParseFloat(strconv::FormatFloatV(*f));
    Check(back.ok() && SameDouble(*back, *f));
    // The digit count, 0 to 19, comes from the input size. Fixed digits can round the value, so
    // the text only has to parse.
    if (std::isfinite(*f))
      Check(strconv::ParseFloat(strconv::FormatFloatFixed(*f, static_cast<int>(size % 20))).ok());
  }
  // Raw bits reach NaNs, infinities and subnormals that input text would seldom spell out.
  if (size >= sizeof(double)) {
    double v;
    std::memcpy(&v, data, sizeof v);
    Result<double> back = strconv::ParseFloat(strconv::FormatFloatV(v));
    Check(back.ok() && SameDouble(*back, v));
  }

  CheckQuote(s);
  (void)strconv::ParseBool(s);
  return 0;
}
