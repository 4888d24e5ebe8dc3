/*
 * Tests a processor that queues ended spans and hands them in batches to an exporter on a thread
 * of its own, plus the reading of its options from environment variables. A test ends spans
 * through OnEnd, the processor passes them to the fake exporter, and the fake keeps their names
 * for the test to compare. Delays and timeouts follow a fake clock that a test advances by hand,
 * while waits for the exporter thread use real time. So a test first waits for a batch, or for a
 * flush or shutdown to return, and only then checks what was exported.
 */
#include "lib/otel/batch_span_processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "test/lib/otel/error_capture.h"

namespace quarvel::otel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Batch = std::vector<std::string>;

// Records each batch by span name; while blocking, an export waits until unblocked or its context ends.
class FakeExporter final : public SpanExporter {
 public:
  Error Export(const Context& ctx, std::span<const SpanDataPtr> spans) override {
    // Taking the mutex before notifying keeps the wake-up from falling between the wait's check of
    // ctx.Done() and its sleep. The registration is declared before the lock, so it is destroyed
    // after the mutex is released.
    Registration on_done = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    Batch names;
    for (const SpanDataPtr& s : spans) names.push_back(s->name);
    // The batch is recorded before the wait, so WaitForBatches also sees an export that is still
    // blocked.
    batches_.push_back(std::move(names));
    cv_.notify_all();
    cv_.wait(lock, [&] { return !blocking_ || ctx.Done(); });
    // A cancelled export still returns an empty Error, so a test learns of it through cancelled_
    // alone.
    if (ctx.Done()) {
      ++cancelled_;
      cv_.notify_all();
    }
    return {};
  }

  Error Shutdown(const Context&) override {
    std::lock_guard lock(mu_);
    ++shutdowns_;
    return {};
  }

  void SetBlocking(bool blocking) {
    std::lock_guard lock(mu_);
    blocking_ = blocking;
    cv_.notify_all();
  }

  // Waits (in real time, bounded) until `n` batches have arrived.
  bool WaitForBatches(size_t n) {
    // Here `n` is the total since the exporter was made, because batches_ is never cleared.
    return WaitUntil([&] { return batches_.size() >= n; });
  }
  bool WaitForCancelled(int n) {
    return WaitUntil([&] { return cancelled_ >= n; });
  }

  std::vector<Batch> batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }
  int shutdowns() const {
    std::lock_guard lock(mu_);
    return shutdowns_;
  }

 private:
  template <typename Pred>
  bool WaitUntil(Pred pred) {
    // The predicate runs with mu_ held, so it must read the fields directly; calling batches()
    // from it would lock the same mutex twice. The result is false if the condition still fails
    // after 10 s.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), pred);
  }

  // Guards all the fields below. The exporter thread and the test wait on the same cv_ for
  // different conditions, hence notify_all throughout.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Batch> batches_;
  bool blocking_ = false;
  int cancelled_ = 0;
  int shutdowns_ = 0;
};

SpanDataPtr Finished(std::string name, bool sampled = true) {
  auto data = std::make_shared<SpanData>();
  data->name = std::move(name);
  data->context.trace_flags = sampled ? kTraceFlagsSampled : 0;
  return data;
}

