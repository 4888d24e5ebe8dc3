/*
 * Exercises the path of a routed request: look up a function's address, rewrite the request for
 * it, attempt it, and retry or give up depending on the error. Most fixture tests replace the
 * network with a scripted transport and the executor with a fake, then compare what each of them
 * saw. Coroutines run on the fixture's pool while the test thread waits on a future, so the
 * recorded lists are read after the trip has ended. Later tests cover path and header rewriting on
 * their own, and use real servers for body resending and per-thread connections.
 */
#include "pkg/router/round_tripper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>

#include "lib/core/io_pool.h"
#include "lib/core/net_error.h"
#include "lib/http/client/client.h"
#include "lib/http/server.h"
#include "lib/otel/span_processor.h"
#include "lib/otel/tracer.h"
#include "test/pkg/router/fakes.h"

namespace quarvel::router {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeExecutor;
using testing::MakeFunction;

// A failed dial means that no request bytes were sent, so the round tripper may try again with the
// same request.
Error Refused() {
  return MakeNetOpError("dial", "tcp", "10.0.0.7:8888", std::make_error_code(std::errc::connection_refused));
}
// Also a failed dial, but one that makes the round tripper count against a cached address before
// dropping it, where a refusal leads to a new lookup.
Error DialTimeout() {
  return MakeNetOpError("dial", "tcp", "10.0.0.7:8888", std::make_error_code(std::errc::timed_out));
}
// The operation is read, not dial: the connection existed and the function may have seen the
// request, so this one must not be retried.
Error Reset() {
  return MakeNetOpError("read", "tcp", "10.0.0.7:8888", std::make_error_code(std::errc::connection_reset));
}

// Answers attempts from a script (an error, or 200 once the script runs out) and records what each saw.
class ScriptedTransport final : public http::RoundTripper {
 public:
  // Copies the errors into a queue, which attempts consume from the front, one each.
  explicit ScriptedTransport(std::vector<Error> errors) : errors_(errors.begin(), errors.end()) {}
  asio::awaitable<Result<http::Response>> RoundTrip(http::Request& req) override {
    hosts.push_back(req.host);
    paths.push_back(req.path);
    // -1 records that the context carried no connect limit, which keeps that case apart from a
    // real limit of zero.
    connect_limits.push_back(http::ConnectTimeoutFrom(req.ctx).value_or(Duration(-1)));
    // Counted once the lists are filled but before the outcome is returned. A test that sees the
    // count rise thus knows the attempt was recorded, not that the pause after it has begun.
    attempts.fetch_add(1, std::memory_order_release);
    if (!errors_.empty()) {
      Error err = errors_.front();
      errors_.pop_front();
      co_return err;
    }
    http::Response res;
    res.status = 200;
    co_return res;
  }
  std::vector<std::string> hosts;
  std::vector<std::string> paths;
  std::vector<Duration> connect_limits;
  // What a test polls while attempts are under way: the lists are read only once the round trip is over.
  std::atomic<size_t> attempts{0};

 private:
  std::deque<Error> errors_;
};

class RoundTripperTest : public ::testing::Test {
 protected:
  // The pool must be running before a test blocks on a future, or nothing would carry the
  // coroutine forward.
  RoundTripperTest() {
    pool_.Start();
    executor_->SetAnswer({"10.0.0.7:8888", Error()});
  }
  ~RoundTripperTest() override {
    // Joining in the destructor body ends the threads before the members are destroyed, so no
    // coroutine is left running with references to `rt_` or `req_`.
    pool_.Stop();
    pool_.Join();
  }

  // Holds either `error` and `coded` or `status` and `body`; the other pair keeps its defaults. A
  // zero `status` therefore means that the trip ended in an error.
  struct Outcome {
    int status = 0;
    std::string error;
    std::string body;
    int coded = 0;
  };

  // Takes both arguments by reference, so the caller must keep them alive until the future is
  // ready. The body is read here, inside the coroutine, because reading it may suspend.
  static asio::awaitable<Outcome> Trip(RetryingRoundTripper& rt, http::Request& req) {
    Result<http::Response> res = co_await rt.RoundTrip(req);
    Outcome out;
    if (!res.ok()) {
      out.error = res.error().Text();
      out.coded = error::GetHTTPError(res.error()).first;
      co_return out;
    }
    out.status = res->status;
    Result<std::string> body = co_await res->body.ReadAll();
    if (body.ok()) out.body = *body;
    co_return out;
  }

