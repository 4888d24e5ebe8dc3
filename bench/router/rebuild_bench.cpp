// One rebuild of the router's route table with many HTTP triggers (10,000 by default), each routing GET
// /fn-<i> to a function of its own: the trigger routes, the internal route of every function and the fixed
// routes, as the rebuild loop makes them from its watch caches, with what the router gives them: a named
// logger per route (into memory; nothing is written at the default level) and the function-call metrics.
// QUARVEL_BENCH_BARE=1 leaves both out, as this benchmark did before.
//   warm  the resolver's answers kept from the previous rebuild (every rebuild within 60 s of the last)
//   cold  a new resolver, every reference looked up (the first rebuild, or one after the answers expired)
// table_MiB: what the first table adds to the resident size (the triggers and functions are already there).
//   quarvel_bench_router_rebuild [--benchmark_filter=...]    QUARVEL_BENCH_TRIGGERS=N changes the count
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "pkg/router/function_call_metrics.h"
#include "pkg/router/route_table.h"
#include "pkg/utils/metrics/metric_registry.h"

namespace quarvel::router {
namespace {

class MapCaches final : public FunctionCaches {
 public:
  bool HasNamespace(const std::string& ns) const override { return ns == "default"; }
  Result<FunctionPtr> Get(const std::string&, const std::string& name) const override {
    auto it = functions.find(name);
    return it == functions.end() ? FunctionPtr() : it->second;
  }
  std::map<std::string, FunctionPtr> functions;
};

struct Fixture {
  Fixture() {
    const char* n = std::getenv("QUARVEL_BENCH_TRIGGERS");
    const int count = n != nullptr ? std::atoi(n) : 10000;
    for (int i = 0; i < count; ++i) {
      const std::string name = "fn-" + std::to_string(i);
      auto fn = std::make_shared<v1::Function>();
      fn->metadata.namespace_ = "default";
      fn->metadata.name = name;
      fn->metadata.uid = "uid-" + name;
      fn->metadata.resource_version = "1";
      fn->spec.invoke_strategy.execution_strategy.executor_type = v1::ExecutorTypeNewdeploy;
      caches->functions[name] = fn;
      input.functions.push_back(fn);
      auto t = std::make_shared<v1::HTTPTrigger>();
      t->metadata.namespace_ = "default";
      t->metadata.name = "route-" + std::to_string(i);
      t->metadata.resource_version = "1";
      t->spec.relative_url = "/" + name;
      t->spec.method = "GET";
      t->spec.function_reference.type = v1::FunctionReferenceTypeFunctionName;
      t->spec.function_reference.name = name;
      input.triggers.push_back(t);
    }
  }
  static RouteTableDeps Deps() {
    if (const char* bare = std::getenv("QUARVEL_BENCH_BARE"); bare != nullptr && std::string(bare) == "1") {
      return {.logger = log::Logger(), .handler_deps = std::make_shared<HandlerDeps>()};
    }
    log::Config config = log::ProductionConfig();
    config.sink = std::make_shared<log::MemorySink>();
    auto handler_deps = std::make_shared<HandlerDeps>();
    static utils::metrics::MetricRegistry registry;
    handler_deps->metrics = FunctionCallMetrics::Register(registry).value();
    return {.logger = log::New(std::move(config)).Named("triggerset"),
            .handler_deps = std::move(handler_deps)};
  }

  std::shared_ptr<MapCaches> caches = std::make_shared<MapCaches>();
  RouteTableInput input;
  RouteTableDeps deps = Deps();
};

// Resident size of this process in MiB, for the memory one table holds.
double RssMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

Fixture& Shared() {
  static Fixture f;
  return f;
}

void Check(benchmark::State& state, const http::RouterPtr& table) {
  const std::string last = "/fn-" + std::to_string(Shared().input.triggers.size() - 1);
  http::Request req;
  req.method = "GET";
  req.target = last;
  req.path = last;
  if (table->Decide(req).handler == nullptr) state.SkipWithError("the last trigger has no route");
}

void BM_RebuildWarm(benchmark::State& state) {
  Fixture& f = Shared();
  FunctionReferenceResolver resolver(log::Logger(), f.caches);
  // What the first table (and the resolver's answers) adds to the process, taken on the first run only:
  // later runs reuse what the earlier tables freed. The triggers and functions are already there.
  static double table_mib = -1;
  const double before = RssMiB();
  http::RouterPtr table = BuildRouteTable(f.deps, f.input, resolver);
  if (table_mib < 0) table_mib = RssMiB() - before;
  state.counters["table_MiB"] = table_mib;
  for (auto _ : state) {
    table = BuildRouteTable(f.deps, f.input, resolver);
    benchmark::DoNotOptimize(table);
  }
  Check(state, table);
  state.counters["triggers"] = static_cast<double>(f.input.triggers.size());
}
BENCHMARK(BM_RebuildWarm)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_RebuildCold(benchmark::State& state) {
  Fixture& f = Shared();
  http::RouterPtr table;
  for (auto _ : state) {
    FunctionReferenceResolver resolver(log::Logger(), f.caches);
    table = BuildRouteTable(f.deps, f.input, resolver);
    benchmark::DoNotOptimize(table);
  }
  Check(state, table);
  state.counters["triggers"] = static_cast<double>(f.input.triggers.size());
}
BENCHMARK(BM_RebuildCold)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
}  // namespace quarvel::router
