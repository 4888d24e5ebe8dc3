/*
 * Drives spans through a provider, from their start to what the exporter ends up holding, and
 * covers parentage, sampling, recording, limits and shutdown. The fixture wires a fake clock, a
 * simple processor and an in-memory exporter, so a test can start spans, end them and read the
 * exported data straight away. Spans reach the exporter when they end, which is why the tests end
 * a span before looking. Tests outside the fixture cover the global provider, a provider without
 * processors, limits read from the environment and the empty context.
 */
#include "lib/otel/tracer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "lib/otel/propagator.h"

namespace quarvel::otel {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::SizeIs;

class TracerTest : public ::testing::Test {
 protected:
  void SetUp() override { provider_ = MakeProvider(ParentBasedSampler(AlwaysOnSampler()), SpanLimits{}); }

  // Also replaces exporter_, so the exporter a test reads belongs to the provider made last. The
  // clock is shared by the providers of one test.
  std::unique_ptr<TracerProvider> MakeProvider(SamplerPtr sampler, SpanLimits limits) {
    // A provider's shutdown shuts its exporter down: every provider gets its own.
    exporter_ = std::make_shared<InMemorySpanExporter>();
    TracerProviderOptions options;
    options.resource = Resource(Attributes{{"service.name", "test"}});
    options.sampler = std::move(sampler);
    options.processors = {std::make_shared<SimpleSpanProcessor>(exporter_)};
    options.limits = limits;
    options.clock = clock_;
    return std::make_unique<TracerProvider>(std::move(options));
  }

