#include "pkg/router/function_handler.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>

#include "lib/core/io_pool.h"
#include "lib/http/client/client.h"
#include "lib/http/mux.h"
#include "lib/http/server.h"
#include "pkg/utils/metrics/collector_registry.h"
#include "test/pkg/router/fakes.h"
#include "test/pkg/router/raw_client.h"

namespace quarvel::router {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeExecutor;
using testing::MakeFunction;
using testing::RawConn;

// The function: echoes the request head it got as "name: value" lines after a first line with the path;
// "/status/N" answers N; "/hang" never answers.
asio::awaitable<void> Upstream(http::ResponseWriter& w, http::Request& req) {
  if (req.path.starts_with("/status/")) {
    w.WriteHeader(std::stoi(req.path.substr(8)));
    co_return;
  }
  if (req.path == "/hang") {
    Error err = co_await WaitDone(req.ctx);
    err.IgnoreError();
    co_return;
  }
  std::string echo = "path: " + req.path + "\n";
  for (const auto& f : req.headers) echo += f.name + ": " + f.value + "\n";
  Error err = co_await w.Write(echo);
  err.IgnoreError();
}

class FunctionHandlerTest : public ::testing::Test {
 protected:
  FunctionHandlerTest() {
    pool_.Start();
    upstream_ =
        http::Server::Listen(pool_.io_context(), {.address = "127.0.0.1:0", .handler = Upstream}).value();
    executor_->SetAnswer({upstream_->address(), Error()});
    metrics_ = FunctionCallMetrics::Register(registry_).value();

    auto deps = std::make_shared<HandlerDeps>();
    deps->round_trip = RoundTripperDeps{
        .logger = log::Logger(),
        .params = std::make_shared<TransportParams>(TransportParams{.timeout = 50ms, .max_retries = 3}),
        .lookup = std::make_shared<ServiceLookup>(
            log::Logger(), std::make_shared<FunctionServiceMap>(log::Logger(), kServiceMapExpiry), executor_,
            throttler::MakeThrottler(30s), 1h),
        .transport = http::Client::Make(pool_.io_context().get_executor(),
                                        {.response_header_timeout = Duration::zero(), .proxy = nullptr})
                         .value(),
    };
    deps->metrics = metrics_;
    deps_ = deps;

    trigger_ = std::make_shared<v1::HTTPTrigger>(testing::NameTrigger("ns", "t", "fn"));
    trigger_->spec.relative_url = "/fn/{id}";
    http::RouterBuilder b;
    b.Handle({.path = "/fn/{id}", .handler = Handler(fn_, trigger_)});
    b.Handle({.path = "/pm/{rest:.*}", .handler = Handler(poolmgr_fn_, nullptr)});
    b.Handle({.path = "/quarvel-function/ns/fn", .prefix = true, .handler = Handler(fn_, nullptr)});
    holder_.Store(std::move(b).Build().router);
    router_ = http::Server::Listen(pool_.io_context(), {.address = "127.0.0.1:0",
                                                        .handler = holder_.AsHandler(),
                                                        .base_context = BackgroundWithClock(clock_)})
                  .value();
  }
  ~FunctionHandlerTest() override {
    router_->Close();
    upstream_->Close();
    pool_.Stop();
    pool_.Join();
  }

  http::Handler Handler(FunctionPtr fn, TriggerPtr trigger) {
    return MakeFunctionHandler({.logger = log::Logger(),
                                .deps = deps_,
                                .function = std::move(fn),
                                .http_trigger = std::move(trigger)});
  }
  std::string Exchange(const std::string& head) {
    RawConn c(router_->port());
    EXPECT_TRUE(c.Send(head));
    return c.ReadAll();
  }
  // The value of the series of `metric` with these labels in the registry's exposition; -1 when absent.
  double Metric(const std::string& metric, const std::string& name, const std::string& path,
                const std::string& code) {
    utils::metrics::CollectorRegistry scrape;
    EXPECT_FALSE(scrape.Register(registry_.Collectable()));
    const std::string text = scrape.Gather().value();
    const std::string labels = fmt::format(
        "{{code=\"{}\",function_name=\"{}\",function_namespace=\"ns\",method=\"GET\",path=\"{}\"}} ", code,
        name, path);
    const size_t at = text.find(metric + labels);
    if (at == std::string::npos) return -1;
    return std::stod(text.substr(at + metric.size() + labels.size()));
  }

