// The cost of a warm lookup in the function-service cache (the deployment types' cache hit) and of a tap.
#include <benchmark/benchmark.h>

#include <string>

#include "pkg/executor/fscache/function_service_cache.h"

namespace quarvel::executor::fscache {
namespace {

// The static local is built by the first thread to get here while the others wait, then shared by
// both benchmarks and their threads. It is never deleted, so the entries last until the process
// ends.
FunctionServiceCache& Populated() {
  static FunctionServiceCache* cache = [] {
    auto* c = new FunctionServiceCache(log::Logger());
    for (int i = 0; i < 10000; ++i) {
      FuncSvc svc;
      auto meta = std::make_shared<v1::ObjectMeta>();
      meta->name = "fn-" + std::to_string(i);
      meta->namespace_ = "default";
      meta->uid = "uid-" + std::to_string(i);
      meta->resource_version = "1";
      svc.function = meta;
      svc.name = meta->name;
      svc.address = meta->name + ".default";
      svc.kubernetes_objects = std::make_shared<std::vector<ObjectReference>>(
          std::vector<ObjectReference>{{.kind = "Deployment", .name = meta->name},
                                       {.kind = "Service", .name = meta->name},
                                       {.kind = "HorizontalPodAutoscaler", .name = meta->name}});
      (void)c->Add(svc);
    }
    return c;
  }();
  return *cache;
}

void BM_CacheHitByFunctionUID(benchmark::State& state) {
  FunctionServiceCache& cache = Populated();
  // Built outside the timed loop so that string formatting is not measured. The thread index
  // spreads the threads over different entries: thread 0 asks for uid-0, thread 1 for uid-37. The
  // modulo keeps the number within the 10,000 entries that Populated adds.
  const std::string uid = "uid-" + std::to_string(state.thread_index() * 37 % 10000);
  for (auto _ : state) {
    Result<FuncSvc> got = cache.GetByFunctionUID(uid);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_CacheHitByFunctionUID)->Threads(1)->Threads(2)->UseRealTime();

void BM_TouchByAddress(benchmark::State& state) {
  FunctionServiceCache& cache = Populated();
  // Has to match the form Populated gives svc.address, the name plus ".default", or the loop would
  // time misses; thread 1 touches fn-37.default.
  const std::string address = "fn-" + std::to_string(state.thread_index() * 37 % 10000) + ".default";
  for (auto _ : state) benchmark::DoNotOptimize(cache.TouchByAddress(address));
}
BENCHMARK(BM_TouchByAddress)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
}  // namespace quarvel::executor::fscache
