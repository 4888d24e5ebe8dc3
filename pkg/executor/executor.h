// The executor: answers "where does this function run?" over HTTP, from its executor types' caches or by a
// cold start, and merges concurrent cold starts of one deployment-type function version into one.
//
// Request path (POST /v2/getServiceForFunction):
//   1. the function's executor type is asked for a cached service (pool manager: a request slot on a
//      specialised pod, unless the function is once-only); a valid one answers at once;
//   2. otherwise a service is created under a deadline of the function's specialisation timeout (at least
//      120 s) plus 10 s. Creations for one version (UID and resource version) of a "newdeploy" or
//      "container" function are merged: the first request leads a creation that runs under its own
//      deadline, apart from the leader's request, so a leader that goes away fails nobody; later requests
//      wait for it and then read the type's cache. Pool-manager creations are never merged here (the pod
//      accounting governs them) and run under the request's own context.
//   3. a request that failed, or whose client left, releases what the creation gave it (the pod's slot),
//      or undoes the specialisation its cache miss counted.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/core/context.h"
#include "lib/core/notification.h"
#include "lib/core/result.h"
#include "lib/core/thread_annotations.h"
#include "lib/http/message.h"
#include "lib/log/logger.h"
#include "pkg/crd/cache_key.h"
#include "pkg/executor/decoded_functions.h"
#include "pkg/executor/executortype/executor_type.h"
#include "pkg/utils/manager/manager.h"

namespace boost::asio {
class io_context;
}

namespace quarvel::executor {

using executortype::ExecutorTypes;
using executortype::FuncSvcPtr;
using executortype::FuncSvcResult;
using executortype::FunctionPtr;

// Request bodies of the API are read up to this size; a Function resource is far smaller.
inline constexpr size_t kMaxRequestBodyBytes = 2 << 20;

// The cold-start deadline of a function: its specialisation timeout when at least 120 s, else 120 s; plus
// 10 s.
Duration SpecializationDeadline(const v1::Function& fn);

// A new executor instance id: 8 characters drawn uniformly from A-Z, a-z and 0-9 with a cryptographic
// random source, then lower-cased.
std::string MakeInstanceID();

class Executor final : public std::enable_shared_from_this<Executor> {
  struct Passkey {};

 public:
  // The executor over `types` (complete, never changed afterwards). `ctx` is the process context: merged
  // creations run under it (with their deadline), so they end with the process.
  static std::shared_ptr<Executor> Make(Context ctx, log::Logger logger, ExecutorTypes types);
  Executor(Passkey, Context ctx, log::Logger logger, ExecutorTypes types);

  // The request router of the API with the HTTP metrics middleware on every route.
  http::Handler GetHandler();
  // Serves the API, traced as "quarvel-executor" (paths under "/healthz" untraced), on `port` until `ctx`
  // ends; run it as a group task.
  Error Serve(const Context& ctx, utils::manager::Interface& group, int port, boost::asio::io_context& io);

  // A function's service address, by the type's cache or a cold start; the coded error 499 "client leave
  // early in the process of getServiceForFunction" when the request's context ended meanwhile.
  boost::asio::awaitable<Result<std::string>> GetServiceForFunction(Context ctx, FunctionPtr fn);

  const ExecutorTypes& types() const { return types_; }
  // Requests waiting for a merged creation of another request right now.
  size_t WaitingRequests() const { return waiting_.load(); }

 private:
  struct Creation {
    Notification done;
    FuncSvcResult result;  // written before `done` is raised
  };

  boost::asio::awaitable<FuncSvcResult> CreateFuncService(Context ctx, FunctionPtr fn);
  boost::asio::awaitable<FuncSvcResult> CreateServiceForFunction(Context ctx, FunctionPtr fn);
  boost::asio::awaitable<FuncSvcResult> GetFunctionServiceFromCache(Context ctx, FunctionPtr fn);
  boost::asio::awaitable<void> Lead(std::shared_ptr<Creation> creation, crd::CacheKeyUR key, FunctionPtr fn,
                                    Context trace_ctx);
  void CleanUp(const Context& ctx, const v1::Function& fn, const FuncSvcPtr& svc);
  executortype::ExecutorType* TypeOf(const v1::Function& fn) const;

  // Handlers.
  boost::asio::awaitable<void> GetServiceForFunctionAPI(http::ResponseWriter& w, http::Request& req);
  boost::asio::awaitable<void> TapServices(http::ResponseWriter& w, http::Request& req);
  boost::asio::awaitable<void> UnTapService(http::ResponseWriter& w, http::Request& req);
  boost::asio::awaitable<void> DumpDebugInfo(http::ResponseWriter& w, http::Request& req);

  Context ctx_;
  log::Logger logger_;
  const ExecutorTypes types_;
  Mutex creations_mu_;
  std::unordered_map<crd::CacheKeyUR, std::shared_ptr<Creation>> creations_ GUARDED_BY(creations_mu_);
  std::atomic<size_t> waiting_{0};
  DecodedFunctions decoded_;
  DecodedTapRequests decoded_untaps_;
};

}  // namespace quarvel::executor
