// InitProvider against an OTLP collector running in the test process on 127.0.0.1.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "lib/http/client/client.h"
#include "lib/http/server.h"
#include "lib/otel/tracer.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "pkg/utils/otel/http.h"
#include "pkg/utils/otel/otel.h"
#include "test/pkg/utils/otel/test_support.h"

namespace quarvel::utils::otel {
namespace {

namespace sdk = ::quarvel::otel;
namespace collector_pb = ::opentelemetry::proto::collector::trace::v1;
namespace common_pb = ::opentelemetry::proto::common::v1;
namespace trace_pb = ::opentelemetry::proto::trace::v1;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::OtelEnv;
using testing::TracingGlobals;

// Keeps every span it receives.
class Collector final : public collector_pb::TraceService::Service {
 public:
  // Port 0 lets the system choose a free port, and BuildAndStart writes it to port_. The address
  // is therefore meaningful only once the constructor is done.
  Collector() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  // Stops the server while mu_ and spans_ still exist, because a running Export call uses both.
  ~Collector() override { server_->Shutdown(); }

  // Runs on gRPC's threads, hence the lock. The nested request is flattened, and each span is
  // stored with a copy of its resource so that tests can check the service name per span.
  grpc::Status Export(grpc::ServerContext*, const collector_pb::ExportTraceServiceRequest* request,
                      collector_pb::ExportTraceServiceResponse*) override {
    std::lock_guard lock(mu_);
    for (const trace_pb::ResourceSpans& rs : request->resource_spans()) {
      for (const trace_pb::ScopeSpans& ss : rs.scope_spans()) {
        for (const trace_pb::Span& span : ss.spans()) spans_.push_back({rs.resource(), span});
      }
    }
    return grpc::Status::OK;
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  struct Received {
    ::opentelemetry::proto::resource::v1::Resource resource;
    trace_pb::Span span;
  };
  // Returns a copy taken under the lock, so a caller can go through it while exports continue.
  std::vector<Received> spans() const {
    std::lock_guard lock(mu_);
    return spans_;
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  mutable std::mutex mu_;
  std::vector<Received> spans_;
};

// "<absent>" means the key is missing. A key holding a value of another type gives an empty
// string, as string_value() does for a field that is not set.
std::string StringAttr(const google::protobuf::RepeatedPtrField<common_pb::KeyValue>& attrs,
                       std::string_view key) {
  for (const common_pb::KeyValue& kv : attrs) {
    if (kv.key() == key) return kv.value().string_value();
  }
  return "<absent>";
}

// OTLP carries ids as raw bytes, while the tests compare hex text: byte 0x4b gives digits 4 and
// 11, so "4b". The loop variable is unsigned because a negative char would index outside the digit
// table.
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

class OtlpProviderTest : public TracingGlobals {
 protected:
  void SetUp() override {
    // Export failures are expected in some cases; keep them off standard error and in view.
    sdk::SetErrorHandler([this](const Error& err) {
      // The handler may be called from an exporting thread while the test reads the list.
      std::lock_guard lock(mu_);
      export_errors_.push_back(err.Text());
    });
  }
  // The base class cleans up first, while export errors can still be collected. The handler is
  // then removed because it captures this fixture, which is about to go away.
  void TearDown() override {
    TracingGlobals::TearDown();
    sdk::SetErrorHandler(nullptr);
  }

  // Starts tracing towards `endpoint`, records one span and returns the shutdown.
  ShutdownFunc InitWithOneSpan(const std::string& endpoint) {
    env_.Set("OTEL_EXPORTER_OTLP_ENDPOINT", endpoint);
    Result<ShutdownFunc> shutdown = InitProvider(Context::Background(), logs_.logger(), "Quarvel-BuilderMgr");
    EXPECT_TRUE(shutdown.ok()) << shutdown.error().Text();
    // Callers invoke the result straight away, so a failed start gives them a function that does
    // nothing instead of an empty one.
    if (!shutdown.ok()) return [](const Context&) {};
    // The span has ended but need not have been sent yet; calling the returned shutdown is what
    // flushes it.
    sdk::GetTracer("test").StartSpan(Context::Background(), "pending")->End();
    return *shutdown;
  }

  std::vector<std::string> ExportErrors() {
    std::lock_guard lock(mu_);
    return export_errors_;
  }

  OtelEnv env_;
  LogCapture logs_;
  Collector collector_;
  std::mutex mu_;
  std::vector<std::string> export_errors_;
};

// The endpoint has no scheme, so the insecure setting alone decides between plaintext and TLS. The
// collector speaks plaintext, and whether a span arrives tells which one was used.
TEST_F(OtlpProviderTest, TransportSecurityFollowsTheInsecureSetting) {
  struct Case {
    std::optional<std::string> insecure;
    bool plaintext;
  };
  const Case cases[] = {{std::nullopt, true}, {"no", true}, {"true", true}, {"false", false}, {"0", false}};
  // A TLS client never gets through to this plaintext collector; keep its attempts short.
  env_.Set("OTEL_EXPORTER_OTLP_TIMEOUT", "300");
  // The collector is shared by all cases and keeps what it gets, so each case is judged by the
  // increase over this count.
  size_t received = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.insecure.value_or("<unset>"));
    if (c.insecure) {
      env_.Set("OTEL_EXPORTER_OTLP_INSECURE", *c.insecure);
    } else {
      env_.Unset("OTEL_EXPORTER_OTLP_INSECURE");
    }
    // Starts tracing and shuts it down at once, so the export has either arrived or failed before
    // the spans are counted.
    InitWithOneSpan(collector_.address())(Context::Background());
    const size_t now = collector_.spans().size();
    EXPECT_EQ(now - received, c.plaintext ? 1u : 0u);
    received = now;
  }
  // The cases that use TLS must have reported their failed exports instead of losing the span
  // silently.
  EXPECT_FALSE(ExportErrors().empty());
}

// A service often shuts down because its context was cancelled. The flush must not inherit that
// cancellation, or the last spans would be lost.
TEST_F(OtlpProviderTest, ShutdownWithAnEndedContextStillFlushes) {
  ShutdownFunc shutdown = InitWithOneSpan(collector_.address());
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  shutdown(ended);

  ASSERT_EQ(collector_.spans().size(), 1u);
  EXPECT_EQ(collector_.spans()[0].span.name(), "pending");
  EXPECT_THAT(logs_.WithMessage("error shutting down trace provider"), IsEmpty());
  EXPECT_THAT(ExportErrors(), IsEmpty());
}

// A deadline that runs out during the flush does limit the shutdown, unlike a context that had
// already ended when it was passed in. As the shutdown function returns nothing, the log entry is
// how the failure shows.
TEST_F(OtlpProviderTest, ShutdownFailureIsLogged) {
  std::string unreachable;
  {
    // Started just to obtain a port and destroyed at the end of the block, so nothing answers at
    // this address afterwards.
    Collector gone;
    unreachable = gone.address();
  }
  ShutdownFunc shutdown = InitWithOneSpan(unreachable);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  shutdown(ctx);
  cancel();

  std::vector<nlohmann::json> failed = logs_.WithMessage("error shutting down trace provider");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_THAT(failed[0].value("error", ""), HasSubstr("deadline exceeded"));
}

// An io_context on two threads for the servers and clients of one test.
class IoThreads {
 public:
  // The work guard keeps run() from returning while there is nothing to do yet. The threads are
  // started in the constructor body, after io_ and work_ have been built.
  IoThreads() : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The threads must be joined before io_ is destroyed, and stop() makes run() return even if
  // connections still have work pending.
  ~IoThreads() {
    work_.reset();
    io_.stop();
    for (std::thread& t : threads_) t.join();
  }
  boost::asio::io_context& io() { return io_; }

