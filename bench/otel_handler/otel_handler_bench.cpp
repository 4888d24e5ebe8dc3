// What tracing adds to one request on a service's path, without sockets: a handler that reads a small
// body, calls one downstream service and writes a small answer, run
//   plain     without the tracing wrappers,
//   no_sdk    behind the wrappers with no provider installed,
//   off       behind the wrappers with the provider InitProvider installs when no OTLP endpoint is set
//             (spans get ids for logs and propagation, nothing is recorded or exported),
//   on        with the batch processor an endpoint brings (the exporter discards),
// each with and without an incoming "traceparent". "allocs" counts operator new calls per request. The
// loopback variant adds the server, the client and the sockets, which is what a request really costs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <future>
#include <new>
#include <thread>
#include <vector>

#include "bench/common/alloc_count.h"
#include "bench/otel/bench_stats.h"
#include "lib/http/client/client.h"
#include "lib/http/server.h"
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

enum class Mode { kPlain, kNoSdk, kOff, kOn };

constexpr const char* kModeNames[] = {"plain", "no_sdk", "off", "on"};

void Install(Mode mode) {
  sdk::SetTextMapPropagator(mode == Mode::kPlain ? nullptr : sdk::PropagatorFromEnv(sdk::MapEnv({})));
  if (mode == Mode::kPlain || mode == Mode::kNoSdk) {
    sdk::SetTracerProvider(nullptr);
    return;
  }
  sdk::TracerProviderOptions options;
  options.sampler = sdk::ParentBasedSampler(sdk::AlwaysOnSampler());
  if (mode == Mode::kOn) {
    options.processors.push_back(
        std::make_shared<sdk::BatchSpanProcessor>(std::make_shared<DiscardExporter>()));
  }
  sdk::SetTracerProvider(std::make_shared<sdk::TracerProvider>(std::move(options)));
}

void BM_Request(benchmark::State& state) {
  const Mode mode = static_cast<Mode>(state.range(0));
  const bool traceparent = state.range(1) != 0;
  state.SetLabel(std::string(kModeNames[state.range(0)]) + (traceparent ? " traceparent" : ""));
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

  uint64_t allocs = 0;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        NullWriter w;
        const uint64_t before = quarvel::bench::ThreadAllocations();
        for (auto _ : state) {
          http::Request req;
          req.method = "POST";
          req.path = "/fn";
          req.target = "/fn";
          req.host = "router:8888";
          req.remote_addr = "10.0.0.7:41000";
          req.headers.Set("Content-Type", "text/plain");
          req.headers.Set("User-Agent", "curl/7.88.1");
          if (traceparent) {
            req.headers.Set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
          }
          req.body = http::Body::FromString("ping");
          w.Reset();
          co_await handler(w, req);
        }
        allocs = quarvel::bench::ThreadAllocations() - before;
      },
      asio::detached);
  io.run();
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocs) / state.iterations());
  sdk::SetTracerProvider(nullptr);
  sdk::SetTextMapPropagator(nullptr);
}
BENCHMARK(BM_Request)
    ->ArgNames({"mode", "traceparent"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->ComputeStatistics("min", bench::Min);

// The same comparison over a real loopback connection: a keep-alive client sends 100 requests one after
// the other to the server, whose handler reads the body and answers, plain or behind the tracing wrapper;
// server and client share an io_context run by two threads, as a small service would.
void BM_LoopbackRequests(benchmark::State& state) {
  constexpr int kRequests = 100;
  const Mode mode = static_cast<Mode>(state.range(0));
  const bool traceparent = state.range(1) != 0;
  state.SetLabel(std::string(kModeNames[state.range(0)]) + (traceparent ? " traceparent" : ""));
  Install(mode);
  http::Handler inner = [](http::ResponseWriter& w, http::Request& req) -> asio::awaitable<void> {
    Result<std::string> in = co_await req.body.ReadAll();
    w.Header().Set("Content-Type", "text/plain");
    co_await w.Write(in.value_or(""));
  };
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto server = http::Server::Listen(
      io, {.address = "127.0.0.1:0",
           .handler = mode == Mode::kPlain ? inner : GetHandlerWithOTEL(inner, "quarvel-router")});
  Result<http::ClientPtr> client = http::Client::Make(io.get_executor(), {.proxy = nullptr});
  if (!server.ok() || !client.ok()) {
    state.SkipWithError("cannot set up the loopback server or client");
    return;
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  const std::string url = "http://" + (*server)->address() + "/fn";

  for (auto _ : state) {
    std::promise<Error> done;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kRequests; ++i) {
            Result<http::Request> req =
                http::NewRequest(Context::Background(), "POST", url, http::Body::FromString("ping"));
            if (traceparent) {
              req->headers.Set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
            }
            Result<http::Response> resp = co_await (*client)->RoundTrip(*req);
            if (!resp.ok()) {
              done.set_value(resp.error());
              co_return;
            }
            Result<std::string> body = co_await resp->body.ReadAll();
            benchmark::DoNotOptimize(body);
          }
          done.set_value(Error());
        },
        asio::detached);
    if (Error err = done.get_future().get()) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
  (*server)->Close();
  client->reset();
  work.reset();
  io.stop();
  for (std::thread& t : threads) t.join();
  sdk::SetTracerProvider(nullptr);
  sdk::SetTextMapPropagator(nullptr);
}
BENCHMARK(BM_LoopbackRequests)
    ->ArgNames({"mode", "traceparent"})
    ->ArgsProduct({{0, 2, 3}, {0, 1}})
    ->UseRealTime()
    ->ComputeStatistics("min", bench::Min);

}  // namespace
}  // namespace quarvel::utils::otel

int main(int argc, char** argv) {
  // The batch processor's queue overflows under a tight loop; those drops are expected here.
  quarvel::otel::SetErrorHandler([](const quarvel::Error&) {});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
