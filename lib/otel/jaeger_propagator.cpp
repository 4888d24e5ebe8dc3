// Jaeger's "uber-trace-id" header: "{trace}:{span}:{parent}:{flags}", ids in hex without leading zeros.
#include <optional>
#include <string>

#include "lib/otel/propagator.h"
#include "lib/otel/propagator_util.h"
#include "lib/otel/span.h"

namespace quarvel::otel {

namespace {

// Turns the current span's context into one colon-separated header value and reads such a value
// back as a remote parent. Reading goes through ParseJaeger, which accepts a value whole or not at
// all, so Extract hands back the caller's context unchanged when the value is malformed. The
// propagator holds no state, and MakeJaegerPropagator gives all its callers the same instance.
constexpr std::string_view kJaegerHeader = "uber-trace-id";
constexpr uint8_t kJaegerSampled = 0x01;
constexpr uint8_t kJaegerDebug = 0x02;

std::optional<SpanContext> ParseJaeger(std::string_view raw) {
  // Some clients send the value %-escaped (":" as "%3A").
  std::optional<std::string> value = internal::PercentDecode(internal::TrimSpace(raw));
  if (!value) return std::nullopt;
  std::string_view parts[4];
  std::string_view rest = *value;
  for (int i = 0; i < 4; ++i) {
    size_t colon = rest.find(':');
    // Exactly three colons are required: the first three rounds must find one and the last must
    // not, so 1:2:0 fails at i = 2 and 1:2:0:1:5 at i = 3.
    if ((i < 3) == (colon == std::string_view::npos)) return std::nullopt;
    parts[i] = rest.substr(0, colon);
    if (i < 3) rest.remove_prefix(colon + 1);
  }
  SpanContext sc;
  std::array<uint8_t, TraceId::kSize> trace{};
  std::array<uint8_t, SpanId::kSize> span{};
  std::array<uint8_t, SpanId::kSize> parent{};
  uint8_t flags;
  // Short fields are padded on the left, so 1f fills only the last byte. The parent is decoded
  // just to check it and is then dropped.
  if (!internal::DecodeLowerHexPadded(parts[0], trace.data(), trace.size()) ||
      !internal::DecodeLowerHexPadded(parts[1], span.data(), span.size()) ||
      !internal::DecodeLowerHexPadded(parts[2], parent.data(), parent.size()) ||
      !internal::DecodeLowerHexPadded(parts[3], &flags, 1)) {
    return std::nullopt;
  }
  sc.trace_id = TraceId(trace);
  sc.span_id = SpanId(span);
  // Debug implies sampled: flags of 1, 2 or 3 set the bit, 4 does not.
  sc.trace_flags = (flags & (kJaegerSampled | kJaegerDebug)) ? kTraceFlagsSampled : 0;
  if (!sc.IsValid()) return std::nullopt;
  return sc;
}

class JaegerPropagator final : public TextMapPropagator {
 public:
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override {
    const Span* span = internal::PeekSpan(ctx);
    if (span == nullptr || !span->span_context().IsValid()) return;
    const SpanContext& sc = span->span_context();
    // The parent field is deprecated in the format and always "0".
    carrier.Set(kJaegerHeader,
                sc.trace_id.Hex() + ":" + sc.span_id.Hex() + ":0:" + (sc.IsSampled() ? "1" : "0"));
  }

  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override {
    std::optional<SpanContext> sc = ParseJaeger(carrier.Get(kJaegerHeader));
    if (!sc) return ctx;
    return ContextWithRemoteSpanContext(ctx, std::move(*sc));
  }

  std::vector<std::string> Fields() const override { return {std::string(kJaegerHeader)}; }
};

}  // namespace

TextMapPropagatorPtr MakeJaegerPropagator() {
  static const TextMapPropagatorPtr p = std::make_shared<JaegerPropagator>();
  return p;
}

}  // namespace quarvel::otel
