// Sampling: whether a new span is recorded and whether it is exported.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/otel/attribute.h"
#include "lib/otel/env.h"
#include "lib/otel/span.h"
#include "lib/otel/span_context.h"

namespace quarvel::otel {

enum class SamplingDecision {
  kDrop,             // not recorded; the span still carries a span context so propagation goes on
  kRecordOnly,       // recorded, not exported, sampled flag off
  kRecordAndSample,  // recorded and exported, sampled flag on
};

struct SamplingResult {
  SamplingDecision decision = SamplingDecision::kDrop;
  // Added to the span's attributes.
  Attributes attributes;
};

struct SamplingParameters {
  // The parent's span context; invalid for a root span.
  const SpanContext& parent;
  const TraceId& trace_id;
  std::string_view name;
  SpanKind kind;
  const Attributes& attributes;
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual SamplingResult ShouldSample(const SamplingParameters& params) const = 0;
  virtual std::string Description() const = 0;
};

using SamplerPtr = std::shared_ptr<const Sampler>;

SamplerPtr AlwaysOnSampler();
SamplerPtr AlwaysOffSampler();
// Samples the given fraction of traces, decided by the trace id alone, so every service that sees a
// trace reaches the same decision. Ratios at or below 0 sample nothing, at or above 1 everything.
SamplerPtr TraceIdRatioBasedSampler(double ratio);

// Delegates for spans with a parent; `root` decides for root spans.
struct ParentBasedSamplers {
  SamplerPtr remote_parent_sampled;      // default: always on
  SamplerPtr remote_parent_not_sampled;  // default: always off
  SamplerPtr local_parent_sampled;       // default: always on
  SamplerPtr local_parent_not_sampled;   // default: always off
};
SamplerPtr ParentBasedSampler(SamplerPtr root, ParentBasedSamplers delegates = {});

// From OTEL_TRACES_SAMPLER ("always_on", "always_off", "traceidratio", "parentbased_always_on",
// "parentbased_always_off", "parentbased_traceidratio") and OTEL_TRACES_SAMPLER_ARG (the ratio, default
// 1.0). Unset: parent-based always-on. An unknown name or a bad ratio is reported to the error handler and
// the default is used in its place.
SamplerPtr SamplerFromEnv(const EnvLookup& env);

}  // namespace quarvel::otel