  // Runs one round trip of `fn` with the given attempts' errors.
  Outcome Run(FunctionPtr fn, std::vector<Error> errors, Context ctx = Context::Background()) {
    // The transport and the round tripper are new for each run, so attempts and retries start from
    // zero. `executor_` and `lookup_` carry over, along with their counts and any cached address.
    transport_ = std::make_shared<ScriptedTransport>(std::move(errors));
    deps_.transport = transport_;
    rt_ = std::make_unique<RetryingRoundTripper>(deps_, std::move(fn), nullptr, 60s);
    req_ = http::Request{.method = "GET", .path = "/quarvel-function/ns/fn/x", .host = "router.example:8080"};
    req_.ctx = ctx;
    // Blocks until the trip is over. A test that has to act while attempts are under way must
    // start the coroutine itself.
    return asio::co_spawn(pool_.io_context(), Trip(*rt_, req_), asio::use_future).get();
  }

  IoPool pool_{IoPool::Options{.io_threads = 2}};
  std::shared_ptr<FakeExecutor> executor_ = std::make_shared<FakeExecutor>();
  // An exponent of 1 keeps every limit and pause at 1 ms, so retries cost little real time. Tests
  // change this object in place, and `deps_` sees it because it shares the pointer.
  std::shared_ptr<TransportParams> params_ = std::make_shared<TransportParams>(
      TransportParams{.timeout = 1ms, .timeout_exponent = 1, .max_retries = 10, .svc_addr_retry_count = 5});
  ServiceLookupPtr lookup_ = std::make_shared<ServiceLookup>(
      log::Logger(), std::make_shared<FunctionServiceMap>(log::Logger(), kServiceMapExpiry), executor_,
      throttler::MakeThrottler(30s), 1h);
  // Built from `params_` and `lookup_`, so it must stay below them. Tests still set the transport
  // before they construct a round tripper.
  RoundTripperDeps deps_{.logger = log::Logger(), .params = params_, .lookup = lookup_};
  std::shared_ptr<ScriptedTransport> transport_;
  std::unique_ptr<RetryingRoundTripper> rt_;
  http::Request req_;
};

// With this executor type an address is not reused between attempts: two refusals and one success
// make three lookups, of which two count as retries.
TEST_F(RoundTripperTest, RefusedConnectionsAskForTheAddressAgain) {
  Outcome out = Run(MakeFunction("ns", "fn", "1", v1::ExecutorTypePoolmgr), {Refused(), Refused()});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(executor_->lookups(), 3);
  EXPECT_EQ(rt_->total_retry(), 2);
  EXPECT_EQ(transport_->hosts, (std::vector<std::string>{"10.0.0.7:8888", "10.0.0.7:8888", "10.0.0.7:8888"}));
  EXPECT_EQ(transport_->paths[0], "/x");
  // The caller's own request is changed: its Host header now names the function's address instead
  // of router.example:8080.
  EXPECT_EQ(req_.headers.Get("Host"), "10.0.0.7:8888");
  // One release per address obtained, after the round trip.
  ASSERT_TRUE(test_support::Eventually([&] { return executor_->untaps().size() == 3; }));
  EXPECT_EQ(executor_->untaps()[0], "fn http://10.0.0.7:8888");
}

// A traced request's span tells each address lookup, each address obtained and each attempt, naming the
// function.
TEST_F(RoundTripperTest, TracedRequestRecordsLookupsAddressesAndAttempts) {
  auto exporter = std::make_shared<otel::InMemorySpanExporter>();
  otel::TracerProviderOptions options;
  options.sampler = otel::AlwaysOnSampler();
  options.processors.push_back(std::make_shared<otel::SimpleSpanProcessor>(exporter));
  otel::TracerProvider provider(std::move(options));
  // The span travels in `ctx`, which `Run` places on the request; that is how the round tripper
  // finds where to add its events.
  auto [ctx, span] = provider.GetTracer("test").Start(Context::Background(), "request");
  Outcome out = Run(MakeFunction("ns", "fn", "1", v1::ExecutorTypePoolmgr), {Refused()}, ctx);
  // The simple processor exports a span when it ends, so the exporter would still be empty without
  // this call.
  span->End();
  EXPECT_EQ(out.status, 200);

  ASSERT_EQ(exporter->Spans().size(), 1u);
  std::vector<std::string> events;
  for (const otel::Event& e : exporter->Spans()[0]->events) {
    std::string line = e.name;
    for (const otel::KeyValue& kv : e.attributes) {
      // `std::get` throws for another type, so this also requires each attribute to be a string,
      // the retry counter included.
      line += " " + std::string(kv.key.view()) + "=" + std::get<std::string>(kv.value);
    }
    events.push_back(line);
  }
  const std::string fn = " function-name=fn function-namespace=ns";
  // Both attempts show retryCounter=0 although the second follows a refusal, so this value is not
  // the number of attempts so far. The order also shows that the second attempt got its address
  // from a new lookup.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "getServiceEntry" + fn,
                        "serviceEntryReceived" + fn + " service-entry=http://10.0.0.7:8888",
                        "roundtrip" + fn + " function-url=http://10.0.0.7:8888/x retryCounter=0",
                        "getServiceEntry" + fn,
                        "serviceEntryReceived" + fn + " service-entry=http://10.0.0.7:8888",
                        "roundtrip" + fn + " function-url=http://10.0.0.7:8888/x retryCounter=0",
                    }));
}

