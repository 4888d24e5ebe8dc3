// The OT headers: "ot-tracer-traceid" (16 or 32 hex), "ot-tracer-spanid", "ot-tracer-sampled" ("true" or
// "false") and one "ot-baggage-<key>" header per baggage member.
#include <optional>
#include <string>

#include "lib/core/strconv.h"
#include "lib/otel/baggage.h"
#include "lib/otel/propagator.h"
#include "lib/otel/propagator_util.h"
#include "lib/otel/span.h"

namespace quarvel::otel {

namespace {

// Carries a span context and its baggage in separate plain headers. Inject writes nothing without
// a valid span, so baggage alone does not travel. Extract is equally strict: the ids and the
// sampling value must be acceptable before baggage headers are looked at, and otherwise the
// caller's context comes back as it was.
constexpr std::string_view kOtTraceId = "ot-tracer-traceid";
constexpr std::string_view kOtSpanId = "ot-tracer-spanid";
constexpr std::string_view kOtSampled = "ot-tracer-sampled";
constexpr std::string_view kBaggagePrefix = "ot-baggage-";

// Control characters other than tab could break or split a header line. Inject leaves out a member
// holding one and still sends the others.
bool IsHeaderSafe(std::string_view s) {
  for (char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

class OtTracePropagator final : public TextMapPropagator {
 public:
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override {
    const Span* span = internal::PeekSpan(ctx);
    if (span == nullptr || !span->span_context().IsValid()) return;
    const SpanContext& sc = span->span_context();
    // The format's trace ids are 64 bits wide.
    carrier.Set(kOtTraceId, sc.trace_id.Hex().substr(16));
    carrier.Set(kOtSpanId, sc.span_id.Hex());
    carrier.Set(kOtSampled, sc.IsSampled() ? "true" : "false");
    const Baggage baggage = BaggageFromContext(ctx);
    for (const Baggage::Member& m : baggage.members()) {
      if (!m.key.empty() && IsHeaderSafe(m.key) && IsHeaderSafe(m.value)) {
        carrier.Set(std::string(kBaggagePrefix) + m.key, m.value);
      }
    }
  }

  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override {
    std::optional<TraceId> trace_id =
        internal::ParseTraceId16Or32(internal::TrimSpace(carrier.Get(kOtTraceId)));
    std::optional<SpanId> span_id = SpanId::FromHex(internal::TrimSpace(carrier.Get(kOtSpanId)));
    if (!trace_id || !span_id) return ctx;
    SpanContext sc;
    sc.trace_id = *trace_id;
    sc.span_id = *span_id;
    std::string_view sampled = internal::TrimSpace(carrier.Get(kOtSampled));
    // Without a sampling value trace_flags keeps its default, but a value that ParseBool refuses
    // discards the ids as well.
    if (!sampled.empty()) {
      Result<bool> parsed = strconv::ParseBool(sampled);
      if (!parsed.ok()) return ctx;
      if (*parsed) sc.trace_flags = kTraceFlagsSampled;
    }
    if (!sc.IsValid()) return ctx;

    Context out = ContextWithRemoteSpanContext(ctx, std::move(sc));
    // Starts from the baggage already in ctx, so received members are added to it rather than
    // replacing the whole set.
    Baggage baggage = BaggageFromContext(ctx);
    bool any = false;
    for (const std::string& key : carrier.Keys()) {
      // The size test asks for at least one character after the prefix, so a bare ot-baggage- is
      // skipped and no empty key reaches Set.
      if (key.size() <= kBaggagePrefix.size() ||
          !internal::EqualsIgnoreCase(std::string_view(key).substr(0, kBaggagePrefix.size()),
                                      kBaggagePrefix)) {
        continue;
      }
      // HTTP stacks change the case of header names; keys go back to lower case, as they were written.
      baggage = baggage.Set(internal::ToLower(std::string_view(key).substr(kBaggagePrefix.size())),
                            carrier.Get(key));
      any = true;
    }
    return any ? ContextWithBaggage(out, std::move(baggage)) : out;
  }

  // Baggage headers are not listed because their names depend on the keys.
  std::vector<std::string> Fields() const override {
    return {std::string(kOtTraceId), std::string(kOtSpanId), std::string(kOtSampled)};
  }
};

}  // namespace

TextMapPropagatorPtr MakeOtTracePropagator() {
  static const TextMapPropagatorPtr p = std::make_shared<OtTracePropagator>();
  return p;
}

}  // namespace quarvel::otel
