// Trace-context propagation over text maps (HTTP headers and the like).
//
// A propagator writes the context's span context (and baggage) into a carrier on the way out and reads it
// back on the way in. Extraction never fails: a missing or malformed header leaves the context unchanged.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/context.h"
#include "lib/otel/env.h"

namespace quarvel::otel {

class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  // The value under `key`, empty when absent. HTTP carriers compare keys without regard to case.
  virtual std::string_view Get(std::string_view key) const = 0;
  // Sets `key`, replacing what was there.
  virtual void Set(std::string_view key, std::string_view value) = 0;
  virtual std::vector<std::string> Keys() const = 0;
};

// A carrier over its own list of pairs, with HTTP header semantics (keys compared without regard to case).
class HeaderCarrier final : public TextMapCarrier {
 public:
  HeaderCarrier() = default;
  explicit HeaderCarrier(std::vector<std::pair<std::string, std::string>> entries)
      : entries_(std::move(entries)) {}

  std::string_view Get(std::string_view key) const override;
  void Set(std::string_view key, std::string_view value) override;
  std::vector<std::string> Keys() const override;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  // Writes the context's (valid) span context or baggage; writes nothing when there is none.
  virtual void Inject(const Context& ctx, TextMapCarrier& carrier) const = 0;
  // A child of `ctx` carrying what the carrier holds (a remote span context, baggage), or `ctx` itself.
  virtual Context Extract(const Context& ctx, const TextMapCarrier& carrier) const = 0;
  // The keys Inject may write.
  virtual std::vector<std::string> Fields() const = 0;
};

using TextMapPropagatorPtr = std::shared_ptr<const TextMapPropagator>;

// W3C Trace Context: "traceparent" and "tracestate".
TextMapPropagatorPtr MakeTraceContextPropagator();
// W3C Baggage: "baggage".
TextMapPropagatorPtr MakeBaggagePropagator();
// B3: injects the single "b3" header or the "X-B3-*" headers; extracts either (single first).
enum class B3Encoding { kSingleHeader, kMultiHeader };
TextMapPropagatorPtr MakeB3Propagator(B3Encoding encoding);
// Jaeger: "uber-trace-id".
TextMapPropagatorPtr MakeJaegerPropagator();
// AWS X-Ray: "X-Amzn-Trace-Id".
TextMapPropagatorPtr MakeXRayPropagator();
// OT: "ot-tracer-traceid", "ot-tracer-spanid", "ot-tracer-sampled" and "ot-baggage-*". Trace ids go out as
// their low 64 bits.
TextMapPropagatorPtr MakeOtTracePropagator();
// Injects with each in turn; extracts with each in turn, later ones seeing (and overriding) earlier results.
TextMapPropagatorPtr MakeCompositePropagator(std::vector<TextMapPropagatorPtr> propagators);

// The propagator of an OTEL_PROPAGATORS name: "tracecontext", "baggage", "b3", "b3multi", "jaeger", "xray",
// "ottrace"; null for any other name.
TextMapPropagatorPtr PropagatorByName(std::string_view name);

// From OTEL_PROPAGATORS, a comma-separated list used in the order given: "none" anywhere switches
// propagation off (an empty composite); unknown names are reported to the error handler and skipped; when
// the variable is unset or no known name remains, tracecontext followed by baggage.
TextMapPropagatorPtr PropagatorFromEnv(const EnvLookup& env);

// The process-wide propagator; an empty composite (no propagation) until one is installed. Installing null
// restores that.
void SetTextMapPropagator(TextMapPropagatorPtr propagator);
TextMapPropagatorPtr GetTextMapPropagator();

}  // namespace quarvel::otel
