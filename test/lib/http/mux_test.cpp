/*
 * Tests the router from table to response: which route wins, what a miss answers, when middleware
 * runs, how bad templates are reported, and how a live table is swapped. Tables come from a
 * builder, and each handler writes its own name, so the recorded body tells which route was
 * chosen. Requests are made in memory and served to a recording writer. The last test compares the
 * router with a simple scan over hundreds of random templates.
 */
#include "lib/http/mux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "lib/http/route_template.h"
#include "test/lib/http/recording_writer.h"

namespace quarvel::http {
namespace {

using ::quarvel::http::test_support::MakeRequest;
using ::quarvel::http::test_support::RecordingWriter;
using ::quarvel::http::test_support::Serve;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using Methods = std::optional<std::vector<std::string>>;
using Vars = std::vector<std::pair<std::string, std::string>>;

// The handler's coroutine reads name from the lambda's capture, so the stored handler has to stay
// alive until the coroutine finishes.
Handler Named(std::string name) {
  return [name](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    (co_await w.Write(name)).IgnoreError();
  };
}

// Builds the same routes for matching on the decoded or the escaped path. The order is part of the
// test: several routes overlap, and the earlier one must win.
RouterPtr BuildTable(bool encoded) {
  RouterBuilder b;
  b.UseEncodedPath(encoded);
  b.Handle({.path = "/users/{id}", .methods = Methods({"GET"}), .handler = Named("user")});
  b.Handle({.path = "/files/{path:.*}", .handler = Named("files")});
  b.Handle({.path = "/api/", .prefix = true, .handler = Named("api-prefix")});
  b.Handle({.path = "/api/exact", .handler = Named("api-exact")});
  // The lowercase "get" has to work like "GET". This route and the next overlap on numbers but
  // allow different methods, so a wrong method here must not end the search.
  b.Handle({.path = "/items/{id:[0-9]+}", .methods = Methods({"get", "PUT"}), .handler = Named("item-num")});
  b.Handle({.path = "/items/{name}", .methods = Methods({"POST"}), .handler = Named("item-name")});
  b.Handle({.path = "/h", .host = "{sub}.example.com", .handler = Named("host-var")});
  // A host with a port matches that port only, while the next route names none and takes any. It
  // must therefore come second, or it would also take the requests for 8080.
  b.Handle({.path = "/p", .host = "example.com:8080", .handler = Named("host-port")});
  b.Handle({.path = "/p", .host = "Example.com", .handler = Named("host-plain")});
  // An empty list allows no method, so the path answers 405; leaving methods unset allows them
  // all.
  b.Handle({.path = "/none", .methods = Methods(std::vector<std::string>{}), .handler = Named("none")});
  b.Handle({.path = "/v{major:[0-9]+}/{rest:.*}", .handler = Named("versioned")});
  b.Handle({.path = "/trig", .handler = Named("trig-exact")});
  b.Handle({.path = "/trig/", .prefix = true, .handler = Named("trig-prefix")});
  b.Handle({.path = "/", .methods = Methods({"GET"}), .handler = Named("home")});
  // Build is called on an rvalue, so the builder is spent afterwards.
  auto built = std::move(b).Build();
  EXPECT_TRUE(built.errors.empty());
  return built.router;
}

// One request and all that it should leave behind. The template and variables are filled only for
// a match, and the location only for a redirect.
struct MatchCase {
  std::string method;
  std::string host;
  std::string target;
  bool encoded;
  int status;
  std::string body;
  std::string path_template;
  Vars vars;
  std::string location;
};

TEST(RouterTest, MatchesByTableOrderTemplatesHostsAndMethods) {
  const RouterPtr decoded = BuildTable(false);
  const RouterPtr encoded = BuildTable(true);
  const std::string kNotFound = "404 page not found\n";
  // A path that some route matches under another method gives 405, and one that none matches gives
  // 404. An unclean path is redirected before routing: "/x//a%20b" gets a 301 although no route
  // would take the clean form, and the query and escapes are kept in the target.
  const std::vector<MatchCase> cases = {
      {"GET", "example.com", "/users/7", false, 200, "user", "/users/{id}", {{"id", "7"}}, ""},
      {"POST", "example.com", "/users/7", false, 405, "", "", {}, ""},
      {"GET", "example.com", "/users/7/", false, 404, kNotFound, "", {}, ""},
      {"GET",
       "example.com",
       "/files/a/b/c.txt",
       false,
       200,
       "files",
       "/files/{path:.*}",
       {{"path", "a/b/c.txt"}},
       ""},
      {"GET", "example.com", "/files/a%2Fb", false, 200, "files", "/files/{path:.*}", {{"path", "a/b"}}, ""},
      // The prefix route comes first, so it also takes the exact path listed after it.
      {"GET", "example.com", "/api/exact", false, 200, "api-prefix", "/api/", {}, ""},
      {"GET", "example.com", "/api", false, 404, kNotFound, "", {}, ""},
      {"get", "example.com", "/items/42", false, 200, "item-num", "/items/{id:[0-9]+}", {{"id", "42"}}, ""},
      {"PUT", "example.com", "/items/abc", false, 405, "", "", {}, ""},
      {"POST", "example.com", "/items/abc", false, 200, "item-name", "/items/{name}", {{"name", "abc"}}, ""},
      {"DELETE", "example.com", "/items/42", false, 405, "", "", {}, ""},
      {"GET", "a.example.com", "/h", false, 200, "host-var", "/h", {{"sub", "a"}}, ""},
      {"GET", "A.Example.com:9000", "/h", false, 200, "host-var", "/h", {{"sub", "A"}}, ""},
      {"GET", "a.b.example.com", "/h", false, 404, kNotFound, "", {}, ""},
      {"GET", "example.com:8080", "/p", false, 200, "host-port", "/p", {}, ""},
      {"GET", "example.com:9090", "/p", false, 200, "host-plain", "/p", {}, ""},
      {"GET", "other.com", "/p", false, 404, kNotFound, "", {}, ""},
      {"GET", "example.com", "/none", false, 405, "", "", {}, ""},
      {"GET",
       "example.com",
       "/v2/x/y",
       false,
       200,
       "versioned",
       "/v{major:[0-9]+}/{rest:.*}",
       {{"major", "2"}, {"rest", "x/y"}},
       ""},
      {"GET", "example.com", "/trig", false, 200, "trig-exact", "/trig", {}, ""},
      {"GET", "example.com", "/trig/a/b", false, 200, "trig-prefix", "/trig/", {}, ""},
      {"GET", "example.com", "/trigger", false, 404, kNotFound, "", {}, ""},
      {"GET", "example.com", "/", false, 200, "home", "/", {}, ""},
      {"POST", "example.com", "/", false, 405, "", "", {}, ""},
      {"GET", "example.com", "//users/7?x=1", false, 301, "", "", {}, "/users/7?x=1"},
      {"GET", "example.com", "/a/./b/../c/", false, 301, "", "", {}, "/a/c/"},
      {"GET", "example.com", "/a/b/..", false, 301, "", "", {}, "/a"},
      {"GET", "example.com", "/x//a%20b", false, 301, "", "", {}, "/x/a%20b"},
      // Matching on the escaped path keeps an encoded slash inside one segment.
      {"GET", "example.com", "/users/a%2Fb", true, 200, "user", "/users/{id}", {{"id", "a%2Fb"}}, ""},
      {"GET", "example.com", "/users/a%2Fb", false, 404, kNotFound, "", {}, ""},
      {"GET", "example.com", "/files/a%20b", true, 200, "files", "/files/{path:.*}", {{"path", "a%20b"}}, ""},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.host + " " + c.target + (c.encoded ? " (encoded)" : ""));
    Request req = MakeRequest(c.method, c.target, c.host);
    RecordingWriter w;
    // With decoding, "/users/a%2Fb" becomes "/users/a/b", which has one segment too many for {id}.
    // The encoded table sees a single segment and hands out "a%2Fb" unchanged.
    Serve(AsHandler(c.encoded ? encoded : decoded), w, req);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(req.route.matched, c.status == 200);
    EXPECT_EQ(req.route.path_template, c.path_template);
    Vars got;
    // Copied into plain pairs so that the comparison covers the order of the variables as well as
    // their values.
    for (const auto& [name, value] : req.route.vars) got.emplace_back(std::string(name), value);
    EXPECT_EQ(got, c.vars);
    EXPECT_EQ(w.headers.Get("Location"), c.location);
  }
}

TEST(RouterTest, MiddlewareWrapsMatchedRoutesOnlyFirstAddedOutermost) {
  std::vector<std::string> log;
  auto mw = [&log](std::string name) -> Middleware {
    return [&log, name](Handler next) -> Handler {
      return [&log, name, next](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
        // Logging the template shows that the route is already known when the middleware starts.
        log.push_back(name + ">" + std::string(req.route.path_template));
        // Awaiting next here puts the closing entry after everything further in, which is what
        // reveals the nesting.
        co_await next(w, req);
        log.push_back("<" + name);
      };
    };
  };
  RouterBuilder b;
  b.Use(mw("outer"));
  b.Use(mw("inner"));
  b.Handle({.path = "/fn/{id}",
            .methods = Methods({"GET"}),
            .handler = [&log](ResponseWriter& w, Request&) -> asio::awaitable<void> {
              log.push_back("handler");
              (co_await w.Write("ok")).IgnoreError();
            }});
  RouterPtr router = std::move(b).Build().router;

  Request hit = MakeRequest("GET", "/fn/1");
  RecordingWriter w1;
  Serve(AsHandler(router), w1, hit);
  EXPECT_THAT(log, ElementsAre("outer>/fn/{id}", "inner>/fn/{id}", "handler", "<inner", "<outer"));

  log.clear();
  // The three ways to miss: no route, the wrong method, and a redirect to the clean path. None of
  // them may reach the middleware.
  for (auto [method, target] :
       {std::pair{"GET", "/nope"}, std::pair{"POST", "/fn/1"}, std::pair{"GET", "//fn/1"}}) {
    Request miss = MakeRequest(method, target);
    RecordingWriter w;
    Serve(AsHandler(router), w, miss);
    EXPECT_NE(w.status, 200);
  }
  // The message is built only when the check fails, so front() isn't called on an empty log.
  EXPECT_TRUE(log.empty()) << log.front();
}

TEST(RouterTest, BadTemplatesAreReportedAndNeverMatch) {
  RouterBuilder b;
  b.Handle({.path = "/ok", .handler = Named("ok")});
  // In turn, the broken routes have an unclosed brace, a repeated name, a bad expression, a stray
  // closing brace, and a host variable without a name.
  b.Handle({.path = "/open/{id", .handler = Named("bad1")});
  b.Handle({.path = "/dup/{a}/{a}", .handler = Named("bad2")});
  b.Handle({.path = "/re/{x:(}", .handler = Named("bad3")});
  b.Handle({.path = "/stray}", .handler = Named("bad4")});
  b.Handle({.path = "/h", .host = "{:x}.example.com", .handler = Named("bad5")});
  b.Handle({.path = "/{path:.*}", .handler = Named("catch-all")});
  auto built = std::move(b).Build();
  // Errors come in table order and give the route's position counted from 0, so the first bad
  // template is route 1.
  ASSERT_EQ(built.errors.size(), 5u);
  EXPECT_THAT(built.errors[0].Text(), HasSubstr("route 1: mux: unbalanced braces"));
  EXPECT_THAT(built.errors[1].Text(), HasSubstr("route 2: mux: duplicated route variable \"a\""));
  EXPECT_THAT(built.errors[2].Text(), HasSubstr("route 3: mux: invalid pattern"));
  EXPECT_THAT(built.errors[3].Text(), HasSubstr("route 4: mux: unbalanced braces"));
  EXPECT_THAT(built.errors[4].Text(), HasSubstr("route 5: mux: missing name or pattern"));
  // Broken routes still count towards the size: two good and five bad make seven. The positions in
  // the errors thus stay in line with the table.
  EXPECT_EQ(built.router->size(), 7u);

  // The broken routes are skipped: their paths fall through to the catch-all.
  for (const char* target : {"/open/{id", "/dup/1/2", "/re/(", "/stray}", "/h"}) {
    // The host would suit the pattern of the fifth broken route if its variable had a name, so /h
    // must reach the catch-all because that route is out of play.
    Request req = MakeRequest("GET", target, "a.example.com");
    RecordingWriter w;
    Serve(AsHandler(built.router), w, req);
    EXPECT_EQ(w.body, "catch-all") << target;
  }
}

TEST(RouterTest, MutableRouterServesTheTableStoredLast) {
  MutableRouter holder;
  Request req = MakeRequest("GET", "/x");
  RecordingWriter before;
  // Before a table is stored, the holder answers 404 by itself.
  Serve(holder.AsHandler(), before, req);
  EXPECT_EQ(before.status, 404);

  RouterBuilder b;
  b.Handle({.path = "/x", .handler = Named("x")});
  RouterPtr table = std::move(b).Build().router;
  holder.Store(table);
  // Load gives back the very table that was stored, not a copy.
  EXPECT_EQ(holder.Load(), table);
  RecordingWriter after;
  Serve(holder.AsHandler(), after, req);
  EXPECT_EQ(after.body, "x");
}

// The candidate index must pick exactly the route a plain first-match scan over the table picks.
TEST(RouterTest, IndexAgreesWithLinearFirstMatch) {
  // "#" becomes the segment's depth, so no template repeats a variable name.
  const std::vector<std::string> segs = {"a", "b", "ab", "{x#}", "{y#:[ab]+}", "{z#:.*}", "a{w#}"};
  // The fixed seed repeats the same templates and requests in each run, so a mismatch can be
  // reproduced.
  std::mt19937 rng(12345);
  // Gives 0 to n - 1; n must not be 0.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // What the reference scan needs to know of a route. An entry's index in specs is also its
  // position in the router's table.
  struct Spec {
    RouteTemplate path;
    bool post_only;
  };
  std::vector<Spec> specs;
  RouterBuilder b;
  for (int i = 0; i < 400; ++i) {
    std::string path;
    const size_t depth = 1 + pick(3);
    for (size_t d = 0; d < depth; ++d) {
      std::string seg = segs[pick(segs.size())];
      // At depth 1, for example, "{x#}" becomes "{x1}", so "/{x0}/{x1}" is valid where two equal
      // names would be refused.
      if (auto hash = seg.find('#'); hash != std::string::npos) seg.replace(hash, 1, std::to_string(d));
      path += "/" + seg;
    }
    // About a quarter of the routes are prefixes, and half of those get a trailing slash, so both
    // "/a" and "/a/" occur as prefixes.
    const bool prefix = pick(4) == 0;
    if (prefix && pick(2) == 0) path += "/";
    const bool post_only = pick(5) == 0;
    // value() relies on every generated template being valid, which the check for an empty error
    // list confirms for the builder too.
    specs.push_back(
        {RouteTemplate::Parse(path, prefix ? RouteTemplate::Kind::kPathPrefix : RouteTemplate::Kind::kPath)
             .value(),
         post_only});
    b.Handle({.path = path,
              .prefix = prefix,
              .methods = post_only ? Methods({"POST"}) : std::nullopt,
              .handler = Named(std::to_string(i))});
  }
  auto built = std::move(b).Build();
  ASSERT_TRUE(built.errors.empty());

  // The words mostly fit the patterns above, while "c" falls outside [ab]+, so that near misses
  // occur too.
  const std::vector<std::string> words = {"a", "b", "ab", "ba", "c", "aab"};
  for (int n = 0; n < 3000; ++n) {
    std::string path;
    // Up to four segments, one more than any template has, so that prefixes and ".*" must take in
    // the surplus.
    const size_t depth = 1 + pick(4);
    for (size_t d = 0; d < depth; ++d) path += "/" + words[pick(words.size())];
    if (pick(5) == 0) path += "/";
    const std::string method = pick(3) == 0 ? "POST" : "GET";

    // The reference answer: the first route that fits both path and method wins. A path that fits
    // with the wrong method turns 404 into 405, but the scan goes on, because a later route may
    // still take the request.
    std::string want = "404";
    for (size_t i = 0; i < specs.size(); ++i) {
      // Fresh for each route, so a failed match can't leave variables behind for the next.
      RouteVars vars;
      if (!specs[i].path.Match(path, vars)) continue;
      if (specs[i].post_only && method != "POST") {
        want = "405";
        continue;
      }
      want = std::to_string(i);
      break;
    }
    Request req = MakeRequest(method, path);
    RecordingWriter w;
    Serve(AsHandler(built.router), w, req);
    // Brings both sides to one form: the route's number on success, otherwise the status code.
    const std::string got = w.status == 200 ? w.body : std::to_string(w.status);
    // Stops at the first difference; the method and path in the message are enough to trace it.
    ASSERT_EQ(got, want) << method << " " << path;
  }
}

}  // namespace
}  // namespace quarvel::http
