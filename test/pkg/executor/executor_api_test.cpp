/*
 * Drives the executor's HTTP API through a real server on the loopback address, with scripted
 * executor types in place of real ones, and checks status, body and the calls that reached each
 * type. The fixture builds one executor with a "newdeploy" and a "poolmgr" fake, so each test
 * starts with empty caches and counters. Tests of concurrent requests follow one order: close the
 * fake's gate, start a request, wait until the counters show where it stands, act, then open the
 * gate. The last tests check the specialisation deadline and the shape of instance ids without a
 * server.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/io_pool.h"
#include "lib/http/client/client.h"
#include "lib/http/server.h"
#include "pkg/apis/core/v1/codec.h"
#include "pkg/executor/executor.h"
#include "test/pkg/executor/fake_executor_type.h"
#include "test/support/eventually.h"

namespace quarvel::executor {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeExecutorType;

// Builds the JSON body of a request. The uid is the key of the fake's cache, the resource version
// tells two versions of one function apart, and the namespace "ns" shows up as the suffix of the
// created addresses, as in "hello-1.ns".
std::string Fn(const std::string& name, const std::string& uid, const std::string& rv,
               const std::string& type, bool once_only = false, int64_t specialization_timeout = 0) {
  v1::Function fn;
  fn.metadata.name = name;
  fn.metadata.namespace_ = "ns";
  fn.metadata.uid = uid;
  fn.metadata.resource_version = rv;
  fn.spec.invoke_strategy.execution_strategy.executor_type = type;
  fn.spec.invoke_strategy.execution_strategy.specialization_timeout = specialization_timeout;
  fn.spec.once_only = once_only;
  return v1::Marshal(fn);
}

// A negative status is not from the server: -1 means the request could not be built or sent, or no
// response came, and -2 that the wait timed out. The body then holds the reason.
struct Answer {
  int status = 0;
  std::string body;
};

// The parameters are taken by value because the coroutine outlives the call that starts it;
// references to the caller's strings would dangle after the first suspension.
asio::awaitable<Answer> Call(http::ClientPtr client, Context ctx, std::string method, std::string url,
                             std::string body) {
  Result<http::Request> req = http::NewRequest(ctx, method, url, http::Body::FromString(body));
  if (!req.ok()) co_return Answer{-1, req.error().Text()};
  Result<http::Response> resp = co_await client->RoundTrip(*req);
  if (!resp.ok()) co_return Answer{-1, resp.error().Text()};
  // If reading the body fails, the server's status is kept and the error text takes the place of
  // the body.
  Result<std::string> text = co_await resp->body.ReadAll();
  co_return Answer{resp->status, text.ok() ? *text : text.error().Text()};
}

class ExecutorApiTest : public ::testing::Test {
 protected:
  ExecutorApiTest() {
    pool_.Start();
    executor_ = Executor::Make(Context::Background(), log::Logger(),
                               ExecutorTypes{{"newdeploy", newdeploy_}, {"poolmgr", poolmgr_}});
    // Port 0 lets the system pick a free port, so tests can run side by side; the requests take
    // the real one from the server's address.
    server_ = http::Server::Listen(pool_.io_context(),
                                   {.address = "127.0.0.1:0", .handler = executor_->GetHandler()})
                  .value();
    client_ = http::Client::Make(pool_.io_context().get_executor()).value();
  }
  // The server closes while the pool still runs. Joining the pool before the members are destroyed
  // means that no I/O thread is left to touch the executor, the fakes or the client.
  ~ExecutorApiTest() override {
    server_->Close();
    pool_.Stop();
    pool_.Join();
  }

  // Returns at once and lets the call run on the pool, so a test can hold several requests open.
  // The context is the client's: cancelling it ends the call and, with it, the connection's
  // request.
  std::future<Answer> Start(std::string method, std::string path, std::string body, Context ctx = Context()) {
    return asio::co_spawn(pool_.io_context(),
                          Call(client_, std::move(ctx), std::move(method),
                               "http://" + server_->address() + path, std::move(body)),
                          asio::use_future);
  }
  Answer Do(std::string method, std::string path, std::string body) {
    auto f = Start(std::move(method), std::move(path), std::move(body));
    // The bounded wait turns a hung request into status -2, so the test fails instead of blocking.
    // Dropping the unfinished future does not block either, since it does not come from
    // std::async.
    if (f.wait_for(seconds(10)) != std::future_status::ready) return Answer{-2, "timed out"};
    return f.get();
  }
  Answer Get(const std::string& fn) { return Do("POST", "/v2/getServiceForFunction", fn); }

  // Waits (bounded) until `pred` holds.
  template <typename Pred>
  bool Eventually(Pred pred) {
    return test_support::Eventually(std::move(pred), seconds(10));
  }

  // Declared first and so destroyed last, after the server and client that were built on its
  // io_context.
  IoPool pool_{IoPool::Options{.io_threads = 2}};
  std::shared_ptr<FakeExecutorType> newdeploy_ = std::make_shared<FakeExecutorType>("newdeploy");
  std::shared_ptr<FakeExecutorType> poolmgr_ = std::make_shared<FakeExecutorType>("poolmgr");
  std::shared_ptr<Executor> executor_;
  std::unique_ptr<http::Server> server_;
  http::ClientPtr client_;
};

struct ApiCase {
  std::string name;
  std::string method;
  std::string path;
  std::string body;
  int status;
  std::string want;
};

// One executor, requests in order: later rows see what earlier rows created.
TEST_F(ExecutorApiTest, RequestsAndTheirAnswers) {
  // A batch of two notices, the first of an unknown type and the second valid. The second carries
  // a scheme, which must be gone when the fake sees the address.
  const std::string tap_unknown =
      R"([{"FnMetadata":{"name":"a","namespace":"ns"},"FnExecutorType":"nope","ServiceURL":"http://x"},)"
      R"({"FnMetadata":{"name":"hello","namespace":"ns"},"FnExecutorType":"newdeploy","ServiceURL":"http://hello-1.ns"}])";
  // Order matters in places. NewdeployCreated stores creation 1 under uid "u1", so
  // NewdeployFromCache must answer the same "hello-1.ns"; a second creation would have answered
  // "hello-2.ns". The names "busy", "broken" and "gone" select scripted answers in the fake. A
  // creation error that wraps not-found gives 404 with its own text, while a plain one gives 500
  // with a prefix.
  const std::vector<ApiCase> cases = {
      {"MalformedJson", "POST", "/v2/getServiceForFunction", "{not json", 400, "Failed to parse request\n"},
      {"NotAFunction", "POST", "/v2/getServiceForFunction", "[1,2]", 400, "Failed to parse request\n"},
      {"FunctionWithoutName", "POST", "/v2/getServiceForFunction", "{}", 400, "Failed to parse request\n"},
      {"UnknownType", "POST", "/v2/getServiceForFunction", Fn("f", "u9", "1", "foo"), 500,
       "unknown executor type 'foo'\n"},
      {"NewdeployCreated", "POST", "/v2/getServiceForFunction", Fn("hello", "u1", "1", "newdeploy"), 200,
       "hello-1.ns"},
      {"NewdeployFromCache", "POST", "/v2/getServiceForFunction", Fn("hello", "u1", "1", "newdeploy"), 200,
       "hello-1.ns"},
      {"PoolCacheRefuses", "POST", "/v2/getServiceForFunction", Fn("busy", "u2", "1", "poolmgr"), 429,
       "function 'busy' concurrency '1' limit reached.\n"},
      {"CreationFails", "POST", "/v2/getServiceForFunction", Fn("broken", "u3", "1", "poolmgr"), 500,
       "[broken] error creating service for function: boom\n"},
      {"CreationWrapsNotFound", "POST", "/v2/getServiceForFunction", Fn("gone", "u4", "1", "newdeploy"), 404,
       "key 'x' not found\n"},
      {"WrongMethod", "GET", "/v2/getServiceForFunction", "", 405, ""},
      {"UnknownPath", "GET", "/v2/nothing", "", 404, "404 page not found\n"},
      {"Health", "GET", "/healthz", "", 200, ""},
      {"TapServiceIgnored", "POST", "/v2/tapService", "garbage", 200, ""},
      {"TapsMalformed", "POST", "/v2/tapServices", "{", 400, "Failed to decode tap service request\n"},
      {"TapsOneUnknownType", "POST", "/v2/tapServices", tap_unknown, 404, "Not found\n"},
      {"TapsUnknownAddress", "POST", "/v2/tapServices",
       R"([{"FnMetadata":{},"FnExecutorType":"newdeploy","ServiceURL":"missing.ns"}])", 404, "Not found\n"},
      {"Taps", "POST", "/v2/tapServices",
       R"([{"FnMetadata":{},"FnExecutorType":"newdeploy","ServiceURL":"hello-1.ns"}])", 200, ""},
      {"UnTapMalformed", "POST", "/v2/unTapService", "nope", 400, "Failed to parse request\n"},
      {"UnTapNewdeploy", "POST", "/v2/unTapService",
       R"({"FnMetadata":{"name":"hello"},"FnExecutorType":"newdeploy","ServiceURL":"hello-1.ns"})", 400,
       "Unknown executor type &#39;newdeploy&#39;\n"},
      {"UnTapPool", "POST", "/v2/unTapService",
       R"({"FnMetadata":{"name":"p"},"FnExecutorType":"poolmgr","ServiceURL":"10.0.0.1:8888"})", 200, ""},
      {"DebugInfo", "GET", "/v2/debugInfo", "", 200, ""},
  };
  for (const ApiCase& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Do(c.method, c.path, c.body);
    EXPECT_EQ(c.status, a.status) << a.body;
    EXPECT_EQ(c.want, a.body);
  }
  // A copy taken after the last request. Two requests asked for "hello", yet one creation is
  // recorded, so the other was answered from the cache.
  const auto nd = newdeploy_->Calls();
  EXPECT_EQ(1, std::count(nd.begin(), nd.end(), "GetFuncSvc hello"));
  // The refused pool call created nothing; the failed one undid its specialisation in progress.
  EXPECT_EQ(1, poolmgr_->creations_started());
  // Cache lookups are not recorded by the fake, so "busy" leaves no entry here. The order is that
  // of the rows above.
  const std::vector<std::string> want_pool = {"GetFuncSvc broken", "MarkSpecializationFailure broken",
                                              "UnTap p 10.0.0.1:8888", "Dump"};
  EXPECT_EQ(want_pool, poolmgr_->Calls());
  // Taps: the valid notice of the batch with an unknown type was still tapped, its scheme stripped.
  EXPECT_EQ(2, std::count(nd.begin(), nd.end(), "Tap hello-1.ns"));
  // The fake records a tap before it refuses the address, so the failed one is counted too.
  EXPECT_EQ(1, std::count(nd.begin(), nd.end(), "Tap missing.ns"));
}

// A body declared larger than the limit is refused before it is read (sent by hand: a client that writes
// the whole body would see the connection close under it).
TEST_F(ExecutorApiTest, OversizedBodyIsRefused) {
  // The socket is used with blocking calls only, so this io_context never has to run.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
  // Declares one byte more than the limit but sends only "{". A server that waited for the rest
  // would never answer, so an answer shows that the declared length alone was enough.
  const std::string head = "POST /v2/getServiceForFunction HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                           std::to_string(kMaxRequestBodyBytes + 1) + "\r\n\r\n{";
  asio::write(socket, asio::buffer(head));
  std::string answer;
  boost::system::error_code ec;
  // Stops as soon as the message has arrived; if the connection closes earlier, the error code is
  // set and the first expectation fails.
  asio::read_until(socket, asio::dynamic_buffer(answer), "Request body too large\n", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
  EXPECT_EQ(0, newdeploy_->creations_started() + poolmgr_->creations_started());
}

// Untap bodies are decoded once per text: the same release sent again is still a release.
TEST_F(ExecutorApiTest, RepeatedUntapReleasesEachTime) {
  const std::string untap =
      R"({"FnMetadata":{"name":"p","uid":"u5"},"FnExecutorType":"poolmgr","ServiceURL":"10.0.0.1:8888"})";
  // The uid and text are the same each time, so a decoder that remembers bodies must still pass on
  // each release; the fake has to see three.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(200, Do("POST", "/v2/unTapService", untap).status);
  const std::vector<std::string> want(3, "UnTap p 10.0.0.1:8888");
  EXPECT_EQ(want, poolmgr_->Calls());
}

TEST_F(ExecutorApiTest, InvalidCachedServiceIsDroppedAndCreatedAgain) {
  EXPECT_EQ("hello-1.ns", Get(Fn("hello", "u1", "1", "newdeploy")).body);
  // The cached entry stays in place but is now reported as invalid. The next request must find it,
  // delete it and create number 2.
  newdeploy_->SetValid(false);
  EXPECT_EQ("hello-2.ns", Get(Fn("hello", "u1", "1", "newdeploy")).body);
  const auto calls = newdeploy_->Calls();
  EXPECT_EQ(1, std::count(calls.begin(), calls.end(), "Delete hello-1.ns"));
}

TEST_F(ExecutorApiTest, OnceOnlyPoolFunctionIsNeverServedFromCache) {
  // Both requests carry uid "u1", and the fake stores the first service under it. A cache read
  // would therefore answer "once-1.ns" again; "once-2.ns" proves a second creation.
  EXPECT_EQ("once-1.ns", Get(Fn("once", "u1", "1", "poolmgr", true)).body);
  EXPECT_EQ("once-2.ns", Get(Fn("once", "u1", "1", "poolmgr", true)).body);
}

TEST_F(ExecutorApiTest, ConcurrentFirstRequestsForOneNewdeployVersionCreateOnce) {
  // Must come before the first request, which would otherwise finish its creation before the
  // second arrives.
  newdeploy_->CloseGate();
  auto first = Start("POST", "/v2/getServiceForFunction", Fn("hello", "u1", "1", "newdeploy"));
  ASSERT_TRUE(Eventually([&] { return newdeploy_->creations_started() == 1; }));
  auto second = Start("POST", "/v2/getServiceForFunction", Fn("hello", "u1", "1", "newdeploy"));
  // Without this wait the second request could arrive after the gate opens and be served from the
  // cache, and the test would pass without two requests ever being merged.
  ASSERT_TRUE(Eventually([&] { return executor_->WaitingRequests() == 1; }));
  newdeploy_->OpenGate();
  ASSERT_EQ(std::future_status::ready, first.wait_for(seconds(10)));
  ASSERT_EQ(std::future_status::ready, second.wait_for(seconds(10)));
  Answer a = first.get(), b = second.get();
  EXPECT_EQ(200, a.status);
  EXPECT_EQ(200, b.status);
  EXPECT_EQ("hello-1.ns", a.body);
  EXPECT_EQ("hello-1.ns", b.body);
  // Counts creations that began, not only finished ones, so a second one that started and failed
  // would show as well.
  EXPECT_EQ(1, newdeploy_->creations_started());
}

TEST_F(ExecutorApiTest, PoolAndVersionRequestsAreNotMerged) {
  struct Pair {
    std::string type, rv1, rv2;
    FakeExecutorType* fake;
  };
  // Two reasons not to merge: pool requests are kept apart even for the same version, and
  // newdeploy requests are kept apart when the versions differ, here "1" and "2" under one uid.
  for (const Pair& p :
       {Pair{"poolmgr", "1", "1", poolmgr_.get()}, Pair{"newdeploy", "1", "2", newdeploy_.get()}}) {
    SCOPED_TRACE(p.type);
    p.fake->CloseGate();
    auto a = Start("POST", "/v2/getServiceForFunction", Fn("f", "uid-" + p.type, p.rv1, p.type));
    auto b = Start("POST", "/v2/getServiceForFunction", Fn("f", "uid-" + p.type, p.rv2, p.type));
    // Both creations are held at the closed gate together, so neither request waited for the other
    // and neither could have found a cached service.
    ASSERT_TRUE(Eventually([&] { return p.fake->creations_started() == 2; }));
    EXPECT_EQ(0u, executor_->WaitingRequests());
    p.fake->OpenGate();
    ASSERT_EQ(std::future_status::ready, a.wait_for(seconds(10)));
    ASSERT_EQ(std::future_status::ready, b.wait_for(seconds(10)));
    // Either request may pass the gate first, so one gets "f-1.ns" and the other "f-2.ns" in no
    // fixed order.
    EXPECT_NE(a.get().body, b.get().body);
  }
}

TEST_F(ExecutorApiTest, FailedLeadingCreationAnswersWaitersAndTheNextRequestCreatesAgain) {
  newdeploy_->CloseGate();
  // Set before the gate opens, because the fake reads the error only after passing it.
  newdeploy_->FailCreations(New("no quota"));
  auto first = Start("POST", "/v2/getServiceForFunction", Fn("hello", "u1", "1", "newdeploy"));
  ASSERT_TRUE(Eventually([&] { return newdeploy_->creations_started() == 1; }));
  auto second = Start("POST", "/v2/getServiceForFunction", Fn("hello", "u1", "1", "newdeploy"));
  ASSERT_TRUE(Eventually([&] { return executor_->WaitingRequests() == 1; }));
  newdeploy_->OpenGate();
  ASSERT_EQ(std::future_status::ready, first.wait_for(seconds(10)));
  ASSERT_EQ(std::future_status::ready, second.wait_for(seconds(10)));
  Answer a = first.get(), b = second.get();
  EXPECT_EQ(500, a.status);
  EXPECT_EQ("[hello] error creating service for function: no quota\n", a.body);
  // The waiter's cache read fails with the cache's not-found error, wrapped: 404 with the cache's message.
  EXPECT_EQ(404, b.status);
  EXPECT_EQ("key 'u1' not found\n", b.body);
  // An empty error lets creations succeed again. The failed attempt had already used number 1, so
  // the new service is "hello-2.ns".
  newdeploy_->FailCreations(Error());
  EXPECT_EQ("hello-2.ns", Get(Fn("hello", "u1", "1", "newdeploy")).body);
}

TEST_F(ExecutorApiTest, LeaderThatLeavesDoesNotFailItsWaiters) {
  newdeploy_->CloseGate();
  // Only the first request gets this context, so cancelling it leaves the second client connected.
  auto [leader_ctx, cancel_leader] = WithCancel(Context::Background());
  auto first = Start("POST", "/v2/getServiceForFunction", Fn("hello", "u1", "1", "newdeploy"), leader_ctx);
  ASSERT_TRUE(Eventually([&] { return newdeploy_->creations_started() == 1; }));
  auto second = Start("POST", "/v2/getServiceForFunction", Fn("hello", "u1", "1", "newdeploy"));
  ASSERT_TRUE(Eventually([&] { return executor_->WaitingRequests() == 1; }));
  cancel_leader();
  // The gate is still closed here, so the leader's call can end only through its own cancellation,
  // with -1 and no HTTP status.
  ASSERT_EQ(std::future_status::ready, first.wait_for(seconds(10)));
  EXPECT_EQ(-1, first.get().status);
  newdeploy_->OpenGate();
  ASSERT_EQ(std::future_status::ready, second.wait_for(seconds(10)));
  Answer b = second.get();
  EXPECT_EQ(200, b.status);
  // Number 1 shows that no other creation had passed the gate before the one that answers the
  // waiter.
  EXPECT_EQ("hello-1.ns", b.body);
}

TEST_F(ExecutorApiTest, PoolClientThatLeavesUndoesItsSpecialisationInProgress) {
  poolmgr_->CloseGate();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto call = Start("POST", "/v2/getServiceForFunction", Fn("p", "u1", "1", "poolmgr"), ctx);
  ASSERT_TRUE(Eventually([&] { return poolmgr_->creations_started() == 1; }));
  // The gate is never opened in this test, so the held creation can end only when its context
  // does.
  cancel();
  ASSERT_EQ(std::future_status::ready, call.wait_for(seconds(10)));
  // The creation ran under the request's context, which ended with the client: nothing came back, and
  // the specialisation in progress is undone.
  ASSERT_TRUE(Eventually([&] {
    auto calls = poolmgr_->Calls();
    return std::count(calls.begin(), calls.end(), "MarkSpecializationFailure p") == 1;
  }));
}

TEST(SpecializationDeadlineTest, AtLeast120SecondsPlusTen) {
  // The limit is the larger of 120 and the timeout, plus 10: 119 gives 130, 121 gives 131. Zero
  // and negative values fall under the same minimum.
  const std::vector<std::pair<int64_t, int64_t>> cases = {{0, 130},   {-5, 130},  {119, 130}, {120, 130},
                                                          {121, 131}, {300, 310}, {500, 510}};
  for (auto [timeout, want] : cases) {
    v1::Function fn;
    fn.spec.invoke_strategy.execution_strategy.specialization_timeout = timeout;
    EXPECT_EQ(seconds(want), SpecializationDeadline(fn)) << timeout;
  }
}

// Each id is checked for its shape and against the one before it; the first is compared with an
// empty string.
TEST(InstanceIDTest, EightLowerCaseLettersAndDigits) {
  const std::regex shape("^[a-z0-9]{8}$");
  std::string previous;
  for (int i = 0; i < 50; ++i) {
    std::string id = MakeInstanceID();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    EXPECT_NE(previous, id);
    previous = id;
  }
}

}  // namespace
}  // namespace quarvel::executor
