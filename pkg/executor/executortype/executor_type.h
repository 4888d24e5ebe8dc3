// ExecutorType: how the executor core reaches one way of running functions ("poolmgr", "newdeploy",
// "container"). The core never looks inside a type; it keeps one object per type in a map keyed by the
// name the type reports, fills that map once at start-up and only reads it afterwards.
//
// Operations that may talk to the network on the request path are coroutines; the others run on the
// caller's thread (informer handler threads, start-up tasks) and may block. No operation throws: failures
// are error results or, where there is no result, logged inside the type. Every operation but GetTypeName,
// Run, AdoptExistingResources and CleanupOldExecutorObjects is called from many tasks at once; a type keeps
// its shared state safe itself, the core adds no lock around any call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <string>

#include "lib/core/context.h"
#include "lib/core/error.h"
#include "lib/log/logger.h"
#include "pkg/apis/core/v1/types.h"
#include "pkg/executor/fscache/func_svc.h"
#include "pkg/utils/manager/manager.h"

namespace quarvel::executor::executortype {

using fscache::FuncSvc;
using FuncSvcPtr = std::shared_ptr<const FuncSvc>;
using FunctionPtr = std::shared_ptr<const v1::Function>;

// What a lookup or a creation gives: a service, an error, or (creation only) both: a service that came
// back together with an error is released by the caller.
struct FuncSvcResult {
  FuncSvcPtr svc;
  Error err;
};

class ExecutorType {
 public:
  virtual ~ExecutorType();

  // Starts watching `ns` (informers, listers, handlers until ctx ends) the first time; no error and
  // nothing done for an empty or already watched namespace.
  virtual Error AddNamespace(const Context& ctx, const std::string& ns, utils::manager::Interface& group) = 0;
  // Takes over the objects earlier executor instances made for this type's functions.
  virtual void AdoptExistingResources(const Context& ctx) = 0;
  // Deletes this type's objects that carry another executor instance id.
  virtual void CleanupOldExecutorObjects(const Context& ctx) = 0;
  // Removes a service that is no longer valid from the type's cache.
  virtual void DeleteFuncSvcFromCache(const Context& ctx, const FuncSvc& fsvc) = 0;
  // Writes the type's accounting to a dump file (pool manager); others do nothing.
  virtual Error DumpDebugInfo(const Context& ctx) = 0;
  // The cold start, under the deadline `ctx` carries: creates or adopts what the function needs, records
  // it so that GetFuncSvcFromCache finds it, and returns the service to hand out.
  virtual boost::asio::awaitable<FuncSvcResult> GetFuncSvc(Context ctx, FunctionPtr fn) = 0;
  // The warm path. Pool manager: a request slot on a specialised pod, or a coded error (not found: create
  // one; anything else is final, such as too many requests). Deployment types: the cached service of the
  // function, or an error the core treats as a miss.
  virtual boost::asio::awaitable<FuncSvcResult> GetFuncSvcFromCache(Context ctx, FunctionPtr fn) = 0;
  // "poolmgr", "newdeploy" or "container": the key of the core's map.
  virtual std::string GetTypeName(const Context& ctx) = 0;
  // Whether a cached service can still serve.
  virtual bool IsValid(const Context& ctx, const FuncSvc& fsvc) = 0;
  // A request that counted a specialisation in progress failed without a service (pool manager).
  virtual void MarkSpecializationFailure(const Context& ctx, const v1::ObjectMeta& fn_meta) = 0;
  // Replaces the function's running instances after a ConfigMap or Secret it references changed.
  virtual Error RefreshFuncPods(const Context& ctx, const log::Logger& logger, const v1::Function& fn) = 0;
  // Waits for the type's caches, then registers its long-running loops with `group`; returns.
  virtual void Run(const Context& ctx, utils::manager::Interface& group) = 0;
  // The service at `address` was used; an error when no cached service has that address.
  virtual Error TapService(const Context& ctx, const std::string& address) = 0;
  // Releases the request slot a request held on the service at `address` (pool manager).
  virtual void UnTapService(const Context& ctx, const v1::ObjectMeta& fn_meta,
                            const std::string& address) = 0;
};

using ExecutorTypePtr = std::shared_ptr<ExecutorType>;
// Type name -> type; complete before the first request and read-only afterwards.
using ExecutorTypes = std::map<std::string, ExecutorTypePtr>;

}  // namespace quarvel::executor::executortype