  // Runs `aw` to its end; a test that would hang fails instead after ten seconds.
  std::string Run(boost::asio::awaitable<std::string> aw) {
    // Blocks the calling thread, so it must be called from the test and not from one of the two
    // I/O threads. An exception in the coroutine comes out of f.get().
    std::future<std::string> f = boost::asio::co_spawn(io_, std::move(aw), boost::asio::use_future);
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish";
      // The coroutine may still refer to locals of the test, so returning from here would leave it
      // with dangling references.
      std::abort();
    }
    return f.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Binds to a free port. On failure it records a test failure and returns null, which callers have
// to check before using the server.
std::unique_ptr<http::Server> Listen(boost::asio::io_context& io, http::Handler handler) {
  Result<std::unique_ptr<http::Server>> server =
      http::Server::Listen(io, {.address = "127.0.0.1:0", .handler = std::move(handler)});
  EXPECT_TRUE(server.ok()) << server.error().Text();
  return server.ok() ? std::move(*server) : nullptr;
}

// Sends a real request through client, router and downstream server, and checks that the router's
// two spans arrive at the collector in the caller's trace.
TEST_F(OtlpProviderTest, TracedRequestAndItsOutgoingCallReachTheCollectorLinked) {
  // Declared first so that it is destroyed last, after the servers and clients that run on its
  // io_context.
  IoThreads io;
  env_.Set("OTEL_EXPORTER_OTLP_ENDPOINT", collector_.address());
  Result<ShutdownFunc> shutdown = InitProvider(Context::Background(), logs_.logger(), "Quarvel-Router");
  ASSERT_TRUE(shutdown.ok()) << shutdown.error().Text();

  // The function's pod: records the trace context it was sent.
  std::mutex mu;
  // Written on an I/O thread and read by the test, so both sides take mu.
  std::string downstream_traceparent;
  std::unique_ptr<http::Server> downstream =
      Listen(io.io(), [&](http::ResponseWriter& w, http::Request& req) -> http::asio::awaitable<void> {
        {
          std::lock_guard lock(mu);
          downstream_traceparent = std::string(req.headers.Get("traceparent"));
        }
        (co_await w.Write("from function")).IgnoreError();
      });
  ASSERT_NE(downstream, nullptr);

  // The untraced client plays the outside caller, adding no span or header of its own, and is also
  // the transport that the tracing wrapper below sends through.
  Result<http::ClientPtr> plain = http::Client::Make(io.io().get_executor(), {.proxy = nullptr});
  ASSERT_TRUE(plain.ok());
  auto traced = std::make_shared<TracingRoundTripper>(*plain);
  const std::string downstream_url = "http://" + downstream->address() + "/";

  // The router: a traced handler that reads the request and calls the function.
  std::unique_ptr<http::Server> router =
      Listen(io.io(), GetHandlerWithOTEL(
                          [&](http::ResponseWriter& w, http::Request& req) -> http::asio::awaitable<void> {
                            Result<std::string> in = co_await req.body.ReadAll();
                            // Built from the request's context, which makes the outgoing call a
                            // child of the server span.
                            Result<http::Request> out = http::NewRequest(req.ctx, "GET", downstream_url);
                            Result<http::Response> resp = co_await traced->RoundTrip(*out);
                            if (!resp.ok()) {
                              (co_await http::WriteError(w, 502, resp.error().Text())).IgnoreError();
                              co_return;
                            }
                            // Reading the answer to its end also finishes the client span.
                            Result<std::string> body = co_await resp->body.ReadAll();
                            (co_await w.Write(in.value_or("") + " -> " + body.value_or(""))).IgnoreError();
                          },
                          "quarvel-router", {UrlsToIgnore({"/router-healthz"})}));
  ASSERT_NE(router, nullptr);

  Result<http::Request> req = http::NewRequest(
      Context::Background(), "POST", "http://" + router->address() + "/fn", http::Body::FromString("ping"));
  ASSERT_TRUE(req.ok());
  req->headers.Set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  std::string answer = io.Run([&]() -> http::asio::awaitable<std::string> {
    Result<http::Response> resp = co_await (*plain)->RoundTrip(*req);
    // Returned as the answer, so a failed call shows its reason in the comparison below.
    if (!resp.ok()) co_return resp.error().Text();
    Result<std::string> body = co_await resp->body.ReadAll();
    co_return body.value_or("");
  }());
  EXPECT_EQ(answer, "ping -> from function");

  (*shutdown)(Context::Background());
  router->Close();
  downstream->Close();

  // The shutdown above has flushed the spans. Two are expected, one for the router's server side
  // and one for its outgoing call.
  std::vector<Collector::Received> spans = collector_.spans();
  ASSERT_EQ(spans.size(), 2u);
  // Both point into the spans vector, which must stay unchanged while they are used. Two spans of
  // the same kind would leave one pointer null and stop the test at the assertions below.
  const trace_pb::Span* server = nullptr;
  const trace_pb::Span* client = nullptr;
  for (const Collector::Received& r : spans) {
    EXPECT_EQ(StringAttr(r.resource.attributes(), "service.name"), "Quarvel-Router");
    (r.span.kind() == trace_pb::Span::SPAN_KIND_SERVER ? server : client) = &r.span;
  }
  ASSERT_NE(server, nullptr);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(server->name(), "quarvel-router");
  EXPECT_EQ(Hex(server->trace_id()), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(Hex(server->parent_span_id()), "00f067aa0ba902b7");
  std::vector<std::string> server_events;
  for (const trace_pb::Span::Event& e : server->events()) server_events.push_back(e.name());
  // Just the presence of the events is checked, since a real connection may deliver a body in
  // several pieces.
  EXPECT_THAT(server_events, ::testing::Contains("read"));
  EXPECT_THAT(server_events, ::testing::Contains("write"));

  EXPECT_EQ(client->kind(), trace_pb::Span::SPAN_KIND_CLIENT);
  EXPECT_EQ(client->name(), "HTTP GET");
  // Same trace, with the server span as parent: this is the link the collector needs to show the
  // two as one request.
  EXPECT_EQ(client->trace_id(), server->trace_id());
  EXPECT_EQ(client->parent_span_id(), server->span_id());
  std::lock_guard lock(mu);
  // The downstream server was given the client span as its parent, not the router's server span.
  EXPECT_EQ(downstream_traceparent, "00-4bf92f3577b34da6a3ce929d0e0e4736-" + Hex(client->span_id()) + "-01");
}

}  // namespace
}  // namespace quarvel::utils::otel
