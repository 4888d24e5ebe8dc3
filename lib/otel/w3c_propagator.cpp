// W3C Trace Context ("traceparent", "tracestate") and W3C Baggage ("baggage").
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "lib/otel/baggage.h"
#include "lib/otel/internal.h"
#include "lib/otel/propagator.h"
#include "lib/otel/span.h"

namespace quarvel::otel {

namespace {

constexpr std::string_view kTraceparent = "traceparent";
constexpr std::string_view kTracestate = "tracestate";
constexpr std::string_view kBaggage = "baggage";

// Two version digits, 32 trace id digits, 16 span id digits, two flag digits and three dashes: 2 +
// 32 + 16 + 2 + 3 = 55.
constexpr size_t kTraceparentSize = 55;
constexpr size_t kMaxTraceStateMembers = 32;
constexpr size_t kMaxBaggageMembers = 180;
// Bounds the whole header text: checked before parsing on extraction, and with the separating
// commas counted on injection.
constexpr size_t kMaxBaggageBytes = 8192;

bool IsLcAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsKeyChar(char c) { return IsLcAlpha(c) || IsDigit(c) || c == '_' || c == '-' || c == '*' || c == '/'; }

bool AllKeyChars(std::string_view s) {
  for (char c : s) {
    if (!IsKeyChar(c)) return false;
  }
  return true;
}

// Accepts a plain key, or a tenant and a system joined by '@'. Only a tenant may start with a
// digit, so 1a@b passes while 1a fails. A second '@' falls into the system part, where AllKeyChars
// refuses it.
bool ValidTraceStateKey(std::string_view key) {
  size_t at = key.find('@');
  if (at == std::string_view::npos) {
    return !key.empty() && key.size() <= 256 && IsLcAlpha(key[0]) && AllKeyChars(key);
  }
  std::string_view tenant = key.substr(0, at);
  std::string_view system = key.substr(at + 1);
  return !tenant.empty() && tenant.size() <= 241 && (IsLcAlpha(tenant[0]) || IsDigit(tenant[0])) &&
         AllKeyChars(tenant) && !system.empty() && system.size() <= 14 && IsLcAlpha(system[0]) &&
         AllKeyChars(system);
}

bool ValidTraceStateValue(std::string_view value) {
  if (value.empty() || value.size() > 256 || value.back() == ' ') return false;
  for (char c : value) {
    // Bytes from 0x80 up fail too: where char is signed they are negative and below 0x20,
    // otherwise they exceed 0x7e.
    if (c < 0x20 || c > 0x7e || c == ',' || c == '=') return false;
  }
  return true;
}

// The list with optional white space and empty members removed; nullopt when it breaks the format.
std::optional<std::string> NormalizeTraceState(std::string_view text) {
  std::string out;
  std::vector<std::string_view> keys;
  size_t pos = 0;
  // With `<=`, "a=1," gets a second pass at pos 4 that finds an empty member and skips it; pos
  // then becomes 5 and the loop ends.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view member = internal::TrimSpace(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (member.empty()) continue;
    size_t eq = member.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = member.substr(0, eq);
    // The member was split at its first '=', and a value may not contain another, so a=b=c rejects
    // the whole list.
    if (!ValidTraceStateKey(key) || !ValidTraceStateValue(member.substr(eq + 1))) return std::nullopt;
    for (std::string_view seen : keys) {
      if (seen == key) return std::nullopt;
    }
    keys.push_back(key);
    // Tested after the push, so 32 members are accepted and the 33rd rejects the list. This also
    // bounds the linear search for repeated keys.
    if (keys.size() > kMaxTraceStateMembers) return std::nullopt;
    if (!out.empty()) out.push_back(',');
    out.append(member);
  }
  return out;
}

// Reads fields at fixed offsets: version at 0, trace id at 3, span id at 36 and flags at 53. The
// size check must come first, because the indexing below relies on at least 55 characters.
std::optional<SpanContext> ParseTraceparent(std::string_view v) {
  v = internal::TrimSpace(v);
  if (v.size() < kTraceparentSize) return std::nullopt;
  uint8_t version;
  if (!internal::DecodeLowerHex(v.substr(0, 2), &version, 1) || version == 0xff) return std::nullopt;
  // Version 00 has exactly four fields; later versions may append more after a '-'.
  if (version == 0 && v.size() != kTraceparentSize) return std::nullopt;
  // Longer text gets here only with a nonzero version. A suffix that starts with '-' is accepted
  // and ignored; any other suffix is refused.
  if (v.size() > kTraceparentSize && v[kTraceparentSize] != '-') return std::nullopt;
  if (v[2] != '-' || v[35] != '-' || v[52] != '-') return std::nullopt;
  std::optional<TraceId> trace_id = TraceId::FromHex(v.substr(3, 32));
  std::optional<SpanId> span_id = SpanId::FromHex(v.substr(36, 16));
  uint8_t flags;
  if (!trace_id || !span_id || !internal::DecodeLowerHex(v.substr(53, 2), &flags, 1)) return std::nullopt;
  SpanContext sc;
  sc.trace_id = *trace_id;
  sc.span_id = *span_id;
  // Keeps the sampled bit alone, so received flags of 03 are stored as 01.
  sc.trace_flags = flags & kTraceFlagsSampled;
  if (!sc.IsValid()) return std::nullopt;
  return sc;
}

class TraceContextPropagator final : public TextMapPropagator {
 public:
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override {
    const Span* span = internal::PeekSpan(ctx);
    if (span == nullptr || !span->span_context().IsValid()) return;
    const SpanContext& sc = span->span_context();
    char buf[kTraceparentSize];
    std::memcpy(buf, "00-", 3);
    // Fills buf[3] to buf[34], leaving index 35 for the dash; the span id then takes buf[36] to
    // buf[51].
    internal::EncodeLowerHex(sc.trace_id.bytes().data(), TraceId::kSize, buf + 3);
    buf[35] = '-';
    internal::EncodeLowerHex(sc.span_id.bytes().data(), SpanId::kSize, buf + 36);
    buf[52] = '-';
    uint8_t flags = sc.trace_flags & kTraceFlagsSampled;
    internal::EncodeLowerHex(&flags, 1, buf + 53);
    // The buffer has no terminating null, so the view needs its explicit size.
    carrier.Set(kTraceparent, std::string_view(buf, sizeof(buf)));
    if (!sc.trace_state.empty()) carrier.Set(kTracestate, sc.trace_state);
  }

  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override {
    std::optional<SpanContext> sc = ParseTraceparent(carrier.Get(kTraceparent));
    // Without a usable traceparent the context is returned as it came, and tracestate is not read.
    if (!sc) return ctx;
    // A malformed tracestate is dropped; the traceparent still holds.
    if (std::optional<std::string> state = NormalizeTraceState(carrier.Get(kTracestate))) {
      sc->trace_state = std::move(*state);
    }
    return ContextWithRemoteSpanContext(ctx, std::move(*sc));
  }

