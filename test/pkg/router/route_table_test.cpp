/*
 * Builds route tables from hand-made triggers and functions and checks which route a request gets,
 * with and without authentication. A test passes its triggers to the fixture's Build, which hands
 * them with two fixed functions and an auth setting to BuildRouteTable. Decide then asks the
 * router for its choice alone, while Serve runs the whole handler and records status and body.
 * Functions are resolved from in-memory caches, so the tests need no cluster and no network.
 */
#include "pkg/router/route_table.h"

#include <gtest/gtest.h>

#include "pkg/router/auth.h"
#include "test/lib/http/recording_writer.h"
#include "test/pkg/router/fakes.h"
#include "test/support/scoped_env.h"

namespace quarvel::router {
namespace {

using http::test_support::MakeRequest;
using http::test_support::RecordingWriter;
using testing::MakeFunction;

// The trigger lives in namespace ns and points at function fn, which the fixture knows. The single
// method is a field of its own beside the list, and a route answers to both: {"get"} with "PUT"
// matches GET and PUT.
std::shared_ptr<v1::HTTPTrigger> Trigger(std::string name, std::string relative_url,
                                         std::optional<std::string> prefix, std::vector<std::string> methods,
                                         std::string method = "") {
  auto t = std::make_shared<v1::HTTPTrigger>(testing::NameTrigger("ns", std::move(name), "fn"));
  t->spec.relative_url = std::move(relative_url);
  t->spec.prefix = std::move(prefix);
  t->spec.methods = std::move(methods);
  t->spec.method = std::move(method);
  return t;
}

class RouteTableTest : public ::testing::Test {
 protected:
  // Only ns/fn is in the caches, since these serve to resolve a trigger's function. The function
  // dfn reaches the table through RouteTableInput alone, which is enough for its /quarvel-function
  // route.
  RouteTableTest() {
    caches_->AddNamespace("ns");
    caches_->AddNamespace("default");
    caches_->Put(MakeFunction("ns", "fn"));
  }

  http::RouterPtr Build(std::vector<TriggerPtr> triggers, bool auth = false) {
    RouteTableInput input{.triggers = std::move(triggers),
                          .functions = {MakeFunction("ns", "fn"), MakeFunction("default", "dfn")}};
    input.config.auth = {.is_enabled = auth, .auth_uri_path = "/auth/login", .jwt_expiry_time = 60};
    // Empty handler dependencies are enough because no test here lets a request get as far as
    // calling a function.
    return BuildRouteTable({.logger = log::Logger(), .handler_deps = std::make_shared<HandlerDeps>()}, input,
                           resolver_);
  }
  // The status the table decides on without serving: 0 for a matched route.
  static int Decide(const http::RouterPtr& router, const std::string& method, const std::string& target) {
    http::Request req = MakeRequest(method, target);
    http::Router::Decision d = router->Decide(req);
    return d.handler != nullptr ? 0 : d.status;
  }
  static std::pair<int, std::string> Serve(const http::RouterPtr& router, const std::string& method,
                                           const std::string& target, const std::string& authorization = "") {
    http::Request req = MakeRequest(method, target);
    if (!authorization.empty()) req.headers.Set("Authorization", authorization);
    RecordingWriter w;
    http::test_support::Serve(http::AsHandler(router), w, req);
    return {w.status, w.body};
  }

