// The executor's API over a cached "newdeploy" function, for load tests of warm lookups:
//   quarvel_bench_executor_server <port> <io threads> <seconds>
// Serves POST /v2/getServiceForFunction through the executor's own server path (metrics middleware,
// tracing wrapper, shared server runner) with a function whose service is already cached.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bench/executor/cached_type.h"
#include "lib/core/io_pool.h"
#include "pkg/executor/executor.h"
#include "pkg/utils/manager/manager.h"

int main(int argc, char** argv) {
  using namespace quarvel;
  const int port = argc > 1 ? std::stoi(argv[1]) : 8098;
  const size_t threads = argc > 2 ? std::stoul(argv[2]) : 2;
  const int seconds = argc > 3 ? std::stoi(argv[3]) : 30;
  IoPool pool({.io_threads = threads, .blocking_threads = 1});
  pool.Start();
  auto type = std::make_shared<executor::bench::CachedType>();
  {
    executor::fscache::FuncSvc svc;
    auto meta = std::make_shared<v1::ObjectMeta>();
    meta->name = "hello";
    meta->namespace_ = "default";
    meta->uid = "u1";
    meta->resource_version = "1";
    svc.function = meta;
    svc.name = "hello";
    svc.address = "hello.default";
    (void)type->cache().Add(svc);
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  utils::manager::GroupManager group;
  auto exec = executor::Executor::Make(ctx, log::Logger(), executor::ExecutorTypes{{"newdeploy", type}});
  group.Add(ctx, [&](const Context& c) { (void)exec->Serve(c, group, port, pool.io_context()); });
  std::fprintf(stderr, "serving on :%d with %zu threads for %d s\n", port, threads, seconds);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  cancel();
  group.Wait();
  pool.Stop();
  pool.Join();
  std::printf("creations=%d\n", type->creations());
  return 0;
}