TEST_F(RoundTripperTest, CachedAddressThatKeepsTimingOutIsDroppedAfterTheThreshold) {
  // Five timeouts match the `svc_addr_retry_count` of 5. Attempts 1 to 5 share the address of the
  // first lookup, and attempt 6 uses the second lookup and succeeds.
  Outcome out = Run(MakeFunction("ns", "fn"), std::vector<Error>(5, DialTimeout()));
  EXPECT_EQ(out.status, 200);
  // The first lookup fills the cache; the fifth timeout drops the entry (although this request stored it
  // rather than read it), so the sixth attempt asks the executor again.
  EXPECT_EQ(executor_->lookups(), 2);
  EXPECT_EQ(transport_->hosts.size(), 6u);
  // No release is expected here, unlike in the pool manager test, where every address obtained is
  // released once.
  EXPECT_TRUE(executor_->untaps().empty());
}

// `max_retries` limits attempts in total, not repeats after the first: 2 allows two attempts, 1
// allows no repeat, and 0 ends before the transport is reached. When attempts run out, the last
// attempt's own error is returned.
TEST_F(RoundTripperTest, AttemptsEndAsTheirErrorsSay) {
  struct Case {
    const char* name;
    int64_t max_retries;
    std::vector<Error> errors;
    std::string error;
    size_t attempts;
  } cases[] = {
      {"no attempts at all", 0, {}, "unable to get service url for connection", 0},
      {"a single attempt is not retried", 1, {Refused()}, Refused().Text(), 1},
      {"not a connect failure", 10, {Reset()}, Reset().Text(), 1},
      {"connect failure on the last attempt", 2, {Refused(), Refused()}, Refused().Text(), 2},
  };
  for (const Case& c : cases) {
    params_->max_retries = c.max_retries;
    Outcome out = Run(MakeFunction("ns", "fn", "1", v1::ExecutorTypePoolmgr), c.errors);
    EXPECT_EQ(out.error, c.error) << c.name;
    EXPECT_EQ(transport_->hosts.size(), c.attempts) << c.name;
  }
}

