/*
 * Turns a snapshot of triggers and functions into a complete HTTP router. BuildRouteTable resolves
 * each trigger to its target, wraps the resulting handler in the token check when authentication
 * is enabled, and registers it with one builder. Internal function routes and the fixed ones
 * follow, so the order of the Handle calls decides which route wins when several match. The
 * function handlers share one map of function timeouts, and the finished router is returned even
 * when the builder reports errors.
 */
#include "pkg/router/route_table.h"

#include <algorithm>
#include <utility>

#include "pkg/info/info.h"
#include "pkg/router/auth.h"
#include "pkg/utils/metrics/http/middleware.h"
#include "pkg/utils/utils.h"

namespace quarvel::router {

namespace asio = boost::asio;

namespace {

// Merges the list and the single method of a spec into one upper-case list. For example, methods
// {"get"} with method "post" gives {"GET", "POST"}; an empty method adds nothing, and with both
// empty the result is empty.
std::vector<std::string> MethodList(const v1::HTTPTriggerSpec& spec) {
  std::vector<std::string> methods = spec.methods;
  if (!spec.method.empty() && std::find(methods.begin(), methods.end(), spec.method) == methods.end()) {
    methods.push_back(spec.method);
  }
  for (std::string& m : methods) {
    // The unsigned char parameter matters: std::toupper is undefined for negative values, which a
    // plain char can hold.
    std::transform(m.begin(), m.end(), m.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }
  return methods;
}

}  // namespace

http::Handler DefaultHomeHandler() {
  // Without the co_return the lambda would not be a coroutine and could not produce its awaitable.
  return [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    w.WriteHeader(200);
    co_return;
  };
}

http::Handler RouterHealthHandler() { return DefaultHomeHandler(); }

http::Handler VersionHandler(ClockPtr clock) {
  // The coroutine reads clock through the lambda object, so the handler has to stay alive until
  // the body text is built.
  return [clock](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    std::string body = info::ApiInfo(*clock).String();
    if (body.empty()) {
      Error err = co_await http::WriteError(w, 500, "error encoding server information\n");
      err.IgnoreError();  // the client is gone; nobody to tell
      co_return;
    }
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(200);
    Error err = co_await w.Write(body);
    err.IgnoreError();  // the client is gone; nobody to tell
  };
}

http::RouterPtr BuildRouteTable(const RouteTableDeps& deps, const RouteTableInput& input,
                                FunctionReferenceResolver& resolver) {
  const bool auth = input.config.auth.is_enabled;
  // Applied route by route instead of through b.Use, so that single routes can be left without a
  // token check. With authentication off it hands the handler back unwrapped.
  auto guard = [&](http::Handler h) { return auth ? RequireToken(std::move(h), deps.clock) : h; };

  http::RouterBuilder b;
  // Up to two routes per trigger and per function, and the fixed ones.
  b.Reserve(2 * (input.triggers.size() + input.functions.size()) + 4);
  b.Use([](http::Handler next) { return utils::metrics::HTTPMetricMiddleware(std::move(next)); });
  b.UseEncodedPath(input.use_encoded_path);

  // Held by shared_ptr because the handlers use it after this call returns. It is filled before
  // the first handler is made; if a uid occurs twice, emplace keeps the first timeout.
  auto timeouts = std::make_shared<FunctionTimeoutMap>();
  timeouts->reserve(input.functions.size());
  for (const FunctionPtr& fn : input.functions)
    timeouts->emplace(fn->metadata.uid, fn->spec.function_timeout);

  bool home_taken = false;
  for (const TriggerPtr& trigger : input.triggers) {
    Result<ResolveResult> rr = resolver.Resolve(*trigger);
    if (!rr.ok()) continue;  // left out of this table; the next rebuild tries again
    const v1::HTTPTriggerSpec& spec = trigger->spec;
    FunctionHandler fh{.logger = deps.logger.Named(trigger->metadata.name),
                       .deps = deps.handler_deps,
                       .http_trigger = trigger,
                       .resolved = *rr,
                       .function_timeout_map = timeouts};
    const std::string& function_name = spec.function_reference.name;
    // Only a single-function result fixes the function here; for other results fh.function stays
    // unset and the handler has just the resolved data.
    if (rr->type == ResolveResultType::kSingleFunction && rr->function_map && !rr->function_map->empty()) {
      fh.function = rr->function_map->begin()->second;
    }
    http::Handler handler = guard(MakeFunctionHandler(std::move(fh)));
    std::vector<std::string> methods = MethodList(spec);
    const std::string& host = spec.host;

    // Only a "/" route for exactly GET suppresses the default page. A trigger with GET and POST on
    // "/" leaves the default in place, but still answers first because it was added earlier.
    if (!spec.prefix.has_value() && spec.relative_url == "/" && methods.size() == 1 && methods[0] == "GET") {
      home_taken = true;
    }
    if (spec.prefix.has_value() && !spec.prefix->empty()) {
      const std::string& prefix = *spec.prefix;
      if (prefix.back() == '/') {
        deps.logger.Debug("add prefix route for function", log::String("route", prefix),
                          log::String("function", function_name));
        b.Handle({.path = prefix,
                  .prefix = true,
                  .host = host,
                  .methods = std::move(methods),
                  .handler = std::move(handler)});
      } else {
        deps.logger.Debug("add prefix and handler route for function", log::String("route", prefix),
                          log::String("function", function_name));
        // Two routes keep the match on a path boundary: prefix "/api" serves "/api" and "/api/x"
        // but not "/apiary". Methods and handler are copied here because the second route moves
        // them.
        b.Handle({.path = prefix, .host = host, .methods = methods, .handler = handler});
        b.Handle({.path = prefix + "/",
                  .prefix = true,
                  .host = host,
                  .methods = std::move(methods),
                  .handler = std::move(handler)});
      }
    } else {
      deps.logger.Debug("add handler route for function", log::String("router", spec.relative_url),
                        log::String("function", function_name));
      b.Handle({.path = spec.relative_url,
                .host = host,
                .methods = std::move(methods),
                .handler = std::move(handler)});
    }
  }
  if (!home_taken) {
    b.Handle(
        {.path = "/", .methods = std::vector<std::string>{"GET"}, .handler = guard(DefaultHomeHandler())});
  }

  for (const FunctionPtr& fn : input.functions) {
    std::string url = utils::UrlForFunction(fn->metadata.name, fn->metadata.namespace_);
    http::Handler handler = guard(MakeFunctionHandler({.logger = deps.logger.Named(fn->metadata.name),
                                                       .deps = deps.handler_deps,
                                                       .function = fn,
                                                       .function_timeout_map = timeouts}));
    deps.logger.Debug("add internal handler and prefix route for function", log::String("router", url),
                      log::String("function", fn->metadata.name));
    // Built before url is moved into the first route.
    std::string below = url + "/";
    b.Handle({.path = std::move(url), .handler = handler});
    b.Handle({.path = std::move(below), .prefix = true, .handler = std::move(handler)});
  }

  if (auth) {
    // One branch is a temporary, so the conditional yields a new string, which the const reference
    // keeps alive to the end of the block.
    const std::string& login = input.config.auth.auth_uri_path.empty()
                                   ? std::string(featureconfig::kDefaultAuthUriPath)
                                   : input.config.auth.auth_uri_path;
    b.Handle({.path = login,
              .methods = std::vector<std::string>{"POST"},
              .handler = AuthLoginHandler(input.config.auth, deps.clock)});
  }
  b.Handle(
      {.path = kHealthPath, .methods = std::vector<std::string>{"GET"}, .handler = RouterHealthHandler()});
  b.Handle({.path = kVersionPath,
            .methods = std::vector<std::string>{"GET"},
            .handler = guard(VersionHandler(deps.clock))});

  http::RouterBuilder::Built built = std::move(b).Build();
  for (const Error& err : built.errors) deps.logger.Debug("route never matches", log::Error(err));
  return built.router;
}

}  // namespace quarvel::router
