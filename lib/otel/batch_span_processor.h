// Batches finished spans and exports them from one background thread.
//
// Ending a span only appends to a bounded queue under a short lock, and frees up to two spans that were
// exported already, so span memory is freed on the threads that allocate it (an exported span lives until
// then, or until the next export at the latest). When the queue is full the span is dropped and counted.
// The exporter thread sends a batch when `max_export_batch_size` spans are waiting or `schedule_delay` has
// passed, each export limited to `export_timeout`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "lib/core/clock.h"
#include "lib/otel/env.h"
#include "lib/otel/span_processor.h"

namespace quarvel::otel {

struct BatchSpanProcessorOptions {
  size_t max_queue_size = 2048;
  Duration schedule_delay = std::chrono::milliseconds(5000);
  Duration export_timeout = std::chrono::milliseconds(30000);
  // Capped at max_queue_size.
  size_t max_export_batch_size = 512;
  // Null: RealClock(). Drives the schedule delay and export timeouts.
  ClockPtr clock;

  // OTEL_BSP_MAX_QUEUE_SIZE, OTEL_BSP_SCHEDULE_DELAY (ms), OTEL_BSP_EXPORT_TIMEOUT (ms),
  // OTEL_BSP_MAX_EXPORT_BATCH_SIZE; a malformed value is reported to the error handler and the default kept.
  static BatchSpanProcessorOptions FromEnv(const EnvLookup& env);
};

class BatchSpanProcessor final : public SpanProcessor {
 public:
  BatchSpanProcessor(SpanExporterPtr exporter, BatchSpanProcessorOptions options = {});
  // Shuts down (bounded by the export timeout) when not done yet, and joins the exporter thread.
  ~BatchSpanProcessor() override;
  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  // Queues a sampled span; never blocks on the exporter.
  void OnEnd(SpanDataPtr span) override;
  // Exports everything queued before the call.
  Error ForceFlush(const Context& ctx) override;
  // Stops taking spans, exports what is queued, then shuts the exporter down. When the context ends first,
  // the export under way is cancelled, what is left is dropped and the context's error is returned.
  Error Shutdown(const Context& ctx) override;

  // Spans dropped because the queue was full.
  uint64_t dropped_spans() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quarvel::otel
