// A deployment-like executor type for the benchmarks: its warm path is the function-service cache's UID
// lookup, as the deployment executors' is; a cold start records a service after an optional delay.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "lib/core/asio_context.h"
#include "pkg/executor/executortype/executor_type.h"
#include "pkg/executor/fscache/function_service_cache.h"

namespace quarvel::executor::bench {

class CachedType final : public executortype::ExecutorType {
 public:
  // With the default of zero, GetFuncSvc skips the sleep altogether and records the service at
  // once.
  explicit CachedType(Duration create_delay = Duration(0)) : create_delay_(create_delay) {}

  fscache::FunctionServiceCache& cache() { return cache_; }
  // Counts only the creations that got past the delay; one whose sleep returned an error is not
  // included.
  int creations() const { return creations_.load(); }

  Error AddNamespace(const Context&, const std::string&, utils::manager::Interface&) override {
    return Error();
  }
  void AdoptExistingResources(const Context&) override {}
  void CleanupOldExecutorObjects(const Context&) override {}
  void DeleteFuncSvcFromCache(const Context&, const fscache::FuncSvc& fsvc) override {
    cache_.DeleteEntry(fsvc);
  }
  Error DumpDebugInfo(const Context&) override { return Error(); }
  // The cold path: wait out the delay, take a creation number, record the service in the cache
  // under the function's metadata, and return a separate copy. Nothing here merges concurrent
  // calls, so two calls for one function make two creations, which is what lets a caller's merging
  // be checked through creations().
  boost::asio::awaitable<executortype::FuncSvcResult> GetFuncSvc(Context ctx,
                                                                 executortype::FunctionPtr fn) override {
    if (create_delay_ > Duration(0)) {
      // An error from the sleep ends the creation before the counter moves or the cache is
      // touched, so the caller gets a null service with that error.
      Error err = co_await SleepFor(ctx, create_delay_);
      if (err) co_return executortype::FuncSvcResult{nullptr, err};
    }
    // The atomic increment gives concurrent creations different numbers, and keeping the result in
    // n ties the address to this one: the first creation for "hello" in "default" gets
    // hello-1.default, a second would get hello-2.default.
    const int n = ++creations_;
    fscache::FuncSvc svc;
    svc.name = fn->metadata.name;
    svc.function = std::make_shared<v1::ObjectMeta>(fn->metadata);
    svc.address = fn->metadata.name + "-" + std::to_string(n) + "." + fn->metadata.namespace_;
    svc.executor = "newdeploy";
    (void)cache_.Add(svc);
    co_return executortype::FuncSvcResult{std::make_shared<fscache::FuncSvc>(svc), Error()};
  }
  // A miss is passed on as a null service with the cache's own error. On a hit the value is moved
  // out of the result into a shared object for the caller.
  boost::asio::awaitable<executortype::FuncSvcResult> GetFuncSvcFromCache(
      Context, executortype::FunctionPtr fn) override {
    Result<fscache::FuncSvc> got = cache_.GetByFunctionUID(fn->metadata.uid);
    if (!got.ok()) co_return executortype::FuncSvcResult{nullptr, got.error()};
    co_return executortype::FuncSvcResult{std::make_shared<fscache::FuncSvc>(std::move(got).value()),
                                          Error()};
  }
  std::string GetTypeName(const Context&) override { return "newdeploy"; }
  bool IsValid(const Context&, const fscache::FuncSvc&) override { return true; }
  void MarkSpecializationFailure(const Context&, const v1::ObjectMeta&) override {}
  Error RefreshFuncPods(const Context&, const log::Logger&, const v1::Function&) override { return Error(); }
  void Run(const Context&, utils::manager::Interface&) override {}
  // The address has to be the one stored in the service's FuncSvc, since it is the only key handed
  // to the cache.
  Error TapService(const Context&, const std::string& address) override {
    return cache_.TouchByAddress(address);
  }
  void UnTapService(const Context&, const v1::ObjectMeta&, const std::string&) override {}

 private:
  Duration create_delay_;
  fscache::FunctionServiceCache cache_{log::Logger()};
  std::atomic<int> creations_{0};
};

}  // namespace quarvel::executor::bench
