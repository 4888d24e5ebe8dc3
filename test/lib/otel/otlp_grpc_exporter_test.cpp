/*
 * Drives the OTLP/gRPC span exporter against a collector running in the same process and checks
 * what arrives there. Spans are made by a tracer and sent through the batch processor, or built by
 * hand and passed straight to Export. The collector stores each request, and the test thread reads
 * copies back under the same mutex the gRPC threads use. An Error that converts to true means
 * failure, so success is asserted with the FALSE macros. Further tables cover how endpoint strings
 * become dial targets and how environment variables become options.
 */
#include "lib/otel/otlp_grpc_exporter.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>

#include "lib/http/hosts_file.h"
#include "lib/otel/batch_span_processor.h"
#include "lib/otel/tracer.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "test/lib/otel/error_capture.h"

namespace quarvel::otel {
namespace {

namespace collector_pb = ::opentelemetry::proto::collector::trace::v1;
namespace common_pb = ::opentelemetry::proto::common::v1;
namespace trace_pb = ::opentelemetry::proto::trace::v1;

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// A TraceService on 127.0.0.1 that keeps what it receives.
class Collector final : public collector_pb::TraceService::Service {
 public:
  // Port 0 lets the system choose a free port, so test runs side by side do not clash.
  // BuildAndStart writes the chosen number to port_, which means port() and address() are
  // meaningful only once this constructor is done.
  Collector() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  // Shutdown waits for running calls to finish. Members are destroyed after this body, so no
  // handler can still be using the mutex or the vectors by then.
  ~Collector() override { server_->Shutdown(); }

