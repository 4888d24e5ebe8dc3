/*
 * Tests trace setup, HTTP tracing on the server and client side, trace ids in logs, and the
 * attributes and environment entries derived from objects and variables. The fixtures work on a
 * process-wide tracer provider and propagator, installed either by InitProvider or by hand with an
 * in-memory exporter, and the code under test picks these up through the globals. Incoming
 * requests run through GetHandlerWithOTEL into a handler, whose context then feeds loggers and the
 * tracing round tripper; a fake downstream keeps the headers it was sent. A provider has to be in
 * place before a span is started, and a span shows up in the exporter once it has ended.
 */
#include "pkg/utils/otel/otel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "lib/otel/span_processor.h"
#include "pkg/apis/core/v1/types.h"
#include "pkg/utils/otel/http.h"
#include "test/pkg/utils/otel/test_support.h"

namespace quarvel::utils::otel {
namespace {

namespace sdk = ::quarvel::otel;
using ::testing::ElementsAre;
using testing::FakeRoundTripper;
using ::testing::IsEmpty;
using testing::LogCapture;
using ::testing::MatchesRegex;
using testing::OtelEnv;
using testing::Serve;
using testing::TestWriter;
using testing::TracingGlobals;
using ::testing::UnorderedElementsAre;

// The two ids below are the middle fields of kTraceparent, so the three constants have to change
// together. The trailing 01 in kTraceparent is the sampled flag.
constexpr char kTraceId[] = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr char kParentSpanId[] = "00f067aa0ba902b7";
constexpr char kTraceparent[] = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

// Gives "<absent>" both for a missing key and for a value of another type, so an attribute
// recorded with the wrong type fails a comparison just as a missing one does.
std::string StringAttr(const sdk::Attributes& attrs, std::string_view key) {
  const sdk::AttributeValue* v = sdk::FindAttribute(attrs, key);
  return v != nullptr && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : "<absent>";
}

// Gives -1 for a missing key or a value that is not an int64_t; a status stored as the string
// "201" would read as -1. No status or byte count expected in these tests is negative, so the two
// cannot be confused.
int64_t IntAttr(const sdk::Attributes& attrs, std::string_view key) {
  const sdk::AttributeValue* v = sdk::FindAttribute(attrs, key);
  return v != nullptr && std::holds_alternative<int64_t>(*v) ? std::get<int64_t>(*v) : -1;
}

// An empty traceparent leaves the header out altogether instead of sending it blank, and an empty
// body leaves the request's default body in place. Tests that need another method overwrite it
// afterwards.
http::Request IncomingRequest(std::string path, std::string traceparent = {}, std::string body = {}) {
  http::Request req;
  req.method = "POST";
  req.path = std::move(path);
  req.target = req.path;
  req.host = "router.quarvel:8888";
  req.remote_addr = "10.0.0.7:41000";
  if (!traceparent.empty()) req.headers.Set("traceparent", traceparent);
  if (!body.empty()) req.body = http::Body::FromString(std::move(body));
  return req;
}

// Plaintext is the default, and just the listed spellings of false turn it off. Anything else
// keeps it on, including "no", the empty string and " false" with its leading space, which shows
// the value is not trimmed. The endpoint comes back with scheme and trailing slash untouched.
TEST(ParseOtelConfigTest, EndpointAsGivenAndInsecureUnlessSetToFalse) {
  struct Case {
    std::optional<std::string> insecure;
    bool want_insecure;
  };
  const Case cases[] = {
      {std::nullopt, true}, {"no", true},     {"true", true},   {"1", true},  {"", true},   {" false", true},
      {"false", false},     {"FALSE", false}, {"False", false}, {"f", false}, {"F", false}, {"0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.insecure.value_or("<unset>"));
    // Built afresh for each case, so the unset case really has no OTEL_EXPORTER_OTLP_INSECURE
    // entry.
    std::map<std::string, std::string, std::less<>> env = {
        {"OTEL_EXPORTER_OTLP_ENDPOINT", "https://otel:4317/"}};
    if (c.insecure) env["OTEL_EXPORTER_OTLP_INSECURE"] = *c.insecure;
    OtelConfig config = parseOtelConfig(sdk::MapEnv(env));
    EXPECT_EQ(config.endpoint, "https://otel:4317/");
    EXPECT_EQ(config.insecure, c.want_insecure);
  }
  EXPECT_EQ(parseOtelConfig(sdk::MapEnv({})).endpoint, "");
}

// InitProvider takes its settings from the process environment, so tests change env_ before
// calling it, and read what it logged from logs_.
class InitProviderTest : public TracingGlobals {
 protected:
  OtelEnv env_;
  LogCapture logs_;
};

// Without an exporter InitProvider still succeeds and leaves working globals behind: spans have
// valid ids and are propagated, though nothing is recorded. The returned shutdown function must be
// callable in this state too.
TEST_F(InitProviderTest, WithoutEndpointLogsAndStillTracesLogsAndPropagates) {
  Result<ShutdownFunc> shutdown = InitProvider(Context::Background(), logs_.logger(), "Quarvel-Router");
  ASSERT_TRUE(shutdown.ok()) << shutdown.error().Text();
  std::vector<nlohmann::json> skipped =
      logs_.WithMessage("OTEL_EXPORTER_OTLP_ENDPOINT not set, skipping Opentelemtry tracing");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["level"], "info");

  // Requests without and with incoming trace context, traced by the server wrapper, calling out through
  // the tracing round tripper: the trace id in their logs is the one the downstream service receives,
  // under the request's span (nothing is recorded, so no client span comes between), and the request
  // body reaches the handler as it came.
  auto downstream = std::make_shared<FakeRoundTripper>();
  // Shared by the handler across both requests, so downstream->seen ends up with one set of
  // headers per request, in the order they were served.
  auto client = std::make_shared<TracingRoundTripper>(downstream);
  const log::Logger logger = logs_.logger();
  std::vector<sdk::SpanContext> seen;
  http::Handler handler = GetHandlerWithOTEL(
      [&](http::ResponseWriter& w, http::Request& req) -> http::asio::awaitable<void> {
        seen.push_back(sdk::SpanContextFromContext(req.ctx));
        // Not recording is different from not valid: the span still has ids that can be logged and
        // sent on.
        EXPECT_FALSE(sdk::SpanFromContext(req.ctx)->IsRecording());
        // "ping" is 4 bytes. The server wrapper must keep a known body length known when it puts
        // itself between the request and the handler.
        EXPECT_EQ(req.body.Length(), std::optional<uint64_t>(4));
        LoggerWithTraceID(req.ctx, logger).Info("handling");
        http::Request out;
        out.method = "GET";
        out.scheme = "http";
        out.host = "executor.quarvel:8888";
        out.path = "/v2/getServiceForFunction";
        // This carries the server span over to the outgoing call. Without it the round tripper
        // would find no trace to continue and the traceparent check below would fail.
        out.ctx = req.ctx;
        Result<http::Response> resp = co_await client->RoundTrip(out);
        EXPECT_TRUE(resp.ok());
        (co_await w.Write("ok")).IgnoreError();
      },
      "quarvel-router");
  // The first request has no trace context and must get a new trace; the second must continue the
  // one it brings. The results below are indexed in this order.
  for (const std::string& traceparent : {std::string(), std::string(kTraceparent)}) {
    TestWriter w;
    http::Request req = IncomingRequest("/fn", traceparent, "ping");
    Serve(handler, w, req);
  }

  std::vector<nlohmann::json> handling = logs_.WithMessage("handling");
  ASSERT_EQ(handling.size(), 2u);
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_EQ(downstream->seen.size(), 2u);
  // The first request's id is made up by the server wrapper, so it can only be checked for shape:
  // 32 lower-case hex digits, not all zero (which would be an invalid id), and different from the
  // id the second request brings.
  const std::string trace_id = handling[0].value("trace_id", "");
  EXPECT_THAT(trace_id, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(trace_id, std::string(32, '0'));
  EXPECT_NE(trace_id, kTraceId);
  EXPECT_EQ(handling[1].value("trace_id", ""), kTraceId);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(seen[i].trace_id.Hex(), handling[i].value("trace_id", ""));
    // Continuing a trace keeps the trace id but takes a new span id; passing the caller's span id
    // through would hide this service from the trace.
    EXPECT_NE(seen[i].span_id.Hex(), kParentSpanId);
    // The parent id sent downstream is the server span's own, and the flag stays 01 for both
    // requests even though no span is recorded here.
    EXPECT_EQ(downstream->seen[i].Get("traceparent"),
              "00-" + seen[i].trace_id.Hex() + "-" + seen[i].span_id.Hex() + "-01");
  }

  (*shutdown)(Context::Background());
  // Shutting down with no exporter configured counts as success, so no error entry may appear.
  EXPECT_THAT(logs_.WithMessage("error shutting down trace provider"), IsEmpty());
}

TEST_F(InitProviderTest, PropagatorComesFromTheEnvironment) {
  // Set before InitProvider, since the propagator it installs is expected to follow this variable.
  env_.Set("OTEL_PROPAGATORS", "b3");
  Result<ShutdownFunc> shutdown = InitProvider(Context::Background(), logs_.logger(), "Quarvel-Executor");
  ASSERT_TRUE(shutdown.ok());
  auto [ctx, span] = sdk::GetTracer("test").Start(Context::Background(), "op");
  http::Request req;
  req.ctx = ctx;
  InjectTraceContext(req);
  // The single-header b3 form is trace id, span id and 1 for sampled, joined by dashes. Choosing
  // b3 replaces the W3C format instead of adding to it, hence the check that traceparent is
  // absent.
  EXPECT_EQ(req.headers.Get("b3"),
            span->span_context().trace_id.Hex() + "-" + span->span_context().span_id.Hex() + "-1");
  EXPECT_FALSE(req.headers.Has("traceparent"));
  span->End();
  (*shutdown)(Context::Background());
}

// service.name is offered from three places: the argument, OTEL_SERVICE_NAME and
// OTEL_RESOURCE_ATTRIBUTES. The argument wins, but the other resource attributes are merged in, so
// team=blue survives.
TEST_F(InitProviderTest, GivenServiceNameWinsOverTheEnvironment) {
  env_.Set("OTEL_SERVICE_NAME", "from-env");
  env_.Set("OTEL_RESOURCE_ATTRIBUTES", "service.name=from-attrs,team=blue");
  Result<ShutdownFunc> shutdown = InitProvider(Context::Background(), logs_.logger(), "Quarvel-Timer");
  ASSERT_TRUE(shutdown.ok());
  // Stops the test here if no provider was installed, because the next line dereferences it.
  ASSERT_NE(sdk::GetTracerProvider(), nullptr);
  const sdk::Attributes& resource = sdk::GetTracerProvider()->resource().attributes();
  EXPECT_EQ(StringAttr(resource, "service.name"), "Quarvel-Timer");
  EXPECT_EQ(StringAttr(resource, "team"), "blue");
  (*shutdown)(Context::Background());
}

// A scheme the exporter does not support comes back as an error in the Result, not as an
// exception. The global provider must stay null, so a failed start does not leave a
// half-configured one in use.
TEST_F(InitProviderTest, ExporterThatCannotBeMadeFailsAndInstallsNothing) {
  env_.Set("OTEL_EXPORTER_OTLP_ENDPOINT", "ftp://collector:4317");
  Result<ShutdownFunc> shutdown = InitProvider(Context::Background(), logs_.logger(), "Quarvel-Router");
  ASSERT_FALSE(shutdown.ok());
  EXPECT_THAT(shutdown.error().Text(), ::testing::HasSubstr("unsupported scheme"));
  EXPECT_EQ(sdk::GetTracerProvider(), nullptr);
}

// A provider keeping finished spans in memory, with the W3C propagator.
class InstrumentationTest : public TracingGlobals {
 protected:
  // The sampler keeps every span, and the simple processor hands a span to the exporter as it
  // ends, without batching. Tests can therefore look at Spans() right after End() with no flush in
  // between.
  void SetUp() override {
    sdk::TracerProviderOptions options;
    options.sampler = sdk::AlwaysOnSampler();
    options.processors.push_back(std::make_shared<sdk::SimpleSpanProcessor>(exporter_));
    sdk::SetTracerProvider(std::make_shared<sdk::TracerProvider>(std::move(options)));
    sdk::SetTextMapPropagator(sdk::MakeTraceContextPropagator());
  }