  // Stands still unless a test advances it, which lets start and end times be compared exactly.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<InMemorySpanExporter> exporter_;
  std::unique_ptr<TracerProvider> provider_;
};

TEST_F(TracerTest, ChildSpansJoinTheParentsTraceThroughTheContext) {
  Tracer tracer = provider_->GetTracer("quarvel/test", "1.2");
  const WallTime t0 = clock_->Now();
  auto [ctx, parent] = tracer.Start(Context::Background(), "parent", {.kind = SpanKind::kServer});
  clock_->Advance(std::chrono::milliseconds(10));
  auto [child_ctx, child] = tracer.Start(ctx, "child", {.kind = SpanKind::kClient});
  EXPECT_EQ(SpanFromContext(child_ctx), child);
  clock_->Advance(std::chrono::milliseconds(250));
  child->End();
  parent->End();

  // The child ended first and is exported first, so index 0 is the child and index 1 the parent.
  std::vector<SpanDataPtr> spans = exporter_->Spans();
  ASSERT_THAT(spans, SizeIs(2));
  const SpanData& c = *spans[0];
  const SpanData& p = *spans[1];
  EXPECT_EQ(c.name, "child");
  EXPECT_EQ(c.kind, SpanKind::kClient);
  EXPECT_EQ(c.context.trace_id, p.context.trace_id);
  EXPECT_EQ(c.parent_span_id, p.context.span_id);
  // The parent lives in this process, so the link is not marked remote. The parent itself started
  // from the background context and has no parent ID.
  EXPECT_FALSE(c.parent_remote);
  EXPECT_FALSE(p.parent_span_id.IsValid());
  EXPECT_EQ(p.kind, SpanKind::kServer);
  EXPECT_EQ(p.start_time, t0);
  EXPECT_EQ(c.start_time, t0 + std::chrono::milliseconds(10));
  // 10 ms passed before the child started and 250 ms while it was open.
  EXPECT_EQ(c.end_time, t0 + std::chrono::milliseconds(260));
  EXPECT_EQ(c.scope->name, "quarvel/test");
  EXPECT_EQ(c.scope->version, "1.2");
  EXPECT_EQ(AttributeValueText(*FindAttribute(c.resource->attributes(), "service.name")), "test");
  EXPECT_TRUE(c.context.IsSampled());
}

TEST_F(TracerTest, RemoteParentFromHeadersIsContinued) {
  // The header holds version, trace ID, parent span ID and flags. The trailing 01 marks the parent
  // as sampled, which the fixture's parent-based sampler follows.
  HeaderCarrier incoming({{"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"},
                          {"tracestate", "congo=t61rcWkgMzE"}});
  Context ctx = MakeTraceContextPropagator()->Extract(Context::Background(), incoming);
  auto [span_ctx, span] = provider_->GetTracer("t").Start(ctx, "handle");

  HeaderCarrier outgoing;
  MakeTraceContextPropagator()->Inject(span_ctx, outgoing);
  // Trace ID, flags and tracestate pass through unchanged, while the span ID is that of the new
  // span.
  EXPECT_EQ(outgoing.Get("traceparent"),
            "00-4bf92f3577b34da6a3ce929d0e0e4736-" + span->span_context().span_id.Hex() + "-01");
  EXPECT_EQ(outgoing.Get("tracestate"), "congo=t61rcWkgMzE");
  span->End();

  ASSERT_THAT(exporter_->Spans(), SizeIs(1));
  const SpanData& d = *exporter_->Spans()[0];
  EXPECT_EQ(d.parent_span_id.Hex(), "00f067aa0ba902b7");
  EXPECT_TRUE(d.parent_remote);
  EXPECT_EQ(d.context.trace_state, "congo=t61rcWkgMzE");

  // A new root ignores the context's span.
  SpanPtr root = provider_->GetTracer("t").StartSpan(ctx, "root", {.new_root = true});
  EXPECT_NE(root->span_context().trace_id, d.context.trace_id);
}

// An unsampled span is not exported, yet it has valid IDs of its own, so the outgoing header still
// names its trace and ends in the flags 00, not sampled.
TEST_F(TracerTest, DroppedSpansStillPropagateTheirTrace) {
  provider_ = MakeProvider(ParentBasedSampler(AlwaysOffSampler()), SpanLimits{});
  auto [ctx, span] = provider_->GetTracer("t").Start(Context::Background(), "dropped");
  EXPECT_FALSE(span->IsRecording());
  ASSERT_TRUE(span->span_context().IsValid());
  EXPECT_FALSE(span->span_context().IsSampled());
  // Calls on a non-recording span are accepted and have no effect, so callers need not ask
  // IsRecording first.
  span->SetAttribute("ignored", true);
  span->End();
  EXPECT_THAT(exporter_->Spans(), SizeIs(0));

  HeaderCarrier outgoing;
  MakeTraceContextPropagator()->Inject(ctx, outgoing);
  EXPECT_EQ(outgoing.Get("traceparent"),
            "00-" + span->span_context().trace_id.Hex() + "-" + span->span_context().span_id.Hex() + "-00");
}

TEST_F(TracerTest, RecordsAttributesEventsAndStatusUntilEnded) {
  SpanPtr span = provider_->GetTracer("t").StartSpan(
      Context::Background(), "op", {.attributes = {{"http.method", "GET"}, {"retry", int64_t{0}}}});
  ASSERT_TRUE(span->IsRecording());
  // Overwrites the start attribute in place: retry keeps its second position and ends up as 2.
  span->SetAttribute("retry", 2);
  span->SetAttribute("ratio", 0.5);
  span->SetAttribute("cached", false);
  span->SetAttribute("hosts", std::vector<std::string>{"a", "b"});
  const WallTime event_time = clock_->Now() + std::chrono::seconds(1);
  span->AddEventAt("read", event_time, {{"message.uncompressed_size", int64_t{42}}});
  span->RecordError(New("boom"));
  span->SetStatus(StatusCode::kError, "failed");
  // Unset cannot undo an error: the exported status is still kError with "failed".
  span->SetStatus(StatusCode::kUnset, "");
  span->UpdateName("op renamed");
  span->End();
  EXPECT_FALSE(span->IsRecording());
  // These three calls come after the end and must leave no mark. In particular, the second End
  // must not export the span again.
  span->SetAttribute("late", true);
  span->SetStatus(StatusCode::kOk, "");
  span->End();

  ASSERT_THAT(exporter_->Spans(), SizeIs(1));
  const SpanData& d = *exporter_->Spans()[0];
  EXPECT_EQ(d.name, "op renamed");
  std::vector<std::pair<std::string, std::string>> attributes;
  for (const KeyValue& kv : d.attributes)
    attributes.emplace_back(kv.key.view(), AttributeValueText(kv.value));
  EXPECT_THAT(attributes, ElementsAre(Pair("http.method", "GET"), Pair("retry", "2"), Pair("ratio", "0.5"),
                                      Pair("cached", "false"), Pair("hosts", "[a, b]")));
  ASSERT_THAT(d.events, SizeIs(2));
  EXPECT_EQ(d.events[0].name, "read");
  EXPECT_EQ(d.events[0].time, event_time);
  EXPECT_EQ(d.events[0].attributes, (Attributes{{"message.uncompressed_size", int64_t{42}}}));
  EXPECT_EQ(d.events[1].name, "exception");
  EXPECT_EQ(d.events[1].attributes, (Attributes{{"exception.message", "boom"}}));
  EXPECT_EQ(d.status_code, StatusCode::kError);
  EXPECT_EQ(d.status_description, "failed");
}

TEST_F(TracerTest, OkStatusIsFinalAndCarriesNoDescription) {
  SpanPtr span = provider_->GetTracer("t").StartSpan(Context::Background(), "op");
  // Ok drops the description given with it and also locks the status, so the later error changes
  // neither code nor text.
  span->SetStatus(StatusCode::kOk, "ignored");
  span->SetStatus(StatusCode::kError, "too late");
  span->End();
  const SpanData& d = *exporter_->Spans().at(0);
  EXPECT_EQ(d.status_code, StatusCode::kOk);
  EXPECT_EQ(d.status_description, "");
}

TEST_F(TracerTest, LimitsCountWhatTheyDrop) {
  provider_ = MakeProvider(AlwaysOnSampler(), SpanLimits{.attribute_count = 2,
                                                         .event_count = 1,
                                                         .link_count = 1,
                                                         .attributes_per_event = 1,
                                                         .attributes_per_link = 1});
  SpanContext linked{TraceId::FromHalves(1, 1), SpanId::FromUint64(1), kTraceFlagsSampled};
  // Three start attributes meet a limit of 2, so c is dropped. The second link is dropped as well,
  // and the first one loses y to its own limit of 1.
  SpanPtr span =
      provider_->GetTracer("t").StartSpan(Context::Background(), "op",
                                          {.attributes = {{"a", 1}, {"b", 2}, {"c", 3}},
                                           .links = {Link{linked, {{"x", 1}, {"y", 2}}}, Link{linked, {}}}});
  span->SetAttribute("a", 10);  // replacing an existing key is always allowed
  // The span already holds a and b, so this new key is the second drop after c.
  span->SetAttribute("d", 4);
  // The first event keeps p and loses q; the second event exceeds the limit of 1 and is dropped
  // whole.
  span->AddEvent("first", {{"p", 1}, {"q", 2}});
  span->AddEvent("second", {});
  span->End();
  const SpanData& d = *exporter_->Spans().at(0);
  EXPECT_EQ(d.attributes, (Attributes{{"a", 10}, {"b", 2}}));
  EXPECT_EQ(d.dropped_attributes_count, 2u);
  ASSERT_THAT(d.events, SizeIs(1));
  EXPECT_EQ(d.events[0].dropped_attributes_count, 1u);
  EXPECT_EQ(d.dropped_events_count, 1u);
  ASSERT_THAT(d.links, SizeIs(1));
  EXPECT_EQ(d.links[0].dropped_attributes_count, 1u);
  EXPECT_EQ(d.dropped_links_count, 1u);
}

// A repeated key keeps the place where it first appeared and takes the value given last: k=1,
// kk=2, k=3, key=x, kk=4 becomes k=3, kk=4, key=x. Key lengths vary because lengths 1 and 65 share
// a filter bit, and that alone must not pass for a repeat.
TEST_F(TracerTest, RepeatedStartAttributesKeepTheLastValueInFirstPlace) {
  const std::string long_key(65, 'k');  // the same filter bit as "k": its length is 64 more
  struct Case {
    std::string name;
    Attributes given;
    Attributes recorded;
  };
  const std::vector<Case> cases = {
      {"distinct keys, some of one length",
       {{"ab", 1}, {"cd", 2}, {"e", 3}},
       {{"ab", 1}, {"cd", 2}, {"e", 3}}},
      {"repeats among keys of one length",
       {{"k", 1}, {"kk", 2}, {"k", 3}, {"key", "x"}, {"kk", 4}},
       {{"k", 3}, {"kk", 4}, {"key", "x"}}},
      {"lengths 64 apart", {{"k", 1}, {long_key, 2}}, {{"k", 1}, {long_key, 2}}},
      {"a repeat of a long key", {{long_key, 1}, {"k", 2}, {long_key, 3}}, {{long_key, 3}, {"k", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider_ = MakeProvider(AlwaysOnSampler(), SpanLimits{});
    provider_->GetTracer("t").StartSpan(Context::Background(), "op", {.attributes = c.given})->End();
    const SpanData& d = *exporter_->Spans().at(0);
    EXPECT_EQ(d.attributes, c.recorded);
    // Folding a repeat into its first entry is not counted as a drop.
    EXPECT_EQ(d.dropped_attributes_count, 0u);
  }
}

TEST_F(TracerTest, ShutdownStopsRecordingAndShutsTheExporterDown) {
  Tracer tracer = provider_->GetTracer("t");
  EXPECT_TRUE(tracer.recording());
  SpanPtr open = tracer.StartSpan(Context::Background(), "open");
  // A false result means that there was no error. Shutting down a second time must succeed as
  // well.
  ASSERT_FALSE(provider_->Shutdown(Context::Background()));
  EXPECT_FALSE(tracer.recording());
  EXPECT_FALSE(provider_->Shutdown(Context::Background()));
  EXPECT_FALSE(tracer.StartSpan(Context::Background(), "after")->IsRecording());
  // A span opened before the shutdown may still be ended, but it is no longer exported.
  open->End();
  EXPECT_THAT(exporter_->Spans(), SizeIs(0));
  // The exporter refuses work once shut down.
  EXPECT_TRUE(exporter_->Export(Context::Background(), {}));
}

TEST(NoProviderTest, TracersAreNoOpsThatPassRemoteContextOn) {
  // Clears the global provider, so the result does not depend on tests that ran earlier in the
  // process.
  SetTracerProvider(nullptr);
  Tracer tracer = GetTracer("t");
  EXPECT_FALSE(tracer.enabled());

  SpanPtr span = tracer.StartSpan(Context::Background(), "op");
  EXPECT_FALSE(span->IsRecording());
  EXPECT_FALSE(span->span_context().IsValid());

  SpanContext remote{TraceId::FromHalves(1, 2), SpanId::FromUint64(3), kTraceFlagsSampled};
  Context ctx = ContextWithRemoteSpanContext(Context::Background(), remote);
  auto [child_ctx, child] = tracer.Start(ctx, "op");
  // Without a provider no new span is made: the child is the very span found in the context, so
  // the remote IDs go out unchanged.
  EXPECT_EQ(child, SpanFromContext(ctx));
  HeaderCarrier outgoing;
  MakeTraceContextPropagator()->Inject(child_ctx, outgoing);
  EXPECT_EQ(outgoing.Get("traceparent"), "00-00000000000000010000000000000002-0000000000000003-01");
}

// What InitProvider installs without an OTLP endpoint: no span processor.
TEST(NoProcessorTest, SpansCarryTheirOwnTraceContextButRecordNothing) {
  TracerProvider provider(TracerProviderOptions{.sampler = ParentBasedSampler(AlwaysOnSampler())});
  Tracer tracer = provider.GetTracer("t");
  // Enabled but not recording: spans get IDs and a sampling decision, yet with no processor there
  // is nothing to hand their data to.
  EXPECT_TRUE(tracer.enabled());
  EXPECT_FALSE(tracer.recording());

  struct Case {
    const char* name;
    std::optional<SpanContext> parent;
    bool want_sampled;
  };
  const SpanContext sampled{TraceId::FromHalves(1, 2), SpanId::FromUint64(3), kTraceFlagsSampled};
  const SpanContext unsampled{TraceId::FromHalves(4, 5), SpanId::FromUint64(6), 0};
  const Case cases[] = {
      {"root", std::nullopt, true},
      {"sampled remote parent", sampled, true},
      {"unsampled remote parent", unsampled, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context parent =
        c.parent ? ContextWithRemoteSpanContext(Context::Background(), *c.parent) : Context::Background();
    auto [ctx, span] = tracer.Start(parent, "op", {.attributes = {{"ignored", true}}});
    EXPECT_FALSE(span->IsRecording());
    const SpanContext& sc = span->span_context();
    ASSERT_TRUE(sc.IsValid());
    // The remote flag describes the parent; the span made here is local even when it continues a
    // remote trace.
    EXPECT_FALSE(sc.remote);
    EXPECT_EQ(sc.IsSampled(), c.want_sampled);
    // The trace ID is shared but the span ID is new, unlike the case without a provider, where the
    // parent's own context is passed on.
    if (c.parent) {
      EXPECT_EQ(sc.trace_id, c.parent->trace_id);
      EXPECT_NE(sc.span_id, c.parent->span_id);
    }
    EXPECT_EQ(SpanContextFromContext(ctx), sc);
  }
}

TEST(GlobalProviderTest, InstalledProviderServesTracers) {
  auto exporter = std::make_shared<InMemorySpanExporter>();
  TracerProviderOptions options;
  options.sampler = AlwaysOnSampler();
  options.processors = {std::make_shared<SimpleSpanProcessor>(exporter)};
  SetTracerProvider(std::make_shared<TracerProvider>(std::move(options)));
  Tracer tracer = GetTracer("t");
  EXPECT_TRUE(tracer.enabled());
  tracer.StartSpan(Context::Background(), "op")->End();
  EXPECT_THAT(exporter->Spans(), SizeIs(1));

  // Uninstalls the provider so that later tests in the process start without one, and checks that
  // new tracers are then disabled.
  SetTracerProvider(nullptr);
  EXPECT_FALSE(GetTracer("t").enabled());
  EXPECT_EQ(GetTracerProvider(), nullptr);
}

// The general limit of 16 replaces the default of 128 for attributes on spans, events and links,
// but not for the number of events or links. A more specific variable wins over it, as 32 does for
// span attributes in the last row.
TEST(SpanLimitsTest, FromEnvUsesTheGeneralAttributeLimitAsFallback) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    size_t attributes, events, links, per_event, per_link;
  };
  const Case cases[] = {
      {{}, 128, 128, 128, 128, 128},
      {{{"OTEL_ATTRIBUTE_COUNT_LIMIT", "16"}}, 16, 128, 128, 16, 16},
      {{{"OTEL_ATTRIBUTE_COUNT_LIMIT", "16"},
        {"OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", "32"},
        {"OTEL_SPAN_EVENT_COUNT_LIMIT", "4"},
        {"OTEL_SPAN_LINK_COUNT_LIMIT", "2"},
        {"OTEL_EVENT_ATTRIBUTE_COUNT_LIMIT", "8"},
        {"OTEL_LINK_ATTRIBUTE_COUNT_LIMIT", "1"}},
       32,
       4,
       2,
       8,
       1},
  };
  for (const Case& c : cases) {
    SpanLimits l = SpanLimits::FromEnv(MapEnv(c.env));
    EXPECT_EQ(l.attribute_count, c.attributes);
    EXPECT_EQ(l.event_count, c.events);
    EXPECT_EQ(l.link_count, c.links);
    EXPECT_EQ(l.attributes_per_event, c.per_event);
    EXPECT_EQ(l.attributes_per_link, c.per_link);
  }
}

TEST(SpanFromContextTest, EmptyContextGivesAnInvalidNonRecordingSpan) {
  // The result is a real span object and not null, so callers can use it without a check.
  SpanPtr span = SpanFromContext(Context::Background());
  ASSERT_NE(span, nullptr);
  EXPECT_FALSE(span->IsRecording());
  EXPECT_FALSE(span->span_context().IsValid());
  EXPECT_FALSE(SpanContextFromContext(Context::Background()).IsValid());
}

}  // namespace
}  // namespace quarvel::otel
