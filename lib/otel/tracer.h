// The tracer provider (the SDK's configuration and pipeline) and tracers (named handles that start spans).
//
// Set-up: build a TracerProvider with a resource, a sampler and span processors, install it with
// SetTracerProvider once at start, take Tracers from it (or from GetTracer), shut it down at the end. Without
// an installed provider GetTracer hands out no-op tracers: starting a span then allocates nothing and
// returns the context's span (or an invalid one), so propagation of incoming trace context still works.
// A provider without span processors gives every span its own span context (so trace ids reach logs and
// downstream services) in a non-recording span: one small allocation, no attributes, no clock reads.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/clock.h"
#include "lib/core/context.h"
#include "lib/core/error.h"
#include "lib/otel/env.h"
#include "lib/otel/resource.h"
#include "lib/otel/sampler.h"
#include "lib/otel/span.h"
#include "lib/otel/span_data.h"
#include "lib/otel/span_processor.h"

namespace quarvel::otel {

struct StartSpanOptions {
  SpanKind kind = SpanKind::kInternal;
  Attributes attributes;
  std::vector<Link> links;
  // Default: the provider's clock now.
  std::optional<WallTime> start_time;
  // Start a new trace even when the context carries a span.
  bool new_root = false;
};

// Bounds on what one span keeps; what goes beyond is counted as dropped.
struct SpanLimits {
  size_t attribute_count = 128;
  size_t event_count = 128;
  size_t link_count = 128;
  size_t attributes_per_event = 128;
  size_t attributes_per_link = 128;

  // OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT, OTEL_SPAN_EVENT_COUNT_LIMIT, OTEL_SPAN_LINK_COUNT_LIMIT,
  // OTEL_EVENT_ATTRIBUTE_COUNT_LIMIT, OTEL_LINK_ATTRIBUTE_COUNT_LIMIT (with OTEL_ATTRIBUTE_COUNT_LIMIT as the
  // general fallback for attribute counts).
  static SpanLimits FromEnv(const EnvLookup& env);
};

namespace internal {
struct ProviderState;
}  // namespace internal

class Tracer {
 public:
  // A no-op tracer.
  Tracer() = default;

  // Starts a span whose parent is the context's current span (a remote one included) unless
  // `options.new_root`. The span must be ended; an unended span is never exported.
  SpanPtr StartSpan(const Context& ctx, std::string_view name, StartSpanOptions options = {}) const;
  // StartSpan, plus a child context carrying the new span (`ctx` itself when the span is the one `ctx`
  // already carries, as a no-op tracer gives back).
  std::pair<Context, SpanPtr> Start(const Context& ctx, std::string_view name,
                                    StartSpanOptions options = {}) const;

  // False for a no-op tracer.
  bool enabled() const { return state_ != nullptr; }
  // Whether a span started now may be recorded: the provider has a span processor and is not shut down.
  // A provider without processors (tracing on, nothing exported) still gives spans fresh span contexts
  // for logs and propagation, but records nothing; instrumentation skips building attributes then.
  bool recording() const;

 private:
  friend class TracerProvider;
  Tracer(std::shared_ptr<internal::ProviderState> state, std::shared_ptr<const InstrumentationScope> scope)
      : state_(std::move(state)), scope_(std::move(scope)) {}

  std::shared_ptr<internal::ProviderState> state_;
  std::shared_ptr<const InstrumentationScope> scope_;
};

struct TracerProviderOptions {
  Resource resource = Resource::Default();
  // Null: SamplerFromEnv(ProcessEnv()).
  SamplerPtr sampler;
  std::vector<SpanProcessorPtr> processors;
  SpanLimits limits;
  // Null: RealClock(). Span start and end times come from it.
  ClockPtr clock;
};

class TracerProvider final {
 public:
  explicit TracerProvider(TracerProviderOptions options);
  // Shuts down (bounded by the processors' own export timeouts) when not done yet.
  ~TracerProvider();
  TracerProvider(const TracerProvider&) = delete;
  TracerProvider& operator=(const TracerProvider&) = delete;

  // Tracers of one provider share its pipeline; `name` identifies the instrumenting library.
  Tracer GetTracer(std::string_view name, std::string_view version = {}) const;

  // Exports every span ended so far; waits until done or the context ends.
  Error ForceFlush(const Context& ctx);
  // Stops recording (later spans are non-recording), then shuts every processor down, which exports what
  // is pending and shuts the exporters down. Waits until done or the context ends. Repeated calls do nothing.
  Error Shutdown(const Context& ctx);

  const Resource& resource() const;

 private:
  std::shared_ptr<internal::ProviderState> state_;
};

using TracerProviderPtr = std::shared_ptr<TracerProvider>;

// The process-wide provider; installing null uninstalls. Tracers already handed out keep the provider they
// came from, so install before taking tracers.
void SetTracerProvider(TracerProviderPtr provider);
TracerProviderPtr GetTracerProvider();
// A tracer of the installed provider, or a no-op tracer when none is installed. Each call allocates: take
// a tracer once per component and keep it.
Tracer GetTracer(std::string_view name, std::string_view version = {});

}  // namespace quarvel::otel
