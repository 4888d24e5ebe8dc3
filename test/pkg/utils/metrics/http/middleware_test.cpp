/*
 * Sends requests through HTTPMetricMiddleware, mostly mounted on a router, and reads the counts
 * back as a scraper would, by gathering the registry and parsing the text. The fixture holds the
 * registry, the metrics and the helpers for both directions. The tests cover the path label and
 * status a request is counted under, the in-flight gauge during and after a request, and requests
 * with unusual methods, without a route, with a throwing handler or upgrading to a websocket.
 */
#include "pkg/utils/metrics/http/middleware.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/http/mux.h"
#include "pkg/utils/metrics/collector_registry.h"
#include "test/lib/http/recording_writer.h"
#include "test/pkg/utils/metrics/exposition.h"

namespace quarvel::utils::metrics {
namespace {

using ::quarvel::http::test_support::MakeRequest;
using ::quarvel::http::test_support::RecordingWriter;
using ::quarvel::http::test_support::Serve;
using testing::Exposition;
using testing::Labels;
using testing::ParseExposition;
namespace asio = boost::asio;

// Metrics of a registry of the test's own, so counts start at zero.
class HTTPMetricMiddlewareTest : public ::testing::Test {
 protected:
  // Builds a new CollectorRegistry on each call, because registering the same collector twice in
  // one would fail. The metrics live in registry_, so nothing is lost between scrapes.
  Exposition Scrape() const {
    CollectorRegistry collectors;
    EXPECT_TRUE(collectors.Register(registry_.Collectable()).ok());
    Result<std::string> text = collectors.Gather();
    EXPECT_TRUE(text.ok()) << text.error().Text();
    // A failed gathering has been reported above; the empty text merely lets the test go on with
    // no families.
    return ParseExposition(text.value_or(""));
  }
  // Gives nullopt both for a missing family and for a missing sample, so comparing the result with
  // a number fails the test instead of throwing. `family` and `sample` differ for histograms,
  // whose count is a sample with the suffix _count.
  std::optional<double> Value(const std::string& family, const std::string& sample,
                              const Labels& labels) const {
    const Exposition e = Scrape();
    if (!e.families.contains(family)) return std::nullopt;
    return e.families.at(family).Value(sample, labels);
  }
  // The labels must match exactly, so a sample with further labels would not be found.
  std::optional<double> Total(const std::string& path, const std::string& method,
                              const std::string& code) const {
    return Value("http_requests_total", "http_requests_total",
                 {{"path", path}, {"method", method}, {"code", code}});
  }

  // The returned middleware refers to this fixture and its metrics_, so a router built with it
  // must not be used after the fixture is gone.
  http::Middleware Middleware() {
    return [this](http::Handler next) { return HTTPMetricMiddleware(std::move(next), metrics_); };
  }

  // Drops the recorded answer, since these tests look only at the metrics.
  void Request(const http::RouterPtr& router, http::Request req) {
    RecordingWriter w;
    Serve(http::AsHandler(router), w, req);
  }

  MetricRegistry registry_;
  // Must stay below registry_: members are initialised in declaration order, and this one
  // registers its families there.
  HTTPMetrics metrics_ = Must(HTTPMetrics::Register(registry_));
};

TEST_F(HTTPMetricMiddlewareTest, CountsUnderTheRouteTemplateWithTheAnsweredStatus) {
  std::optional<double> in_flight_during;
  http::RouterBuilder b;
  b.Use(Middleware());
  b.Handle({.path = "/fn/{name}",
            .handler = [&](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
              // Scrapes from inside the handler, the only place where the gauge can be seen
              // raised.
              in_flight_during = Value("http_requests_in_flight", "http_requests_in_flight",
                                       {{"path", "/fn/{name}"}, {"method", "GET"}});
              (co_await w.Write("body without a status")).IgnoreError();
            }});
  b.Handle({.path = "/api/",
            .prefix = true,
            .handler = [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
              w.WriteHeader(202);
              co_return;
            }});
  b.Handle({.path = "/late", .handler = [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
              (co_await w.Write("x")).IgnoreError();
              w.WriteHeader(500);  // too late: the client got 200
            }});
  auto router = std::move(b).Build().router;

  // GET /fn/a and GET /fn/b fall together under "/fn/{name}" and give 2, while the POST gets a
  // series of its own.
  Request(router, MakeRequest("GET", "/fn/a"));
  EXPECT_EQ(in_flight_during, 1);
  Request(router, MakeRequest("GET", "/fn/b"));
  Request(router, MakeRequest("POST", "/fn/a"));
  Request(router, MakeRequest("GET", "/api/deep/path"));
  Request(router, MakeRequest("GET", "/late"));

  EXPECT_EQ(Total("/fn/{name}", "GET", "200"), 2);
  EXPECT_EQ(Total("/fn/{name}", "POST", "200"), 1);
  // A prefix route is counted under its prefix, so /api/deep/path appears as "/api/".
  EXPECT_EQ(Total("/api/", "GET", "202"), 1);
  EXPECT_EQ(Total("/late", "GET", "200"), 1);
  // Back to 0 rather than absent: the series stays after the requests have ended.
  EXPECT_EQ(Value("http_requests_in_flight", "http_requests_in_flight",
                  {{"path", "/fn/{name}"}, {"method", "GET"}}),
            0);
  // The duration series has no status label, so its count covers both GET requests of this route.
  EXPECT_EQ(Value("http_requests_duration_seconds", "http_requests_duration_seconds_count",
                  {{"path", "/fn/{name}"}, {"method", "GET"}}),
            2);
  // No concrete path becomes a label.
  for (const auto& [name, family] : Scrape().families) {
    for (const auto& sample : family.samples) {
      // The template "/fn/{name}" does not contain "/fn/a", so a match here could only come from a
      // request's own path. Samples without a path label pass.
      EXPECT_TRUE(!sample.labels.contains("path") ||
                  sample.labels.at("path").find("/fn/a") == std::string::npos)
          << name;
      EXPECT_TRUE(!sample.labels.contains("path") || sample.labels.at("path") != "/api/deep/path") << name;
    }
  }
}

TEST_F(HTTPMetricMiddlewareTest, EveryMethodAndStatusOfARouteIsCountedBeyondTheSeriesItKeeps) {
  // A route keeps the series of a few methods and statuses; the rest (clients choose the method) are
  // counted all the same, each under its own labels.
  http::RouterBuilder b;
  b.Use(Middleware());
  b.Handle({.path = "/status/{code}",
            .handler = [](http::ResponseWriter& w, http::Request& req) -> asio::awaitable<void> {
              // The route's only variable is the wanted status: /status/404 makes the handler
              // answer 404.
              w.WriteHeader(std::stoi(req.route.vars.front().second));
              co_return;
            }});
  auto router = std::move(b).Build().router;
  std::vector<std::string> methods;
  for (int m = 0; m < 12; ++m) methods.push_back("M" + std::to_string(m));
  const std::vector<int> codes = {200, 201, 202, 204, 301, 302, 400, 404, 500, 503, 504};
  // 12 methods and 11 statuses make 132 label sets, each requested once per round. The second
  // round shows that a label set seen before adds to its old series, whether or not the route
  // keeps it at hand.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& m : methods) {
      for (int code : codes) Request(router, MakeRequest(m, "/status/" + std::to_string(code)));
    }
  }
  for (const std::string& m : methods) {
    for (int code : codes) EXPECT_EQ(Total("/status/{code}", m, std::to_string(code)), 2) << m << " " << code;
    EXPECT_EQ(Value("http_requests_in_flight", "http_requests_in_flight",
                    {{"path", "/status/{code}"}, {"method", m}}),
              0);
    // Summed over the statuses: 2 rounds of 11 codes give 22 for each method.
    EXPECT_EQ(Value("http_requests_duration_seconds", "http_requests_duration_seconds_count",
                    {{"path", "/status/{code}"}, {"method", m}}),
              2 * codes.size());
  }
}

