// Cost of tracing on the request path: span start+end with no provider installed (the no-op path), with a
// provider but no span processor (what InitProvider installs without an OTLP endpoint), with a recording
// provider feeding the batch processor (bare, and a server span as the HTTP instrumentation records it),
// and the propagation steps of a traced request. "allocs" counts operator new calls per iteration.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "bench/common/alloc_count.h"
#include "bench/otel/bench_stats.h"
#include "lib/otel/batch_span_processor.h"
#include "lib/otel/propagator.h"
#include "lib/otel/tracer.h"

namespace quarvel::otel {
namespace {

// The calling thread's allocations per iteration since `before`, averaged over the threads of the run.
void ReportAllocations(benchmark::State& state, uint64_t before) {
  if (state.iterations() == 0) return;
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(quarvel::bench::ThreadAllocations() - before) / state.iterations(),
      benchmark::Counter::kAvgThreads);
}

class DiscardExporter final : public SpanExporter {
 public:
  Error Export(const Context&, std::span<const SpanDataPtr>) override { return {}; }
  Error Shutdown(const Context&) override { return {}; }
};

// Parent-based always-on (the default) feeding the batch processor with default settings. Built once and
// never destroyed, so its exporter thread serves every benchmark.
TracerProvider& Provider() {
  static TracerProvider* provider = [] {
    TracerProviderOptions options;
    options.resource = Resource(Attributes{{"service.name", "bench"}});
    options.sampler = ParentBasedSampler(AlwaysOnSampler());
    options.processors = {std::make_shared<BatchSpanProcessor>(std::make_shared<DiscardExporter>())};
    return new TracerProvider(std::move(options));
  }();
  return *provider;
}

Context RemoteParent() {
  HeaderCarrier headers;
  headers.Set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  return MakeTraceContextPropagator()->Extract(Context::Background(), headers);
}

void BM_StartEnd_NoProvider(benchmark::State& state) {
  Tracer tracer;  // what GetTracer hands out when no provider is installed
  Context ctx = RemoteParent();
  const uint64_t before = quarvel::bench::ThreadAllocations();
  for (auto _ : state) {
    SpanPtr span = tracer.StartSpan(ctx, "op", {.kind = SpanKind::kServer});
    span->SetAttribute("http.method", "GET");
    span->End();
    benchmark::DoNotOptimize(span);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_StartEnd_NoProvider)->ComputeStatistics("min", bench::Min);

void BM_StartEnd_Recording(benchmark::State& state) {
  Tracer tracer = Provider().GetTracer("bench");
  Context ctx = RemoteParent();
  const uint64_t before = quarvel::bench::ThreadAllocations();
  for (auto _ : state) {
    SpanPtr span = tracer.StartSpan(ctx, "op", {.kind = SpanKind::kServer});
    span->End();
    benchmark::DoNotOptimize(span);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_StartEnd_Recording)->Threads(1)->Threads(4)->ComputeStatistics("min", bench::Min);

// A server span as the HTTP instrumentation records one: nine request attributes at the start, a read and
// a write event, three attributes and the status at the end.
void BM_StartEnd_ServerSpan(benchmark::State& state) {
  Tracer tracer = Provider().GetTracer("bench");
  Context ctx = RemoteParent();
  const uint64_t before = quarvel::bench::ThreadAllocations();
  for (auto _ : state) {
    Attributes attributes;
    attributes.reserve(14);
    attributes.push_back({"http.method", std::string("POST")});
    attributes.push_back({"http.scheme", std::string("http")});
    attributes.push_back({"http.target", std::string("/fn/hello")});
    attributes.push_back({"net.protocol.version", std::string("1.1")});
    attributes.push_back({"net.host.name", std::string("router.quarvel")});
    attributes.push_back({"net.host.port", int64_t{8888}});
    attributes.push_back({"net.sock.peer.addr", std::string("10.0.0.7")});
    attributes.push_back({"net.sock.peer.port", int64_t{41000}});
    attributes.push_back({"user_agent.original", std::string("curl/7.88.1")});
    SpanPtr span = tracer.StartSpan(ctx, "quarvel-router",
                                    {.kind = SpanKind::kServer, .attributes = std::move(attributes)});
    span->AddEvent("read", {{"http.read_bytes", int64_t{4}}});
    span->AddEvent("write", {{"http.wrote_bytes", int64_t{5}}});
    Attributes after;
    after.reserve(5);
    after.push_back({"http.read_bytes", int64_t{4}});
    after.push_back({"http.wrote_bytes", int64_t{5}});
    after.push_back({"http.status_code", int64_t{200}});
    span->SetAttributes(std::move(after));
    span->End();
    benchmark::DoNotOptimize(span);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_StartEnd_ServerSpan)->Threads(1)->Threads(4)->ComputeStatistics("min", bench::Min);

void BM_StartEnd_RecordingWithAttributesAndEvent(benchmark::State& state) {
  Tracer tracer = Provider().GetTracer("bench");
  Context ctx = RemoteParent();
  const uint64_t before = quarvel::bench::ThreadAllocations();
  for (auto _ : state) {
    SpanPtr span = tracer.StartSpan(ctx, "op", {.kind = SpanKind::kServer});
    span->SetAttribute("function-name", "hello");
    span->SetAttribute("function-namespace", "default");
    span->SetAttribute("http.status_code", 200);
    span->AddEvent("message", {{"message.type", "RECEIVED"}, {"message.uncompressed_size", int64_t{512}}});
    span->End();
    benchmark::DoNotOptimize(span);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_StartEnd_RecordingWithAttributesAndEvent)->ComputeStatistics("min", bench::Min);

// A traced request: extract the caller's context, start a server span, carry it in the Context, inject
// into an outgoing call, end.
void BM_TracedRequestPropagation(benchmark::State& state) {
  Tracer tracer = Provider().GetTracer("bench");
  TextMapPropagatorPtr propagator = PropagatorFromEnv(MapEnv({}));
  HeaderCarrier incoming;
  incoming.Set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  const uint64_t before = quarvel::bench::ThreadAllocations();
  for (auto _ : state) {
    Context ctx = propagator->Extract(Context::Background(), incoming);
    auto [span_ctx, span] = tracer.Start(ctx, "op", {.kind = SpanKind::kServer});
    HeaderCarrier outgoing;
    propagator->Inject(span_ctx, outgoing);
    span->End();
    benchmark::DoNotOptimize(outgoing);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_TracedRequestPropagation)->ComputeStatistics("min", bench::Min);

// The request thread's own share: the same spans handed to a processor that drops them at once, so no
// exporter thread frees memory concurrently.
void BM_StartEnd_RecordingNoExporterThread(benchmark::State& state) {
  TracerProviderOptions options;
  options.sampler = AlwaysOnSampler();
  options.processors = {std::make_shared<SimpleSpanProcessor>(std::make_shared<DiscardExporter>())};
  TracerProvider provider(std::move(options));
  Tracer tracer = provider.GetTracer("bench");
  Context ctx = RemoteParent();
  const uint64_t before = quarvel::bench::ThreadAllocations();
  for (auto _ : state) {
    SpanPtr span = tracer.StartSpan(ctx, "op", {.kind = SpanKind::kServer});
    span->End();
    benchmark::DoNotOptimize(span);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_StartEnd_RecordingNoExporterThread)->ComputeStatistics("min", bench::Min);

void BM_StartEnd_SampledOut(benchmark::State& state) {
  TracerProviderOptions options;
  options.sampler = AlwaysOffSampler();
  TracerProvider provider(std::move(options));
  Tracer tracer = provider.GetTracer("bench");
  Context ctx = RemoteParent();
  const uint64_t before = quarvel::bench::ThreadAllocations();
  for (auto _ : state) {
    SpanPtr span = tracer.StartSpan(ctx, "op", {.kind = SpanKind::kServer});
    span->End();
    benchmark::DoNotOptimize(span);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_StartEnd_SampledOut)->ComputeStatistics("min", bench::Min);

// The steps the HTTP instrumentation takes per request when tracing is on without an exporter (a provider
// with no span processor, as InitProvider installs when no OTLP endpoint is set): extract the caller's
// context, start the server span, inject into the outgoing call.
void BM_TracedRequestPropagationNoProcessor(benchmark::State& state) {
  TracerProvider provider(TracerProviderOptions{.sampler = ParentBasedSampler(AlwaysOnSampler())});
  Tracer tracer = provider.GetTracer("bench");
  TextMapPropagatorPtr propagator = PropagatorFromEnv(MapEnv({}));
  HeaderCarrier incoming;
  incoming.Set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  const uint64_t before = quarvel::bench::ThreadAllocations();
  for (auto _ : state) {
    Context ctx = propagator->Extract(Context::Background(), incoming);
    auto [span_ctx, span] = tracer.Start(ctx, "op", {.kind = SpanKind::kServer});
    HeaderCarrier outgoing;
    propagator->Inject(span_ctx, outgoing);
    span->End();
    benchmark::DoNotOptimize(outgoing);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_TracedRequestPropagationNoProcessor)->ComputeStatistics("min", bench::Min);

void BM_Extract(benchmark::State& state) {
  TextMapPropagatorPtr propagator = PropagatorFromEnv(MapEnv({}));
  HeaderCarrier incoming;
  incoming.Set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  const uint64_t before = quarvel::bench::ThreadAllocations();
  for (auto _ : state) {
    Context ctx = propagator->Extract(Context::Background(), incoming);
    benchmark::DoNotOptimize(ctx);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_Extract)->ComputeStatistics("min", bench::Min);

void BM_Inject(benchmark::State& state) {
  TextMapPropagatorPtr propagator = PropagatorFromEnv(MapEnv({}));
  Context ctx = RemoteParent();
  const uint64_t before = quarvel::bench::ThreadAllocations();
  for (auto _ : state) {
    HeaderCarrier outgoing;
    propagator->Inject(ctx, outgoing);
    benchmark::DoNotOptimize(outgoing);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_Inject)->ComputeStatistics("min", bench::Min);

void BM_StartNoProcessor(benchmark::State& state) {
  TracerProvider provider(TracerProviderOptions{.sampler = ParentBasedSampler(AlwaysOnSampler())});
  Tracer tracer = provider.GetTracer("bench");
  Context ctx = RemoteParent();
  const uint64_t before = quarvel::bench::ThreadAllocations();
  for (auto _ : state) {
    auto [span_ctx, span] = tracer.Start(ctx, "op", {.kind = SpanKind::kServer});
    span->End();
    benchmark::DoNotOptimize(span_ctx);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_StartNoProcessor)->ComputeStatistics("min", bench::Min);

void BM_NewSpanId(benchmark::State& state) {
  const uint64_t before = quarvel::bench::ThreadAllocations();
  for (auto _ : state) benchmark::DoNotOptimize(NewSpanId());
  ReportAllocations(state, before);
}
BENCHMARK(BM_NewSpanId)->ComputeStatistics("min", bench::Min);

}  // namespace
}  // namespace quarvel::otel

int main(int argc, char** argv) {
  // A flood of spans from a benchmark loop outruns any exporter; the drops are expected, not news.
  quarvel::otel::SetErrorHandler([](const quarvel::Error&) {});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
