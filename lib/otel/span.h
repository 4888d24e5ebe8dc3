// Spans and their place in a request's Context.
//
// `Span` itself is the non-recording span: it carries a span context (possibly invalid) and ignores every
// update. The SDK's recording span overrides the updates. A span is shared (`SpanPtr`) between the code that
// started it and the Contexts that carry it; updates are thread-safe. Spans are always made shared
// (std::make_shared): a Context holds its span directly and hands out references from the span itself.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "lib/core/clock.h"
#include "lib/core/context.h"
#include "lib/core/error.h"
#include "lib/otel/attribute.h"
#include "lib/otel/span_context.h"

namespace quarvel::otel {

// Values as in OTLP.
enum class SpanKind { kInternal = 1, kServer = 2, kClient = 3, kProducer = 4, kConsumer = 5 };
enum class StatusCode { kUnset = 0, kOk = 1, kError = 2 };

class Span : public std::enable_shared_from_this<Span> {
 public:
  Span() = default;
  explicit Span(const SpanContext& context) : context_(context) {}
  // Every span a tracer starts is made from a span context of its own: moved in, not copied.
  explicit Span(SpanContext&& context) : context_(std::move(context)) {}
  virtual ~Span() = default;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  const SpanContext& span_context() const { return context_; }

  // True while updates are recorded (a sampled-in span that has not ended).
  virtual bool IsRecording() const { return false; }
  virtual void SetAttribute(AttributeKey /*key*/, AttributeValue /*value*/) {}
  virtual void SetAttributes(Attributes /*attributes*/) {}
  // An event at the current time (`AddEventAt`: at a given time).
  virtual void AddEvent(std::string_view /*name*/, Attributes /*attributes*/) {}
  virtual void AddEventAt(std::string_view /*name*/, WallTime /*time*/, Attributes /*attributes*/) {}
  // Adds an "exception" event carrying the error's text as "exception.message"; the status is left alone.
  virtual void RecordError(const Error& /*err*/) {}
  // kError keeps the description; kOk is final; kUnset never replaces a status.
  virtual void SetStatus(StatusCode /*code*/, std::string_view /*description*/) {}
  virtual void UpdateName(std::string_view /*name*/) {}
  // Ends the span now (`EndAt`: at a given time); later updates and ends are ignored.
  virtual void End() {}
  virtual void EndAt(WallTime /*time*/) {}

 private:
  const SpanContext context_{};
};

using SpanPtr = std::shared_ptr<Span>;

// A child context carrying `span` as the current span.
Context ContextWithSpan(const Context& parent, SpanPtr span);
// The context's current span; a shared non-recording span with an invalid span context when it has none.
SpanPtr SpanFromContext(const Context& ctx);
// The span context of the context's current span (invalid when it has none).
SpanContext SpanContextFromContext(const Context& ctx);
// A child context whose current span is a non-recording span for `remote` (marked remote): what the
// propagators produce from incoming headers.
Context ContextWithRemoteSpanContext(const Context& parent, SpanContext remote);

namespace internal {
// The current span without taking a reference; null when there is none. Valid while `ctx` lives.
const Span* PeekSpan(const Context& ctx);
// The shared span with an invalid span context.
const SpanPtr& InvalidSpan();
}  // namespace internal

}  // namespace quarvel::otel