TEST_F(HTTPMetricMiddlewareTest, RequestsWithoutARouteShareOneLabel) {
  // Outside a route table (or with a route that has no template) there is no template to count under.
  http::Handler handler = HTTPMetricMiddleware(
      [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
        w.WriteHeader(404);
        co_return;
      },
      metrics_);
  for (const char* path : {"/secret/1", "/secret/2", "/x"}) {
    http::Request req = MakeRequest("GET", path);
    RecordingWriter w;
    Serve(handler, w, req);
  }
  EXPECT_EQ(Total(std::string(kUnmatchedPathLabel), "GET", "404"), 3);
  // Three different paths leave a single series, so unmatched requests cannot add one series per
  // path.
  EXPECT_EQ(Scrape().families.at("http_requests_total").samples.size(), 1u);
}

TEST_F(HTTPMetricMiddlewareTest, ThrowingHandlerIsStillCounted) {
  http::RouterBuilder b;
  b.Use(Middleware());
  b.Handle({.path = "/boom", .handler = [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
              w.WriteHeader(503);
              throw std::runtime_error("handler failed");
              // Not reached, but it makes the lambda a coroutine, so the exception is thrown while
              // the handler is awaited and not when it is called.
              co_return;
            }});
  auto router = std::move(b).Build().router;
  // The middleware records the request and lets the exception go on to the caller.
  EXPECT_THROW(Request(router, MakeRequest("GET", "/boom")), std::runtime_error);
  // The status is the 503 the handler set before it threw.
  EXPECT_EQ(Total("/boom", "GET", "503"), 1);
  // The gauge has to come down on the exception path too, or each failed request would leave it
  // one too high.
  EXPECT_EQ(
      Value("http_requests_in_flight", "http_requests_in_flight", {{"path", "/boom"}, {"method", "GET"}}), 0);
}

TEST_F(HTTPMetricMiddlewareTest, WebsocketUpgradesAreNotMeasured) {
  bool served = false;
  http::RouterBuilder b;
  b.Use(Middleware());
  b.Handle({.path = "/ws", .handler = [&](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
              served = true;
              w.WriteHeader(101);
              co_return;
            }});
  auto router = std::move(b).Build().router;
  http::Request req = MakeRequest("GET", "/ws");
  req.headers.Set("Upgrade", "websocket");
  req.headers.Set("Connection", "Upgrade");
  Request(router, std::move(req));
  // Shows that the upgrade did reach the handler, so the empty families below do not merely mean
  // that nothing ran.
  EXPECT_TRUE(served);
  for (const auto& [name, family] : Scrape().families) {
    // Not even an in-flight series with value 0 may exist, so the upgrade must be recognised
    // before a gauge is touched.
    EXPECT_TRUE(family.samples.empty()) << name << " has samples";
  }

  // The same path with a capitalised protocol name is no websocket request, and is counted.
  http::Request other = MakeRequest("GET", "/ws");
  other.headers.Set("Upgrade", "WebSocket");
  other.headers.Set("Connection", "Upgrade");
  Request(router, std::move(other));
  // The handler answers 101 as before, so the choice rests on the request's headers and not on the
  // status.
  EXPECT_EQ(Total("/ws", "GET", "101"), 1);
}

}  // namespace
}  // namespace quarvel::utils::metrics
