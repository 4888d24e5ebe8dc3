// Request router: an immutable, ordered route table (the first route whose matchers all match serves the
// request), built once by a RouterBuilder and swapped whole through a MutableRouter.
//
//   http::RouterBuilder b;
//   b.Use(metrics_middleware);                       // wraps matched routes only; first added = outermost
//   b.Handle({.path = "/fn/{id}", .methods = std::vector<std::string>{"GET"}, .handler = fn});
//   b.Handle({.path = "/api/", .prefix = true, .host = "{tenant}.example.com", .handler = api});
//   auto [router, errors] = std::move(b).Build();   // bad templates: reported, their routes never match
//   holder.Store(router);
//
// Matching, per request: a path that is not clean (repeated slashes, "." or "..") is answered with 301 to
// the cleaned path (query kept). Then routes are tried in order; a route matches when its host template
// (if any) matches the host, its path template matches the whole path (or the path's beginning, for a
// prefix route) and the method, upper-cased, is in its list (no list: any method; an empty list: none).
// No route: 405 with an empty body when some route matched all but the method, otherwise 404. Neither
// passes the middleware. The matched templates and variables are in `Request::route`.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/http/message.h"

namespace quarvel::http {

struct Route {
  // Path template (see route_template.h). Matches the whole path, or with `prefix` its beginning.
  std::string path;
  bool prefix = false;
  // Host template; empty: any host.
  std::string host;
  // nullopt: any method. Compared upper-case; an empty list matches no request.
  std::optional<std::vector<std::string>> methods;
  Handler handler;
};

class Router;
using RouterPtr = std::shared_ptr<const Router>;

class RouterBuilder {
 public:
  RouterBuilder();
  ~RouterBuilder();
  RouterBuilder(RouterBuilder&&) noexcept;
  RouterBuilder& operator=(RouterBuilder&&) noexcept;

  RouterBuilder& Handle(Route route);
  // Room for `routes` routes in all, so that a large table is not copied as it grows.
  RouterBuilder& Reserve(size_t routes);
  RouterBuilder& Use(Middleware middleware);
  // Match templates against the path as received (escaped), not the decoded path.
  RouterBuilder& UseEncodedPath(bool on = true);
  // Serves requests no route matches (default: 404 "404 page not found\n"); not used for 405.
  RouterBuilder& NotFound(Handler handler);

  struct Built {
    RouterPtr router;
    // One error per route whose template did not parse (text "route <index>: <reason>"); that route
    // stays in the table and never matches.
    std::vector<Error> errors;
  };
  Built Build() &&;

 private:
  struct Spec;
  std::unique_ptr<Spec> spec_;
};

class Router final {
 public:
  // A table with no routes: every request gets 404.
  static RouterPtr Empty();

  ~Router();
  size_t size() const;

  // Routes the request: the matched route's handler (wrapped in the middleware), or the 301/404/405
  // answer. The router must stay alive until the returned coroutine finishes.
  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& req) const;

  // What ServeHTTP would do, without serving: `handler` of the matched route (then `req.route` is filled),
  // or null with `status` 301 (and `location`), 404 or 405.
  struct Decision {
    const Handler* handler = nullptr;
    int status = 0;
    std::string location;
  };
  Decision Decide(Request& req) const;

  struct Impl;
  explicit Router(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// A handler serving through `router`, which it keeps alive.
Handler AsHandler(RouterPtr router);

// Holds the current table. Store swaps it whole; each request loads it once and is served by that table
// to the end, whatever is stored meanwhile.
class MutableRouter final {
 public:
  explicit MutableRouter(RouterPtr initial = Router::Empty());
  void Store(RouterPtr router);
  RouterPtr Load() const;
  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& req) const;
  // A handler serving through this holder, which must outlive the handler.
  Handler AsHandler() const;

 private:
  std::atomic<RouterPtr> current_;
};

}  // namespace quarvel::http
