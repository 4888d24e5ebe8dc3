#include "lib/otel/batch_span_processor.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "lib/core/thread_annotations.h"
#include "lib/otel/internal.h"

namespace quarvel::otel {

BatchSpanProcessorOptions BatchSpanProcessorOptions::FromEnv(const EnvLookup& env) {
  BatchSpanProcessorOptions options;
  auto positive = [&env](std::string_view name) -> std::optional<int64_t> {
    std::optional<int64_t> v = internal::IntSetting(env, name);
    if (v && *v == 0) {
      HandleError(New(fmt::format("{}: must be positive, using the default", name)));
      return std::nullopt;
    }
    return v;
  };
  if (auto v = positive("OTEL_BSP_MAX_QUEUE_SIZE")) options.max_queue_size = static_cast<size_t>(*v);
  if (auto v = positive("OTEL_BSP_SCHEDULE_DELAY")) options.schedule_delay = std::chrono::milliseconds(*v);
  if (auto v = positive("OTEL_BSP_EXPORT_TIMEOUT")) options.export_timeout = std::chrono::milliseconds(*v);
  if (auto v = positive("OTEL_BSP_MAX_EXPORT_BATCH_SIZE"))
    options.max_export_batch_size = static_cast<size_t>(*v);
  return options;
}

struct BatchSpanProcessor::State {
  State(SpanExporterPtr e, BatchSpanProcessorOptions o)
      : exporter(std::move(e)), options(std::move(o)), clock(options.clock ? options.clock : RealClock()) {
    options.max_queue_size = std::max<size_t>(options.max_queue_size, 1);
    options.max_export_batch_size =
        std::clamp<size_t>(options.max_export_batch_size, 1, options.max_queue_size);
    queue.reserve(options.max_queue_size);
    spent.reserve(options.max_queue_size);
    background = BackgroundWithClock(clock);
  }

  void Run();
  void ExportAll(std::vector<SpanDataPtr>& batch);
  void ArmTimer(const std::shared_ptr<State>& self);
  // Waits on `done_cv` until `pred` holds or `ctx` ends; true when `pred` held. `pred` runs with `mu` held
  // (the analysis cannot match the caller's name for it with this one's, hence no checking here).
  template <typename Pred>
  bool WaitFor(const Context& ctx, Pred pred) NO_THREAD_SAFETY_ANALYSIS;

  const SpanExporterPtr exporter;
  BatchSpanProcessorOptions options;
  const ClockPtr clock;
  Context background;
  std::weak_ptr<State> weak_self;

  Mutex mu;
  CondVar work_cv;  // the exporter thread waits here
  CondVar done_cv;  // flush and shutdown wait here
  std::vector<SpanDataPtr> queue GUARDED_BY(mu);
  // Spans of the last export, released by the threads that end spans (see OnEnd).
  std::vector<SpanDataPtr> spent GUARDED_BY(mu);
  bool timer_due GUARDED_BY(mu) = false;
  bool stopping GUARDED_BY(mu) = false;
  bool abandon GUARDED_BY(mu) = false;  // the shutdown deadline passed: drop what is left
  bool worker_done GUARDED_BY(mu) = false;
  uint64_t flush_requested GUARDED_BY(mu) = 0;
  uint64_t flush_done GUARDED_BY(mu) = 0;
  CancelFunc cancel_export GUARDED_BY(mu);
  TimerPtr timer GUARDED_BY(mu);
  std::thread worker;

