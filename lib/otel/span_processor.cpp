/*
 * Exports sampled spans synchronously on the ending thread, or stores exported spans in memory.
 * Each class guards its state with its own mutex and a shutdown flag that is never cleared.
 */
#include "lib/otel/span_processor.h"

#include <utility>

#include "lib/core/thread_annotations.h"
#include "lib/otel/env.h"

namespace quarvel::otel {

SimpleSpanProcessor::SimpleSpanProcessor(SpanExporterPtr exporter) : exporter_(std::move(exporter)) {}

void SimpleSpanProcessor::OnEnd(SpanDataPtr span) {
  if (!span->context.IsSampled()) return;
  // Held through the export, so spans ending on several threads reach the exporter one by one.
  MutexLock lock(mu_);
  if (shut_down_) return;
  HandleError(exporter_->Export(Context::Background(), std::span<const SpanDataPtr>(&span, 1)));
}

Error SimpleSpanProcessor::ForceFlush(const Context&) { return {}; }

Error SimpleSpanProcessor::Shutdown(const Context& ctx) {
  MutexLock lock(mu_);
  // Set before the exporter runs, so a repeated call returns success even if the first failed.
  if (std::exchange(shut_down_, true)) return {};
  return exporter_->Shutdown(ctx);
}

Error InMemorySpanExporter::Export(const Context&, std::span<const SpanDataPtr> spans) {
  MutexLock lock(mu_);
  if (shut_down_) return New("exporter is shut down");
  spans_.insert(spans_.end(), spans.begin(), spans.end());
  return {};
}

Error InMemorySpanExporter::Shutdown(const Context&) {
  MutexLock lock(mu_);
  shut_down_ = true;
  return {};
}

std::vector<SpanDataPtr> InMemorySpanExporter::Spans() const {
  MutexLock lock(mu_);
  return spans_;
}

void InMemorySpanExporter::Reset() {
  MutexLock lock(mu_);
  spans_.clear();
}

}  // namespace quarvel::otel
