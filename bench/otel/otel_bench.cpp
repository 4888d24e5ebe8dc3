// Cost of tracing on the request path: span start+end with no provider installed (the no-op path), with a
// recording provider feeding the batch processor, and the propagation steps of a traced request.
#include <benchmark/benchmark.h>

#include "lib/otel/batch_span_processor.h"
#include "lib/otel/propagator.h"
#include "lib/otel/tracer.h"

namespace quarvel::otel {
namespace {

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
  for (auto _ : state) {
    SpanPtr span = tracer.StartSpan(ctx, "op", {.kind = SpanKind::kServer});
    span->SetAttribute("http.method", "GET");
    span->End();
    benchmark::DoNotOptimize(span);
  }
}
BENCHMARK(BM_StartEnd_NoProvider);

void BM_StartEnd_Recording(benchmark::State& state) {
  Tracer tracer = Provider().GetTracer("bench");
  Context ctx = RemoteParent();
  for (auto _ : state) {
    SpanPtr span = tracer.StartSpan(ctx, "op", {.kind = SpanKind::kServer});
    span->End();
    benchmark::DoNotOptimize(span);
  }
}
BENCHMARK(BM_StartEnd_Recording)->Threads(1)->Threads(4);

void BM_StartEnd_RecordingWithAttributesAndEvent(benchmark::State& state) {
  Tracer tracer = Provider().GetTracer("bench");
  Context ctx = RemoteParent();
  for (auto _ : state) {
    SpanPtr span = tracer.StartSpan(ctx, "op", {.kind = SpanKind::kServer});
    span->SetAttribute("function-name", "hello");
    span->SetAttribute("function-namespace", "default");
    span->SetAttribute("http.status_code", 200);
    span->AddEvent("message", {{"message.type", "RECEIVED"}, {"message.uncompressed_size", int64_t{512}}});
    span->End();
    benchmark::DoNotOptimize(span);
  }
}
BENCHMARK(BM_StartEnd_RecordingWithAttributesAndEvent);

// A traced request: extract the caller's context, start a server span, carry it in the Context, inject
// into an outgoing call, end.
void BM_TracedRequestPropagation(benchmark::State& state) {
  Tracer tracer = Provider().GetTracer("bench");
  TextMapPropagatorPtr propagator = PropagatorFromEnv(MapEnv({}));
  HeaderCarrier incoming;
  incoming.Set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  for (auto _ : state) {
    Context ctx = propagator->Extract(Context::Background(), incoming);
    auto [span_ctx, span] = tracer.Start(ctx, "op", {.kind = SpanKind::kServer});
    HeaderCarrier outgoing;
    propagator->Inject(span_ctx, outgoing);
    span->End();
    benchmark::DoNotOptimize(outgoing);
  }
}
BENCHMARK(BM_TracedRequestPropagation);

// The request thread's own share: the same spans handed to a processor that drops them at once, so no
// exporter thread frees memory concurrently.
void BM_StartEnd_RecordingNoExporterThread(benchmark::State& state) {
  TracerProviderOptions options;
  options.sampler = AlwaysOnSampler();
  options.processors = {std::make_shared<SimpleSpanProcessor>(std::make_shared<DiscardExporter>())};
  TracerProvider provider(std::move(options));
  Tracer tracer = provider.GetTracer("bench");
  Context ctx = RemoteParent();
  for (auto _ : state) {
    SpanPtr span = tracer.StartSpan(ctx, "op", {.kind = SpanKind::kServer});
    span->End();
    benchmark::DoNotOptimize(span);
  }
}
BENCHMARK(BM_StartEnd_RecordingNoExporterThread);

void BM_StartEnd_SampledOut(benchmark::State& state) {
  TracerProviderOptions options;
  options.sampler = AlwaysOffSampler();
  TracerProvider provider(std::move(options));
  Tracer tracer = provider.GetTracer("bench");
  Context ctx = RemoteParent();
  for (auto _ : state) {
    SpanPtr span = tracer.StartSpan(ctx, "op", {.kind = SpanKind::kServer});
    span->End();
    benchmark::DoNotOptimize(span);
  }
}
BENCHMARK(BM_StartEnd_SampledOut);

void BM_NewSpanId(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(NewSpanId());
}
BENCHMARK(BM_NewSpanId);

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
