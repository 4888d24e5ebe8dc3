// What tracing adds to one request on a service's path, without sockets: a handler that reads a small
// body, calls one downstream service and writes a small answer, run plain and behind the tracing wrapper
// with tracing off (no provider), on without an exporter (no OTLP endpoint) and on with the batch
// processor (an endpoint configured; the exporter discards).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/otel/batch_span_processor.h"
#include "lib/otel/env.h"
#include "lib/otel/propagator.h"
#include "lib/otel/tracer.h"
#include "pkg/utils/otel/http.h"

namespace quarvel::utils::otel {
namespace {

namespace sdk = ::quarvel::otel;
namespace asio = boost::asio;

class DiscardExporter final : public sdk::SpanExporter {
 public:
  Error Export(const Context&, std::span<const sdk::SpanDataPtr>) override { return {}; }
  Error Shutdown(const Context&) override { return {}; }
};

class NullWriter final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers_; }
  void WriteHeader(int s) override {
    if (status_ == 0) status_ = s;
  }
  asio::awaitable<Error> Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    benchmark::DoNotOptimize(data.data());
    co_return Error();
  }
  asio::awaitable<Error> Flush() override { co_return Error(); }
  int Status() const override { return status_; }
  bool HeadSent() const override { return false; }
  void Reset() {
    headers_.Clear();
    status_ = 0;
  }

 private:
  http::Headers headers_;
  int status_ = 0;
};

class OkRoundTripper final : public http::RoundTripper {
 public:
  asio::awaitable<Result<http::Response>> RoundTrip(http::Request& req) override {
    benchmark::DoNotOptimize(req.headers.size());
    http::Response resp;
    resp.status = 200;
    resp.body = http::Body::FromString("pong");
    co_return resp;
  }
};

enum class Mode { kPlain, kOff, kNoExporter, kBatch };

void Install(Mode mode) {
  sdk::SetTextMapPropagator(mode == Mode::kPlain ? nullptr : sdk::PropagatorFromEnv(sdk::MapEnv({})));
  if (mode == Mode::kPlain || mode == Mode::kOff) {
    sdk::SetTracerProvider(nullptr);
    return;
  }
  sdk::TracerProviderOptions options;
  options.sampler = sdk::ParentBasedSampler(sdk::AlwaysOnSampler());
  if (mode == Mode::kBatch) {
    options.processors.push_back(
        std::make_shared<sdk::BatchSpanProcessor>(std::make_shared<DiscardExporter>()));
  }
  sdk::SetTracerProvider(std::make_shared<sdk::TracerProvider>(std::move(options)));
}

void BM_Request(benchmark::State& state) {
  const Mode mode = static_cast<Mode>(state.range(0));
  Install(mode);
  const http::RoundTripperPtr downstream = std::make_shared<OkRoundTripper>();
  const http::RoundTripperPtr client =
      mode == Mode::kPlain ? downstream : std::make_shared<TracingRoundTripper>(downstream);
  http::Handler inner = [client](http::ResponseWriter& w, http::Request& req) -> asio::awaitable<void> {
    Result<std::string> in = co_await req.body.ReadAll();
    http::Request out;
    out.method = "GET";
    out.scheme = "http";
    out.host = "10.0.0.9:8888";
    out.path = "/";
    out.ctx = req.ctx;
    Result<http::Response> resp = co_await client->RoundTrip(out);
    Result<std::string> answer = co_await resp->body.ReadAll();
    co_await w.Write(in.value_or("") + answer.value_or(""));
  };
  http::Handler handler =
      mode == Mode::kPlain ? inner
                           : GetHandlerWithOTEL(inner, "quarvel-router", {UrlsToIgnore({"/router-healthz"})});

  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        NullWriter w;
        for (auto _ : state) {
          http::Request req;
          req.method = "POST";
          req.path = "/fn";
          req.target = "/fn";
          req.host = "router:8888";
          req.remote_addr = "10.0.0.7:41000";
          req.headers.Set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
          req.body = http::Body::FromString("ping");
          w.Reset();
          co_await handler(w, req);
        }
      },
      asio::detached);
  io.run();
  sdk::SetTracerProvider(nullptr);
  sdk::SetTextMapPropagator(nullptr);
}
BENCHMARK(BM_Request)
    ->ArgName("mode")
    ->Arg(static_cast<int>(Mode::kPlain))
    ->Arg(static_cast<int>(Mode::kOff))
    ->Arg(static_cast<int>(Mode::kNoExporter))
    ->Arg(static_cast<int>(Mode::kBatch));

}  // namespace
}  // namespace quarvel::utils::otel

int main(int argc, char** argv) {
  // The batch processor's queue overflows under a tight loop; those drops are expected here.
  quarvel::otel::SetErrorHandler([](const quarvel::Error&) {});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
