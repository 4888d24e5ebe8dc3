/*
 * Compiles a list of routes into an indexed table and picks a route for each request. Build parses
 * the templates, wraps the handlers, then files the position of each usable route under one string
 * key. Decide gathers the lists whose keys fit the request path, merges them by position and takes
 * the first full match, which ServeHTTP turns into a handler call or an answer. The index refers
 * to text inside the route vector, so that vector must be complete before indexing and stay
 * untouched afterwards.
 */
#include "lib/http/mux.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <unordered_map>

#include "lib/http/route_template.h"
#include "lib/http/url.h"

namespace quarvel::http {
namespace {

// Changes ASCII letters only, whatever the locale. Build applies it to the listed methods and
// Decide to the request's, so the two can be compared byte by byte.
void ToUpper(std::string& s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

std::string Upper(std::string_view s) {
  std::string out(s);
  ToUpper(out);
  return out;
}

// A table holds one per route, thousands with many functions: the host template, which few routes have,
// sits behind a pointer.
struct CompiledRoute {
  std::optional<RouteTemplate> path;
  std::unique_ptr<const RouteTemplate> host;
  bool prefix = false;
  // Set when either template failed to parse; `path` may then be empty, so check this before
  // dereferencing it.
  bool broken = false;
  bool any_method = true;
  std::vector<std::string> methods;
  Handler handler;  // wrapped in the middleware
};

// Where a route goes in the index: literal exact paths by their text; everything else by the literal
// text of its template up to (and including) the last slash before the first variable, so a request
// only probes the directories of its own path.
std::string_view DirKey(std::string_view literal_prefix) {
  // A literal prefix of "/api/v" gives "/api/". One without a slash gives the empty key, which
  // Decide probes for every path once such a key exists.
  const size_t slash = literal_prefix.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : literal_prefix.substr(0, slash + 1);
}

asio::awaitable<void> ServeNotFound(ResponseWriter& w, Request&) {
  (co_await WriteError(w, 404, "404 page not found\n")).IgnoreError();
}

}  // namespace

struct RouterBuilder::Spec {
  std::vector<Route> routes;
  std::vector<Middleware> middleware;
  bool encoded_path = false;
  Handler not_found;
};

// The index lists hold ascending positions in `routes`, and the keys are views of strings owned by
// those routes: moving or reallocating `routes` would leave the keys dangling.
struct Router::Impl {
  std::vector<CompiledRoute> routes;
  std::unordered_map<std::string_view, std::vector<uint32_t>> exact;
  std::unordered_map<std::string_view, std::vector<uint32_t>> by_dir;
  // Lengths of the keys in `by_dir` (up to 255), so a request skips probes that cannot hit.
  std::bitset<256> dir_lengths;
  bool long_dir_keys = false;
  bool encoded_path = false;
  Handler not_found;
};

RouterBuilder::RouterBuilder() : spec_(std::make_unique<Spec>()) {}
RouterBuilder::~RouterBuilder() = default;
RouterBuilder::RouterBuilder(RouterBuilder&&) noexcept = default;
RouterBuilder& RouterBuilder::operator=(RouterBuilder&&) noexcept = default;

RouterBuilder& RouterBuilder::Handle(Route route) {
  spec_->routes.push_back(std::move(route));
  return *this;
}

RouterBuilder& RouterBuilder::Reserve(size_t routes) {
  spec_->routes.reserve(routes);
  return *this;
}

RouterBuilder& RouterBuilder::Use(Middleware middleware) {
  spec_->middleware.push_back(std::move(middleware));
  return *this;
}

RouterBuilder& RouterBuilder::UseEncodedPath(bool on) {
  spec_->encoded_path = on;
  return *this;
}

RouterBuilder& RouterBuilder::NotFound(Handler handler) {
  spec_->not_found = std::move(handler);
  return *this;
}

RouterBuilder::Built RouterBuilder::Build() && {
  Built out;
  auto impl = std::make_unique<Router::Impl>();
  impl->encoded_path = spec_->encoded_path;
  impl->not_found = spec_->not_found ? std::move(spec_->not_found) : Handler(ServeNotFound);
  impl->routes.reserve(spec_->routes.size());

  for (size_t i = 0; i < spec_->routes.size(); ++i) {
    Route& r = spec_->routes[i];
    CompiledRoute c;
    c.prefix = r.prefix;
    auto path = RouteTemplate::Parse(
        std::move(r.path), r.prefix ? RouteTemplate::Kind::kPathPrefix : RouteTemplate::Kind::kPath);
    if (path.ok()) {
      c.path.emplace(std::move(path).value());
    } else {
      c.broken = true;
      out.errors.push_back(Errorf("route {}: {}", i, path.error()));
    }
    if (!r.host.empty()) {
      auto host = RouteTemplate::Parse(std::move(r.host), RouteTemplate::Kind::kHost);
      if (host.ok()) {
        c.host = std::make_unique<const RouteTemplate>(std::move(host).value());
      } else {
        c.broken = true;
        out.errors.push_back(Errorf("route {}: {}", i, host.error()));
      }
    }
    if (r.methods) {
      // An empty list clears the flag too: Decide finds no method in it, so such a route can only
      // contribute a 405.
      c.any_method = false;
      c.methods = std::move(*r.methods);
      for (std::string& m : c.methods) ToUpper(m);
    }
    Handler h = std::move(r.handler);
    // Walks backwards, so with A added before B the handler becomes A(B(h)).
    for (auto it = spec_->middleware.rbegin(); it != spec_->middleware.rend(); ++it) h = (*it)(std::move(h));
    c.handler = std::move(h);
    // Broken routes are stored too, which keeps positions equal to the order of the Handle calls
    // and counts them in size().
    impl->routes.push_back(std::move(c));
  }

  // At most one key per route: no rehashing while a large table is indexed.
  const size_t exact =
      static_cast<size_t>(std::count_if(impl->routes.begin(), impl->routes.end(), [](const CompiledRoute& c) {
        // The order of the tests matters: a broken route may have no `path` to ask.
        return !c.broken && !c.prefix && !c.path->has_vars();
      }));
  impl->exact.reserve(exact);
  impl->by_dir.reserve(impl->routes.size() - exact);
  // Going up through the positions leaves every list sorted, which the merge in Decide relies on.
  for (uint32_t i = 0; i < impl->routes.size(); ++i) {
    const CompiledRoute& c = impl->routes[i];
    if (c.broken) continue;
    const RouteTemplate& t = *c.path;
    if (!c.prefix && !t.has_vars()) {
      impl->exact[std::string_view(t.text())].push_back(i);
      continue;
    }
    const std::string_view key = DirKey(t.literal_prefix());
    impl->by_dir[key].push_back(i);
    // The bits cover lengths 0 to 255; a key of 256 or more only raises the flag, and Decide then
    // probes every directory that long.
    if (key.size() < impl->dir_lengths.size()) {
      impl->dir_lengths.set(key.size());
    } else {
      impl->long_dir_keys = true;
    }
  }
  out.router = std::make_shared<const Router>(std::move(impl));
  return out;
}

Router::Router(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Router::~Router() = default;

RouterPtr Router::Empty() {
  static const RouterPtr empty = std::move(RouterBuilder()).Build().router;
  return empty;
}

size_t Router::size() const { return impl_->routes.size(); }

// Works in three steps: redirect an unclean path, collect candidate lists from the index, then try
// the candidates in table order. `req.route` is filled only on a match, though its `vars` serve as
// scratch space meanwhile.
Router::Decision Router::Decide(Request& req) const {
  Decision d;
  const Impl& im = *impl_;
  req.route.Clear();

  std::string escaped;
  std::string_view path = req.path;
  if (im.encoded_path) {
    if (req.raw_path.empty()) escaped = EscapePath(req.path);
    path = req.raw_path.empty() ? std::string_view(escaped) : std::string_view(req.raw_path);
  }
  if (path.empty()) path = "/";
  if (req.method != "CONNECT" && path != "*" && !IsCleanPath(path)) {
    d.status = 301;
    // With encoded matching `path` is escaped already; a decoded path still has to be escaped for
    // the header.
    d.location = im.encoded_path ? CleanPath(path) : EscapePath(CleanPath(path));
    if (!req.raw_query.empty()) {
      d.location.push_back('?');
      d.location.append(req.raw_query);
    }
    return d;
  }

  std::string upper_method;
  std::string_view method = req.method;
  if (std::any_of(method.begin(), method.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    upper_method = Upper(method);
    method = upper_method;
  }

  // Candidate lists, each in table order; merged so routes are tried in table order.
  // A fixed array covers any sane depth; deeper paths spill into the heap.
  std::array<const std::vector<uint32_t>*, 16> fixed;
  std::vector<const std::vector<uint32_t>*> spilled;
  const std::vector<uint32_t>** lists = fixed.data();
  size_t nlists = 0;
  auto probe = [&](const std::unordered_map<std::string_view, std::vector<uint32_t>>& map,
                   std::string_view key) {
    auto it = map.find(key);
    if (it == map.end()) return;
    // When a 17th list turns up, the first 16 are copied over, and from then on `spilled` alone is
    // used.
    if (nlists == fixed.size() && spilled.empty()) spilled.assign(fixed.begin(), fixed.end());
    if (!spilled.empty()) {
      spilled.push_back(&it->second);
      lists = spilled.data();
    } else {
      fixed[nlists] = &it->second;
    }
    ++nlists;
  };
  probe(im.exact, path);
  if (!im.by_dir.empty()) {
    if (im.dir_lengths.test(0)) probe(im.by_dir, std::string_view());
    for (size_t i = 0; i < path.size(); ++i) {
      if (path[i] != '/') continue;
      // The slash belongs to the key: "/a/b" probes "/" and then "/a/".
      const size_t len = i + 1;
      if ((len < im.dir_lengths.size() && im.dir_lengths.test(len)) ||
          (len >= im.dir_lengths.size() && im.long_dir_keys)) {
        probe(im.by_dir, path.substr(0, len));
      }
    }
  }
  std::array<size_t, 16> fixed_pos{};
  std::vector<size_t> spilled_pos(spilled.empty() ? 0 : nlists, 0);
  size_t* pos = spilled.empty() ? fixed_pos.data() : spilled_pos.data();

  bool method_mismatch = false;
  RouteVars& vars = req.route.vars;
  for (;;) {
    // Takes the smallest position under any cursor: lists {4}, {1, 7} and {2} yield 1, 2, 4, 7. An
    // indexed route sits in exactly one list, so none is tried twice. UINT32_MAX left in place
    // means that all lists are used up.
    uint32_t best = UINT32_MAX;
    size_t best_list = 0;
    for (size_t l = 0; l < nlists; ++l) {
      if (pos[l] < lists[l]->size() && (*lists[l])[pos[l]] < best) {
        best = (*lists[l])[pos[l]];
        best_list = l;
      }
    }
    if (best == UINT32_MAX) break;
    ++pos[best_list];

    const CompiledRoute& c = im.routes[best];
    // A route that failed after its host matched may have left variables behind.
    vars.clear();
    if (c.host && !c.host->Match(req.host, vars)) continue;
    if (!c.path->Match(path, vars)) continue;
    // Tested last, so a mismatch is recorded only for a route whose host and path both fit. A
    // later route can still match and serve the request.
    if (!c.any_method && std::find(c.methods.begin(), c.methods.end(), method) == c.methods.end()) {
      method_mismatch = true;
      continue;
    }
    req.route.matched = true;
    req.route.path_template = c.path->text();
    req.route.host_template = c.host ? std::string_view(c.host->text()) : std::string_view();
    d.handler = &c.handler;
    return d;
  }
  vars.clear();
  d.status = method_mismatch ? 405 : 404;
  return d;
}

namespace {

// Lets ServeHTTP, which is no coroutine, return something awaitable once it has already set the
// answer.
asio::awaitable<void> Answered() { co_return; }

}  // namespace

// Not a coroutine: a routed request goes straight on to its handler's coroutine, with no frame of the
// table's between them. The caller keeps the table alive until the handler is done, as it would anyway.
asio::awaitable<void> Router::ServeHTTP(ResponseWriter& w, Request& req) const {
  Decision d = Decide(req);
  if (d.handler) return (*d.handler)(w, req);
  switch (d.status) {
    case 301:
      w.Header().Set("Location", d.location);
      w.WriteHeader(301);
      return Answered();
    case 405:
      w.WriteHeader(405);
      return Answered();
    default:
      return impl_->not_found(w, req);
  }
}

Handler AsHandler(RouterPtr router) {
  return [router = std::move(router)](ResponseWriter& w, Request& req) { return router->ServeHTTP(w, req); };
}

MutableRouter::MutableRouter(RouterPtr initial) : current_(std::move(initial)) {}

void MutableRouter::Store(RouterPtr router) { current_.store(std::move(router), std::memory_order_release); }

RouterPtr MutableRouter::Load() const { return current_.load(std::memory_order_acquire); }

asio::awaitable<void> MutableRouter::ServeHTTP(ResponseWriter& w, Request& req) const {
  // This local copy lives in the coroutine frame and keeps the table alive across the await, even
  // if Store replaces it meanwhile; Router::ServeHTTP leaves that to its caller.
  const RouterPtr table = Load();
  co_await table->ServeHTTP(w, req);
}

Handler MutableRouter::AsHandler() const {
  return [this](ResponseWriter& w, Request& req) { return ServeHTTP(w, req); };
}

}  // namespace quarvel::http
