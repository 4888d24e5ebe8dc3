/*
 * Checks how trace context and baggage are written to and read from request headers in the W3C,
 * B3, Jaeger, X-Ray and OT formats. Inject takes the span or baggage from a Context and fills a
 * HeaderCarrier; Extract takes a carrier and a base context and returns a new context. Headers
 * that cannot be parsed must leave what the base context already holds. The last tests cover
 * choosing propagators from OTEL_PROPAGATORS and the process-wide propagator, which is shared
 * state and so is reset by the test that changes it.
 */
#include "lib/otel/propagator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/otel/baggage.h"
#include "lib/otel/span.h"
#include "test/lib/otel/error_capture.h"

namespace quarvel::otel {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The trace id fills all 128 bits, and its halves differ, so a format that loses the upper half is
// noticed. The span id starts with zeros, which lets a case check that stripped leading zeros are
// restored.
constexpr std::string_view kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr std::string_view kSpan = "00f067aa0ba902b7";

// The remote flag is not set here, so a context that comes back with it set must have got it from
// Extract.
SpanContext MakeSpanContext(bool sampled, std::string trace_state = {}) {
  SpanContext sc;
  sc.trace_id = *TraceId::FromHex(kTrace);
  sc.span_id = *SpanId::FromHex(kSpan);
  sc.trace_flags = sampled ? kTraceFlagsSampled : 0;
  sc.trace_state = std::move(trace_state);
  return sc;
}

// Wraps the context in a Span, the way a span started in this process is stored. Contexts that
// arrive from a peer go in through ContextWithRemoteSpanContext instead.
Context WithLocalSpan(const SpanContext& sc) {
  return ContextWithSpan(Context::Background(), std::make_shared<Span>(sc));
}

TEST(PropagatorTest, InjectWritesTheWireFormatAndExtractReadsItBack) {
  struct Case {
    std::string name;
    TextMapPropagatorPtr propagator;
    Headers sampled_headers;  // exactly what Inject writes for a sampled span
    // False for a format that sends just the low 64 bits of the trace id. Then
    // 4bf92f3577b34da6a3ce929d0e0e4736 goes out as a3ce929d0e0e4736 and comes back with a zero
    // upper half.
    bool keeps_high_bits;
    // True only for W3C trace context; the other formats have no header for the trace state, so it
    // comes back empty.
    bool keeps_trace_state;
  };
  // The expected headers are compared as a list, so order and letter case of the names matter as
  // well as the values. X-Ray splits the 32 digits of the trace id into 8 and 24 after a version
  // "1".
  const Case cases[] = {
      {"tracecontext",
       MakeTraceContextPropagator(),
       {{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"},
        {"tracestate", "congo=t61rcWkgMzE"}},
       true,
       true},
      {"b3 single",
       MakeB3Propagator(B3Encoding::kSingleHeader),
       {{"b3", "4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-1"}},
       true,
       false},
      {"b3 multi",
       MakeB3Propagator(B3Encoding::kMultiHeader),
       {{"X-B3-TraceId", "4bf92f3577b34da6a3ce929d0e0e4736"},
        {"X-B3-SpanId", "00f067aa0ba902b7"},
        {"X-B3-Sampled", "1"}},
       true,
       false},
      {"jaeger",
       MakeJaegerPropagator(),
       {{"uber-trace-id", "4bf92f3577b34da6a3ce929d0e0e4736:00f067aa0ba902b7:0:1"}},
       true,
       false},
      {"xray",
       MakeXRayPropagator(),
       {{"X-Amzn-Trace-Id", "Root=1-4bf92f35-77b34da6a3ce929d0e0e4736;Parent=00f067aa0ba902b7;Sampled=1"}},
       true,
       false},
      {"ottrace",
       MakeOtTracePropagator(),
       {{"ot-tracer-traceid", "a3ce929d0e0e4736"},
        {"ot-tracer-spanid", "00f067aa0ba902b7"},
        {"ot-tracer-sampled", "true"}},
       false,
       false},
  };
  for (const Case& c : cases) {
    // The exact text is compared for the sampled span alone. The unsampled pass checks that the
    // decision itself survives the round trip.
    for (bool sampled : {true, false}) {
      SCOPED_TRACE(c.name + (sampled ? " sampled" : " not sampled"));
      const SpanContext sent = MakeSpanContext(sampled, "congo=t61rcWkgMzE");
      HeaderCarrier carrier;
      c.propagator->Inject(WithLocalSpan(sent), carrier);
      if (sampled) {
        EXPECT_EQ(carrier.entries(), c.sampled_headers);
      }

      SpanContext got = SpanContextFromContext(c.propagator->Extract(Context::Background(), carrier));
      ASSERT_TRUE(got.IsValid());
      EXPECT_EQ(got.trace_id,
                c.keeps_high_bits ? sent.trace_id : TraceId::FromHalves(0, sent.trace_id.low()));
      EXPECT_EQ(got.span_id, sent.span_id);
      EXPECT_EQ(got.IsSampled(), sampled);
      EXPECT_TRUE(got.remote);
      EXPECT_EQ(got.trace_state, c.keeps_trace_state ? sent.trace_state : "");
    }
  }
}

// Covers both a context without a span and a span whose ids are unset. One carrier takes both
// calls, so a header written by either makes the check fail.
TEST(PropagatorTest, InjectWritesNothingWithoutAValidSpan) {
  for (std::string_view name : {"tracecontext", "b3", "b3multi", "jaeger", "xray", "ottrace"}) {
    SCOPED_TRACE(name);
    HeaderCarrier carrier;
    PropagatorByName(name)->Inject(Context::Background(), carrier);
    PropagatorByName(name)->Inject(WithLocalSpan(SpanContext{}), carrier);
    EXPECT_TRUE(carrier.entries().empty());
  }
}

TEST(PropagatorTest, ExtractAcceptsPeerFormsAndIgnoresMalformedHeaders) {
  struct Case {
    std::string name;
    std::string propagator;
    Headers headers;
    // Empty: the headers must be ignored.
    std::string trace;
    // Cases that expect the headers to be ignored stop after the headers, and the remaining
    // members are then empty or false.
    std::string span;
    bool sampled;
    std::string trace_state;
  };
  const std::string t = std::string(kTrace);
  const std::string s = std::string(kSpan);
  // A 64-bit trace id is padded on the left with 16 zero digits to the full 32.
  const std::string low = "0000000000000000a3ce929d0e0e4736";
  // For W3C, a bad tracestate costs only the state, while a bad traceparent discards the whole
  // context. Extra fields are fine for version cc but not for 00. For B3, "d" and flags 1 mean
  // debug and count as sampled, a missing decision counts as not sampled, and a 20-digit trace id
  // is neither 16 nor 32 digits long. Jaeger ids may lack leading zeros, so f067aa0ba902b7 gains
  // two, and its colons may arrive as %3A. X-Ray fields may come in any order, and "Sampled=?"
  // reads as not sampled.
  const Case cases[] = {
      // W3C trace context.
      {"header name in any case",
       "tracecontext",
       {{"TraceParent", "00-" + t + "-" + s + "-01"}},
       t,
       s,
       true,
       ""},
      {"later version with more fields",
       "tracecontext",
       {{"traceparent", "cc-" + t + "-" + s + "-01-what-ever"}},
       t,
       s,
       true,
       ""},
      {"only the sampled flag is kept",
       "tracecontext",
       {{"traceparent", "00-" + t + "-" + s + "-08"}},
       t,
       s,
       false,
       ""},
      {"tracestate normalised",
       "tracecontext",
       {{"traceparent", "00-" + t + "-" + s + "-01"},
        {"tracestate", "rojo=00f067aa0ba902b7 , ,congo=t61rcWkgMzE"}},
       t,
       s,
       true,
       "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE"},
      {"multi-tenant tracestate key",
       "tracecontext",
       {{"traceparent", "00-" + t + "-" + s + "-01"}, {"tracestate", "fw529a3039@dt=abc"}},
       t,
       s,
       true,
       "fw529a3039@dt=abc"},
      {"bad tracestate dropped, traceparent kept",
       "tracecontext",
       {{"traceparent", "00-" + t + "-" + s + "-01"}, {"tracestate", "Rojo=1"}},
       t,
       s,
       true,
       ""},
      {"duplicate tracestate key dropped",
       "tracecontext",
       {{"traceparent", "00-" + t + "-" + s + "-01"}, {"tracestate", "a=1,a=2"}},
       t,
       s,
       true,
       ""},
      {"upper-case hex",
       "tracecontext",
       {{"traceparent", "00-4BF92F3577B34DA6A3CE929D0E0E4736-" + s + "-01"}}},
      {"version ff", "tracecontext", {{"traceparent", "ff-" + t + "-" + s + "-01"}}},
      {"version 00 with more fields", "tracecontext", {{"traceparent", "00-" + t + "-" + s + "-01-extra"}}},
      {"zero trace id",
       "tracecontext",
       {{"traceparent", "00-00000000000000000000000000000000-" + s + "-01"}}},
      {"zero span id", "tracecontext", {{"traceparent", "00-" + t + "-0000000000000000-01"}}},
      {"wrong separator", "tracecontext", {{"traceparent", "00_" + t + "-" + s + "-01"}}},
      {"short", "tracecontext", {{"traceparent", "00-" + t + "-" + s + "-1"}}},
      // B3.
      {"b3 64-bit trace id, debug", "b3", {{"b3", "a3ce929d0e0e4736-" + s + "-d"}}, low, s, true, ""},
      {"b3 with parent", "b3", {{"b3", t + "-" + s + "-0-05e3ac9a4f6e3b90"}}, t, s, false, ""},
      {"b3 without sampling state", "b3", {{"b3", t + "-" + s}}, t, s, false, ""},
      {"b3 reads the multi headers too",
       "b3",
       {{"x-b3-traceid", t}, {"x-b3-spanid", s}, {"x-b3-flags", "1"}},
       t,
       s,
       true,
       ""},
      {"b3multi sampled true",
       "b3multi",
       {{"X-B3-TraceId", t}, {"X-B3-SpanId", s}, {"X-B3-Sampled", "true"}},
       t,
       s,
       true,
       ""},
      {"b3 sampling state only", "b3", {{"b3", "1"}}},
      {"b3 bad sampling state", "b3", {{"b3", t + "-" + s + "-x"}}},
      {"b3 bad parent", "b3", {{"b3", t + "-" + s + "-1-zz"}}},
      {"b3 trace id of odd length", "b3", {{"b3", "a3ce929d0e0e4736abcd-" + s + "-1"}}},
      {"b3multi bad sampled", "b3multi", {{"X-B3-TraceId", t}, {"X-B3-SpanId", s}, {"X-B3-Sampled", "yes"}}},
      {"b3multi without span id", "b3multi", {{"X-B3-TraceId", t}}},
      // Jaeger.
      {"jaeger short ids, debug flag",
       "jaeger",
       {{"uber-trace-id", "a3ce929d0e0e4736:f067aa0ba902b7:0:2"}},
       low,
       s,
       true,
       ""},
      {"jaeger %-escaped", "jaeger", {{"Uber-Trace-Id", t + "%3A" + s + "%3A0%3A1"}}, t, s, true, ""},
      {"jaeger three fields", "jaeger", {{"uber-trace-id", t + ":" + s + ":1"}}},
      {"jaeger zero trace id", "jaeger", {{"uber-trace-id", "0:" + s + ":0:1"}}},
      {"jaeger bad flags", "jaeger", {{"uber-trace-id", t + ":" + s + ":0:x"}}},
      // X-Ray.
      {"xray fields in any order, unknown field",
       "xray",
       {{"x-amzn-trace-id",
         "Self=1-67891234-12456789abcdef012345678;Sampled=1;Parent=00f067aa0ba902b7;Root=1-4bf92f35-"
         "77b34da6a3ce929d0e0e4736"}},
       t,
       s,
       true,
       ""},
      {"xray deferred sampling",
       "xray",
       {{"X-Amzn-Trace-Id", "Root=1-4bf92f35-77b34da6a3ce929d0e0e4736;Parent=00f067aa0ba902b7;Sampled=?"}},
       t,
       s,
       false,
       ""},
      {"xray without parent",
       "xray",
       {{"X-Amzn-Trace-Id", "Root=1-4bf92f35-77b34da6a3ce929d0e0e4736;Sampled=1"}}},
      {"xray root version 2",
       "xray",
       {{"X-Amzn-Trace-Id", "Root=2-4bf92f35-77b34da6a3ce929d0e0e4736;Parent=00f067aa0ba902b7"}}},
      {"xray short root",
       "xray",
       {{"X-Amzn-Trace-Id", "Root=1-4bf92f35-77b34da6a3ce929d0e0e47;Parent=00f067aa0ba902b7"}}},
      // OT.
      {"ottrace 64-bit id, header names in any case",
       "ottrace",
       {{"OT-Tracer-TraceId", "a3ce929d0e0e4736"}, {"OT-Tracer-SpanId", s}, {"OT-Tracer-Sampled", "true"}},
       low,
       s,
       true,
       ""},
      {"ottrace without span id", "ottrace", {{"ot-tracer-traceid", t}, {"ot-tracer-sampled", "true"}}},
      {"ottrace bad sampled",
       "ottrace",
       {{"ot-tracer-traceid", t}, {"ot-tracer-spanid", s}, {"ot-tracer-sampled", "maybe"}}},
  };

  // The context already carries a span; ignored headers must leave it in place.
  SpanContext existing;
  // The ids must be non-zero to be valid, and differ from kTrace and kSpan so that a kept context
  // can be told from an extracted one.
  existing.trace_id = TraceId::FromHalves(7, 7);
  existing.span_id = SpanId::FromUint64(7);
  const Context base = ContextWithRemoteSpanContext(Context::Background(), existing);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextMapPropagatorPtr propagator = PropagatorByName(c.propagator);
    // Stops on a name that yields no propagator, before the pointer is used.
    ASSERT_NE(propagator, nullptr);
    SpanContext got = SpanContextFromContext(propagator->Extract(base, HeaderCarrier(c.headers)));
    // Ignored means that the span from base is still there, not that the result is empty.
    if (c.trace.empty()) {
      EXPECT_EQ(got.trace_id, existing.trace_id);
      EXPECT_EQ(got.span_id, existing.span_id);
      continue;
    }
    EXPECT_EQ(got.trace_id.Hex(), c.trace);
    EXPECT_EQ(got.span_id.Hex(), c.span);
    // The whole flags value is compared. A traceparent with flags 08 must therefore give 0, as no
    // unknown bit may be carried along.
    EXPECT_EQ(got.trace_flags, c.sampled ? kTraceFlagsSampled : 0);
    EXPECT_TRUE(got.remote);
    EXPECT_EQ(got.trace_state, c.trace_state);
  }
}

TEST(BaggagePropagatorTest, RoundTripEscapesValuesAndKeepsProperties) {
  // The values hold characters that are separators in the header, and one that is two UTF-8 bytes.
  // The third argument of Set is the property text.
  Baggage baggage = Baggage()
                        .Set("user-id", "alice smith")
                        .Set("path", "/a,b;c=%")
                        .Set("name", "\xc3\xbc")
                        .Set("tenant", "blue", "ttl=30;final");
  HeaderCarrier carrier;
  MakeBaggagePropagator()->Inject(ContextWithBaggage(Context::Background(), baggage), carrier);
  // Members appear in the order they were set. Comma, semicolon, percent and space are escaped in
  // values, while slash and equals sign stay: "/a,b;c=%" becomes "/a%2Cb%3Bc=%25". Non-ASCII text
  // is escaped byte by byte, and properties are appended as they are, since their semicolons are
  // separators.
  EXPECT_EQ(carrier.Get("baggage"),
            "user-id=alice%20smith,path=/a%2Cb%3Bc=%25,name=%C3%BC,tenant=blue;ttl=30;final");
  EXPECT_EQ(BaggageFromContext(MakeBaggagePropagator()->Extract(Context::Background(), carrier)), baggage);
}

TEST(BaggagePropagatorTest, ExtractReadsWhiteSpaceAndIgnoresMalformedHeadersWhole) {
  struct Case {
    std::string header;
    std::vector<Baggage::Member> members;  // empty: ignored
  };
  // In the first case spaces around names and values are trimmed, "v%202" decodes to "v 2", and
  // the empty member after the last comma is skipped. The rest each break one rule: no equals
  // sign, a raw space in a value, an empty key, a bad escape, a quote in a key, a property without
  // a name. In "k1=v1,broken" the good member is lost along with the bad one.
  const Case cases[] = {
      {" k1 = v1 , k2=v%202 ;p1;p2=x ,", {{"k1", "v1", ""}, {"k2", "v 2", "p1;p2=x"}}},
      {"k1=v1,broken", {}},
      {"k1=v 1", {}},
      {"=v", {}},
      {"k=%zz", {}},
      {"k\"=v", {}},
      {"k=v;=p", {}},
  };
  // Baggage already present shows both outcomes: a malformed header leaves it alone, while a good
  // header replaces it, since the members must then equal the list exactly, without "kept".
  const Context base = ContextWithBaggage(Context::Background(), Baggage().Set("kept", "yes"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    Baggage got =
        BaggageFromContext(MakeBaggagePropagator()->Extract(base, HeaderCarrier({{"Baggage", c.header}})));
    if (c.members.empty()) {
      EXPECT_EQ(got, Baggage().Set("kept", "yes"));
    } else {
      EXPECT_EQ(got.members(), c.members);
    }
  }

  // Builds k0 to k180, that is 181 valid members. The text is just 1157 bytes long, so it is the
  // number of members that makes the header unacceptable. It must be dropped whole, not cut to the
  // allowed count.
  std::string too_many;
  for (int i = 0; i < 181; ++i) too_many += "k" + std::to_string(i) + "=v,";
  EXPECT_EQ(
      BaggageFromContext(MakeBaggagePropagator()->Extract(base, HeaderCarrier({{"baggage", too_many}}))),
      Baggage().Set("kept", "yes"));
}

// This format has no single baggage header; an entry named "user" travels as "ot-baggage-user".
TEST(OtTracePropagatorTest, CarriesBaggageAsPrefixedHeaders) {
  Context ctx = ContextWithBaggage(WithLocalSpan(MakeSpanContext(true)), Baggage().Set("user", "alice"));
  HeaderCarrier carrier;
  MakeOtTracePropagator()->Inject(ctx, carrier);
  EXPECT_EQ(carrier.Get("ot-baggage-user"), "alice");

  HeaderCarrier incoming({{"OT-Tracer-TraceId", std::string(kTrace)},
                          {"OT-Tracer-SpanId", std::string(kSpan)},
                          {"OT-Tracer-Sampled", "false"},
                          {"OT-Baggage-User", "bob"}});
  // The prefix is matched in any letter case and the rest of the name is lowered, so
  // "OT-Baggage-User" is found as "user". A sampled value of "false" still gives a valid span
  // context.
  Context out = MakeOtTracePropagator()->Extract(Context::Background(), incoming);
  EXPECT_EQ(BaggageFromContext(out).Get("user"), "bob");
  EXPECT_TRUE(SpanContextFromContext(out).IsValid());
}

TEST(PropagatorFromEnvTest, SelectsFromOtelPropagators) {
  struct Case {
    // No value means that the variable is unset, which is a different case from set but empty,
    // although both must select the default.
    std::optional<std::string> value;
    std::vector<std::string> fields;
    std::string reported;  // part of an error report, when one is expected
  };
  const std::vector<std::string> kDefault = {"traceparent", "tracestate", "baggage"};
  // Fields come in the order in which the propagators are listed. A "none" anywhere in the list
  // switches propagation off, even next to valid names. Unknown names are reported and skipped,
  // and the default returns only if nothing usable is left: "zipkin, jaeger" keeps jaeger, while
  // "zipkin" alone falls back. Names are case-sensitive, so "TraceContext" is unknown.
  const Case cases[] = {
      {std::nullopt, kDefault, ""},
      {"", kDefault, ""},
      {"b3", {"b3"}, ""},
      {"b3multi, jaeger", {"X-B3-TraceId", "X-B3-SpanId", "X-B3-Sampled", "uber-trace-id"}, ""},
      {"xray,ottrace,baggage",
       {"X-Amzn-Trace-Id", "ot-tracer-traceid", "ot-tracer-spanid", "ot-tracer-sampled", "baggage"},
       ""},
      {"tracecontext,none,b3", {}, ""},
      {"none", {}, ""},
      {"zipkin", kDefault, "\"zipkin\""},
      {"zipkin, jaeger", {"uber-trace-id"}, "\"zipkin\""},
      {"TraceContext", kDefault, "\"TraceContext\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // A fresh capture for each case, made before the propagator, so a report from one case cannot
    // satisfy or spoil the next.
    testing::ErrorCapture errors;
    std::map<std::string, std::string, std::less<>> env;
    if (c.value) env["OTEL_PROPAGATORS"] = *c.value;
    TextMapPropagatorPtr propagator = PropagatorFromEnv(MapEnv(env));
    EXPECT_THAT(propagator->Fields(), ElementsAreArray(c.fields));
    if (c.reported.empty()) {
      EXPECT_TRUE(errors.texts().empty()) << errors.joined();
    } else {
      EXPECT_THAT(errors.joined(), HasSubstr(c.reported));
    }
  }
}

TEST(PropagatorFromEnvTest, LaterPropagatorsOverrideEarlierOnExtract) {
  // Both headers are valid and share a span id but have different trace ids, so the trace id tells
  // which propagator had the last word.
  const std::string other_trace = "11111111111111111111111111111111";
  HeaderCarrier carrier({{"traceparent", "00-" + std::string(kTrace) + "-" + std::string(kSpan) + "-01"},
                         {"b3", other_trace + "-" + std::string(kSpan) + "-1"}});
  Context ctx = PropagatorFromEnv(MapEnv({{"OTEL_PROPAGATORS", "tracecontext,b3"}}))
                    ->Extract(Context::Background(), carrier);
  EXPECT_EQ(SpanContextFromContext(ctx).trace_id.Hex(), other_trace);
  // The same carrier with the list reversed must give the other trace id, which shows that the
  // listed order decides and not the order of the headers.
  ctx = PropagatorFromEnv(MapEnv({{"OTEL_PROPAGATORS", "b3,tracecontext"}}))
            ->Extract(Context::Background(), carrier);
  EXPECT_EQ(SpanContextFromContext(ctx).trace_id.Hex(), kTrace);
}

TEST(GlobalPropagatorTest, PropagatesNothingUntilInstalled) {
  // Clears anything installed earlier in this process. The getter must still return an object that
  // can be called, because callers use its result without a null check.
  SetTextMapPropagator(nullptr);
  HeaderCarrier carrier;
  GetTextMapPropagator()->Inject(WithLocalSpan(MakeSpanContext(true)), carrier);
  EXPECT_TRUE(carrier.entries().empty());

  SetTextMapPropagator(MakeTraceContextPropagator());
  GetTextMapPropagator()->Inject(WithLocalSpan(MakeSpanContext(true)), carrier);
  EXPECT_EQ(carrier.Get("traceparent"), "00-" + std::string(kTrace) + "-" + std::string(kSpan) + "-01");
  // Leaves no propagator installed for the tests that run later in the same process.
  SetTextMapPropagator(nullptr);
}

}  // namespace
}  // namespace quarvel::otel