  IoPool pool_{IoPool::Options{.io_threads = 2}};
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<FakeExecutor> executor_ = std::make_shared<FakeExecutor>();
  utils::metrics::MetricRegistry registry_;
  FunctionCallMetricsPtr metrics_;
  std::shared_ptr<const HandlerDeps> deps_;
  FunctionPtr fn_ = MakeFunction("ns", "fn");
  FunctionPtr poolmgr_fn_ = MakeFunction("ns", "pm", "1", v1::ExecutorTypePoolmgr);
  std::shared_ptr<v1::HTTPTrigger> trigger_;
  http::MutableRouter holder_;
  std::unique_ptr<http::Server> upstream_;
  std::unique_ptr<http::Server> router_;
};

constexpr char kCalls[] = "quarvel_function_calls_total";
constexpr char kErrors[] = "quarvel_function_errors_total";

TEST_F(FunctionHandlerTest, FunctionGetsItsIdentityAndRouteVariablesAsHeaders) {
  // Fields a client sends under the handler's names, in any case, are replaced; a request without them
  // gets them all the same.
  struct Case {
    std::string head;
    std::string id;
    std::string agent;
  } cases[] = {
      {"X-Quarvel-Function-Name: spoofed\r\n", "7", ""},
      {"x-quarvel-function-uid: spoofed\r\nUser-Agent: curl/8\r\n", "8", "curl/8"},
      {"User-Agent: curl/8\r\n", "9", "curl/8"},
      {"", "10", ""},
  };
  for (const Case& c : cases) {
    const std::string res = Exchange("GET /fn/" + c.id + "?q=1 HTTP/1.1\r\nHost: router.example:8080\r\n" +
                                     c.head + "Connection: close\r\n\r\n");
    ASSERT_EQ(testing::StatusOf(res), 200) << res;
    // A replaced field keeps the name the client wrote: names compare without case.
    auto lowered = [](std::string text) {
      for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return text;
    };
    const std::string lower = lowered(res);
    for (const std::string& want :
         {std::string("path: /\n"), "X-Quarvel-Params-Id: " + c.id + "\n",
          "X-Quarvel-Full-Url: /fn/" + c.id + "?q=1\n", std::string("X-Quarvel-Function-Name: fn\n"),
          std::string("X-Quarvel-Function-Namespace: ns\n"), std::string("X-Quarvel-Function-Uid: uid-fn\n"),
          std::string("X-Quarvel-Function-Resourceversion: 1\n"), "User-Agent: " + c.agent + "\n",
          std::string("Forwarded: host=router.example:8080;\n"),
          std::string("X-Forwarded-Host: router.example:8080\n")}) {
      EXPECT_NE(lower.find(lowered(want)), std::string::npos) << want << " in\n" << res;
    }
    EXPECT_EQ(res.find("spoofed"), std::string::npos) << res;
  }
  EXPECT_EQ(Metric(kCalls, "fn", "/fn/{id}", "200"), 4);
}

TEST_F(FunctionHandlerTest, AnswersAreCountedByStatus) {
  struct Case {
    std::string target;
    std::string path_label;
    int status;
    bool error;
  } cases[] = {
      {"/fn/x", "/fn/{id}", 200, false},
      {"/quarvel-function/ns/fn/status/404", "", 404, true},
      {"/quarvel-function/ns/fn/status/302", "", 302, false},
  };
  for (const Case& c : cases) {
    const std::string res = Exchange("GET " + c.target + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(testing::StatusOf(res), c.status) << c.target;
    const std::string code = std::to_string(c.status);
    EXPECT_EQ(Metric(kCalls, "fn", c.path_label, code), 1) << c.target;
    EXPECT_EQ(Metric(kErrors, "fn", c.path_label, code), c.error ? 1 : -1) << c.target;
  }
}

TEST_F(FunctionHandlerTest, FunctionThatNeverAnswersGetsGatewayTimeout) {
  RawConn c(router_->port());
  ASSERT_TRUE(c.Send("GET /quarvel-function/ns/fn/hang HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  // The attempt's deadline (the function's 60 s default) runs on the router's clock.
  ASSERT_TRUE(clock_->WaitForTimers(1, 5s));
  clock_->Advance(60s);
  const std::string res = c.ReadAll();
  EXPECT_EQ(testing::StatusOf(res), 504) << res;
  EXPECT_EQ(testing::BodyOf(res), "");
  EXPECT_EQ(Metric(kErrors, "fn", "", "504"), 1);
}

// A request gets its function's timeout from the rebuild's map, on the function's own route and on a
// weighted trigger's route, which looks up the function it picked.
TEST_F(FunctionHandlerTest, FunctionTimeoutComesFromTheMap) {
  auto timeouts = std::make_shared<const FunctionTimeoutMap>(FunctionTimeoutMap{{fn_->metadata.uid, 5}});
  auto weighted = std::make_shared<v1::HTTPTrigger>(testing::NameTrigger("ns", "w", "fn"));
  weighted->spec.prefix = "/w/";
  weighted->spec.function_reference.type = v1::FunctionReferenceTypeFunctionWeights;
  weighted->spec.function_reference.function_weights = {{"fn", 100}};
  const ResolveResult resolved{
      .type = ResolveResultType::kMultipleFunctions,
      .function_map = std::make_shared<const std::map<std::string, FunctionPtr>>(
          std::map<std::string, FunctionPtr>{{"fn", fn_}}),
      .distribution = std::make_shared<const std::vector<FunctionWeightDistribution>>(
          std::vector<FunctionWeightDistribution>{{.name = "fn", .weight = 100, .sum_prefix = 100}})};
  http::RouterBuilder b;
  b.Handle(
      {.path = "/quarvel-function/ns/fn/",
       .prefix = true,
       .handler = MakeFunctionHandler(
           {.logger = log::Logger(), .deps = deps_, .function = fn_, .function_timeout_map = timeouts})});
  b.Handle({.path = "/w/",
            .prefix = true,
            .handler = MakeFunctionHandler({.logger = log::Logger(),
                                            .deps = deps_,
                                            .http_trigger = weighted,
                                            .resolved = resolved,
                                            .function_timeout_map = timeouts})});
  holder_.Store(std::move(b).Build().router);
  for (const std::string target : {"/quarvel-function/ns/fn/hang", "/w/hang"}) {
    RawConn c(router_->port());
    ASSERT_TRUE(c.Send("GET " + target + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(clock_->WaitForTimers(1, 5s)) << target;
    clock_->Advance(5s);
    const std::string res = c.ReadAll();
    EXPECT_EQ(testing::StatusOf(res), 504) << target << "\n" << res;
  }
}

TEST_F(FunctionHandlerTest, ClientThatLeavesIsCountedAs499) {
  {
    RawConn c(router_->port());
    ASSERT_TRUE(c.Send("GET /quarvel-function/ns/fn/hang HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(clock_->WaitForTimers(1, 5s));  // the request reached the function
  }
  EXPECT_TRUE(test_support::Eventually([&] { return Metric(kErrors, "fn", "", "499") == 1; }));
  EXPECT_EQ(Metric(kCalls, "fn", "", "499"), 1);
}

TEST_F(FunctionHandlerTest, ExecutorRefusalsReachTheClient) {
  struct Case {
    Error lookup_error;
    int status;
  } cases[] = {
      {testing::TooManyRequests(), 429},
      {New("executor exploded"), 500},
  };
  for (const Case& c : cases) {
    executor_->SetAnswer({"", c.lookup_error});
    const std::string res = Exchange("GET /pm/x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(testing::StatusOf(res), c.status) << res;
    EXPECT_EQ(testing::BodyOf(res), "error sending request to function");
    EXPECT_EQ(Metric(kErrors, "pm", "", std::to_string(c.status)), 1);
  }
}

TEST_F(FunctionHandlerTest, OnlyAddressesFromTheCacheAreTapped) {
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(testing::StatusOf(Exchange("GET /fn/1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")), 200);
    EXPECT_EQ(testing::StatusOf(Exchange("GET /pm/1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")), 200);
  }
  // The first call of "fn" asked the executor, the second read the cache; "pm" never uses the cache.
  EXPECT_EQ(executor_->taps(), std::vector<std::string>{"fn http://" + upstream_->address()});
  EXPECT_TRUE(test_support::Eventually([&] { return executor_->untaps().size() == 2; }));
}

TEST_F(FunctionHandlerTest, WeightedTriggerWithoutAPickIsRefused) {
  auto weighted = std::make_shared<v1::HTTPTrigger>(*trigger_);
  weighted->spec.function_reference.type = v1::FunctionReferenceTypeFunctionWeights;
  http::RouterBuilder b;
  b.Handle(
      {.path = "/w",
       .handler = MakeFunctionHandler({.logger = log::Logger(), .deps = deps_, .http_trigger = weighted})});
  holder_.Store(std::move(b).Build().router);
  const std::string res = Exchange("GET /w HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(testing::StatusOf(res), 503) << res;
}

TEST(FunctionCallSiteTest, EveryCombinationIsCountedBeyondTheSeriesASiteKeeps) {
  // A route keeps the series of a few functions, methods and codes; the rest are counted all the same.
  utils::metrics::MetricRegistry registry;
  FunctionCallSite site(FunctionCallMetrics::Register(registry).value(), "/p");
  const std::vector<std::string> functions = {"a", "b", "c"};
  const std::vector<std::string> methods = {"GET", "POST", "PUT", "DELETE", "PATCH", "BREW"};
  const std::vector<int> codes = {200, 404, 503};
  for (int round = 0; round < 2; ++round) {
    for (const std::string& fn : functions) {
      for (const std::string& m : methods) {
        for (int code : codes) site.Record("ns", fn, m, code, 0.25);
      }
    }
  }
  utils::metrics::CollectorRegistry scrape;
  ASSERT_FALSE(scrape.Register(registry.Collectable()));
  const std::string text = scrape.Gather().value();
  auto value = [&](const std::string& metric, const std::string& fn, const std::string& m, int code) {
    const std::string series = fmt::format(
        "{}{{code=\"{}\",function_name=\"{}\",function_namespace=\"ns\",method=\"{}\",path=\"/p\"}} ", metric,
        code, fn, m);
    const size_t at = text.find(series);
    return at == std::string::npos ? -1 : std::stod(text.substr(at + series.size()));
  };
  for (const std::string& fn : functions) {
    for (const std::string& m : methods) {
      for (int code : codes) {
        EXPECT_EQ(value(kCalls, fn, m, code), 2) << fn << " " << m << " " << code;
        // A call that did not fail leaves no error series behind, not even one at zero.
        EXPECT_EQ(value(kErrors, fn, m, code), code >= 400 ? 2 : -1) << fn << " " << m << " " << code;
        EXPECT_EQ(value("quarvel_function_overhead_seconds_count", fn, m, code), 2) << fn << " " << m;
      }
    }
  }
}

TEST(CanaryBackendTest, PickFollowsTheRunningSums) {
  auto a = MakeFunction("ns", "a");
  auto b = MakeFunction("ns", "b");
  auto c = MakeFunction("ns", "c");
  auto d = MakeFunction("ns", "d");
  const std::map<std::string, FunctionPtr> fmap{{"a", a}, {"b", b}, {"c", c}, {"d", d}};
  using List = std::vector<FunctionWeightDistribution>;
  struct Case {
    const char* name;
    List list;
    int64_t r;
    FunctionPtr want;
  } cases[] = {
      {"one entry", {{"a", 5, 5}}, 3, a},
      {"all weights zero pick the last", {{"a", 0, 0}, {"b", 0, 0}}, 0, b},
      {"1/1: r=0 first", {{"a", 1, 1}, {"b", 1, 2}}, 0, a},
      {"1/1: r=1 second", {{"a", 1, 1}, {"b", 1, 2}}, 1, b},
      {"1/1: r=2 second", {{"a", 1, 1}, {"b", 1, 2}}, 2, b},
      {"zero weight last still gets r=total", {{"a", 100, 100}, {"b", 0, 100}}, 100, b},
      {"zero weight first never", {{"b", 0, 0}, {"a", 100, 100}}, 0, a},
      {"four entries", {{"a", 1, 1}, {"b", 1, 2}, {"c", 1, 3}, {"d", 1, 4}}, 4, d},
      {"four entries, middle", {{"a", 1, 1}, {"b", 1, 2}, {"c", 1, 3}, {"d", 1, 4}}, 2, c},
      {"negative total", {{"a", 5, 5}, {"b", -10, -5}}, 0, nullptr},
      {"name not in the map", {{"zz", 1, 1}}, 0, nullptr},
      {"empty list", {}, 0, nullptr},
  };
  for (const Case& cs : cases) {
    int64_t asked = -1;
    FunctionPtr got = GetCanaryBackend(fmap, cs.list, [&](int64_t max) {
      asked = max;
      return cs.r;
    });
    EXPECT_EQ(got, cs.want) << cs.name;
    if (!cs.list.empty() && cs.list.back().sum_prefix >= 0) {
      EXPECT_EQ(asked, cs.list.back().sum_prefix) << cs.name;
    }
  }
  // Every r of a four-entry list finds an entry.
  const List four{{"a", 3, 3}, {"b", 0, 3}, {"c", 2, 5}, {"d", 4, 9}};
  for (int64_t r = 0; r <= 9; ++r)
    EXPECT_NE(GetCanaryBackend(fmap, four, [r](int64_t) { return r; }), nullptr);
}

}  // namespace
}  // namespace quarvel::router