// Limits follow 100 ms times 3 to the power of the retry: 100, 300, 900, 2700. The pause after an
// attempt equals that attempt's limit, and the fourth attempt is the last, so no pause of 2700 ms
// follows.
TEST_F(RoundTripperTest, ConnectLimitsAndPausesGrowGeometrically) {
  params_->timeout = 100ms;
  params_->timeout_exponent = 3;
  params_->max_retries = 4;
  auto clock = std::make_shared<FakeClock>();
  auto fn = MakeFunction("ns", "fn", "1", v1::ExecutorTypePoolmgr);
  transport_ = std::make_shared<ScriptedTransport>(std::vector<Error>(4, Refused()));
  deps_.transport = transport_;
  rt_ = std::make_unique<RetryingRoundTripper>(deps_, fn, nullptr, 60s);
  req_ = http::Request{.method = "GET", .path = "/", .host = "h"};
  // Pauses are timed by the clock in the context, so the test decides when they end. `Run` would
  // block here with nobody left to advance that clock.
  req_.ctx = BackgroundWithClock(clock);
  auto done = asio::co_spawn(pool_.io_context(), Trip(*rt_, req_), asio::use_future);
  ASSERT_TRUE(test_support::Eventually([&] { return transport_->attempts.load() == 1; }));

  // After each failed attempt the next one comes exactly one pause later: 100 ms, 300 ms, 900 ms.
  for (Duration pause : {Duration(100ms), Duration(300ms), Duration(900ms)}) {
    const size_t before = transport_->attempts.load();
    // Advancing before the pause timer is set would waste the step: the timer would then count
    // from the later time and the attempt would not come when expected.
    ASSERT_TRUE(test_support::Eventually([&] { return clock->PendingTimers() >= 2; }));  // pause + deadline
    // Stopping 1 ms short shows that the attempt does not come early; the last millisecond then
    // has to release it.
    clock->Advance(pause - 1ms);
    EXPECT_EQ(transport_->attempts.load(), before);
    clock->Advance(1ms);
    ASSERT_TRUE(test_support::Eventually([&] { return transport_->attempts.load() == before + 1; }));
  }
  Outcome out = done.get();
  EXPECT_EQ(out.error, Refused().Text());
  EXPECT_EQ(transport_->connect_limits, (std::vector<Duration>{100ms, 300ms, 900ms, 2700ms}));
}

// Multiplying by 0 would make the second limit 5 ms * 0 = 0, leaving no time to connect. The limit
// stays at 5 ms instead.
TEST_F(RoundTripperTest, ExponentBelowOneKeepsTheFirstLimit) {
  params_->timeout = 5ms;
  params_->timeout_exponent = 0;
  params_->max_retries = 3;
  Run(MakeFunction("ns", "fn", "1", v1::ExecutorTypePoolmgr), {Refused(), Refused(), Refused()});
  EXPECT_EQ(transport_->connect_limits, (std::vector<Duration>{5ms, 5ms, 5ms}));
}

// A 429 stays an error in both settings. For a missing function the debug setting decides: off
// gives an error coded 500 without the cause, on gives a real response with status 404 and the
// message as its body.
TEST_F(RoundTripperTest, FailedLookupsAnswerByStatusAndDebugSetting) {
  struct Case {
    Error lookup_error;
    bool debug;
    int coded;   // the error's HTTP status, when an error
    int status;  // the made-up response's status, when one
  } cases[] = {
      {testing::TooManyRequests(), false, 429, 0},
      {testing::TooManyRequests(), true, 429, 0},
      {error::MakeError(error::ErrorNotFound, "no such function").ToError(), false, 500, 0},
      {error::MakeError(error::ErrorNotFound, "no such function").ToError(), true, 0, 404},
  };
  for (const Case& c : cases) {
    executor_->SetAnswer({"", c.lookup_error});
    // Must be set before `Run`, which builds the round tripper from `deps_`.
    deps_.is_debug_env = c.debug;
    Outcome out = Run(MakeFunction("ns", "fn", "1", v1::ExecutorTypePoolmgr), {});
    EXPECT_EQ(out.coded, c.coded);
    EXPECT_EQ(out.status, c.status);
    if (c.status != 0) {
      EXPECT_EQ(out.body, "no such function");
    }
    // A failed lookup leaves no address to try, so the transport must not have been called.
    EXPECT_TRUE(transport_->hosts.empty());
  }
}