  grpc::Status Export(grpc::ServerContext* context, const collector_pb::ExportTraceServiceRequest* request,
                      collector_pb::ExportTraceServiceResponse* response) override {
    // gRPC runs handlers on its own threads while the test thread calls the accessors, so all
    // recorded state and reject_ are touched under this lock.
    std::lock_guard lock(mu_);
    requests_.push_back(*request);
    const grpc::string_ref authority = context->ExperimentalGetAuthority();
    // The string_ref points into memory owned by the call, so the bytes are copied. This keeps the
    // authority of the latest request, whereas metadata_ adds up over all requests.
    authority_.assign(authority.data(), authority.size());
    for (const auto& [key, value] : context->client_metadata()) {
      // A string_ref need not end in a null byte, so the strings are built from pointer and
      // length.
      metadata_.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    }
    // The call still returns OK. A rejection travels in the response body, so an exporter that
    // looked at the status alone would miss it.
    if (reject_) {
      response->mutable_partial_success()->set_rejected_spans(1);
      response->mutable_partial_success()->set_error_message("span without name");
    }
    return grpc::Status::OK;
  }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  void set_reject(bool reject) {
    std::lock_guard lock(mu_);
    reject_ = reject;
  }
  // Returns a copy made under the lock, so callers can loop over it while further exports arrive.
  std::vector<collector_pb::ExportTraceServiceRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string authority() const {
    std::lock_guard lock(mu_);
    return authority_;
  }
  std::multimap<std::string, std::string> metadata() const {
    std::lock_guard lock(mu_);
    return metadata_;
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  mutable std::mutex mu_;
  std::vector<collector_pb::ExportTraceServiceRequest> requests_;
  std::multimap<std::string, std::string> metadata_;
  std::string authority_;
  bool reject_ = false;
};

// Returns the first match, or null when the key is absent. The pointer refers into attrs and is
// valid only as long as that message is.
const common_pb::AnyValue* Find(const google::protobuf::RepeatedPtrField<common_pb::KeyValue>& attrs,
                                std::string_view key) {
  for (const common_pb::KeyValue& kv : attrs) {
    if (kv.key() == key) return &kv.value();
  }
  return nullptr;
}

// The marker tells a missing key from an empty string in a failure message. An attribute of
// another type reads as an empty string, which is what protobuf returns for a oneof field that is
// not set.
std::string StringAttr(const google::protobuf::RepeatedPtrField<common_pb::KeyValue>& attrs,
                       std::string_view key) {
  const common_pb::AnyValue* v = Find(attrs, key);
  return v ? v->string_value() : "<absent>";
}

// Builds finished span data without a tracer or processor, so a test can call Export directly and
// see its error.
SpanDataPtr OneSpan() {
  auto data = std::make_shared<SpanData>();
  data->name = "op";
  data->context.trace_id = NewTraceId();
  data->context.span_id = NewSpanId();
  data->context.trace_flags = kTraceFlagsSampled;
  return data;
}

// The parameter is the value for OTEL_EXPORTER_OTLP_COMPRESSION. The same expectations run for
// each compression, as it must not change what the collector decodes.
class OtlpExportTest : public ::testing::TestWithParam<std::string> {};

TEST_P(OtlpExportTest, CollectorReceivesResourceLinkageAttributesEventsAndHeaders) {
  Collector collector;
  // The same map feeds both the exporter options and the resource. The header list has escapes,
  // spaces around separators and an upper-case name on purpose; the metadata checks at the end
  // show the cleaned form.
  const std::map<std::string, std::string, std::less<>> env = {
      {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://" + collector.address()},
      {"OTEL_EXPORTER_OTLP_HEADERS", "api-key=s%3Dcret%20value, X-Tenant = blue"},
      {"OTEL_EXPORTER_OTLP_COMPRESSION", GetParam()},
      {"OTEL_SERVICE_NAME", "from-env"},
      {"OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=test"},
  };
  Result<SpanExporterPtr> exporter = MakeOtlpGrpcExporter(OtlpGrpcExporterOptions::FromEnv(MapEnv(env)));
  ASSERT_TRUE(exporter.ok()) << exporter.error().Text();
  TracerProviderOptions options;
  // The name given here competes with OTEL_SERVICE_NAME from the map, and the argument must win.
  // Attributes from OTEL_RESOURCE_ATTRIBUTES are still merged in.
  options.resource = MakeServiceResource("Quarvel-Router", MapEnv(env));
  options.sampler = AlwaysOnSampler();
  options.processors = {std::make_shared<BatchSpanProcessor>(*exporter)};
  TracerProvider provider(std::move(options));

  Tracer tracer = provider.GetTracer("quarvel-router");
  // The returned context carries the new span. Starting the child from ctx is what gives it the
  // parent's trace id and parent span id.
  auto [ctx, parent] = tracer.Start(Context::Background(), "quarvel-router",
                                    {.kind = SpanKind::kServer, .attributes = {{"http.method", "GET"}}});
  SpanPtr child = tracer.StartSpan(ctx, "GET /fn", {.kind = SpanKind::kClient});
  child->SetAttribute("retries", 2);
  child->SetAttribute("ratio", 0.5);
  child->SetAttribute("cached", true);
  child->SetAttribute("hosts", std::vector<std::string>{"a", "b"});
  child->AddEvent("message", {{"message.type", "SENT"}, {"message.uncompressed_size", int64_t{42}}});
  child->SetStatus(StatusCode::kError, "upstream failed");
  child->End();
  parent->End();
  // Flushing sends the ended spans before returning, so the collector can be read right away
  // without sleeping or polling.
  ASSERT_FALSE(provider.ForceFlush(Context::Background()));

  // Spans are gathered by name across all requests, so the test does not depend on how the batch
  // was split or in what order the spans came.
  std::map<std::string, trace_pb::Span> spans;
  for (const auto& request : collector.requests()) {
    for (const trace_pb::ResourceSpans& rs : request.resource_spans()) {
      EXPECT_EQ(StringAttr(rs.resource().attributes(), "service.name"), "Quarvel-Router");
      EXPECT_EQ(StringAttr(rs.resource().attributes(), "deployment.environment"), "test");
      for (const trace_pb::ScopeSpans& ss : rs.scope_spans()) {
        EXPECT_EQ(ss.scope().name(), "quarvel-router");
        for (const trace_pb::Span& s : ss.spans()) spans[s.name()] = s;
      }
    }
  }
  ASSERT_EQ(spans.size(), 2u);
  const trace_pb::Span& p = spans.at("quarvel-router");
  const trace_pb::Span& c = spans.at("GET /fn");
  // Ids travel as raw bytes: 16 for a trace id, not the 32 digits of its hex form.
  EXPECT_EQ(p.trace_id().size(), 16u);
  EXPECT_EQ(p.trace_id(), c.trace_id());
  EXPECT_EQ(c.parent_span_id(), p.span_id());
  EXPECT_TRUE(p.parent_span_id().empty());
  EXPECT_EQ(p.kind(), trace_pb::Span::SPAN_KIND_SERVER);
  EXPECT_EQ(c.kind(), trace_pb::Span::SPAN_KIND_CLIENT);
  EXPECT_EQ(StringAttr(p.attributes(), "http.method"), "GET");
  EXPECT_EQ(Find(c.attributes(), "retries")->int_value(), 2);
  EXPECT_EQ(Find(c.attributes(), "ratio")->double_value(), 0.5);
  EXPECT_TRUE(Find(c.attributes(), "cached")->bool_value());
  const common_pb::ArrayValue& hosts = Find(c.attributes(), "hosts")->array_value();
  ASSERT_EQ(hosts.values_size(), 2);
  EXPECT_EQ(hosts.values(1).string_value(), "b");
  ASSERT_EQ(c.events_size(), 1);
  EXPECT_EQ(c.events(0).name(), "message");
  EXPECT_EQ(StringAttr(c.events(0).attributes(), "message.type"), "SENT");
  EXPECT_EQ(Find(c.events(0).attributes(), "message.uncompressed_size")->int_value(), 42);
  EXPECT_EQ(c.status().code(), trace_pb::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(c.status().message(), "upstream failed");
  EXPECT_GT(c.start_time_unix_nano(), 0u);
  // Equality is allowed because a short span can start and end on the same clock reading.
  EXPECT_GE(c.end_time_unix_nano(), c.start_time_unix_nano());
  // In OTLP the low eight bits of flags are the W3C trace flags and higher bits carry other facts,
  // so they are masked off. A value of 1 means sampled.
  EXPECT_EQ(c.flags() & 0xff, 1u);

  std::multimap<std::string, std::string> metadata = collector.metadata();
  // Contains is used because gRPC adds metadata of its own. The value arrives with %3D turned into
  // an equals sign and %20 into a space.
  EXPECT_THAT(metadata, ::testing::Contains(Pair("api-key", "s=cret value")));
  // gRPC metadata keys must be lower case, so X-Tenant has to be lowered before it is sent.
  EXPECT_THAT(metadata, ::testing::Contains(Pair("x-tenant", "blue")));
  EXPECT_FALSE(provider.Shutdown(Context::Background()));
}

INSTANTIATE_TEST_SUITE_P(Compression, OtlpExportTest, ::testing::Values("none", "gzip"));

// One plaintext collector serves both halves. A TLS handshake cannot succeed against it, so the
// first export must fail with nothing recorded. The second export, to the same endpoint without
// TLS, shows that the collector was reachable all along.
TEST(OtlpExporterTest, TlsIsUsedWhenNotInsecureAndFailuresNeverShowHeaderValues) {
  Collector plaintext;
  OtlpGrpcExporterOptions options;
  options.endpoint = plaintext.address();
  options.headers = {{"api-key", "s3cret"}};
  options.timeout = std::chrono::milliseconds(500);

  options.insecure = false;
  Result<SpanExporterPtr> tls = MakeOtlpGrpcExporter(options);
  ASSERT_TRUE(tls.ok());
  SpanDataPtr span = OneSpan();
  // The std::span views the local pointer without owning it, so span has to outlive the call.
  Error err = (*tls)->Export(Context::Background(), std::span<const SpanDataPtr>(&span, 1));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), Not(HasSubstr("s3cret")));
  EXPECT_TRUE(plaintext.requests().empty());

  options.insecure = true;
  Result<SpanExporterPtr> insecure = MakeOtlpGrpcExporter(options);
  ASSERT_TRUE(insecure.ok());
  EXPECT_FALSE((*insecure)->Export(Context::Background(), std::span<const SpanDataPtr>(&span, 1)));
  // Exactly one request: the failed TLS attempt left nothing behind.
  EXPECT_EQ(plaintext.requests().size(), 1u);
}

TEST(OtlpExporterTest, RejectedSpansAndUnreachableCollectorsAreExportErrors) {
  Collector collector;
  collector.set_reject(true);
  OtlpGrpcExporterOptions options;
  options.endpoint = collector.address();
  SpanDataPtr span = OneSpan();
  Error rejected =
      (*MakeOtlpGrpcExporter(options))->Export(Context::Background(), std::span<const SpanDataPtr>(&span, 1));
  // The first number comes from the collector's response and the second is the size of the
  // exported batch.
  EXPECT_THAT(rejected.Text(), HasSubstr("rejected 1 of 1 spans: span without name"));

  // Nothing connects while the exporter is made; the export is what fails.
  options.endpoint = "127.0.0.1:1";
  options.timeout = std::chrono::milliseconds(300);
  Result<SpanExporterPtr> unreachable = MakeOtlpGrpcExporter(options);
  ASSERT_TRUE(unreachable.ok());
  Error err = (*unreachable)->Export(Context::Background(), std::span<const SpanDataPtr>(&span, 1));
  // Either status may come first, depending on whether the refused connection or the 300 ms
  // deadline ends the call.
  EXPECT_THAT(err.Text(), ::testing::AnyOf(HasSubstr("Unavailable"), HasSubstr("DeadlineExceeded")));

  // Shutdown succeeds even though the collector was never reached. Later exports must then report
  // the shutdown, not another connection failure.
  ASSERT_FALSE((*unreachable)->Shutdown(Context::Background()));
  EXPECT_THAT((*unreachable)->Export(Context::Background(), std::span<const SpanDataPtr>(&span, 1)).Text(),
              HasSubstr("shut down"));
}

TEST(OtlpExporterTest, CollectorNamedInTheHostsFileIsDialedAtItsAddressUnderItsName) {
  Collector collector;
  const std::string hosts = ::testing::TempDir() + "otlp-hosts";
  // The temporary stream is closed at the end of this statement, so the entry is on disk before
  // the exporter is made.
  std::ofstream(hosts) << "127.0.0.1 collector.observability\n";
  ::setenv(http::kHostsFileEnv, hosts.c_str(), 1);
  OtlpGrpcExporterOptions options;
  options.endpoint = "http://collector.observability:" + std::to_string(collector.port());
  options.timeout = std::chrono::seconds(5);
  Result<SpanExporterPtr> exporter = MakeOtlpGrpcExporter(options);
  ::unsetenv(http::kHostsFileEnv);
  // The variable is already unset here, so the hosts file setting must have been picked up while
  // the exporter was made. Unsetting it before this assertion also keeps it from leaking into
  // other tests if the assertion returns early.
  ASSERT_TRUE(exporter.ok()) << exporter.error().Text();
  SpanDataPtr span = OneSpan();
  Error err = (*exporter)->Export(Context::Background(), std::span<const SpanDataPtr>(&span, 1));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(collector.requests().size(), 1u);
  // The name exists only in the hosts file, yet the collector must see it as the authority and not
  // the address that was dialed.
  EXPECT_EQ(collector.authority(), "collector.observability:" + std::to_string(collector.port()));
  std::remove(hosts.c_str());
}

TEST(OtlpGrpcTargetTest, EndpointForms) {
  struct Case {
    std::string endpoint;
    std::string target;  // empty: an error
  };
  // Scheme, user info, path and outer spaces are dropped, and 4317 is added when no port is given.
  // A bare IPv6 address gets brackets, so "::1" becomes "[::1]:4317". Errors are an empty string,
  // a foreign scheme, a port that is not a number or exceeds 65535, a missing host and an unclosed
  // bracket.
  const Case cases[] = {
      {"collector:4317", "collector:4317"},
      {"http://collector:4317", "collector:4317"},
      {"https://collector.example.com:4318/v1/traces", "collector.example.com:4318"},
      {"HTTP://collector:4317/", "collector:4317"},
      {"collector", "collector:4317"},
      {"http://collector", "collector:4317"},
      {"http://user:pw@collector:1234", "collector:1234"},
      {"[::1]:4317", "[::1]:4317"},
      {"http://[::1]", "[::1]:4317"},
      {"::1", "[::1]:4317"},
      {" collector:4317 ", "collector:4317"},
      {"", ""},
      {"ftp://collector:21", ""},
      {"collector:port", ""},
      {"collector:70000", ""},
      {"http://:4317", ""},
      {"[::1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Result<std::string> target = OtlpGrpcTarget(c.endpoint);
    if (c.target.empty()) {
      EXPECT_FALSE(target.ok());
    } else {
      ASSERT_TRUE(target.ok()) << target.error().Text();
      EXPECT_EQ(*target, c.target);
    }
  }
}

TEST(OtlpGrpcExporterOptionsTest, FromEnv) {
  using Env = std::map<std::string, std::string, std::less<>>;
  struct Case {
    std::string name;
    Env env;
    bool insecure;
    std::string endpoint;
  };
  // Plaintext is the default, and only a recognised false value turns TLS on; "no" is not one. A
  // per-signal variable beats the general one even when its value is not a boolean: "yes" over
  // "false" gives insecure. Endpoints are kept as written, scheme included.
  const Case cases[] = {
      {"unset: insecure", {}, true, "localhost:4317"},
      {"a non-boolean word stays insecure", {{"OTEL_EXPORTER_OTLP_INSECURE", "no"}}, true, "localhost:4317"},
      {"true", {{"OTEL_EXPORTER_OTLP_INSECURE", "true"}}, true, "localhost:4317"},
      {"false switches TLS on", {{"OTEL_EXPORTER_OTLP_INSECURE", "false"}}, false, "localhost:4317"},
      {"0 switches TLS on", {{"OTEL_EXPORTER_OTLP_INSECURE", "0"}}, false, "localhost:4317"},
      {"F switches TLS on", {{"OTEL_EXPORTER_OTLP_INSECURE", "F"}}, false, "localhost:4317"},
      {"the per-signal setting wins",
       {{"OTEL_EXPORTER_OTLP_INSECURE", "true"}, {"OTEL_EXPORTER_OTLP_TRACES_INSECURE", "false"}},
       false,
       "localhost:4317"},
      {"the per-signal setting wins both ways",
       {{"OTEL_EXPORTER_OTLP_INSECURE", "false"}, {"OTEL_EXPORTER_OTLP_TRACES_INSECURE", "yes"}},
       true,
       "localhost:4317"},
      {"general endpoint", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://otel:4317"}}, true, "http://otel:4317"},
      {"per-signal endpoint wins",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://otel:4317"},
        {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "traces:4317"}},
       true,
       "traces:4317"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OtlpGrpcExporterOptions o = OtlpGrpcExporterOptions::FromEnv(MapEnv(c.env));
    EXPECT_EQ(o.insecure, c.insecure);
    EXPECT_EQ(o.endpoint, c.endpoint);
  }

  // Created before FromEnv so that errors reported during parsing land in it.
  testing::ErrorCapture errors;
  OtlpGrpcExporterOptions o = OtlpGrpcExporterOptions::FromEnv(MapEnv(Env{
      {"OTEL_EXPORTER_OTLP_HEADERS", "a=1,b=general"},
      {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "B=traces,c=x%2Cy"},
      {"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"},
      {"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "gzip"},
      {"OTEL_EXPORTER_OTLP_CERTIFICATE", "/etc/otel/ca.pem"},
  }));
  // The two lists are merged by lower-cased name: B from the traces list replaces b=general, while
  // a survives from the general list. The escape %2C is decoded after the list is split, so the
  // comma stays inside the value of c.
  EXPECT_THAT(o.headers, ::testing::ElementsAre(Pair("a", "1"), Pair("b", "traces"), Pair("c", "x,y")));
  EXPECT_EQ(o.timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(o.compression, OtlpCompression::kGzip);
  EXPECT_EQ(o.certificate_file, "/etc/otel/ca.pem");
  EXPECT_TRUE(errors.texts().empty()) << errors.joined();

  o = OtlpGrpcExporterOptions::FromEnv(MapEnv(Env{
      {"OTEL_EXPORTER_OTLP_HEADERS", "api-key=se%zzcret"},
      {"OTEL_EXPORTER_OTLP_TIMEOUT", "soon"},
      {"OTEL_EXPORTER_OTLP_COMPRESSION", "brotli"},
  }));
  // Bad settings do not stop the setup. Each falls back to its default and is reported; here the
  // broken escape leaves no headers at all.
  EXPECT_TRUE(o.headers.empty());
  EXPECT_EQ(o.timeout, std::chrono::seconds(10));
  EXPECT_EQ(o.compression, OtlpCompression::kNone);
  EXPECT_THAT(errors.joined(), HasSubstr("OTEL_EXPORTER_OTLP_HEADERS"));
  EXPECT_THAT(errors.joined(), HasSubstr("brotli"));
  // Header values may be credentials, so the report names the variable and leaves the value out.
  // The unknown compression name is quoted, as it helps to find the typo.
  EXPECT_THAT(errors.joined(), Not(HasSubstr("se%zzcret")));
}

// An unreadable certificate file fails when the exporter is made, unlike an unreachable collector,
// which shows up on the first export.
TEST(OtlpExporterTest, CertificateFileMustBeReadable) {
  OtlpGrpcExporterOptions options;
  options.insecure = false;
  options.certificate_file = "/nonexistent/ca.pem";
  EXPECT_FALSE(MakeOtlpGrpcExporter(options).ok());
}

}  // namespace
}  // namespace quarvel::otel
