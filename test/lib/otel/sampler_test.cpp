/*
 * Checks which traces the samplers keep, both when chosen through environment variables and when
 * built directly with a ratio. Each table row is run against five kinds of parent, so its five
 * booleans show whether a sampler follows the parent or ignores it. The ratio test draws new trace
 * IDs to measure the overall rate and then uses fixed IDs for the edges.
 */
#include "lib/otel/sampler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/lib/otel/error_capture.h"

namespace quarvel::otel {
namespace {

using ::testing::HasSubstr;

enum Parent { kRoot, kRemoteSampled, kRemoteNotSampled, kLocalSampled, kLocalNotSampled };

// A root gets a default-constructed context. The other parents share their IDs and differ only in
// the remote and sampled flags, so a differing decision can come only from those flags.
SpanContext ParentContext(Parent p) {
  if (p == kRoot) return {};
  SpanContext sc;
  sc.trace_id = TraceId::FromHalves(1, 2);
  sc.span_id = SpanId::FromUint64(3);
  sc.remote = p == kRemoteSampled || p == kRemoteNotSampled;
  sc.trace_flags = (p == kRemoteSampled || p == kLocalSampled) ? kTraceFlagsSampled : 0;
  return sc;
}

// The default trace ID equals the one ParentContext gives its parents, as it would for a real
// child span.
bool Samples(const Sampler& sampler, Parent p, TraceId trace_id = TraceId::FromHalves(1, 2)) {
  SpanContext parent = ParentContext(p);
  Attributes attributes;
  SamplingResult r =
      sampler.ShouldSample(SamplingParameters{parent, trace_id, "op", SpanKind::kServer, attributes});
  return r.decision == SamplingDecision::kRecordAndSample;
}

TEST(SamplerFromEnvTest, DecisionsPerParent) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    // Expected for: root, remote sampled, remote not sampled, local sampled, local not sampled.
    std::array<bool, 5> samples;
    std::string reported;
  };
  const Case cases[] = {
      {{}, {true, true, false, true, false}, ""},
      {{{"OTEL_TRACES_SAMPLER", "parentbased_always_on"}}, {true, true, false, true, false}, ""},
      {{{"OTEL_TRACES_SAMPLER", "always_on"}}, {true, true, true, true, true}, ""},
      {{{"OTEL_TRACES_SAMPLER", "always_off"}}, {false, false, false, false, false}, ""},
      {{{"OTEL_TRACES_SAMPLER", "parentbased_always_off"}}, {false, true, false, true, false}, ""},
      {{{"OTEL_TRACES_SAMPLER", "traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", "0"}},
       {false, false, false, false, false},
       ""},
      {{{"OTEL_TRACES_SAMPLER", "traceidratio"}}, {true, true, true, true, true}, ""},
      {{{"OTEL_TRACES_SAMPLER", "parentbased_traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", "0.0"}},
       {false, true, false, true, false},
       ""},
      {{{"OTEL_TRACES_SAMPLER", "traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", "half"}},
       {true, true, true, true, true},
       "OTEL_TRACES_SAMPLER_ARG"},
      {{{"OTEL_TRACES_SAMPLER", "traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", "1.5"}},
       {true, true, true, true, true},
       "OTEL_TRACES_SAMPLER_ARG"},
      {{{"OTEL_TRACES_SAMPLER", "jaeger_remote"}}, {true, true, false, true, false}, "\"jaeger_remote\""},
  };
  for (const Case& c : cases) {
    // Labels the row by its first variable in key order, which is OTEL_TRACES_SAMPLER: it is a
    // prefix of OTEL_TRACES_SAMPLER_ARG and so sorts ahead of it.
    SCOPED_TRACE(c.env.empty() ? "<unset>" : c.env.begin()->second);
    testing::ErrorCapture errors;
    SamplerPtr sampler = SamplerFromEnv(MapEnv(c.env));
    const Parent parents[] = {kRoot, kRemoteSampled, kRemoteNotSampled, kLocalSampled, kLocalNotSampled};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Samples(*sampler, parents[i]), c.samples[i]) << "parent case " << i;
    if (c.reported.empty()) {
      EXPECT_TRUE(errors.texts().empty()) << errors.joined();
    } else {
      EXPECT_THAT(errors.joined(), HasSubstr(c.reported));
    }
  }
}

TEST(TraceIdRatioSamplerTest, SamplesTheRatioByTraceIdAlone) {
  SamplerPtr quarter = TraceIdRatioBasedSampler(0.25);
  int sampled = 0;
  constexpr int kDraws = 40000;
  for (int i = 0; i < kDraws; ++i) {
    TraceId id = NewTraceId();
    bool first = Samples(*quarter, kRoot, id);
    // Every service that sees the trace must reach the same decision, whatever the parent says.
    EXPECT_EQ(Samples(*quarter, kRemoteNotSampled, id), first);
    sampled += first ? 1 : 0;
  }
  // For random IDs the standard deviation of the share is about 0.002, from sqrt(0.25 * 0.75 /
  // 40000), so a tolerance of 0.02 makes a failure by chance practically impossible.
  EXPECT_NEAR(static_cast<double>(sampled) / kDraws, 0.25, 0.02);

  // At a quarter, a low half of 0 is sampled and one of all ones is not. The high half is set the
  // opposite way, so a sampler that compares the wrong half fails.
  EXPECT_TRUE(Samples(*quarter, kRoot, TraceId::FromHalves(~0ULL, 0)));
  EXPECT_FALSE(Samples(*quarter, kRoot, TraceId::FromHalves(0, ~0ULL)));
  EXPECT_FALSE(Samples(*TraceIdRatioBasedSampler(0.0), kRoot, TraceId::FromHalves(0, 1)));
  EXPECT_TRUE(Samples(*TraceIdRatioBasedSampler(1.0), kRoot, TraceId::FromHalves(0, ~0ULL)));
}

}  // namespace
}  // namespace quarvel::otel