class BatchSpanProcessorTest : public ::testing::Test {
 protected:
  std::unique_ptr<BatchSpanProcessor> Make(size_t queue, size_t batch,
                                           Duration export_timeout = std::chrono::seconds(30)) {
    BatchSpanProcessorOptions options;
    options.max_queue_size = queue;
    options.max_export_batch_size = batch;
    // In fake time, so a batch that is not full stays queued until the test advances the clock,
    // flushes or shuts down.
    options.schedule_delay = std::chrono::seconds(5);
    options.export_timeout = export_timeout;
    options.clock = clock_;
    return std::make_unique<BatchSpanProcessor>(exporter_, options);
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<FakeExporter> exporter_ = std::make_shared<FakeExporter>();
};

TEST_F(BatchSpanProcessorTest, SendsFullBatchesAtOnceAndTheRestAfterTheScheduleDelay) {
  // With a batch size of 3, "a", "b" and "c" fill the first batch, because the unsampled span
  // takes no place in it.
  auto bsp = Make(10, 3);
  for (const char* name : {"a", "b", "unsampled", "c"})
    bsp->OnEnd(Finished(name, std::string(name) != "unsampled"));
  ASSERT_TRUE(exporter_->WaitForBatches(1));
  for (const char* name : {"d", "e", "f"}) bsp->OnEnd(Finished(name));
  ASSERT_TRUE(exporter_->WaitForBatches(2));
  bsp->OnEnd(Finished("g"));
  clock_->Advance(std::chrono::seconds(4));
  // Four of the five seconds have passed, so "g" must still be queued; the next second completes
  // the delay.
  EXPECT_EQ(exporter_->batches().size(), 2u);
  clock_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(exporter_->WaitForBatches(3));
  // The delay starts over with each scheduled export.
  bsp->OnEnd(Finished("h"));
  clock_->Advance(std::chrono::seconds(5));
  ASSERT_TRUE(exporter_->WaitForBatches(4));
  EXPECT_THAT(exporter_->batches(),
              ElementsAre(Batch{"a", "b", "c"}, Batch{"d", "e", "f"}, Batch{"g"}, Batch{"h"}));
}

// Exported spans are freed by the threads that end later spans, or by the next export at the latest, and
// all of them by shutdown: memory stays bounded however spans arrive.
TEST_F(BatchSpanProcessorTest, ExportedSpansAreFreedByLaterEndsOrTheNextExport) {
  // No group of spans here reaches 16, so exports happen only at the flushes and the shutdown.
  auto p = Make(16, 16);
  auto end_span = [&](std::string name) {
    SpanDataPtr span = Finished(std::move(name));
    // The weak pointer shows when the span is freed. The span itself is moved into OnEnd, since a
    // strong reference kept here would hold it alive.
    std::weak_ptr<const SpanData> weak = span;
    p->OnEnd(std::move(span));
    return weak;
  };
  auto alive = [](const std::vector<std::weak_ptr<const SpanData>>& spans) {
    int n = 0;
    for (const auto& s : spans) n += s.expired() ? 0 : 1;
    return n;
  };

  std::vector<std::weak_ptr<const SpanData>> first = {end_span("a"), end_span("b"), end_span("c")};
  ASSERT_FALSE(p->ForceFlush(Context::Background()));
  std::vector<std::weak_ptr<const SpanData>> second = {end_span("d"), end_span("e")};
  EXPECT_EQ(alive(first), 0);
  ASSERT_FALSE(p->ForceFlush(Context::Background()));
  // Nothing ended since: the next export frees what the last one left.
  ASSERT_FALSE(p->ForceFlush(Context::Background()));
  EXPECT_EQ(alive(second), 0);

  std::vector<std::weak_ptr<const SpanData>> third = {end_span("f")};
  ASSERT_FALSE(p->Shutdown(Context::Background()));
  EXPECT_EQ(alive(third), 0);
  EXPECT_THAT(exporter_->batches(), ElementsAre(Batch{"a", "b", "c"}, Batch{"d", "e"}, Batch{"f"}));
}

TEST_F(BatchSpanProcessorTest, FullQueueDropsAndCountsWithoutBlocking) {
  // Declared before the processor and so destroyed after it, which keeps the handler in place
  // while the exporter thread can still report.
  testing::ErrorCapture errors;
  auto bsp = Make(4, 2);
  exporter_->SetBlocking(true);
  bsp->OnEnd(Finished("0"));
  bsp->OnEnd(Finished("1"));
  ASSERT_TRUE(exporter_->WaitForBatches(1));  // the exporter thread is now stuck in an export
  // Spans 0 and 1 are in the blocked export, 2 to 5 fill the four queue places, and 6 and 7 are
  // dropped.
  for (int i = 2; i < 8; ++i) bsp->OnEnd(Finished(std::to_string(i)));
  EXPECT_EQ(bsp->dropped_spans(), 2u);

  // Must come before the flush: the stuck export would otherwise end only at its timeout, on a
  // clock nobody advances.
  exporter_->SetBlocking(false);
  ASSERT_FALSE(bsp->ForceFlush(Context::Background()));
  EXPECT_THAT(exporter_->batches(), ElementsAre(Batch{"0", "1"}, Batch{"2", "3"}, Batch{"4", "5"}));
  EXPECT_THAT(errors.joined(), HasSubstr("dropped 2 spans"));
}

TEST_F(BatchSpanProcessorTest, ShutdownExportsWhatIsQueuedThenStops) {
  // Three spans are far below the batch size and the clock stands still, so the one batch must
  // come from Shutdown.
  auto bsp = Make(2048, 512);
  for (const char* name : {"a", "b", "c"}) bsp->OnEnd(Finished(name));
  ASSERT_FALSE(bsp->Shutdown(Context::Background()));
  EXPECT_THAT(exporter_->batches(), ElementsAre(Batch{"a", "b", "c"}));
  EXPECT_EQ(exporter_->shutdowns(), 1);

  bsp->OnEnd(Finished("late"));
  EXPECT_FALSE(bsp->ForceFlush(Context::Background()));
  EXPECT_FALSE(bsp->Shutdown(Context::Background()));
  EXPECT_EQ(exporter_->batches().size(), 1u);
  EXPECT_EQ(exporter_->shutdowns(), 1);
}

TEST_F(BatchSpanProcessorTest, ShutdownGivesUpAtItsDeadlineAndCancelsTheExport) {
  // With a batch size of 1, "stuck" occupies the exporter alone while "left behind" waits in the
  // queue.
  auto bsp = Make(2048, 1);
  exporter_->SetBlocking(true);
  bsp->OnEnd(Finished("stuck"));
  ASSERT_TRUE(exporter_->WaitForBatches(1));
  bsp->OnEnd(Finished("left behind"));

  // The deadline is set before the clock moves, so it passes whether or not the async call has
  // started by the time of Advance.
  auto [ctx, cancel] = WithTimeout(BackgroundWithClock(clock_), std::chrono::seconds(1));
  auto shutdown = std::async(std::launch::async, [&, ctx = ctx] { return bsp->Shutdown(ctx); });
  clock_->Advance(std::chrono::seconds(1));
  Error err = shutdown.get();
  EXPECT_TRUE(Is(err, DeadlineExceeded())) << err.Text();
  EXPECT_TRUE(exporter_->WaitForCancelled(1));
  EXPECT_EQ(exporter_->shutdowns(), 1);
  bsp.reset();  // joins the exporter thread
  EXPECT_THAT(exporter_->batches(), ElementsAre(Batch{"stuck"}));
  cancel();
}

TEST_F(BatchSpanProcessorTest, EachExportIsBoundedByTheExportTimeout) {
  auto bsp = Make(2048, 1, std::chrono::seconds(2));
  exporter_->SetBlocking(true);
  bsp->OnEnd(Finished("slow"));
  ASSERT_TRUE(exporter_->WaitForBatches(1));
  // Blocking stays on and nothing flushes or shuts down, so only the export's own timeout can end
  // it.
  clock_->Advance(std::chrono::seconds(2));
  EXPECT_TRUE(exporter_->WaitForCancelled(1));
}

TEST(BatchSpanProcessorOptionsTest, FromEnv) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    size_t queue;
    int64_t delay_ms;
    int64_t timeout_ms;
    size_t batch;
    bool reported;
  };
  // Unset variables give the defaults silently. A zero size, a word or a negative time gives the
  // default too, but is reported.
  const Case cases[] = {
      {{}, 2048, 5000, 30000, 512, false},
      {{{"OTEL_BSP_MAX_QUEUE_SIZE", "100"},
        {"OTEL_BSP_SCHEDULE_DELAY", "250"},
        {"OTEL_BSP_EXPORT_TIMEOUT", "1000"},
        {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "10"}},
       100,
       250,
       1000,
       10,
       false},
      {{{"OTEL_BSP_MAX_QUEUE_SIZE", "0"}, {"OTEL_BSP_SCHEDULE_DELAY", "soon"}}, 2048, 5000, 30000, 512, true},
      {{{"OTEL_BSP_EXPORT_TIMEOUT", "-5"}}, 2048, 5000, 30000, 512, true},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so that a report from one case does not count for the next.
    testing::ErrorCapture errors;
    BatchSpanProcessorOptions o = BatchSpanProcessorOptions::FromEnv(MapEnv(c.env));
    EXPECT_EQ(o.max_queue_size, c.queue);
    EXPECT_EQ(o.schedule_delay, std::chrono::milliseconds(c.delay_ms));
    EXPECT_EQ(o.export_timeout, std::chrono::milliseconds(c.timeout_ms));
    EXPECT_EQ(o.max_export_batch_size, c.batch);
    EXPECT_EQ(!errors.texts().empty(), c.reported) << errors.joined();
  }
}

}  // namespace
}  // namespace quarvel::otel
