// Cost of a log call on the paths a busy service takes: an entry below the level, one dropped by sampling,
// one written (to /dev/null, so the figure is ours and not the terminal's), one with a stack trace.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <chrono>

#include "lib/core/error.h"
#include "lib/log/logger.h"

namespace quarvel::log {
namespace {

SinkPtr DevNull() {
  static const int fd = open("/dev/null", O_WRONLY);
  return FdSink(fd);
}

Logger Build(std::optional<Sampling> sampling) {
  Config config = ProductionConfig();
  config.sink = DevNull();
  config.sampling = sampling;
  return New(config).Named("bench").With(String("service", "router"));
}

void BM_BelowLevel(benchmark::State& state) {
  static const Logger logger = Build(Sampling{});
  for (auto _ : state) logger.Debug("resolving function", String("fn", "hello"), Int("attempt", 1));
}
BENCHMARK(BM_BelowLevel)->Threads(1)->Threads(4);

// Every call after the first hundred of the window is dropped.
void BM_SampledOut(benchmark::State& state) {
  static const Logger logger = Build(Sampling{.tick = std::chrono::hours(1), .first = 100, .thereafter = 0});
  for (auto _ : state) logger.Info("request served", String("fn", "hello"), Int("status", 200));
}
BENCHMARK(BM_SampledOut)->Threads(1)->Threads(4);

// The default sampling under a flood of one message: 1 call in 100 is written.
void BM_SampledDefault(benchmark::State& state) {
  static const Logger logger = Build(Sampling{});
  for (auto _ : state) logger.Info("request served", String("fn", "hello"), Int("status", 200));
}
BENCHMARK(BM_SampledDefault)->Threads(1)->Threads(4);

void BM_Written(benchmark::State& state) {
  static const Logger logger = Build(std::nullopt);
  for (auto _ : state) {
    logger.Info("request served", String("fn", "hello"), Int("status", 200),
                Duration("took", std::chrono::microseconds(1234)));
  }
}
BENCHMARK(BM_Written)->Threads(1)->Threads(4);

void BM_WrittenWithStack(benchmark::State& state) {
  static const Logger logger = Build(std::nullopt);
  const quarvel::Error err = quarvel::New("dial tcp 10.0.0.1:8888: connect: connection refused");
  for (auto _ : state) logger.Error("error proxying request", log::Error(err));
}
BENCHMARK(BM_WrittenWithStack);

}  // namespace
}  // namespace quarvel::log

BENCHMARK_MAIN();