// With a trigger, the prefix or else the relative URL is cut off, and an empty remainder becomes
// /. Without one, the internal /quarvel-function/ns/fn form is cut, and a path that does not match
// it gives /. An empty prefix counts as none, so /rel still maps to /.
TEST(TargetPathTest, PrefixIsTakenOffUnlessKept) {
  auto fn = MakeFunction("ns", "fn");
  auto with_prefix = [](std::optional<std::string> prefix, bool keep) {
    v1::HTTPTrigger t;
    t.spec.prefix = std::move(prefix);
    t.spec.keep_prefix = keep;
    t.spec.relative_url = "/rel";
    return t;
  };
  // The triggers are named locals because the table stores pointers to them, with null standing
  // for a request that has no trigger.
  const v1::HTTPTrigger api = with_prefix("/api", false);
  const v1::HTTPTrigger kept = with_prefix("/api", true);
  const v1::HTTPTrigger rel = with_prefix(std::nullopt, false);
  const v1::HTTPTrigger empty_prefix = with_prefix("", false);
  struct Case {
    std::string path;
    const v1::HTTPTrigger* trigger;
    std::string want;
  } cases[] = {
      {"/api/orders/7", &api, "/orders/7"},
      {"/api", &api, "/"},
      {"/api/orders/7", &kept, "/api/orders/7"},
      {"/rel", &rel, "/"},
      {"/rel", &empty_prefix, "/"},
      {"/quarvel-function/ns/fn/a/b", nullptr, "/a/b"},
      {"/quarvel-function/ns/fn", nullptr, "/"},
      {"/elsewhere", nullptr, "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(TargetPath(c.path, *fn, c.trigger), c.want) << c.path;
  // The namespace default is left out of the internal path, so the function name follows the first
  // segment directly.
  EXPECT_EQ(TargetPath("/quarvel-function/fn/z", *MakeFunction("default", "fn"), nullptr), "/z");
}

// A plain IPv6 host is quoted in Forwarded, while the IPv4-mapped form is not. If the request
// already has either header, neither is added or changed, and a host that cannot be parsed adds
// none. An absent header reads as "".
TEST(ForwardedHostTest, HeadersFollowTheHost) {
  struct Case {
    std::string host;
    std::vector<std::pair<std::string, std::string>> given;
    std::string forwarded;  // empty: no header added
    std::string x_forwarded_host;
  } cases[] = {
      {"example.com:8080", {}, "host=example.com:8080;", "example.com:8080"},
      {"[::1]:8080", {}, "host=\"[::1]:8080\";", "[::1]:8080"},
      {"[::ffff:10.0.0.1]:80", {}, "host=[::ffff:10.0.0.1]:80;", "[::ffff:10.0.0.1]:80"},
      {"10.0.0.1", {}, "host=10.0.0.1;", "10.0.0.1"},
      {"example.com", {{"Forwarded", "for=1.2.3.4"}}, "for=1.2.3.4", ""},
      {"example.com", {{"X-Forwarded-Host", "other"}}, "", "other"},
      {"bad host/", {}, "", ""},
  };
  // Twice each: the second request with a host gets what the first got.
  for (const Case& c : cases) {
    for (int request = 0; request < 2; ++request) {
      http::Request req;
      req.headers.Set("Host", c.host);
      for (const auto& [k, v] : c.given) req.headers.Set(k, v);
      AddForwardedHostHeader(req, log::Logger());
      EXPECT_EQ(req.headers.Get("Forwarded"), c.forwarded) << c.host << " request " << request;
      EXPECT_EQ(req.headers.Get("X-Forwarded-Host"), c.x_forwarded_host) << c.host << " request " << request;
    }
  }
}

// Through the real client: a refused connection to the first address, then the whole body reaches the
// second.
TEST_F(RoundTripperTest, BodyIsSentWholeAfterARefusedConnection) {
  auto upstream = http::Server::Listen(
                      pool_.io_context(),
                      {.address = "127.0.0.1:0",
                       .handler = [](http::ResponseWriter& w, http::Request& req) -> asio::awaitable<void> {
                         // Reads the whole body before answering, so the length of the echo tells
                         // how much of the payload arrived.
                         Result<std::string> body = co_await req.body.ReadAll();
                         std::string echo = body.ok() ? *body : std::string("read failed");
                         Error err = co_await w.Write(echo);
                         err.IgnoreError();
                       }})
                      .value();
  // A port that was just free: nothing listens there.
  std::string closed;
  {
    auto probe =
        http::Server::Listen(
            pool_.io_context(),
            {.address = "127.0.0.1:0",
             .handler = [](http::ResponseWriter&, http::Request&) -> asio::awaitable<void> { co_return; }})
            .value();
    closed = probe->address();
    probe->Close();
  }
  // The first lookup gives the closed port and the second the live server. This works because the
  // pool manager type asks again after a refusal.
  executor_->Script({{closed, Error()}, {upstream->address(), Error()}});
  deps_.transport = http::Client::Make(pool_.io_context().get_executor(), {.proxy = nullptr}).value();
  rt_ = std::make_unique<RetryingRoundTripper>(deps_, MakeFunction("ns", "fn", "1", v1::ExecutorTypePoolmgr),
                                               nullptr, 60s);
  // 200 * 1024 = 204800 bytes. Had the refused attempt used up part of the body, the echo would
  // come back shorter than this.
  const std::string payload(200 * 1024, 'q');
  req_ = http::Request{.method = "POST", .path = "/", .host = "h"};
  req_.body = http::Body::FromString(payload);
  Outcome out = asio::co_spawn(pool_.io_context(), Trip(*rt_, req_), asio::use_future).get();
  EXPECT_EQ(out.status, 200) << out.error;
  EXPECT_EQ(out.body.size(), payload.size());
  EXPECT_EQ(rt_->total_retry(), 1);
  upstream->Close();
}

// Each serving thread reaches functions (and the executor, through a second transport over the same
// threads) over connections of its own client, which it reuses; a call from elsewhere still goes through.
TEST(PerThreadTransportTest, EachThreadKeepsItsOwnConnections) {
  // The server has a pool of its own, so the serving threads do nothing here but make calls.
  IoPool upstream_pool{IoPool::Options{.io_threads = 1}};
  upstream_pool.Start();
  // Answers with the client's address as it sees it: one per connection.
  auto upstream = http::Server::Listen(
                      upstream_pool.io_context(),
                      {.address = "127.0.0.1:0",
                       .handler = [](http::ResponseWriter& w, http::Request& req) -> asio::awaitable<void> {
                         Error err = co_await w.Write(req.remote_addr);
                         err.IgnoreError();
                       }})
                      .value();
  // `per_thread_contexts` gives each of the two threads its own context, which lets the test
  // choose the calling thread through `io_context(i)`.
  auto serving = std::make_shared<IoPool>(IoPool::Options{.io_threads = 2, .per_thread_contexts = true});
  const std::vector<std::shared_ptr<PerThreadTransport>> transports = {
      PerThreadTransport::Make(serving, {.proxy = nullptr}).value(),
      PerThreadTransport::Make(serving, {.proxy = nullptr}).value()};
  serving->Start();

  const std::string url = "http://" + upstream->address() + "/";
  for (const std::shared_ptr<PerThreadTransport>& transport : transports) {
    SCOPED_TRACE(transport == transports[0] ? "first transport" : "second transport");
    // The coroutine uses the lambda's captures by reference, so the lambda and `transport` must
    // outlive it. Waiting on the future after every launch ensures that.
    auto call = [&]() -> asio::awaitable<std::string> {
      Result<http::Request> req = http::NewRequest(Context::Background(), "GET", url);
      if (!req.ok()) co_return "bad request";
      Result<http::Response> res = co_await transport->RoundTrip(*req);
      if (!res.ok()) co_return res.error().Text();
      Result<std::string> body = co_await res->body.ReadAll();
      co_return body.ok() ? *body : body.error().Text();
    };
    // One call after the other, each thread twice: a client shared by the threads would hand the second
    // thread the first one's idle connection.
    std::vector<std::vector<std::string>> peers(2);
    for (int round = 0; round < 2; ++round) {
      // Calls go thread 0, thread 1, thread 0, thread 1, and `peers[i]` collects the two answers
      // of thread i.
      for (size_t i = 0; i < 2; ++i) {
        peers[i].push_back(asio::co_spawn(serving->io_context(i), call(), asio::use_future).get());
      }
    }
    for (const std::vector<std::string>& p : peers) {
      EXPECT_EQ(p[0], p[1]) << "a thread's second call did not reuse its connection";
      // A failed call returns its error text, and two equal error texts would pass the comparison
      // above. Requiring an address rules that out.
      EXPECT_NE(p[0].find("127.0.0.1:"), std::string::npos) << p[0];
    }
    EXPECT_NE(peers[0][0], peers[1][0]) << "two threads shared a connection";

    // This thread belongs to neither serving context, so the transport has no client set aside for
    // it. The call must still succeed, whichever connection it uses.
    IoPool elsewhere{IoPool::Options{.io_threads = 1}};
    elsewhere.Start();
    const std::string other = asio::co_spawn(elsewhere.io_context(), call(), asio::use_future).get();
    EXPECT_NE(other.find("127.0.0.1:"), std::string::npos) << other;
    elsewhere.Stop();
    elsewhere.Join();
  }

  // The calling side stops first, so no serving thread is running when the server closes and its
  // pool ends.
  serving->Stop();
  serving->Join();
  upstream->Close();
  upstream_pool.Stop();
  upstream_pool.Join();
}

}  // namespace
}  // namespace quarvel::router
