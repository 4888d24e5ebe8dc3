/*
 * Turns a function into a service address by running a creation through the executor type its spec
 * names. GetServiceForFunction drives a request: CreateFuncService picks the path,
 * CreateServiceForFunction calls the type, and CleanUp hands the outcome back to the type when the
 * request cannot use it. Requests for one deployment-type version meet in creations_, where the
 * one that inserts the entry spawns Lead and the others wait on the same Creation. Lead has to
 * store the result, remove the entry and only then notify, because the woken requests go on
 * without taking creations_mu_.
 */
#include "pkg/executor/executor.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <chrono>
#include <exception>
#include <utility>

#include "lib/otel/span.h"
#include "pkg/error/error.h"
#include "pkg/utils/otel/otel.h"

namespace quarvel::executor {

namespace asio = boost::asio;

namespace {

// Gives "default/hello" for a function with a namespace and plain "hello" for one without, for
// logs and error texts.
std::string QualifiedName(const v1::Function& fn) {
  if (fn.metadata.namespace_.empty()) return fn.metadata.name;
  return fn.metadata.namespace_ + "/" + fn.metadata.name;
}

const std::string& TypeName(const v1::Function& fn) {
  return fn.spec.invoke_strategy.execution_strategy.executor_type;
}

}  // namespace

// A timeout of 0 or 60 gives 130 s, and one of 300 gives 310 s.
Duration SpecializationDeadline(const v1::Function& fn) {
  const int64_t timeout = fn.spec.invoke_strategy.execution_strategy.specialization_timeout;
  return std::chrono::seconds((timeout >= 120 ? timeout : 120) + 10);
}

std::string MakeInstanceID() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string id;
  while (id.size() < 8) {
    unsigned char byte = 0;
    // A failing random source ends the process rather than yield a predictable id.
    if (RAND_bytes(&byte, 1) != 1) std::terminate();
    // 248 = 4 × 62: bytes above it are drawn again so every character is equally likely.
    if (byte >= 248) continue;
    // Bytes 1 ('B') and 27 ('b') both end up as 'b', so in the finished id a given letter has a
    // chance of 2/62 per position and a given digit 1/62.
    id.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(kAlphabet[byte % 62]))));
  }
  return id;
}

std::shared_ptr<Executor> Executor::Make(Context ctx, log::Logger logger, ExecutorTypes types) {
  return std::make_shared<Executor>(Passkey{}, std::move(ctx), std::move(logger), std::move(types));
}

Executor::Executor(Passkey, Context ctx, log::Logger logger, ExecutorTypes types)
    : ctx_(std::move(ctx)), logger_(logger.Named("executor")), types_(std::move(types)) {}

// The pointer is borrowed from types_, which is const and owns the type, so it stays valid as long
// as this Executor. An unknown name gives null, which callers must check.
executortype::ExecutorType* Executor::TypeOf(const v1::Function& fn) const {
  auto it = types_.find(TypeName(fn));
  return it == types_.end() ? nullptr : it->second.get();
}

// A pool-manager request and a leader get the outcome of the creation itself, while a follower
// gets what the type's cache holds once that creation is over. A wait cut short by the request's
// own context gives a null service with the wait's error.
asio::awaitable<FuncSvcResult> Executor::CreateFuncService(Context ctx, FunctionPtr fn) {
  if (TypeName(*fn) == v1::ExecutorTypePoolmgr) {
    // Not merged: each request specialises its own pod, bounded by the request and the deadline.
    const Duration deadline = SpecializationDeadline(*fn);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
    auto [create_ctx, cancel] =
        WithTimeout(ctx, deadline, New(fmt::format("function specialization timeout ({})s exceeded", secs)));
    FuncSvcResult result = co_await CreateServiceForFunction(create_ctx, fn);
    cancel();
    co_return result;
  }

  const crd::CacheKeyUR key = crd::CacheKeyURFromObject(*fn);
  std::shared_ptr<Creation> creation;
  bool leader = false;
  {
    MutexLock lock(creations_mu_);
    // Lookup and insertion are one step under the lock, so two simultaneous misses cannot both
    // lead. The pointer is copied out before the lock is released, since Lead may erase the entry
    // while requests still hold the Creation.
    auto [it, inserted] = creations_.try_emplace(key, nullptr);
    if (inserted) {
      it->second = std::make_shared<Creation>();
      leader = true;
    }
    creation = it->second;
  }

  if (leader) {
    // Lead takes its arguments by value because it can outlive this request's coroutine. An
    // exception that escapes it is rethrown from the completion handler, into whatever thread runs
    // the executor.
    asio::co_spawn(co_await asio::this_coro::executor, Lead(creation, key, fn, ctx),
                   [](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                   });
    Error waited = co_await creation->done.Wait(ctx);
    if (waited) co_return FuncSvcResult{nullptr, waited};
    co_return creation->result;
  }

  logger_.Debug("waiting for concurrent request for the same function",
                log::String("function", QualifiedName(*fn)));
  // Counts followers only; the leader waits on the same notification without being counted.
  ++waiting_;
  Error waited = co_await creation->done.Wait(ctx);
  --waiting_;
  if (waited) co_return FuncSvcResult{nullptr, waited};
  // The cache is asked rather than creation->result, so after a failed creation a follower reports
  // the error of its own lookup, not the leader's.
  FuncSvcResult cached = co_await GetFunctionServiceFromCache(ctx, fn);
  if (cached.err) {
    cached.err = Errorf("error getting service for function {}: {}", QualifiedName(*fn), cached.err);
  }
  co_return cached;
}