  std::shared_ptr<testing::MapFunctionCaches> caches_ = std::make_shared<testing::MapFunctionCaches>();
  FunctionReferenceResolver resolver_{log::Logger(), caches_};
};

TEST_F(RouteTableTest, RoutesMatchAsTheirTriggersSay) {
  auto missing = Trigger("missing", "/missing", std::nullopt, {"GET"});
  // The caches hold no function of this name, so the trigger gets no route and a request for its
  // path ends in 404.
  missing->spec.function_reference.name = "nope";
  http::RouterPtr r = Build({
      Trigger("api", "", "/api", {"GET"}),
      Trigger("slash", "", "/p/", {"POST"}),
      Trigger("vars", "/fn/{id:[0-9]+}", std::nullopt, {"get"}, "PUT"),
      Trigger("none", "/none", std::nullopt, {}),
      missing,
  });
  // A prefix matches whole path segments: /api takes /api/orders/7 but not /apix, and /p/ with its
  // slash does not take /p. A known path with the wrong method gives 405, an unknown path 404.
  // Function dfn is in the default namespace, so its internal path leaves the namespace out.
  struct Case {
    const char* method;
    const char* target;
    int want;  // 0: a route serves it
  } cases[] = {
      {"GET", "/api", 0},
      {"GET", "/api/orders/7", 0},
      {"GET", "/apix", 404},
      {"POST", "/api", 405},
      {"POST", "/p/", 0},
      {"POST", "/p/x/y", 0},
      {"POST", "/p", 404},
      {"GET", "/fn/7", 0},
      {"PUT", "/fn/7", 0},
      {"GET", "/fn/x", 404},
      {"GET", "/none", 405},  // an empty method list matches no method
      {"GET", "/missing", 404},
      {"GET", "/", 0},
      {"DELETE", "/quarvel-function/ns/fn", 0},
      {"GET", "/quarvel-function/ns/fn/deeper/path", 0},
      {"GET", "/quarvel-function/dfn", 0},
      {"GET", "/quarvel-function/ns/fnx", 404},
      {"GET", "/router-healthz", 0},
      {"GET", "/_version", 0},
      {"POST", "/router-healthz", 405},
      {"POST", "/auth/login", 404},  // no login route without authentication
      {"GET", "/a//b", 301},
  };
  for (const Case& c : cases) EXPECT_EQ(Decide(r, c.method, c.target), c.want) << c.method << " " << c.target;
}

TEST_F(RouteTableTest, TriggerTakesTheHomeRouteOnlyForExactlyGetWithoutPrefix) {
  // Comparing sizes with a table without triggers shows whether the default home route was kept: a
  // trigger that replaces it leaves the size equal, one that stands beside it adds 1.
  const size_t base = Build({})->size();  // home, internal routes, health, version
  struct Case {
    TriggerPtr trigger;
    size_t extra_routes;
  } cases[] = {
      {Trigger("home", "/", std::nullopt, {"GET"}), 0},          // replaces the default home route
      {Trigger("home", "/", std::nullopt, {"GET", "POST"}), 1},  // both routes
      {Trigger("home", "/", std::string(""), {"GET"}), 1},       // a prefix set, though empty
      {Trigger("home", "/", std::nullopt, {"GET"}, "GET"), 0},   // the method is not doubled
  };
  for (const Case& c : cases) EXPECT_EQ(Build({c.trigger})->size(), base + c.extra_routes);
}

TEST_F(RouteTableTest, WithAuthenticationOnlyLoginAndHealthRoutesAreOpen) {
  test_support::ScopedEnv key("JWT_SIGNING_KEY", "sekrit");
  test_support::ScopedEnv user("AUTH_USERNAME", "admin");
  test_support::ScopedEnv pass("AUTH_PASSWORD", "pw");
  // Signed with the same key as JWT_SIGNING_KEY, so /_version gives 200 with it and 401 without.
  const std::string token = "Bearer " + SignToken({"", 4000000000, 0}, "sekrit");
  http::RouterPtr plain = Build({}, true);
  struct Case {
    const char* method;
    const char* target;
    std::string authorization;
    int want;
  } cases[] = {
      {"GET", "/router-healthz", "", 200},
      {"POST", "/auth/login", "", 400},  // reached the login handler (an empty body)
      {"GET", "/auth/login", "", 405},
      {"GET", "/", "", 401},
      {"GET", "/_version", "", 401},
      {"GET", "/_version", token, 200},
      {"GET", "/quarvel-function/ns/fn", "", 401},
      {"GET", "/nowhere", "", 404},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Serve(plain, c.method, c.target, c.authorization).first, c.want) << c.method << " " << c.target;
  }

  // A trigger whose path is the health path (or that covers everything) does not inherit its exemption.
  http::RouterPtr shadowed = Build(
      {Trigger("h", "/router-healthz", std::nullopt, {"GET"}), Trigger("all", "", "/", {"POST"})}, true);
  // The trigger's route is found before the fixed health route of the same path, so the request
  // needs a token. In the same way the prefix / with POST takes /auth/login from the login
  // handler, which would have given 400 for an empty body.
  EXPECT_EQ(Serve(shadowed, "GET", "/router-healthz").first, 401);
  EXPECT_EQ(Serve(shadowed, "POST", "/auth/login").first, 401);
}

TEST_F(RouteTableTest, FixedEndpointsAnswer) {
  http::RouterPtr r = Build({});
  EXPECT_EQ(Serve(r, "GET", "/router-healthz"), std::make_pair(200, std::string()));
  EXPECT_EQ(Serve(r, "GET", "/"), std::make_pair(200, std::string()));
  // Served by hand because the fixture's Serve returns just status and body, and the content type
  // is checked as well.
  http::Request req = MakeRequest("GET", "/_version");
  RecordingWriter w;
  http::test_support::Serve(http::AsHandler(r), w, req);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_NE(w.body.find("\"Build\""), std::string::npos) << w.body;
}

}  // namespace
}  // namespace quarvel::router