  std::vector<std::string> Fields() const override {
    return {std::string(kTraceparent), std::string(kTracestate)};
  }
};

bool IsTokenChar(char c) {
  if (IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Printable ASCII except space, double quote, comma, semicolon and backslash. '%' is included
// because received values carry escapes, so the encoder has to exclude it separately.
bool IsBaggageOctet(char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2b) || (c >= 0x2d && c <= 0x3a) || (c >= 0x3c && c <= 0x5b) ||
         (c >= 0x5d && c <= 0x7e);
}

// Checks the name before '=' in each part, not the property's value: "a;b=1" passes and "a;;b"
// fails. Empty text also fails, which is why Inject tests for empty properties before calling
// this.
bool ValidProperties(std::string_view properties) {
  size_t pos = 0;
  while (pos <= properties.size()) {
    size_t semi = properties.find(';', pos);
    if (semi == std::string_view::npos) semi = properties.size();
    std::string_view prop = internal::TrimSpace(properties.substr(pos, semi - pos));
    pos = semi + 1;
    size_t eq = prop.find('=');
    if (!IsToken(internal::TrimSpace(prop.substr(0, eq)))) return false;
  }
  return true;
}

// One malformed member rejects the whole header, while empty members are skipped. For example,
// "a=x%20y;p=1" gives key a, value "x y" and properties "p=1", which are stored without decoding.
std::optional<Baggage> ParseBaggage(std::string_view text) {
  if (text.size() > kMaxBaggageBytes) return std::nullopt;
  std::vector<Baggage::Member> members;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view member = internal::TrimSpace(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (member.empty()) continue;
    std::string_view properties;
    // Properties are cut off before the search for '=', so the one in "a;p=1" is not taken for the
    // member's own and the header is rejected.
    size_t semi = member.find(';');
    if (semi != std::string_view::npos) {
      properties = internal::TrimSpace(member.substr(semi + 1));
      if (!ValidProperties(properties)) return std::nullopt;
      member = member.substr(0, semi);
    }
    size_t eq = member.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = internal::TrimSpace(member.substr(0, eq));
    std::string_view raw = internal::TrimSpace(member.substr(eq + 1));
    if (!IsToken(key)) return std::nullopt;
    // Checked before decoding, since a decoded value may hold characters, such as a space or
    // comma, that are not allowed raw.
    for (char c : raw) {
      if (!IsBaggageOctet(c)) return std::nullopt;
    }
    std::optional<std::string> value = internal::PercentDecode(raw);
    if (!value) return std::nullopt;
    members.push_back(Baggage::Member{std::string(key), std::move(*value), std::string(properties)});
    if (members.size() > kMaxBaggageMembers) return std::nullopt;
  }
  return Baggage(std::move(members));
}

// Escapes byte by byte, so a multi-byte UTF-8 character becomes several escapes. Escaping '%'
// itself keeps the text reversible: "50%" becomes "50%25".
std::string EncodeBaggageValue(std::string_view value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (IsBaggageOctet(c) && c != '%') {
      out.push_back(c);
    } else {
      // A negative char would give a negative index after the shift; as unsigned, 0xe9 yields
      // digits 14 and 9, written %E9.
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kDigits[b >> 4]);
      out.push_back(kDigits[b & 0xf]);
    }
  }
  return out;
}

