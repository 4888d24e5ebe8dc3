/*
 * Checks the router's settings as read from the environment, and its server as seen by clients
 * that send bad, large or unfinished requests. The settings tests start from a full set of valid
 * variables, change some, and look at the result of ReadSettings and at the log. The server tests
 * run over loopback: a raw client connects to the router, whose table forwards POST /up to a small
 * upstream server that answers with the number of bytes it read. A fake executor names that
 * upstream's address.
 */
#include "pkg/router/start.h"

#include <gtest/gtest.h>

#include "lib/core/io_pool.h"
#include "lib/http/client/client.h"
#include "lib/log/sink.h"
#include "pkg/router/route_table.h"
#include "test/pkg/router/fakes.h"
#include "test/pkg/router/raw_client.h"
#include "test/support/scoped_env.h"

namespace quarvel::router {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::ScopedEnv;

class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() {
    log::Config c = log::ProductionConfig();
    c.sink = sink_;
    // With sampling on, repeated entries could be dropped, and a test here counts them.
    c.sampling.reset();
    logger_ = log::New(c);
  }
  // Every variable set to a valid value; a case then changes one.
  std::vector<std::unique_ptr<ScopedEnv>> Valid() {
    // The variables hold as long as the returned vector lives, so a test has to keep it in a
    // local; a dropped result would undo them at once.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (auto [k, v] :
         std::vector<std::pair<const char*, const char*>>{{"ROUTER_ROUND_TRIP_TIMEOUT", "50ms"},
                                                          {"ROUTER_ROUNDTRIP_TIMEOUT_EXPONENT", "2"},
                                                          {"ROUTER_ROUND_TRIP_KEEP_ALIVE_TIME", "30s"},
                                                          {"ROUTER_ROUND_TRIP_DISABLE_KEEP_ALIVE", "false"},
                                                          {"ROUTER_ROUND_TRIP_MAX_RETRIES", "10"},
                                                          {"DEBUG_ENV", "false"},
                                                          {"ROUTER_SVC_ADDRESS_MAX_RETRIES", "5"},
                                                          {"ROUTER_SVC_ADDRESS_UPDATE_TIMEOUT", "30s"},
                                                          {"ROUTER_UNTAP_SERVICE_TIMEOUT", "3600s"},
                                                          {"DISPLAY_ACCESS_LOG", "false"},
                                                          {"USE_ENCODED_PATH", "false"}}) {
      env.push_back(std::make_unique<ScopedEnv>(k, v));
    }
    return env;
  }
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger logger_;
};

TEST_F(SettingsTest, RequiredSettingsFailTheStartWithTheirMessage) {
  // The text is compared up to the prefix, because what follows the last colon is the parser's own
  // wording. A variable without a value and an empty one both appear as value('').
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::string prefix;
  } cases[] = {
      {"ROUTER_ROUND_TRIP_TIMEOUT", "5 s",
       "failed to parse timeout duration value('5 s') from 'ROUTER_ROUND_TRIP_TIMEOUT': "},
      {"ROUTER_ROUND_TRIP_TIMEOUT", "1", "failed to parse timeout duration value('1') from"},
      {"ROUTER_ROUNDTRIP_TIMEOUT_EXPONENT", "two",
       "failed to parse timeout exponent value('two') from 'ROUTER_ROUNDTRIP_TIMEOUT_EXPONENT': "},
      {"ROUTER_ROUND_TRIP_KEEP_ALIVE_TIME", std::nullopt,
       "failed to parse keep alive duration value('') from 'ROUTER_ROUND_TRIP_KEEP_ALIVE_TIME': "},
      {"ROUTER_ROUND_TRIP_DISABLE_KEEP_ALIVE", "yes",
       "failed to parse enable keep alive value('yes') from 'ROUTER_ROUND_TRIP_DISABLE_KEEP_ALIVE': "},
      {"ROUTER_ROUND_TRIP_MAX_RETRIES", "", "failed to parse max retries value('') from"},
      {"DEBUG_ENV", std::nullopt, "failed to parse debug env value('') from 'DEBUG_ENV': "},
      {"USE_ENCODED_PATH", "maybe", "error making router: "},
  };
  for (const Case& c : cases) {
    auto env = Valid();
    // Set after Valid, since the later setting of the same variable wins. It is also destroyed
    // first, before the value beneath it.
    ScopedEnv bad(c.name, c.value);
    Result<RouterSettings> s = ReadSettings(logger_);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_TRUE(s.error().Text().starts_with(c.prefix)) << s.error().Text();
  }
}

