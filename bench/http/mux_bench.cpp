// Route matching against a table shaped like the router's: 10,000 routes from triggers (exact URLs,
// templates, prefixes) and functions' internal routes, then the fixed routes.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "lib/http/mux.h"

namespace quarvel::http {
namespace {

using Methods = std::optional<std::vector<std::string>>;

// Stands in as the handler of every route. Match only checks whether a handler was chosen and does
// not run it.
asio::awaitable<void> Noop(ResponseWriter&, Request&) { co_return; }

// The router together with request paths that should match it, grouped by the kind of route meant
// to catch them.
struct Table {
  RouterPtr router;
  std::vector<std::string> exact, templated, prefixed, internal;
};

// Built once, on first use, and shared by the benchmarks. The count comes to 3000 exact, 1500
// templated, 100 shared-prefix and 3400 prefix routes, 8000 in all; 999 functions with two routes
// each bring it to 9998, and the two fixed routes to 10,000.
const Table& BigTable() {
  static const Table table = [] {
    Table t;
    RouterBuilder b;
    size_t routes = 0;
    // Counts as it registers, because the loop over the internal routes stops on the running total
    // and not on its index.
    auto add = [&](Route r) {
      b.Handle(std::move(r));
      ++routes;
    };
    for (int i = 0; i < 3000; ++i) {  // triggers with a plain relative URL
      add({.path = "/api/orders-" + std::to_string(i), .methods = Methods({"GET", "POST"}), .handler = Noop});
      t.exact.push_back("/api/orders-" + std::to_string(i));
    }
    for (int i = 0; i < 1500; ++i) {  // triggers with variables
      add({.path = "/svc-" + std::to_string(i) + "/items/{id}",
           .methods = Methods({"GET"}),
           .handler = Noop});
      // The number fills the {id} variable: for i = 3 the path is /svc-3/items/21.
      t.templated.push_back("/svc-" + std::to_string(i) + "/items/" + std::to_string(i * 7));
    }
    for (int i = 0; i < 100; ++i) {  // templates sharing a literal prefix
      // No request path is recorded for these; they only add to the table that the other lookups
      // search.
      add({.path = "/v1/{tenant}/report-" + std::to_string(i), .methods = Methods({"GET"}), .handler = Noop});
    }
    for (int i = 0; i < 1700; ++i) {  // prefix triggers: the prefix itself, then everything below it
      const std::string p = "/pfx-" + std::to_string(i);
      add({.path = p, .methods = Methods({"GET"}), .handler = Noop});
      add({.path = p + "/", .prefix = true, .methods = Methods({"GET"}), .handler = Noop});
      // Lies below the prefix, so only the second route can match: /pfx-7/deep/path/7 falls under
      // /pfx-7/ and differs from the plain /pfx-7.
      t.prefixed.push_back(p + "/deep/path/" + std::to_string(i));
    }
    for (int i = 0; routes < 9998; ++i) {  // functions' internal routes
      const std::string u = "/quarvel-function/ns-" + std::to_string(i % 20) + "/fn-" + std::to_string(i);
      add({.path = u, .handler = Noop});
      add({.path = u + "/", .prefix = true, .handler = Noop});
      t.internal.push_back(u + "/sub");
    }
    add({.path = "/router-healthz", .methods = Methods({"GET"}), .handler = Noop});
    add({.path = "/_version", .methods = Methods({"GET"}), .handler = Noop});
    auto built = std::move(b).Build();
    t.router = built.router;
    return t;
  }();
  return table;
}

// Times Decide over the given paths. With want at 200 a handler must be found; with another value
// there must be no handler and the decision's status must equal want.
void Match(benchmark::State& state, const std::vector<std::string>& paths, int want) {
  const Table& t = BigTable();
  std::vector<Request> reqs;
  for (const std::string& p : paths) {
    Request r;
    r.method = "GET";
    r.path = p;
    r.raw_path = p;
    r.host = "router.example.com";
    reqs.push_back(std::move(r));
  }
  // The fixed seed repeats the same sequence on each run, and drawing the indexes beforehand keeps
  // the generator out of the timed loop.
  std::mt19937 rng(1);
  std::vector<size_t> order(4096);
  for (auto& o : order) o = rng() % reqs.size();
  size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the counter because 4096 is a power of two: 4095 picks the last index and
    // 4096 the first again.
    Request& r = reqs[order[i++ & 4095]];
    Router::Decision d = t.router->Decide(r);
    if ((d.handler != nullptr) != (want == 200) || (want != 200 && d.status != want)) {
      // The library requires the loop to be left after SkipWithError, hence the break.
      state.SkipWithError("unexpected match result");
      break;
    }
    benchmark::DoNotOptimize(d);
  }
  state.counters["routes"] = static_cast<double>(t.router->size());
}

void BM_MatchExact(benchmark::State& s) { Match(s, BigTable().exact, 200); }
void BM_MatchTemplate(benchmark::State& s) { Match(s, BigTable().templated, 200); }
void BM_MatchPrefix(benchmark::State& s) { Match(s, BigTable().prefixed, 200); }
void BM_MatchInternalFunction(benchmark::State& s) { Match(s, BigTable().internal, 200); }
void BM_MatchMiss(benchmark::State& s) {
  // Two of these come close to real routes before failing: /api/orders-x has no number, and
  // /svc-1/other/1 differs from /svc-1/items/{id} in its second segment.
  Match(s, {"/nothing/here", "/api/orders-x", "/svc-1/other/1"}, 404);
}

BENCHMARK(BM_MatchExact);
BENCHMARK(BM_MatchTemplate);
BENCHMARK(BM_MatchPrefix);
BENCHMARK(BM_MatchInternalFunction);
BENCHMARK(BM_MatchMiss);

}  // namespace
}  // namespace quarvel::http
