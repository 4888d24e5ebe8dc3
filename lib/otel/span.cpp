#include "lib/otel/span.h"

#include <utility>

namespace quarvel::otel {

namespace {
// Its address is the Context key of the current span.
const char kSpanKey = 0;
}  // namespace

namespace internal {

const Span* PeekSpan(const Context& ctx) {
  auto* holder = static_cast<const std::shared_ptr<const Span>*>(ctx.RawValue(&kSpanKey));
  return holder ? holder->get() : nullptr;
}

const SpanPtr& InvalidSpan() {
  static const SpanPtr span = std::make_shared<Span>();
  return span;
}

}  // namespace internal

Context ContextWithSpan(const Context& parent, SpanPtr span) {
  return WithValue<Span>(parent, &kSpanKey, std::shared_ptr<const Span>(std::move(span)));
}

SpanPtr SpanFromContext(const Context& ctx) {
  std::shared_ptr<const Span> span = ctx.Value<Span>(&kSpanKey);
  // Spans are stored const only because Context values are; they are created mutable.
  if (span) return std::const_pointer_cast<Span>(std::move(span));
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
