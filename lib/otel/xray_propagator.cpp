// AWS X-Ray's "X-Amzn-Trace-Id" header: "Root=1-{8 hex}-{24 hex};Parent={16 hex};Sampled={0|1}", fields in
// any order, unknown fields ignored.
#include <optional>
#include <string>

#include "lib/otel/propagator.h"
#include "lib/otel/propagator_util.h"
#include "lib/otel/span.h"

namespace quarvel::otel {

namespace {

constexpr std::string_view kXrayHeader = "X-Amzn-Trace-Id";
constexpr size_t kRootSize = 35;  // "1-" + 8 + "-" + 24

// The length test must come first: it puts index 10 and both substr offsets in range. Dropping the
// version and dashes leaves 8 + 24 = 32 characters for FromHex.
std::optional<TraceId> ParseRoot(std::string_view root) {
  if (root.size() != kRootSize || root.substr(0, 2) != "1-" || root[10] != '-') return std::nullopt;
  std::string hex = std::string(root.substr(2, 8)) + std::string(root.substr(11));
  return TraceId::FromHex(hex);
}

std::optional<SpanContext> ParseXray(std::string_view value) {
  std::optional<TraceId> trace_id;
  std::optional<SpanId> span_id;
  bool sampled = false;
  size_t pos = 0;
  // The bound is inclusive so that an empty tail is still a part. For "a=1;" (size 4) the second
  // pass starts at pos 4, finds an empty part and skips it, and pos 5 ends the loop.
  while (pos <= value.size()) {
    size_t semi = value.find(';', pos);
    if (semi == std::string_view::npos) semi = value.size();
    std::string_view part = internal::TrimSpace(value.substr(pos, semi - pos));
    pos = semi + 1;
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // A non-empty part without '=' rejects the whole header, while an unknown key that has one is
    // skipped.
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = part.substr(0, eq);
    std::string_view v = part.substr(eq + 1);
    if (key == "Root") {
      if (!(trace_id = ParseRoot(v))) return std::nullopt;
    } else if (key == "Parent") {
      if (!(span_id = SpanId::FromHex(v))) return std::nullopt;
    } else if (key == "Sampled") {
      // "?" asks the receiver to decide; this process's sampler then decides for it.
      if (v != "0" && v != "1" && v != "?") return std::nullopt;
      sampled = v == "1";
    }
  }
  // Root and Parent are both required, but a missing Sampled just leaves the flag clear, as "?"
  // does. If a key is repeated, the last value wins.
  if (!trace_id || !span_id) return std::nullopt;
  SpanContext sc;
  sc.trace_id = *trace_id;
  sc.span_id = *span_id;
  sc.trace_flags = sampled ? kTraceFlagsSampled : 0;
  if (!sc.IsValid()) return std::nullopt;
  return sc;
}

class XRayPropagator final : public TextMapPropagator {
 public:
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override {
    const Span* span = internal::PeekSpan(ctx);
    if (span == nullptr || !span->span_context().IsValid()) return;
    const SpanContext& sc = span->span_context();
    std::string trace = sc.trace_id.Hex();
    // The reverse of ParseRoot: the trace ID's hex text is split again after its first 8 digits.
    carrier.Set(kXrayHeader, "Root=1-" + trace.substr(0, 8) + "-" + trace.substr(8) +
                                 ";Parent=" + sc.span_id.Hex() + ";Sampled=" + (sc.IsSampled() ? "1" : "0"));
  }

  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override {
    std::optional<SpanContext> sc = ParseXray(carrier.Get(kXrayHeader));
    // A header that does not parse leaves the caller's context unchanged and reports no error.
    if (!sc) return ctx;
    return ContextWithRemoteSpanContext(ctx, std::move(*sc));
  }

  std::vector<std::string> Fields() const override { return {std::string(kXrayHeader)}; }
};

}  // namespace

TextMapPropagatorPtr MakeXRayPropagator() {
  // Callers share one instance, which works because the propagator has no data members and its
  // methods are const.
  static const TextMapPropagatorPtr p = std::make_shared<XRayPropagator>();
  return p;
}

}  // namespace quarvel::otel
