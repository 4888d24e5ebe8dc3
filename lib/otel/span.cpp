#include "lib/otel/span.h"

#include <utility>

namespace quarvel::otel {

namespace {
// Its address is the Context key of the current span.
const char kSpanKey = 0;
}  // namespace

namespace internal {

// The Context value is the span itself (no holder in between), which saves an allocation per span put in
// a Context: the span's own weak self-reference gives out shared references.
const Span* PeekSpan(const Context& ctx) { return static_cast<const Span*>(ctx.RawValue(&kSpanKey)); }

const SpanPtr& InvalidSpan() {
  static const SpanPtr span = std::make_shared<Span>();
  return span;
}

}  // namespace internal

Context ContextWithSpan(const Context& parent, SpanPtr span) {
  if (span == nullptr) span = internal::InvalidSpan();
  return ::quarvel::internal::WithRawValue(parent, &kSpanKey, std::shared_ptr<void>(std::move(span)));
}

SpanPtr SpanFromContext(const Context& ctx) {
  const Span* span = internal::PeekSpan(ctx);
  // Spans are handed out const only because Context values are; they are created mutable.
  if (span != nullptr) return std::const_pointer_cast<Span>(span->shared_from_this());
  return internal::InvalidSpan();
}

SpanContext SpanContextFromContext(const Context& ctx) {
  const Span* span = internal::PeekSpan(ctx);
  return span ? span->span_context() : SpanContext{};
}

Context ContextWithRemoteSpanContext(const Context& parent, SpanContext remote) {
  remote.remote = true;
  return ContextWithSpan(parent, std::make_shared<Span>(std::move(remote)));
}

}  // namespace quarvel::otel