class BaggagePropagator final : public TextMapPropagator {
 public:
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override {
    Baggage baggage = BaggageFromContext(ctx);
    std::string header;
    size_t count = 0;
    for (const Baggage::Member& m : baggage.members()) {
      // Members that could not be read back are left out rather than corrupting the header.
      if (!IsToken(m.key) || (!m.properties.empty() && !ValidProperties(m.properties))) continue;
      std::string entry = m.key + "=" + EncodeBaggageValue(m.value);
      if (!m.properties.empty()) entry += ";" + m.properties;
      size_t size = header.size() + (header.empty() ? 0 : 1) + entry.size();
      // Stops at the first member that does not fit, without trying later, shorter ones. With 8190
      // bytes written, a two-byte entry needs 8190 + 1 + 2 = 8193 and ends the loop.
      if (size > kMaxBaggageBytes || count == kMaxBaggageMembers) break;
      if (!header.empty()) header.push_back(',');
      header += entry;
      ++count;
    }
    if (!header.empty()) carrier.Set(kBaggage, header);
  }

  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override {
    std::string_view text = carrier.Get(kBaggage);
    if (text.empty()) return ctx;
    std::optional<Baggage> baggage = ParseBaggage(text);
    // Malformed or empty baggage leaves any baggage already in the context in place.
    if (!baggage || baggage->empty()) return ctx;
    return ContextWithBaggage(ctx, std::move(*baggage));
  }

  std::vector<std::string> Fields() const override { return {std::string(kBaggage)}; }
};

}  // namespace

TextMapPropagatorPtr MakeTraceContextPropagator() {
  // Built once, on the first call, and shared by all callers; the class has no fields, so
  // concurrent use needs no lock here.
  static const TextMapPropagatorPtr p = std::make_shared<TraceContextPropagator>();
  return p;
}

TextMapPropagatorPtr MakeBaggagePropagator() {
  static const TextMapPropagatorPtr p = std::make_shared<BaggagePropagator>();
  return p;
}

}  // namespace quarvel::otel
