/*
 * Looks up settings through a caller-supplied function, passes errors to one process-wide handler,
 * and holds text helpers such as trimming and hex decoding. IntSetting ties these together: it
 * reads through Setting, which trims the value and treats a blank one as unset, and reports a bad
 * number to HandleError before returning nullopt. The handler is shared state behind one mutex,
 * held only while it is copied or replaced. The decoders signal bad input by their return value
 * alone.
 */
#include "lib/otel/env.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "lib/core/strconv.h"
#include "lib/core/thread_annotations.h"
#include "lib/otel/internal.h"

namespace quarvel::otel {

EnvLookup ProcessEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

EnvLookup MapEnv(std::map<std::string, std::string, std::less<>> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    // The map's std::less<> lets find take the string_view without building a std::string.
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

namespace {

Mutex& HandlerMutex() {
  // Built on first use, so errors can be reported while other static objects are still being
  // initialized.
  static Mutex mu;
  return mu;
}

ErrorHandler& Handler() {
  static ErrorHandler handler;
  return handler;
}

}  // namespace

void SetErrorHandler(ErrorHandler handler) {
  MutexLock lock(HandlerMutex());
  Handler() = std::move(handler);
}

void HandleError(const Error& err) {
  if (!err) return;
  ErrorHandler handler;
  {
    MutexLock lock(HandlerMutex());
    // Copied so that the call below runs unlocked: a handler may itself call SetErrorHandler
    // without deadlocking.
    handler = Handler();
  }
  if (handler) {
    handler(err);
    return;
  }
  std::string text = err.Text();
  std::fprintf(stderr, "otel: %s\n", text.c_str());
}

namespace internal {

namespace {

// Digit values of lower-case hex, -1 elsewhere: ids are decoded on every traced request, and a table
// lookup keeps that free of data-dependent branches.
constexpr std::array<int8_t, 256> kLowerHexValues = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<int8_t>(c - 'a' + 10);
  return t;
}();

// The cast matters where char is signed: a byte such as 0xE9 would otherwise give a negative
// index.
int HexValue(char c) { return kLowerHexValues[static_cast<unsigned char>(c)]; }

int AnyCaseHexValue(char c) {
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return HexValue(c);
}

}  // namespace

// A length mismatch leaves out untouched, but after a bad digit the loop still runs to the end, so
// out then holds meaningless bytes and the result must be checked before using them.
bool DecodeLowerHex(std::string_view hex, uint8_t* out, size_t n) {
  if (hex.size() != 2 * n) return false;
  int bad = 0;
  for (size_t i = 0; i < n; ++i) {
    int hi = HexValue(hex[2 * i]);
    int lo = HexValue(hex[2 * i + 1]);
    bad |= hi | lo;  // negative once any digit was not one
    out[i] = static_cast<uint8_t>((hi & 0xf) << 4 | (lo & 0xf));
  }
  return bad >= 0;
}

// Left-pads with zeros to 2 * n digits: "1f" with n = 2 becomes "001f" and decodes to 0x00, 0x1f.
// The size of buf limits n to 32.
bool DecodeLowerHexPadded(std::string_view hex, uint8_t* out, size_t n) {
  if (hex.empty() || hex.size() > 2 * n) return false;
  char buf[64];
  size_t pad = 2 * n - hex.size();
  for (size_t i = 0; i < pad; ++i) buf[i] = '0';
  for (size_t i = 0; i < hex.size(); ++i) buf[pad + i] = hex[i];
  return DecodeLowerHex(std::string_view(buf, 2 * n), out, n);
}

void EncodeLowerHex(const uint8_t* in, size_t n, char* out) {
  // Both digits of each byte value, side by side.
  static constexpr std::array<char, 512> kPairs = [] {
    constexpr char kDigits[] = "0123456789abcdef";
    std::array<char, 512> t{};
    for (int b = 0; b < 256; ++b) {
      t[2 * b] = kDigits[b >> 4];
      t[2 * b + 1] = kDigits[b & 0xf];
    }
    return t;
  }();
  // Byte 0xaf (175) copies the two chars at index 350, "af". No terminator is written, and out
  // needs room for 2 * n chars.
  for (size_t i = 0; i < n; ++i) std::memcpy(out + 2 * i, &kPairs[2 * in[i]], 2);
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r')) ++b;
  size_t e = s.size();
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

namespace {
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // "%4" ends too early: with i = 0 and size 2, reading s[2] would run past the end. "%41"
    // passes and yields "A".
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = AnyCaseHexValue(s[i + 1]);
    int lo = AnyCaseHexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

std::optional<std::string> Setting(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> value = env(name);
  if (!value) return std::nullopt;
  std::string_view trimmed = TrimSpace(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> SettingOr(const EnvLookup& env, std::string_view specific,
                                     std::string_view general) {
  // A specific setting that is present but blank also falls through to the general one.
  if (auto value = Setting(env, specific)) return value;
  return Setting(env, general);
}

std::optional<int64_t> IntSetting(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> value = Setting(env, name);
  if (!value) return std::nullopt;
  Result<int64_t> parsed = strconv::ParseInt(*value);
  // Zero passes, so a caller that needs a positive number must reject it itself, as
  // BatchSpanProcessorOptions::FromEnv does.
  if (!parsed.ok() || *parsed < 0) {
    HandleError(New(fmt::format("{}: invalid value {}, using the default", name, strconv::Quote(*value))));
    return std::nullopt;
  }
  return *parsed;
}

}  // namespace internal
}  // namespace quarvel::otel
