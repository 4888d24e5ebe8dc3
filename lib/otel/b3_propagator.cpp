// B3 headers: the single "b3" header ("{trace}-{span}[-{sampled}[-{parent}]]") and the "X-B3-*" set.
#include <optional>
#include <string>

#include "lib/otel/propagator.h"
#include "lib/otel/propagator_util.h"
#include "lib/otel/span.h"

namespace quarvel::otel {

namespace {

constexpr std::string_view kSingle = "b3";
constexpr std::string_view kB3TraceId = "X-B3-TraceId";
constexpr std::string_view kB3SpanId = "X-B3-SpanId";
constexpr std::string_view kB3Sampled = "X-B3-Sampled";
constexpr std::string_view kFlags = "X-B3-Flags";

// Shared last step of both extractors. Ids that do not parse and ids that form an invalid context
// both give nullopt, so a caller cannot tell which it was. SpanId::FromHex takes exactly 16
// lower-case hex digits.
std::optional<SpanContext> Make(std::string_view trace_hex, std::string_view span_hex, bool sampled) {
  std::optional<TraceId> trace_id = internal::ParseTraceId16Or32(trace_hex);
  std::optional<SpanId> span_id = SpanId::FromHex(span_hex);
  if (!trace_id || !span_id) return std::nullopt;
  SpanContext sc;
  sc.trace_id = *trace_id;
  sc.span_id = *span_id;
  sc.trace_flags = sampled ? kTraceFlagsSampled : 0;
  if (!sc.IsValid()) return std::nullopt;
  return sc;
}

// Splits at the dashes from left to right: for "T-S-1-P", first cuts off T and leaves "S-1-P",
// second cuts off S and leaves "1-P", and third separates the state "1" from the parent P.
std::optional<SpanContext> ExtractSingle(std::string_view value) {
  value = internal::TrimSpace(value);
  // A lone sampling state ("0", "1", "d") carries no ids, so there is nothing to continue.
  size_t first = value.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view trace_hex = value.substr(0, first);
  std::string_view rest = value.substr(first + 1);
  size_t second = rest.find('-');
  // Without a second dash, second is npos and substr takes the whole remainder, so "T-S" is
  // accepted and stays unsampled.
  std::string_view span_hex = rest.substr(0, second);
  bool sampled = false;
  if (second != std::string_view::npos) {
    rest = rest.substr(second + 1);
    size_t third = rest.find('-');
    std::string_view state = rest.substr(0, third);
    if (state == "1" || state == "d") {
      sampled = true;
    } else if (state != "0") {
      // An empty state, as in "T-S-", is rejected here too.
      return std::nullopt;
    }
    // The parent id is only checked for form and then discarded. Any further dash lands in this
    // field and fails the hex check.
    if (third != std::string_view::npos && !SpanId::FromHex(rest.substr(third + 1))) return std::nullopt;
  }
  return Make(trace_hex, span_hex, sampled);
}

std::optional<SpanContext> ExtractMulti(const TextMapCarrier& carrier) {
  std::string_view trace_hex = internal::TrimSpace(carrier.Get(kB3TraceId));
  std::string_view span_hex = internal::TrimSpace(carrier.Get(kB3SpanId));
  if (trace_hex.empty() || span_hex.empty()) return std::nullopt;
  bool sampled = false;
  std::string_view state = internal::TrimSpace(carrier.Get(kB3Sampled));
  if (state == "1" || state == "true") {
    sampled = true;
  } else if (!state.empty() && state != "0" && state != "false") {
    return std::nullopt;
  }
  std::string_view flags = internal::TrimSpace(carrier.Get(kFlags));
  // Comes after the sampled header, so flags "1" turn sampling on even when that header said "0",
  // while flags "0" leave its decision alone.
  if (flags == "1") {
    sampled = true;  // debug implies sampled
  } else if (!flags.empty() && flags != "0") {
    return std::nullopt;
  }
  return Make(trace_hex, span_hex, sampled);
}

class B3Propagator final : public TextMapPropagator {
 public:
  explicit B3Propagator(B3Encoding encoding) : encoding_(encoding) {}

  void Inject(const Context& ctx, TextMapCarrier& carrier) const override {
    const Span* span = internal::PeekSpan(ctx);
    // Without a valid span nothing is written, and headers already in the carrier stay.
    if (span == nullptr || !span->span_context().IsValid()) return;
    const SpanContext& sc = span->span_context();
    if (encoding_ == B3Encoding::kSingleHeader) {
      carrier.Set(kSingle, sc.trace_id.Hex() + "-" + sc.span_id.Hex() + (sc.IsSampled() ? "-1" : "-0"));
      return;
    }
    carrier.Set(kB3TraceId, sc.trace_id.Hex());
    carrier.Set(kB3SpanId, sc.span_id.Hex());
    carrier.Set(kB3Sampled, sc.IsSampled() ? "1" : "0");
  }

  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override {
    std::optional<SpanContext> sc = ExtractSingle(carrier.Get(kSingle));
    // Tried whenever the single header yields nothing, malformed included. encoding_ plays no part
    // here: it governs only what Inject writes and Fields lists.
    if (!sc) sc = ExtractMulti(carrier);
    if (!sc) return ctx;
    return ContextWithRemoteSpanContext(ctx, std::move(*sc));
  }

  std::vector<std::string> Fields() const override {
    if (encoding_ == B3Encoding::kSingleHeader) return {std::string(kSingle)};
    return {std::string(kB3TraceId), std::string(kB3SpanId), std::string(kB3Sampled)};
  }

 private:
  B3Encoding encoding_;
};

}  // namespace

TextMapPropagatorPtr MakeB3Propagator(B3Encoding encoding) {
  // Function-local statics are built once, even with concurrent callers. Sharing one instance per
  // encoding works because encoding_ is its only state and no method changes it.
  static const TextMapPropagatorPtr single = std::make_shared<B3Propagator>(B3Encoding::kSingleHeader);
  static const TextMapPropagatorPtr multi = std::make_shared<B3Propagator>(B3Encoding::kMultiHeader);
  return encoding == B3Encoding::kSingleHeader ? single : multi;
}

}  // namespace quarvel::otel
