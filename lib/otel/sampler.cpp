/*
 * Decides for each new span whether it is dropped or recorded and exported. Fixed and ratio
 * samplers answer by themselves, while the parent-based one only picks a delegate from the
 * parent's validity, origin and sampled flag and returns its answer. The environment reader
 * combines these by name and falls back to parent-based always-on. Samplers hold no state that
 * changes after construction, so one instance can serve many threads.
 */
#include "lib/otel/sampler.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <utility>

#include "lib/core/strconv.h"
#include "lib/otel/internal.h"

namespace quarvel::otel {

namespace {

class AlwaysOn final : public Sampler {
 public:
  SamplingResult ShouldSample(const SamplingParameters&) const override {
    return {SamplingDecision::kRecordAndSample, {}};
  }
  std::string Description() const override { return "AlwaysOnSampler"; }
};

class AlwaysOff final : public Sampler {
 public:
  SamplingResult ShouldSample(const SamplingParameters&) const override {
    return {SamplingDecision::kDrop, {}};
  }
  std::string Description() const override { return "AlwaysOffSampler"; }
};

class TraceIdRatioBased final : public Sampler {
 public:
  explicit TraceIdRatioBased(double ratio) : ratio_(ratio) {
    // The low 63 bits of the trace id's low half are uniform for random ids; compare them to the ratio's
    // share of 2^63 (done in long double: a double cannot hold every bound near 2^63).
    if (ratio <= 0) {
      // No value is below 0, so the comparison in ShouldSample drops every trace.
      bound_ = 0;
    } else if (ratio >= 1) {
      bound_ = UINT64_MAX;
    } else {
      // For ratio 0.25 the bound is 2^61. A low half of 2^60 is halved to 2^59 and sampled; one of
      // 2^63 is halved to 2^62 and dropped. A larger ratio never lowers the bound, so a trace
      // sampled at one ratio is also sampled at any higher one.
      bound_ = static_cast<uint64_t>(static_cast<long double>(ratio) * 9223372036854775808.0L);
    }
  }
  SamplingResult ShouldSample(const SamplingParameters& params) const override {
    // The shift drops the lowest bit and leaves 63 bits, matching the 2^63 scale of the bound.
    // Changing either one alone would skew the sampled fraction.
    bool sample = ratio_ >= 1 || (params.trace_id.low() >> 1) < bound_;
    return {sample ? SamplingDecision::kRecordAndSample : SamplingDecision::kDrop, {}};
  }
  std::string Description() const override { return fmt::format("TraceIdRatioBased{{{}}}", ratio_); }

 private:
  double ratio_;
  uint64_t bound_;
};

class ParentBased final : public Sampler {
 public:
  // Null delegates get their defaults here, so ShouldSample can call them unchecked. The root has
  // no default and must not be null.
  ParentBased(SamplerPtr root, ParentBasedSamplers d)
      : root_(std::move(root)),
        remote_sampled_(d.remote_parent_sampled ? std::move(d.remote_parent_sampled) : AlwaysOnSampler()),
        remote_not_sampled_(d.remote_parent_not_sampled ? std::move(d.remote_parent_not_sampled)
                                                        : AlwaysOffSampler()),
        local_sampled_(d.local_parent_sampled ? std::move(d.local_parent_sampled) : AlwaysOnSampler()),
        local_not_sampled_(d.local_parent_not_sampled ? std::move(d.local_parent_not_sampled)
                                                      : AlwaysOffSampler()) {}

  SamplingResult ShouldSample(const SamplingParameters& params) const override {
    const SpanContext& parent = params.parent;
    // Validity is tested first because an invalid parent means a root span, whose remote and
    // sampled flags must not pick a delegate.
    if (!parent.IsValid()) return root_->ShouldSample(params);
    if (parent.remote) {
      return (parent.IsSampled() ? remote_sampled_ : remote_not_sampled_)->ShouldSample(params);
    }
    return (parent.IsSampled() ? local_sampled_ : local_not_sampled_)->ShouldSample(params);
  }

  std::string Description() const override {
    // Doubled braces print as single ones. Delegates describe themselves, so a nested ratio root
    // appears as "root:TraceIdRatioBased{0.25}".
    return fmt::format(
        "ParentBased{{root:{},remoteParentSampled:{},remoteParentNotSampled:{},localParentSampled:{},"
        "localParentNotSampled:{}}}",
        root_->Description(), remote_sampled_->Description(), remote_not_sampled_->Description(),
        local_sampled_->Description(), local_not_sampled_->Description());
  }

 private:
  SamplerPtr root_, remote_sampled_, remote_not_sampled_, local_sampled_, local_not_sampled_;
};

double RatioFromEnv(const EnvLookup& env) {
  std::optional<std::string> arg = internal::Setting(env, "OTEL_TRACES_SAMPLER_ARG");
  if (!arg) return 1.0;
  Result<double> ratio = strconv::ParseFloat(*arg);
  // NaN compares false with both limits, so it needs its own test to be rejected. The ok() test
  // comes first because a failed parse has no value to read.
  if (!ratio.ok() || std::isnan(*ratio) || *ratio < 0 || *ratio > 1) {
    HandleError(
        New(fmt::format("OTEL_TRACES_SAMPLER_ARG: invalid ratio {}, using 1.0", strconv::Quote(*arg))));
    return 1.0;
  }
  return *ratio;
}

}  // namespace

SamplerPtr AlwaysOnSampler() {
  // The sampler has no fields, so all callers can share one instance, built on first use.
  static const SamplerPtr sampler = std::make_shared<AlwaysOn>();
  return sampler;
}

SamplerPtr AlwaysOffSampler() {
  static const SamplerPtr sampler = std::make_shared<AlwaysOff>();
  return sampler;
}

SamplerPtr TraceIdRatioBasedSampler(double ratio) { return std::make_shared<TraceIdRatioBased>(ratio); }

SamplerPtr ParentBasedSampler(SamplerPtr root, ParentBasedSamplers delegates) {
  return std::make_shared<ParentBased>(std::move(root), std::move(delegates));
}

// The ratio setting is read only for the two ratio names, so a bad value goes unreported under the
// others. With "parentbased_traceidratio" and 0.1, about a tenth of root spans are sampled, and
// spans with a valid parent follow its sampled flag.
SamplerPtr SamplerFromEnv(const EnvLookup& env) {
  std::optional<std::string> name = internal::Setting(env, "OTEL_TRACES_SAMPLER");
  if (!name || *name == "parentbased_always_on") return ParentBasedSampler(AlwaysOnSampler());
  if (*name == "always_on") return AlwaysOnSampler();
  if (*name == "always_off") return AlwaysOffSampler();
  if (*name == "traceidratio") return TraceIdRatioBasedSampler(RatioFromEnv(env));
  if (*name == "parentbased_always_off") return ParentBasedSampler(AlwaysOffSampler());
  if (*name == "parentbased_traceidratio")
    return ParentBasedSampler(TraceIdRatioBasedSampler(RatioFromEnv(env)));
  HandleError(New(fmt::format("OTEL_TRACES_SAMPLER: unsupported sampler {}, using parentbased_always_on",
                              strconv::Quote(*name))));
  return ParentBasedSampler(AlwaysOnSampler());
}

}  // namespace quarvel::otel
