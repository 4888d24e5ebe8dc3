// Where finished spans go: processors (called when a span ends) and exporters (send batches out).
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "lib/core/context.h"
#include "lib/core/error.h"
#include "lib/core/thread_annotations.h"
#include "lib/otel/span_data.h"

namespace quarvel::otel {

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends one batch; returns by the context's deadline (or when it is cancelled). Called from one thread at
  // a time.
  virtual Error Export(const Context& ctx, std::span<const SpanDataPtr> spans) = 0;
  // Releases the exporter; later exports fail. Repeated calls do nothing.
  virtual Error Shutdown(const Context& ctx) = 0;
};

using SpanExporterPtr = std::shared_ptr<SpanExporter>;

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  // Called on the thread that ended the span, for every recorded span (sampled or not); must be quick.
  virtual void OnEnd(SpanDataPtr span) = 0;
  // Exports what has ended so far; waits until done or the context ends.
  virtual Error ForceFlush(const Context& ctx) = 0;
  // Exports what is pending, stops, and shuts the exporter down; waits until done or the context ends.
  // Repeated calls do nothing.
  virtual Error Shutdown(const Context& ctx) = 0;
};

using SpanProcessorPtr = std::shared_ptr<SpanProcessor>;

// Exports each sampled span at once, on the thread that ends it. For tests and debugging: it puts the
// export on the request path.
class SimpleSpanProcessor final : public SpanProcessor {
 public:
  explicit SimpleSpanProcessor(SpanExporterPtr exporter);
  void OnEnd(SpanDataPtr span) override;
  Error ForceFlush(const Context& ctx) override;
  Error Shutdown(const Context& ctx) override;

 private:
  Mutex mu_;
  SpanExporterPtr exporter_ GUARDED_BY(mu_);
  bool shut_down_ GUARDED_BY(mu_) = false;
};

// Keeps exported spans in memory, for tests of instrumented code.
class InMemorySpanExporter final : public SpanExporter {
 public:
  Error Export(const Context& ctx, std::span<const SpanDataPtr> spans) override;
  Error Shutdown(const Context& ctx) override;
  std::vector<SpanDataPtr> Spans() const;
  void Reset();

 private:
  mutable Mutex mu_;
  std::vector<SpanDataPtr> spans_ GUARDED_BY(mu_);
  bool shut_down_ GUARDED_BY(mu_) = false;
};

}  // namespace quarvel::otel