TEST_F(SettingsTest, ValuesAndDefaults) {
  auto env = Valid();
  ScopedEnv exponent("ROUTER_ROUNDTRIP_TIMEOUT_EXPONENT", "-1");  // accepted; the transport treats it as 1
  // A retry count that is no number does not stop the start, unlike the settings in the test
  // before: the default 5 is used, and the log names the variable, the value and the default.
  ScopedEnv count("ROUTER_SVC_ADDRESS_MAX_RETRIES", "lots");
  ScopedEnv keep("ROUTER_ROUND_TRIP_DISABLE_KEEP_ALIVE", "T");
  ScopedEnv time("ROUTER_ROUND_TRIP_TIMEOUT", "1h2m3.5s");
  Result<RouterSettings> s = ReadSettings(logger_);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->transport.timeout_exponent, -1);
  EXPECT_EQ(s->transport.svc_addr_retry_count, 5);
  EXPECT_TRUE(s->transport.disable_keep_alive);
  // 1h2m3.5s is 3600 + 120 + 3.5 = 3723.5 seconds: units can be joined, and a number may have a
  // fraction.
  EXPECT_EQ(s->transport.timeout, 1h + 2min + 3500ms);
  EXPECT_EQ(s->untap_service_timeout, 1h);
  const auto entries = sink_->Entries();
  // One entry in all: the other values, the exponent -1 included, are taken without a warning.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].find("ROUTER_SVC_ADDRESS_MAX_RETRIES"), std::string::npos);
  EXPECT_NE(entries[0].find("\"value\":\"lots\""), std::string::npos) << entries[0];
  EXPECT_NE(entries[0].find("\"default\":5"), std::string::npos) << entries[0];
}