asio::awaitable<void> Executor::Lead(std::shared_ptr<Creation> creation, crd::CacheKeyUR key, FunctionPtr fn,
                                     Context trace_ctx) {
  // The shared creation belongs to every request waiting for it, so it runs under the process context
  // with its own deadline; it keeps the leading request's trace.
  const Duration deadline = SpecializationDeadline(*fn);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
  Context base = otel::ContextWithSpan(ctx_, otel::SpanFromContext(trace_ctx));
  auto [create_ctx, cancel] =
      WithTimeout(base, deadline, New(fmt::format("function specialization timeout ({})s exceeded", secs)));
  creation->result = co_await CreateServiceForFunction(create_ctx, fn);
  {
    // Gone before the waiters wake: the next miss for this version creates again.
    MutexLock lock(creations_mu_);
    auto it = creations_.find(key);
    // Compared by pointer, so that only this creation's own entry is removed, not another one
    // under the same key.
    if (it != creations_.end() && it->second == creation) creations_.erase(it);
  }
  creation->done.Notify();
  cancel();
}

// On failure the error gets a prefix, such as "[hello] error creating service for function: ...",
// but result.svc is left as the type returned it, so that the caller can still release a service
// that came with an error.
asio::awaitable<FuncSvcResult> Executor::CreateServiceForFunction(Context ctx, FunctionPtr fn) {
  log::Logger logger = utils::otel::LoggerWithTraceID(ctx, logger_);
  utils::otel::SpanTrackEvent(ctx, "createServiceForFunction",
                              utils::otel::GetAttributesForFunction(fn.get()));
  logger.Debug("no cached function service found, creating one",
               log::String("function_name", fn->metadata.name),
               log::String("function_namespace", fn->metadata.namespace_));
  executortype::ExecutorType* type = TypeOf(*fn);
  if (type == nullptr) {
    co_return FuncSvcResult{nullptr, New(fmt::format("unknown executor type '{}'", TypeName(*fn)))};
  }
  FuncSvcResult result = co_await type->GetFuncSvc(ctx, fn);
  if (result.err) {
    logger.Error("error creating service for function", log::Error(result.err),
                 log::String("function_name", fn->metadata.name),
                 log::String("function_namespace", fn->metadata.namespace_));
    result.err = Errorf("[{}] {}: {}", fn->metadata.name, "error creating service for function", result.err);
  }
  co_return result;
}

asio::awaitable<FuncSvcResult> Executor::GetFunctionServiceFromCache(Context ctx, FunctionPtr fn) {
  utils::otel::SpanTrackEvent(ctx, "getFunctionServiceFromCache",
                              utils::otel::GetAttributesForFunction(fn.get()));
  executortype::ExecutorType* type = TypeOf(*fn);
  if (type == nullptr) {
    co_return FuncSvcResult{nullptr, New(fmt::format("unknown executor type '{}'", TypeName(*fn)))};
  }
  co_return co_await type->GetFuncSvcFromCache(ctx, fn);
}

asio::awaitable<Result<std::string>> Executor::GetServiceForFunction(Context ctx, FunctionPtr fn) {
  FuncSvcResult result = co_await CreateFuncService(ctx, fn);
  // Tested before result.err, so a client that left gets the 499 whether the creation succeeded or
  // failed, and a service made for it is still released.
  if (ctx.Done()) {
    CleanUp(ctx, *fn, result.svc);
    co_return error::MakeError(499, "client leave early in the process of getServiceForFunction").ToError();
  }
  if (result.err) {
    CleanUp(ctx, *fn, result.svc);
    co_return result.err;
  }
  if (result.svc == nullptr) co_return New("no function service was created");
  co_return result.svc->address;
}

// Runs one of two undo calls: a service is untapped at its address, and without one the
// specialisation is marked as failed. An unknown executor type also arrives here, after its
// creation was refused, and is only logged.
void Executor::CleanUp(const Context& ctx, const v1::Function& fn, const FuncSvcPtr& svc) {
  executortype::ExecutorType* type = TypeOf(fn);
  if (type == nullptr) {
    logger_.Error("unknown executor type received in function service",
                  log::String("executor", TypeName(fn)));
    return;
  }
  if (svc != nullptr) {
    // The metadata recorded with the service comes first, as it names the version the service was
    // made for; the request's own is the fallback.
    type->UnTapService(ctx, svc->function ? *svc->function : fn.metadata, svc->address);
  } else {
    type->MarkSpecializationFailure(ctx, fn.metadata);
  }
}

}  // namespace quarvel::executor
