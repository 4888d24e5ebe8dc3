// Cost of the Context operations every proxied request makes: a cancellable child per request (of the
// server's context, itself cancellable), the OnDone registrations that bridge it to Asio, and the Err()
// checks in between. Each benchmark reports heap allocations per operation next to the time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>

#include "bench/common/alloc_count.h"
#include "lib/core/context.h"

namespace quarvel {
namespace {

// Reports the calling thread's allocations per iteration over the timed loop (averaged over threads).
class AllocationCounter {
 public:
  explicit AllocationCounter(benchmark::State& state)
      : state_(state), start_(quarvel::bench::ThreadAllocations()) {}
  ~AllocationCounter() {
    const double n = static_cast<double>(quarvel::bench::ThreadAllocations() - start_);
    const double iterations = static_cast<double>(state_.iterations() == 0 ? 1 : state_.iterations());
    state_.counters["allocs/op"] = benchmark::Counter(n / iterations, benchmark::Counter::kAvgThreads);
  }

 private:
  benchmark::State& state_;
  long start_;
};

void BM_WithCancelOfBackground(benchmark::State& state) {
  const Context root = Context::Background();
  AllocationCounter counter(state);
  for (auto _ : state) {
    auto [ctx, cancel] = WithCancel(root);
    cancel();
    benchmark::DoNotOptimize(ctx);
  }
}
BENCHMARK(BM_WithCancelOfBackground);

void BM_WithCancelOfCancellable(benchmark::State& state) {
  static auto* server = new std::pair<Context, CancelFunc>(WithCancel(Context::Background()));
  const Context parent = server->first;
  AllocationCounter counter(state);
  for (auto _ : state) {
    auto [ctx, cancel] = WithCancel(parent);
    cancel();
    benchmark::DoNotOptimize(ctx);
  }
}
BENCHMARK(BM_WithCancelOfCancellable)->Threads(1)->Threads(4);

// Dropped without cancel: the child must still leave its parent.
void BM_WithCancelDropped(benchmark::State& state) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  AllocationCounter counter(state);
  for (auto _ : state) {
    auto made = WithCancel(parent);
    benchmark::DoNotOptimize(made.first);
  }
  cancel_parent();
}
BENCHMARK(BM_WithCancelDropped);

void BM_OnDoneRegisterUnregister(benchmark::State& state) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  AllocationCounter counter(state);
  for (auto _ : state) {
    Registration registration = ctx.OnDone([&calls] { ++calls; });
    benchmark::DoNotOptimize(registration);
  }
  cancel();
  benchmark::DoNotOptimize(calls);
}
BENCHMARK(BM_OnDoneRegisterUnregister);

// The request's life: a child of the server's context, one Asio bridge registration, the child ends.
void BM_RequestLifecycle(benchmark::State& state) {
  auto [server, cancel_server] = WithCancel(Context::Background());
  int calls = 0;
  AllocationCounter counter(state);
  for (auto _ : state) {
    auto [ctx, cancel] = WithCancel(server);
    Registration registration = ctx.OnDone([&calls] { ++calls; });
    cancel();
  }
  cancel_server();
  benchmark::DoNotOptimize(calls);
}
BENCHMARK(BM_RequestLifecycle);

// A proxy attempt's deadline, set and cancelled long before it fires: a deadline child of the request's
// context, the client's registration on it, then the attempt ends. Threads(4) shows what the threads share.
void BM_DeadlineCancelledBeforeItFires(benchmark::State& state) {
  static auto* server = new std::pair<Context, CancelFunc>(WithCancel(Context::Background()));
  auto [request, cancel_request] = WithCancel(server->first);
  int calls = 0;
  AllocationCounter counter(state);
  for (auto _ : state) {
    auto [attempt, cancel] = WithTimeout(request, std::chrono::seconds(60));
    Registration registration = attempt.OnDone([&calls] { ++calls; });
    registration.Reset();
    cancel();
  }
  cancel_request();
  benchmark::DoNotOptimize(calls);
}
BENCHMARK(BM_DeadlineCancelledBeforeItFires)->Threads(1)->Threads(4);

void BM_ErrOnLive(benchmark::State& state) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  AllocationCounter counter(state);
  for (auto _ : state) {
    Error err = ctx.Err();
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_ErrOnLive);

void BM_DoneOnLive(benchmark::State& state) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  AllocationCounter counter(state);
  for (auto _ : state) benchmark::DoNotOptimize(ctx.Done());
}
BENCHMARK(BM_DoneOnLive);

void BM_CopyContext(benchmark::State& state) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  AllocationCounter counter(state);
  for (auto _ : state) {
    Context copy = ctx;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyContext);

}  // namespace
}  // namespace quarvel

BENCHMARK_MAIN();