  std::atomic<uint64_t> dropped{0};
  uint64_t dropped_reported = 0;  // exporter thread only
};

template <typename Pred>
bool BatchSpanProcessor::State::WaitFor(const Context& ctx, Pred pred) {
  // Registered before the lock is taken: the callback takes it, and may run at once.
  Registration registration = ctx.OnDone([this] {
    MutexLock lock(mu);
    done_cv.NotifyAll();
  });
  MutexLock lock(mu);
  while (!(pred() || ctx.Done())) done_cv.Wait(lock);
  return pred();
}

void BatchSpanProcessor::State::ArmTimer(const std::shared_ptr<State>& self) {
  TimerPtr t = clock->AfterFunc(options.schedule_delay, [weak = std::weak_ptr<State>(self)] {
    std::shared_ptr<State> s = weak.lock();
    if (!s) return;
    {
      MutexLock lock(s->mu);
      s->timer_due = true;
    }
    s->work_cv.NotifyOne();
  });
  MutexLock lock(mu);
  if (stopping) {
    t->Stop();
    return;
  }
  timer = std::move(t);
}

void BatchSpanProcessor::State::ExportAll(std::vector<SpanDataPtr>& batch) {
  const size_t max_batch = options.max_export_batch_size;
  for (size_t first = 0; first < batch.size(); first += max_batch) {
    size_t n = std::min(max_batch, batch.size() - first);
    auto [ctx, cancel] = WithTimeout(background, options.export_timeout);
    {
      MutexLock lock(mu);
      if (abandon) return;
      cancel_export = cancel;
    }
    Error err = exporter->Export(ctx, std::span<const SpanDataPtr>(batch.data() + first, n));
    {
      MutexLock lock(mu);
      cancel_export = nullptr;
    }
    cancel();
    if (err) HandleError(Errorf("exporting {} spans: {}", n, err));
  }
}

void BatchSpanProcessor::State::Run() {
  std::vector<SpanDataPtr> batch;
  batch.reserve(options.max_queue_size);
  MutexLock lock(mu);
  while (true) {
    while (!(stopping || timer_due || flush_requested > flush_done ||
             queue.size() >= options.max_export_batch_size)) {
      work_cv.Wait(lock);
    }
    const bool rearm = std::exchange(timer_due, false) && !stopping;
    const uint64_t flush_target = flush_requested;
    const bool stop = stopping;
    // Nothing is queued once `stopping` is set, so this takes the last spans.
    batch.swap(queue);
    lock.Unlock();

    // The next delay counts from the start of this export, so a slow collector does not stretch it.
    if (rearm) {
      if (std::shared_ptr<State> self = weak_self.lock()) ArmTimer(self);
    }
    uint64_t dropped_now = dropped.load(std::memory_order_relaxed);
    if (dropped_now > dropped_reported) {
      HandleError(New(fmt::format("span queue full: dropped {} spans", dropped_now - dropped_reported)));
      dropped_reported = dropped_now;
    }
    ExportAll(batch);

    lock.Lock();
    // Freeing the exported spans here would move every span's memory across threads, and glibc's malloc
    // then has this thread and the request threads queue on its arena lock for each span. They are left
    // for OnEnd instead; what it has not taken by the next export is freed here after all.
    spent.swap(batch);
    // What the last export left is freed before the flush is reported done, so that a flush leaves
    // nothing of the export before it behind.
    if (!batch.empty()) {
      lock.Unlock();
      batch.clear();
      lock.Lock();
    }
    flush_done = flush_target;
    done_cv.NotifyAll();
    if (stop) break;
  }
  // The last spans are freed before shutdown is reported done, so that nothing of them outlives it.
  std::vector<SpanDataPtr> rest;
  rest.swap(spent);
  lock.Unlock();
  rest.clear();
  batch.clear();
  lock.Lock();
  worker_done = true;
  done_cv.NotifyAll();
}

BatchSpanProcessor::BatchSpanProcessor(SpanExporterPtr exporter, BatchSpanProcessorOptions options)
    : state_(std::make_shared<State>(std::move(exporter), std::move(options))) {
  state_->weak_self = state_;
  state_->ArmTimer(state_);
  state_->worker = std::thread([s = state_.get()] { s->Run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() {
  auto [ctx, cancel] = WithTimeout(state_->background, state_->options.export_timeout);
  HandleError(Shutdown(ctx));
  cancel();
  state_->worker.join();
}

void BatchSpanProcessor::OnEnd(SpanDataPtr span) {
  if (!span->context.IsSampled()) return;
  State& s = *state_;
  // Exported spans this thread frees once the lock is released: two per span ended drain an export
  // faster than spans arrive, and the memory comes back to the thread that allocates the next ones.
  SpanDataPtr release[2];
  bool wake;
  {
    MutexLock lock(s.mu);
    if (s.stopping) return;
    if (s.queue.size() >= s.options.max_queue_size) {
      s.dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    s.queue.push_back(std::move(span));
    // The exporter thread re-checks the queue after each export, so one wake-up per full batch suffices.
    wake = s.queue.size() == s.options.max_export_batch_size;
    for (SpanDataPtr& r : release) {
      if (s.spent.empty()) break;
      r = std::move(s.spent.back());
      s.spent.pop_back();
    }
  }
  if (wake) s.work_cv.NotifyOne();
}

Error BatchSpanProcessor::ForceFlush(const Context& ctx) {
  State& s = *state_;
  uint64_t target;
  {
    MutexLock lock(s.mu);
    if (s.stopping) return {};
    target = ++s.flush_requested;
  }
  s.work_cv.NotifyOne();
  if (s.WaitFor(ctx, [&]() REQUIRES(s.mu) { return s.flush_done >= target || s.worker_done; })) return {};
  return Errorf("span processor flush: {}", ctx.Err());
}

Error BatchSpanProcessor::Shutdown(const Context& ctx) {
  State& s = *state_;
  TimerPtr timer;
  {
    MutexLock lock(s.mu);
    if (s.stopping) return {};
    s.stopping = true;
    timer = std::move(s.timer);
  }
  if (timer) timer->Stop();
  s.work_cv.NotifyOne();
  Error err;
  if (!s.WaitFor(ctx, [&]() REQUIRES(s.mu) { return s.worker_done; })) {
    MutexLock lock(s.mu);
    s.abandon = true;
    if (s.cancel_export) s.cancel_export();
    err = Errorf("span processor shutdown: {}", ctx.Err());
  }
  return Join(err, s.exporter->Shutdown(ctx));
}

uint64_t BatchSpanProcessor::dropped_spans() const { return state_->dropped.load(std::memory_order_relaxed); }

}  // namespace quarvel::otel