// The router's server with its limits (times shortened) in front of a table with one trigger whose
// function echoes the size of what it got; whatever a client sends, the router answers or closes, and
// keeps serving.
class OutsideInputTest : public ::testing::Test {
 protected:
  OutsideInputTest() {
    pool_.Start();
    // Has to listen before SetAnswer, because port 0 lets the system pick a free port and the
    // address is known only after that.
    upstream_ = http::Server::Listen(
                    pool_.io_context(),
                    {.address = "127.0.0.1:0",
                     .handler = [](http::ResponseWriter& w, http::Request& req) -> asio::awaitable<void> {
                       Result<std::string> body = co_await req.body.ReadAll();
                       std::string size = body.ok() ? std::to_string(body->size()) : "failed";
                       Error err = co_await w.Write(size);
                       err.IgnoreError();
                     }})
                    .value();
    executor_->SetAnswer({upstream_->address(), Error()});
    auto deps = std::make_shared<HandlerDeps>();
    deps->round_trip = RoundTripperDeps{
        .logger = log::Logger(),
        .params = std::make_shared<TransportParams>(),
        .lookup = std::make_shared<ServiceLookup>(
            log::Logger(), std::make_shared<FunctionServiceMap>(log::Logger(), kServiceMapExpiry), executor_,
            throttler::MakeThrottler(30s), 1h),
        .transport = http::Client::Make(pool_.io_context().get_executor(), {.proxy = nullptr}).value(),
    };
    caches_->AddNamespace("ns");
    caches_->Put(testing::MakeFunction("ns", "fn"));
    auto trigger = std::make_shared<v1::HTTPTrigger>(testing::NameTrigger("ns", "t", "fn"));
    trigger->spec.relative_url = "/up";
    trigger->spec.methods = {"POST"};
    // The table goes into holder_ before the router listens, so the first request already finds
    // it. The functions list is empty, which leaves /up as the one route to fn.
    holder_.Store(BuildRouteTable({.logger = log::Logger(), .handler_deps = deps},
                                  {.triggers = {trigger}, .functions = {}}, resolver_));
    // Takes the options from RouterServerOptions and then tightens them. The limit of 4096 bytes
    // lies below the 8192-byte header that one case sends to get 431, and 300 ms ends a stalled
    // read soon enough for a test.
    http::ServerOptions o = RouterServerOptions("127.0.0.1:0", holder_.AsHandler());
    o.max_header_bytes = 4096;
    o.read_header_timeout = 300ms;
    o.read_body_idle_timeout = 300ms;
    router_ = http::Server::Listen(pool_.io_context(), std::move(o)).value();
  }
  // The servers close while the pool still runs, then the threads are joined, and after that the
  // members go. Destroying members earlier could leave a handler running on them.
  ~OutsideInputTest() override {
    router_->Close();
    upstream_->Close();
    pool_.Stop();
    pool_.Join();
  }
  bool StillServing() {
    // Uses a new connection with Connection: close, so that ReadAll ends with the reply instead of
    // waiting on a connection kept open.
    testing::RawConn c(router_->port());
    c.Send("GET /router-healthz HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    return testing::StatusOf(c.ReadAll()) == 200;
  }

  IoPool pool_{IoPool::Options{.io_threads = 2}};
  std::shared_ptr<testing::FakeExecutor> executor_ = std::make_shared<testing::FakeExecutor>();
  std::shared_ptr<testing::MapFunctionCaches> caches_ = std::make_shared<testing::MapFunctionCaches>();
  FunctionReferenceResolver resolver_{log::Logger(), caches_};
  http::MutableRouter holder_;
  std::unique_ptr<http::Server> upstream_;
  std::unique_ptr<http::Server> router_;
};

TEST_F(OutsideInputTest, BadRequestsGetTheirStatus) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"garbage", "\x01\x02 nonsense\r\n\r\n", 400},
      {"no version", "GET /up\r\n\r\n", 400},
      {"huge header", "POST /up HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(8192, 'a') + "\r\n\r\n", 431},
      {"bad length", "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: -4\r\n\r\n", 400},
      {"bad chunking",
       "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\nzz\r\n", 400},
      {"unknown route", "GET /nowhere HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 404},
      {"wrong method", "GET /up HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 405},
  };
  for (const Case& c : cases) {
    testing::RawConn conn(router_->port());
    conn.Send(c.request);
    EXPECT_EQ(testing::StatusOf(conn.ReadAll()), c.status) << c.name;
  }
  EXPECT_TRUE(StillServing());
}

TEST_F(OutsideInputTest, LargeBodyReachesTheFunctionWhole) {
  // 4 << 20 is 4194304 bytes, so the reply must be the text 4194304 if nothing was lost on the
  // way.
  const std::string body(4 << 20, 'b');
  testing::RawConn c(router_->port());
  ASSERT_TRUE(c.Send("POST /up HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body));
  const std::string res = c.ReadAll();
  EXPECT_EQ(testing::StatusOf(res), 200);
  EXPECT_EQ(testing::BodyOf(res), std::to_string(body.size()));
}

TEST_F(OutsideInputTest, StalledClientsAreCutOff) {
  const auto start = std::chrono::steady_clock::now();
  testing::RawConn head(router_->port());
  testing::RawConn body(router_->port());
  // Both connections stall at the same time, so their 300 ms limits run side by side:
  // read_header_timeout ends the first, read_body_idle_timeout the second.
  head.Send("POST /up HTTP/1.1\r\nHost: h\r\n");                                      // the head never ends
  body.Send("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nonly part");  // nor the body
  head.ReadAll();
  const std::string res = body.ReadAll();
  // Both connections end well within the read limit of the test's client (5 s), and the router goes on.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // Just 9 of the announced 100 bytes were sent, so a 200 would mean that a partial body had
  // passed as a whole one. Which other outcome the client sees is left open.
  EXPECT_NE(testing::StatusOf(res), 200);
  EXPECT_TRUE(StillServing());
}

}  // namespace
}  // namespace quarvel::router
