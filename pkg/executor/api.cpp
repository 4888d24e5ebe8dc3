// The executor's HTTP API: the handlers of Executor.

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "lib/http/mux.h"
#include "pkg/apis/core/v1/codec.h"
#include "pkg/error/error.h"
#include "pkg/executor/executor.h"
#include "pkg/executor/tap_request.h"
#include "pkg/utils/httpserver/httpserver.h"
#include "pkg/utils/metrics/http/middleware.h"
#include "pkg/utils/otel/http.h"
#include "pkg/utils/otel/otel.h"

namespace quarvel::executor {

namespace asio = boost::asio;

namespace {

using RequestLogger = utils::otel::LazyRequestLogger<>;

// Error answers are the message followed by a line feed.
asio::awaitable<void> Fail(http::ResponseWriter& w, int status, std::string message) {
  message.push_back('\n');
  // A failed write means the client is gone: nothing left to tell it.
  (co_await http::WriteError(w, status, message)).IgnoreError();
}

// With an empty body nothing is written after the 200, which is how the handlers acknowledge a
// call that has no result to return.
asio::awaitable<void> Ok(http::ResponseWriter& w, std::string body) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  // A failed write means the client is gone: nothing left to tell it.
  if (!body.empty()) (co_await w.Write(body)).IgnoreError();
}

// The body, or the answer already written for a body that could not be read.
asio::awaitable<std::optional<std::string>> ReadBody(http::ResponseWriter& w, http::Request& req,
                                                     RequestLogger& logger) {
  // A body declared too large is refused before any of it is read.
  if (req.body.Length() && *req.body.Length() > kMaxRequestBodyBytes) {
    co_await Fail(w, 400, "Request body too large");
    co_return std::nullopt;
  }
  // The limit is needed here as well: a body may come without a declared length, and then its size
  // shows only while it is being read. That case gets the same 400 as one declared too large.
  Result<std::string> body = co_await req.body.ReadAll(kMaxRequestBodyBytes);
  if (body.ok()) co_return std::move(body).value();
  if (Is(body.error(), http::BodyTooLarge())) {
    co_await Fail(w, 400, "Request body too large");
    co_return std::nullopt;
  }
  logger.Error("failed to read request", log::Error(body.error()));
  co_await Fail(w, 500, "Failed to read request");
  co_return std::nullopt;
}

// Works in one pass over the input, so the ampersands it adds are not escaped again: a'b&c becomes
// a&#39;b&amp;c. UnTapService needs it because its error message repeats text from the request.
std::string HTMLEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

http::Handler Executor::GetHandler() {
  // The handlers share ownership of the Executor, so it stays alive as long as the router does.
  // This requires that the Executor is itself held by a shared_ptr.
  auto self = shared_from_this();
  auto bind = [self](auto method) -> http::Handler {
    return [self, method](http::ResponseWriter& w, http::Request& req) -> asio::awaitable<void> {
      // The lambda hands on the method's awaitable and is no coroutine itself; the object the
      // method runs on is kept by the captured self.
      return ((*self).*method)(w, req);
    };
  };
  auto ok = [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> { return Ok(w, ""); };
  http::RouterBuilder b;
  b.Use([](http::Handler next) { return utils::metrics::HTTPMetricMiddleware(std::move(next)); });
  auto post = std::vector<std::string>{"POST"};
  b.Handle({.path = "/v2/getServiceForFunction",
            .methods = post,
            .handler = bind(&Executor::GetServiceForFunctionAPI)});
  // This route answers 200 without looking at the body; taps that reach the executor types come in
  // through the batch route below.
  b.Handle({.path = "/v2/tapService", .methods = post, .handler = ok});
  b.Handle({.path = "/v2/tapServices", .methods = post, .handler = bind(&Executor::TapServices)});
  b.Handle({.path = "/healthz", .methods = std::vector<std::string>{"GET"}, .handler = ok});
  b.Handle({.path = "/v2/unTapService", .methods = post, .handler = bind(&Executor::UnTapService)});
  b.Handle({.path = "/v2/debugInfo",
            .methods = std::vector<std::string>{"GET"},
            .handler = bind(&Executor::DumpDebugInfo)});
  http::RouterPtr router = std::move(b).Build().router;
  return [router](http::ResponseWriter& w, http::Request& req) { return router->ServeHTTP(w, req); };
}

Error Executor::Serve(const Context& ctx, utils::manager::Interface& group, int port, asio::io_context& io) {
  // Tracing goes around the finished router, so the metrics middleware and the handlers run inside
  // it; health checks are excluded.
  http::Handler handler = utils::otel::GetHandlerWithOTEL(GetHandler(), "quarvel-executor",
                                                          {utils::otel::UrlsToIgnore({"/healthz"})});
  return utils::httpserver::StartServer(ctx, logger_, group, "executor", std::to_string(port),
                                        std::move(handler), io);
}

// Answers with the address of a service for the posted function. A valid cached address is
// returned at once; a miss or a stale entry falls through to GetServiceForFunction, which also
// handles the functions that skip the cache.
asio::awaitable<void> Executor::GetServiceForFunctionAPI(http::ResponseWriter& w, http::Request& req) {
  RequestLogger logger(req.ctx, logger_);
  std::optional<std::string> body = co_await ReadBody(w, req, logger);
  // ReadBody has already sent the error answer when it returns nothing, so the handler must leave
  // without writing another.
  if (!body) co_return;
  Result<FunctionPtr> decoded = decoded_.Decode(*body);
  // A function without a name or UID cannot be created or told apart from others: not a Function.
  if (!decoded.ok() || (*decoded)->metadata.name.empty() || (*decoded)->metadata.uid.empty()) {
    co_await Fail(w, 400, "Failed to parse request");
    co_return;
  }
  FunctionPtr fn = std::move(decoded).value();
  const std::string& type_name = fn->spec.invoke_strategy.execution_strategy.executor_type;
  executortype::ExecutorType* type = TypeOf(*fn);
  logger.Debug("checking for cached function service", log::String("function_name", fn->metadata.name),
               log::String("function_namespace", fn->metadata.namespace_));

  // A pool-manager function marked once_only skips the cache and goes straight to
  // GetServiceForFunction. Newdeploy and container functions are looked up whatever that flag
  // says.
  const bool pool = type_name == v1::ExecutorTypePoolmgr && !fn->spec.once_only;
  const bool deployment = type_name == v1::ExecutorTypeNewdeploy || type_name == v1::ExecutorTypeContainer;
  if (type != nullptr && (pool || deployment)) {
    FuncSvcResult cached = co_await type->GetFuncSvcFromCache(req.ctx, fn);
    // An error and a null service both count as a failed lookup, so cached.svc is dereferenced
    // below only when it is set.
    bool lookup_failed = cached.err || cached.svc == nullptr;
    if (lookup_failed && pool && cached.err) {
      auto [status, message] = error::GetHTTPError(cached.err);
      // For the pool manager a 404 is an ordinary miss and the function goes on to
      // GetServiceForFunction. Any other status ends the request here: a 429, for example, is
      // passed back to the caller and no new service is asked for. Lookup errors of the deployment
      // types are not examined and count as misses.
      if (status != 404) {
        logger.Error("error getting service for function", log::Error(cached.err),
                     log::String("function_name", fn->metadata.name));
        co_await Fail(w, status, message);
        co_return;
      }
      logger.Debug("cache miss", log::String("function_name", fn->metadata.name));
    }
    if (!lookup_failed) {
      if (type->IsValid(req.ctx, *cached.svc)) {
        logger.Debug("served from cache", log::String("name", cached.svc->name),
                     log::String("address", cached.svc->address));
        co_await Ok(w, cached.svc->address);
        co_return;
      }
      logger.Debug("deleting cache entry for invalid address",
                   log::String("function_name", fn->metadata.name),
                   log::String("function_namespace", fn->metadata.namespace_),
                   log::String("address", cached.svc->address));
      // The stale entry has to go before a new service is requested, or later lookups could find
      // the same invalid address again.
      type->DeleteFuncSvcFromCache(req.ctx, *cached.svc);
    }
  }

  Result<std::string> address = co_await GetServiceForFunction(req.ctx, fn);
  if (!address.ok()) {
    auto [status, message] = error::GetHTTPError(address.error());
    logger.Error("error getting service for function", log::Error(address.error()),
                 log::String("function", fn->metadata.name), log::String("quarvel_http_error", message));
    // The caller gets the status and message taken from the error, so its client can rebuild the
    // same kind of error; the full error goes to the log.
    co_await Fail(w, status, message);
    co_return;
  }
  co_await Ok(w, *address);
}

// Taps every service in the batch independently: a notice that fails is recorded and the loop goes
// on, so the others still take effect. One failure is enough to turn the answer for the whole
// batch into an error.
asio::awaitable<void> Executor::TapServices(http::ResponseWriter& w, http::Request& req) {
  RequestLogger logger(req.ctx, logger_);
  std::optional<std::string> body = co_await ReadBody(w, req, logger);
  if (!body) co_return;
  Result<std::vector<TapServiceRequest>> notices = ParseTapServiceRequests(*body);
  if (!notices.ok()) {
    logger.Error("failed to decode tap service request", log::Error(notices.error()),
                 log::String("request-payload", *body));
    co_await Fail(w, 400, "Failed to decode tap service request");
    co_return;
  }
  std::vector<Error> errors;
  for (const TapServiceRequest& notice : *notices) {
    std::string address = notice.service_url;
    if (address.starts_with("http://")) address.erase(0, 7);
    auto it = types_.find(notice.fn_executor_type);
    if (it == types_.end()) {
      errors.push_back(New(fmt::format("error tapping service due to unknown executor type '{}' found",
                                       notice.fn_executor_type)));
      continue;
    }
    Error err = it->second->TapService(req.ctx, address);
    if (err) {
      errors.push_back(Errorf("error tapping function '{}/{}' with executor '{}' and service url '{}': {}",
                              notice.fn_metadata.namespace_, notice.fn_metadata.name, notice.fn_executor_type,
                              notice.service_url, err));
    }
  }
  // Joining an empty list gives no error, which is the success case.
  Error joined = Join(std::move(errors));
  if (joined) {
    logger.Error("error tapping function service", log::Error(joined));
    // The details stay in the log and the client sees a plain 404. The executor client does not
    // retry that status, so a batch with one unknown address is not sent again and again.
    co_await Fail(w, 404, "Not found");
    co_return;
  }
  co_await Ok(w, "");
}

asio::awaitable<void> Executor::UnTapService(http::ResponseWriter& w, http::Request& req) {
  RequestLogger logger(req.ctx, logger_);
  std::optional<std::string> body = co_await ReadBody(w, req, logger);
  if (!body) co_return;
  Result<std::shared_ptr<const TapServiceRequest>> decoded = decoded_untaps_.Decode(*body);
  if (!decoded.ok()) {
    co_await Fail(w, 400, "Failed to parse request");
    co_return;
  }
  // The reference points into the object that decoded holds, so decoded must stay in scope until
  // the untap is done.
  const TapServiceRequest& notice = **decoded;
  auto it = types_.find(notice.fn_executor_type);
  // Untapping is for the pool manager alone: another type is refused even if it is registered, and
  // so is the pool manager itself when this executor does not run it.
  if (notice.fn_executor_type != v1::ExecutorTypePoolmgr || it == types_.end()) {
    co_await Fail(w, 400, HTMLEscape(fmt::format("Unknown executor type '{}'", notice.fn_executor_type)));
    co_return;
  }
  it->second->UnTapService(req.ctx, notice.fn_metadata, notice.service_url);
  co_await Ok(w, "");
}

asio::awaitable<void> Executor::DumpDebugInfo(http::ResponseWriter& w, http::Request& req) {
  auto it = types_.find(v1::ExecutorTypePoolmgr);
  if (it == types_.end()) {
    co_await Fail(w, 404, "pool manager is not running");
    co_return;
  }
  // The answer carries no dump: success is an empty 200, and a failure is reported with the status
  // and message of its error.
  Error err = it->second->DumpDebugInfo(req.ctx);
  if (err) {
    auto [status, message] = error::GetHTTPError(err);
    co_await Fail(w, status, message);
    co_return;
  }
  co_await Ok(w, "");
}

}  // namespace quarvel::executor