  // Holds finished spans in the order they ended, until exporter_->Reset() is called.
  std::vector<sdk::SpanDataPtr> Spans() const { return exporter_->Spans(); }

  // Shared with the span processor, so the tests can still read it once the provider has taken
  // over the processor.
  std::shared_ptr<sdk::InMemorySpanExporter> exporter_ = std::make_shared<sdk::InMemorySpanExporter>();
};

// Follows one request with a remote parent through the wrapper and checks the finished span
// against what the handler read and wrote.
TEST_F(InstrumentationTest, ServerSpanContinuesTheIncomingTraceAndRecordsMessageEvents) {
  sdk::SpanContext seen;
  http::Handler handler = GetHandlerWithOTEL(
      [&](http::ResponseWriter& w, http::Request& req) -> http::asio::awaitable<void> {
        seen = sdk::SpanContextFromContext(req.ctx);
        // The read event and the read byte count come from the handler consuming the body through
        // req.body, so the handler has to read it for them to appear.
        Result<std::string> body = co_await req.body.ReadAll();
        EXPECT_EQ(body.value_or(""), "hello world");
        w.WriteHeader(201);
        (co_await w.Write("ab")).IgnoreError();
        (co_await w.Write("cde")).IgnoreError();
      },
      "quarvel-executor");
  TestWriter w;
  http::Request req = IncomingRequest("/v2/tapService", kTraceparent, "hello world");
  Serve(handler, w, req);

  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.body, "abcde");
  ASSERT_EQ(Spans().size(), 1u);
  const sdk::SpanData& span = *Spans()[0];
  EXPECT_EQ(span.name, "quarvel-executor");
  EXPECT_EQ(span.kind, sdk::SpanKind::kServer);
  EXPECT_EQ(span.context.trace_id.Hex(), kTraceId);
  EXPECT_EQ(span.parent_span_id.Hex(), kParentSpanId);
  EXPECT_TRUE(span.parent_remote);
  // What the handler finds in its context is the server span itself, not the remote parent, so
  // spans started in the handler nest under it.
  EXPECT_EQ(seen.span_id, span.context.span_id);
  // A successful answer leaves the status unset; it is not marked as OK.
  EXPECT_EQ(span.status_code, sdk::StatusCode::kUnset);
  EXPECT_EQ(StringAttr(span.attributes, "http.method"), "POST");
  EXPECT_EQ(StringAttr(span.attributes, "http.target"), "/v2/tapService");
  EXPECT_EQ(IntAttr(span.attributes, "http.status_code"), 201);
  // 11 is the length of "hello world", and the 5 written bytes are the sum of "ab" and "cde".
  EXPECT_EQ(IntAttr(span.attributes, "http.read_bytes"), 11);
  EXPECT_EQ(IntAttr(span.attributes, "http.wrote_bytes"), 5);
  // Totals are kept on the span, while events are per operation: one read of 11 bytes, then writes
  // of 2 and 3. The attribute key is picked by event name, so an event without its own byte count
  // turns into -1 and fails the match.
  std::vector<std::pair<std::string, int64_t>> events;
  for (const sdk::Event& e : span.events) {
    events.emplace_back(e.name,
                        IntAttr(e.attributes, e.name == "read" ? "http.read_bytes" : "http.wrote_bytes"));
  }
  EXPECT_THAT(events, ElementsAre(std::pair<std::string, int64_t>{"read", 11},
                                  std::pair<std::string, int64_t>{"write", 2},
                                  std::pair<std::string, int64_t>{"write", 3}));
}

// On the server side an answer marks the span as an error from 500 upwards; 404 and 499 leave it
// unset. The client side differs: there a 404 already counts as an error.
TEST_F(InstrumentationTest, ServerErrorsMarkTheSpan) {
  struct Case {
    int status;  // 0: the handler writes nothing
    int64_t want_status_code;
    sdk::StatusCode want;
  };
  const Case cases[] = {
      {0, 200, sdk::StatusCode::kUnset},   {200, 200, sdk::StatusCode::kUnset},
      {404, 404, sdk::StatusCode::kUnset}, {499, 499, sdk::StatusCode::kUnset},
      {500, 500, sdk::StatusCode::kError}, {503, 503, sdk::StatusCode::kError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Drops the previous case's span, so that Spans()[0] below belongs to this one.
    exporter_->Reset();
    http::Handler handler = GetHandlerWithOTEL(
        [&](http::ResponseWriter& w, http::Request&) -> http::asio::awaitable<void> {
          // For status 0 the handler returns without touching the writer, and the span must still
          // report the implied 200.
          if (c.status != 0) w.WriteHeader(c.status);
          co_return;
        },
        "quarvel-router");
    TestWriter w;
    http::Request req = IncomingRequest("/fn");
    Serve(handler, w, req);
    ASSERT_EQ(Spans().size(), 1u);
    EXPECT_EQ(Spans()[0]->status_code, c.want);
    EXPECT_EQ(IntAttr(Spans()[0]->attributes, "http.status_code"), c.want_status_code);
  }
}

// A request is traced when all filters accept it. UrlsToIgnore rejects a listed path and what lies
// below it, as in /router-healthz/live, but matches case-sensitively and from the start of the
// path, so /Router-healthz and /x/router-healthz are traced.
TEST_F(InstrumentationTest, FilteredRequestsPassUntraced) {
  http::Handler handler;
  sdk::SpanContext seen;
  bool called = false;
  // Notes that it was called and which span context it saw, since a filtered request must still
  // reach the handler and get its answer.
  auto inner = [&](http::ResponseWriter& w, http::Request& req) -> http::asio::awaitable<void> {
    called = true;
    seen = sdk::SpanContextFromContext(req.ctx);
    (co_await w.Write("ok")).IgnoreError();
  };
  handler = GetHandlerWithOTEL(inner, "quarvel-router",
                               {UrlsToIgnore({"/router-healthz", "/_version"}),
                                [](const http::Request& req) { return req.method != "OPTIONS"; }});
  struct Case {
    std::string method;
    std::string path;
    bool traced;
  };
  const Case cases[] = {
      {"GET", "/router-healthz", false},
      {"GET", "/router-healthz/live", false},
      {"GET", "/_version", false},
      {"OPTIONS", "/fn", false},
      {"GET", "/fn", true},
      {"GET", "/Router-healthz", true},
      {"GET", "/x/router-healthz", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    exporter_->Reset();
    // Both are cleared so that a result left over from the previous case cannot satisfy the
    // checks.
    called = false;
    seen = {};
    TestWriter w;
    // Every case sends a valid traceparent, so an invalid context in the handler shows that
    // tracing was skipped, not that there was nothing to continue.
    http::Request req = IncomingRequest(c.path, kTraceparent);
    req.method = c.method;
    Serve(handler, w, req);
    EXPECT_TRUE(called);
    EXPECT_EQ(w.body, "ok");
    EXPECT_EQ(Spans().size(), c.traced ? 1u : 0u);
    // Untraced means the incoming context is not even read.
    EXPECT_EQ(seen.IsValid(), c.traced);
  }
}

// The wrapper must end the span and still let the exception through to the caller; swallowing it
// would hide the failure from whatever runs the handler.
TEST_F(InstrumentationTest, HandlerExceptionEndsTheSpanAsAnError) {
  http::Handler handler = GetHandlerWithOTEL(
      [](http::ResponseWriter&, http::Request&) -> http::asio::awaitable<void> {
        // The unreachable co_return after this line makes the lambda a coroutine, so the exception
        // is raised inside the awaited handler and not by an ordinary function call.
        throw std::runtime_error("boom");
        co_return;
      },
      "quarvel-router");
  TestWriter w;
  http::Request req = IncomingRequest("/fn");
  EXPECT_THROW(Serve(handler, w, req), std::runtime_error);
  ASSERT_EQ(Spans().size(), 1u);
  EXPECT_EQ(Spans()[0]->status_code, sdk::StatusCode::kError);
}

// Covers a retry: one request object sent twice gives two client spans under the same parent, and
// a span stays open as long as its response body is in use.
TEST_F(InstrumentationTest, EachAttemptGetsItsOwnClientSpanEndedWithItsBody) {
  auto downstream = std::make_shared<FakeRoundTripper>();
  downstream->body = "xyz";
  TracingRoundTripper client(downstream);
  auto [ctx, parent] = sdk::GetTracer("test").Start(Context::Background(), "parent");
  http::Request req;
  req.method = "POST";
  req.scheme = "http";
  req.host = "10.1.2.3:8888";
  req.path = "/specialize";
  // The parent reaches the round tripper through the request's context.
  req.ctx = ctx;

  // First attempt: the span ends once the body has been read to its end.
  Result<http::Response> first = testing::RunCoroutine(client.RoundTrip(req));
  ASSERT_TRUE(first.ok());
  // The response has arrived but its body is unread, so the client span must still be open.
  EXPECT_THAT(Spans(), IsEmpty());
  EXPECT_EQ(testing::RunCoroutine(first->body.ReadAll()).value_or(""), "xyz");
  ASSERT_EQ(Spans().size(), 1u);
  // RoundTrip must leave the caller's request context as it was. If it stored its own span there,
  // the second attempt would become a child of the first.
  EXPECT_EQ(sdk::SpanContextFromContext(req.ctx), parent->span_context());

  // Second attempt on the same request: a sibling, ended when its unread body is dropped.
  {
    Result<http::Response> second = testing::RunCoroutine(client.RoundTrip(req));
    ASSERT_TRUE(second.ok());
    // Still just the first attempt's span; the second ends when the response is destroyed at the
    // end of this block.
    EXPECT_EQ(Spans().size(), 1u);
  }
  ASSERT_EQ(Spans().size(), 2u);
  // Ended after both attempts, so it lands behind them and indexes 0 and 1 below are the client
  // spans.
  parent->End();

  ASSERT_EQ(downstream->seen.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const sdk::SpanData& span = *Spans()[i];
    EXPECT_EQ(span.name, "HTTP POST");
    EXPECT_EQ(span.kind, sdk::SpanKind::kClient);
    EXPECT_EQ(span.parent_span_id, parent->span_context().span_id);
    EXPECT_EQ(StringAttr(span.attributes, "http.url"), "http://10.1.2.3:8888/specialize");
    EXPECT_EQ(IntAttr(span.attributes, "http.status_code"), 200);
    // The header names the client span of that attempt, not the parent, so the called service
    // hangs under the attempt that reached it.
    EXPECT_EQ(downstream->seen[i].Get("traceparent"),
              "00-" + span.context.trace_id.Hex() + "-" + span.context.span_id.Hex() + "-01");
  }
  EXPECT_NE(Spans()[0]->context.span_id, Spans()[1]->context.span_id);
}

// Answers from 4xx on mark a client span as an error, as does a call that got no answer. In the
// latter case the caller gets the error back, and the span carries it as an event.
TEST_F(InstrumentationTest, FailedRoundTripsAndErrorAnswersMarkTheClientSpan) {
  struct Case {
    const char* name;
    int status;
    // A default-constructed Error tests as false and stands for no failure.
    Error error;
    sdk::StatusCode want;
  };
  const Case cases[] = {
      {"ok", 200, {}, sdk::StatusCode::kUnset},
      {"not found", 404, {}, sdk::StatusCode::kError},
      {"server error", 502, {}, sdk::StatusCode::kError},
      {"unreachable", 0, New("dial tcp 10.1.2.3:8888: connect: connection refused"), sdk::StatusCode::kError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exporter_->Reset();
    auto downstream = std::make_shared<FakeRoundTripper>();
    downstream->status = c.status;
    downstream->error = c.error;
    TracingRoundTripper client(downstream);
    http::Request req;
    req.method = "GET";
    req.host = "10.1.2.3:8888";
    req.path = "/";
    // No body is set on the fake here, and the span is expected to be finished although the
    // response is still held and unread.
    Result<http::Response> resp = testing::RunCoroutine(client.RoundTrip(req));
    EXPECT_EQ(resp.ok(), !c.error);
    ASSERT_EQ(Spans().size(), 1u);
    EXPECT_EQ(Spans()[0]->status_code, c.want);
    if (c.error) {
      ASSERT_EQ(Spans()[0]->events.size(), 1u);
      EXPECT_EQ(StringAttr(Spans()[0]->events[0].attributes, "exception.message"), c.error.Text());
    }
  }
}

// The trace_id field depends on a valid trace, not on a recording span: a remote parent is enough.
// With no span or a zero trace id the field is left out entirely instead of being logged as zeros
// or blank.
TEST_F(InstrumentationTest, LoggerCarriesTheTraceIdOnlyForAValidTrace) {
  auto [recording_ctx, span] = sdk::GetTracer("test").Start(Context::Background(), "op");
  sdk::SpanContext zero_trace;
  // A span id alone does not make a context valid; the trace id stays zero here.
  zero_trace.span_id = sdk::SpanId::FromUint64(7);
  sdk::SpanContext remote;
  // The parse results are dereferenced without a check, so the constants must be well-formed hex
  // of the right length.
  remote.trace_id = *sdk::TraceId::FromHex(kTraceId);
  remote.span_id = *sdk::SpanId::FromHex(kParentSpanId);
  struct Case {
    const char* name;
    Context ctx;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"no span", Context::Background(), std::nullopt},
      {"all-zero trace id", sdk::ContextWithRemoteSpanContext(Context::Background(), zero_trace),
       std::nullopt},
      {"remote parent", sdk::ContextWithRemoteSpanContext(Context::Background(), remote), kTraceId},
      {"recording span", recording_ctx, span->span_context().trace_id.Hex()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    LoggerWithTraceID(c.ctx, logs.logger()).Info("entry");
    ASSERT_EQ(logs.Entries().size(), 1u);
    const nlohmann::json entry = logs.Entries()[0];
    if (c.want) {
      EXPECT_EQ(entry.value("trace_id", ""), *c.want);
    } else {
      EXPECT_FALSE(entry.contains("trace_id")) << entry.dump();
    }
  }
  // Ended after the loop, so the last case logs with a span that is still recording.
  span->End();
}

// A request's logger is made for the first entry that is written, once, with the trace id and the
// request's own fields; entries below the base logger's level make nothing.
TEST_F(InstrumentationTest, LazyRequestLoggerIsMadeOnlyForAWrittenEntry) {
  sdk::SpanContext remote;
  remote.trace_id = *sdk::TraceId::FromHex(kTraceId);
  remote.span_id = *sdk::SpanId::FromHex(kParentSpanId);
  const Context ctx = sdk::ContextWithRemoteSpanContext(Context::Background(), remote);
  LogCapture logs;
  const log::Logger base = logs.logger();  // info and above
  int made = 0;
  // The callback gets a logger that already has the trace id and adds the request's own field; its
  // result is kept for later entries, which is why made stays at 1 after two of them.
  LazyRequestLogger logger(ctx, base, [&made](const log::Logger& with_trace) {
    ++made;
    return with_trace.With(log::String("function", "hello"));
  });
  // The base logger starts at info, so this entry is dropped before the callback is needed.
  logger.Debug("below the level");
  EXPECT_EQ(made, 0);
  logger.Warn("first");
  logger.Error("second");
  EXPECT_EQ(made, 1);
  const std::vector<nlohmann::json> entries = logs.Entries();
  ASSERT_EQ(entries.size(), 2u);
  for (const nlohmann::json& entry : entries) {
    EXPECT_EQ(entry.value("trace_id", ""), kTraceId) << entry.dump();
    EXPECT_EQ(entry.value("function", ""), "hello") << entry.dump();
  }
}

// SpanTrackEvent takes either finished attributes or a function that builds them. The second form
// saves the work when no span is recording, which the built counter proves.
TEST_F(InstrumentationTest, SpanTrackEventGoesToTheRecordingSpanOnly) {
  auto [ctx, span] = sdk::GetTracer("test").Start(Context::Background(), "op");
  v1::Function fn;
  fn.metadata.name = "hello";
  fn.metadata.namespace_ = "default";
  int built = 0;
  auto build = [&] {
    ++built;
    return GetAttributesForFunction(&fn);
  };
  SpanTrackEvent(ctx, "getOrCreateFunctionService", GetAttributesForFunction(&fn));
  SpanTrackEvent(ctx, "built", build);
  span->End();
  // The context still refers to the span, but an ended span takes no more events, so the count
  // below stays at two.
  SpanTrackEvent(ctx, "afterEnd", {{"k", "v"}});
  SpanTrackEvent(ctx, "afterEndBuilt", build);
  // A context without a span: the event has nowhere to go (and nothing fails).
  SpanTrackEvent(Context::Background(), "nowhere", {{"k", "v"}});
  SpanTrackEvent(Context::Background(), "nowhereBuilt", build);

  // The builder ran only for the span that recorded its event.
  EXPECT_EQ(built, 1);
  ASSERT_EQ(Spans().size(), 1u);
  ASSERT_EQ(Spans()[0]->events.size(), 2u);
  for (const sdk::Event& event : Spans()[0]->events) {
    EXPECT_EQ(event.attributes,
              (sdk::Attributes{{"function-name", "hello"}, {"function-namespace", "default"}}));
  }
  EXPECT_EQ(Spans()[0]->events[0].name, "getOrCreateFunctionService");
  EXPECT_EQ(Spans()[0]->events[1].name, "built");
}

// Environment attributes are added to a function's own when its environment has a name; a
// namespace alone is ignored. A null object gives an empty list, so callers need no check of their
// own.
TEST(AttributesTest, FunctionAndEnvironment) {
  v1::Function without_env;
  without_env.metadata.name = "hello";
  without_env.metadata.namespace_ = "default";
  without_env.spec.environment.namespace_ = "ignored-without-name";
  v1::Function with_env = without_env;
  with_env.spec.environment.name = "nodejs";
  with_env.spec.environment.namespace_ = "envs";

  EXPECT_EQ(GetAttributesForFunction(&without_env),
            (sdk::Attributes{{"function-name", "hello"}, {"function-namespace", "default"}}));
  EXPECT_EQ(GetAttributesForFunction(&with_env), (sdk::Attributes{{"function-name", "hello"},
                                                                  {"function-namespace", "default"},
                                                                  {"environment-name", "nodejs"},
                                                                  {"environment-namespace", "envs"}}));
  EXPECT_THAT(GetAttributesForFunction(nullptr), IsEmpty());

  v1::Environment env;
  env.metadata.name = "python";
  env.metadata.namespace_ = "quarvel";
  EXPECT_EQ(GetAttributesForEnv(&env),
            (sdk::Attributes{{"environment-name", "python"}, {"environment-namespace", "quarvel"}}));
  EXPECT_THAT(GetAttributesForEnv(nullptr), IsEmpty());
}

// These builders read the object's JSON form. One sample serves all kinds, which also shows that
// the pod IP is picked up for pods alone.
TEST(AttributesTest, BuiltInKinds) {
  const auto meta = nlohmann::json::parse(R"({"metadata":{"name":"n1","namespace":"ns1"},
                                               "status":{"podIP":"10.244.0.9"}})");
  // A pod that has no status yet keeps its pod-ip key, with an empty value.
  const auto no_status = nlohmann::json::parse(R"({"metadata":{"name":"p","namespace":"ns"}})");
  using Builder = sdk::Attributes (*)(const nlohmann::json&);
  struct Case {
    const char* name;
    Builder build;
    nlohmann::json object;
    sdk::Attributes want;
  };
  const Case cases[] = {
      {"deployment",
       GetAttributesForDeployment,
       meta,
       {{"deployment-name", "n1"}, {"deployment-namespace", "ns1"}}},
      {"service", GetAttributesForSvc, meta, {{"svc-name", "n1"}, {"svc-namespace", "ns1"}}},
      {"hpa", GetAttributesForHPA, meta, {{"hpa-name", "n1"}, {"hpa-namespace", "ns1"}}},
      {"pod",
       GetAttributesForPod,
       meta,
       {{"pod-name", "n1"}, {"pod-namespace", "ns1"}, {"pod-ip", "10.244.0.9"}}},
      {"pod without an IP yet",
       GetAttributesForPod,
       no_status,
       {{"pod-name", "p"}, {"pod-namespace", "ns"}, {"pod-ip", ""}}},
      {"absent deployment", GetAttributesForDeployment, nullptr, {}},
      {"absent pod", GetAttributesForPod, nullptr, {}},
  };
  // The nullptr rows become JSON null, standing for an object that does not exist, and must give
  // no attributes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.build(c.object), c.want);
  }
  // Compared without regard to order, so the test does not depend on how the map is walked.
  EXPECT_THAT(MapToAttributes({{"a", "1"}, {"b", "2"}}),
              UnorderedElementsAre(sdk::KeyValue{"a", "1"}, sdk::KeyValue{"b", "2"}));
}

// Entries are taken if the name starts with OTEL_ in upper case, which drops both
// otel_service_name and XOTEL_SAMPLER. The four header variables are left out because they can
// carry credentials that would end up readable in a container spec.
TEST(OtelEnvForContainerTest, CopiesOtelVariablesInOrderWithoutHeaderSecrets) {
  // Laid out like the process environment: name=value strings closed by a null pointer, which
  // marks the end of the list.
  const char* const environment[] = {
      "PATH=/usr/bin",
      "OTEL_SERVICE_NAME=fetcher",
      "otel_service_name=lower-case",
      "XOTEL_SAMPLER=always_on",
      "OTEL_RESOURCE_ATTRIBUTES=a=b,c=d=e",
      "OTEL_EXPORTER_OTLP_HEADERS=api-key=s3cret",
      "OTEL_EXPORTER_OTLP_TRACES_HEADERS=api-key=s3cret",
      "OTEL_EXPORTER_OTLP_METRICS_HEADERS=api-key=s3cret",
      "OTEL_EXPORTER_OTLP_LOGS_HEADERS=api-key=s3cret",
      "OTEL_WITHOUT_VALUE",
      "OTEL_EMPTY=",
      "OTEL_EXPORTER_OTLP_ENDPOINT=http://otel-collector:4317",
      nullptr,
  };
  // The split is at the first equals sign, so "a=b,c=d=e" stays whole as a value. An entry without
  // an equals sign is skipped, whereas OTEL_EMPTY= is kept with an empty value.
  EXPECT_EQ(OtelEnvForContainer(environment), nlohmann::json::parse(R"([
      {"name": "OTEL_SERVICE_NAME", "value": "fetcher"},
      {"name": "OTEL_RESOURCE_ATTRIBUTES", "value": "a=b,c=d=e"},
      {"name": "OTEL_EMPTY", "value": ""},
      {"name": "OTEL_EXPORTER_OTLP_ENDPOINT", "value": "http://otel-collector:4317"}
  ])"));
}

// Called without an argument, the function reads the real environment. The whole list is compared,
// so this holds as long as no other OTEL_ variable is visible to the process.
TEST(OtelEnvForContainerTest, ReadsTheProcessEnvironment) {
  OtelEnv env;
  env.Set("OTEL_TRACES_SAMPLER_ARG", "x=0.5");
  env.Set("OTEL_EXPORTER_OTLP_HEADERS", "api-key=s3cret");
  EXPECT_EQ(OtelEnvForContainer(),
            nlohmann::json::parse(R"([{"name":"OTEL_TRACES_SAMPLER_ARG","value":"x=0.5"}])"));
}

}  // namespace
}  // namespace quarvel::utils::otel
