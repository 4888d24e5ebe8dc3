/*
 * Tests the executor client over real loopback connections. In the fixture a real Executor with
 * two fake executor types answers; the later tests use small handlers of their own to watch
 * attempts, connections or bodies. Retry waits and tap batches in the fixture run on a fake clock,
 * while requests travel in real time, so the tests alternate between advancing the clock and
 * waiting for pool threads to catch up. A client must be released and its server closed before the
 * pool that runs them is stopped.
 */
#include "pkg/executor/client/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/io_pool.h"
#include "lib/core/thread_annotations.h"
#include "lib/http/server.h"
#include "pkg/apis/core/v1/codec.h"
#include "pkg/error/error.h"
#include "pkg/error/httpclient/coded_error.h"
#include "pkg/executor/executor.h"
#include "test/pkg/executor/fake_executor_type.h"
#include "test/support/eventually.h"

namespace quarvel::executor::client {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeExecutorType;

// The uid follows from the name, so two calls with one name describe the same function in separate
// objects. The type selects which fake executor handles it.
std::shared_ptr<const v1::Function> Fn(const std::string& name, const std::string& type) {
  auto fn = std::make_shared<v1::Function>();
  fn->metadata.name = name;
  fn->metadata.namespace_ = "ns";
  fn->metadata.uid = "uid-" + name;
  fn->metadata.resource_version = "1";
  fn->spec.invoke_strategy.execution_strategy.executor_type = type;
  return fn;
}

struct Outcome {
  std::string address;
  Error err;
};

// Takes client and function by value, so the coroutine frame keeps both alive while it is
// suspended. On failure the address is empty and the error is set.
asio::awaitable<Outcome> GetAddress(ClientPtr client, std::shared_ptr<const v1::Function> fn) {
  Result<std::string> r = co_await client->GetServiceForFunction(Context::Background(), fn);
  if (!r.ok()) co_return Outcome{"", r.error()};
  co_return Outcome{*r, Error()};
}

template <typename Pred>
bool Eventually(Pred pred) {
  return test_support::Eventually(std::move(pred), seconds(10));
}

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    // The steps depend on each other: the pool must run before it can serve, the server needs the
    // executor's handler, and the client needs the port, which is known only after listening on
    // port 0.
    pool_.Start();
    executor_ = Executor::Make(Context::Background(), log::Logger(),
                               ExecutorTypes{{"newdeploy", newdeploy_}, {"poolmgr", poolmgr_}});
    server_ = http::Server::Listen(pool_.io_context(),
                                   {.address = "127.0.0.1:0", .handler = executor_->GetHandler()})
                  .value();
    // A copy of the real policy, so the tests see its true retry rules; just the callback on each
    // retry is removed.
    auto quiet = std::make_shared<http::RetryPolicy>(error::httpclient::ExecutorClientRetryPolicy());
    quiet->on_retry = nullptr;
    client_ =
        MakeClient(log::Logger(), "http://" + server_->address() + "/",
                   {.executor = pool_.io_context().get_executor(), .clock = clock_, .retry_policy = quiet});
  }
  ~ClientTest() override {
    // Client and server both work on the pool's io_context, so they are finished before its
    // threads are stopped and joined.
    client_.reset();
    server_->Close();
    pool_.Stop();
    pool_.Join();
  }

  std::future<Outcome> Start(std::shared_ptr<const v1::Function> fn) {
    return asio::co_spawn(pool_.io_context(), GetAddress(client_, std::move(fn)), asio::use_future);
  }
  // Runs the fake clock forward, one retry wait after another, until the call is answered.
  Outcome Drive(std::future<Outcome> f) {
    // Each round waits up to 200 ms of real time for two timers, then moves the clock 30 seconds.
    // With no retry pending just the ticker is there, the wait runs out and the loop goes on.
    // Twenty rounds bound the loop if the call never ends.
    for (int i = 0; i < 20 && f.wait_for(milliseconds(0)) != std::future_status::ready; ++i) {
      clock_->WaitForTimers(2, milliseconds(200));  // the ticker, and a retry wait when one is pending
      clock_->Advance(seconds(30));
    }
    // An answer may still be on its way after the last round, so it gets ten real seconds more. A
    // call that stays silent becomes an ordinary error, not a hang.
    if (f.wait_for(seconds(10)) != std::future_status::ready) return Outcome{"", New("no answer")};
    return f.get();
  }
  int Count(FakeExecutorType& fake, const std::string& call) {
    auto calls = fake.Calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }

  // Declared first and so destroyed last, after the members that use its io_context.
  IoPool pool_{IoPool::Options{.io_threads = 2}};
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<FakeExecutorType> newdeploy_ = std::make_shared<FakeExecutorType>("newdeploy");
  std::shared_ptr<FakeExecutorType> poolmgr_ = std::make_shared<FakeExecutorType>("poolmgr");
  std::shared_ptr<Executor> executor_;
  std::unique_ptr<http::Server> server_;
  ClientPtr client_;
};

TEST_F(ClientTest, AddressOfAFunction) {
  Outcome got = Drive(Start(Fn("hello", "newdeploy")));
  EXPECT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ("hello-1.ns", got.address);
}

TEST_F(ClientTest, TooManyRequestsStaysTooManyRequestsAfterTheRetries) {
  // Needs Drive: a 429 is retried, and the waits between attempts pass on the fake clock alone.
  Outcome got = Drive(Start(Fn("busy", "poolmgr")));
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(got.err.Text().starts_with("error posting to getting service for function: "))
      << got.err.Text();
  // The client puts its own prefix before the error, yet status and message still come from the
  // executor's answer.
  auto [status, message] = error::GetHTTPError(got.err);
  EXPECT_EQ(429, status);
  EXPECT_EQ("function 'busy' concurrency '1' limit reached.", message);
}

TEST_F(ClientTest, NotFoundIsNotRetried) {
  std::future<Outcome> f = Start(Fn("gone", "newdeploy"));
  // A retry would wait on a clock that nobody moves, so an answer here already shows that there
  // was none. The single creation below confirms it from the executor's side.
  ASSERT_EQ(std::future_status::ready, f.wait_for(seconds(10)));  // no clock movement needed
  Outcome got = f.get();
  auto [status, message] = error::GetHTTPError(got.err);
  EXPECT_EQ(404, status);
  EXPECT_EQ("key 'x' not found", message);
  EXPECT_EQ(1, newdeploy_->creations_started());
}

TEST_F(ClientTest, TapsAreBatchedPerAddressEveryFiveSeconds) {
  v1::ObjectMeta meta;
  meta.name = "hello";
  // Four notices for two addresses: at 4 s nothing has been sent, at 5 s each address is sent
  // once.
  client_->TapService(meta, "newdeploy", "http://a.ns");
  client_->TapService(meta, "newdeploy", "http://a.ns");
  client_->TapService(meta, "newdeploy", "http://a.ns");
  client_->TapService(meta, "newdeploy", "http://b.ns");
  clock_->Advance(seconds(4));
  // That nothing is sent can be seen only by waiting, so the pool threads get a little real time
  // to do it wrongly.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(0, Count(*newdeploy_, "Tap a.ns"));
  clock_->Advance(seconds(1));
  ASSERT_TRUE(
      Eventually([&] { return Count(*newdeploy_, "Tap a.ns") == 1 && Count(*newdeploy_, "Tap b.ns") == 1; }));
  // Nothing pending: the next ticks send nothing.
  clock_->Advance(seconds(10));
  std::this_thread::sleep_for(milliseconds(20));
  // Counts the calls of any kind, so a repeated tap for either address would show as a third.
  EXPECT_EQ(2u, newdeploy_->Calls().size());
}

TEST_F(ClientTest, TheLastTapOfAnAddressInABatchWinsAndASentOneIsSentAgain) {
  v1::ObjectMeta meta;
  meta.name = "hello";
  client_->TapService(meta, "newdeploy", "http://a.ns");
  client_->TapService(meta, "newdeploy", "http://a.ns");
  // The batch is keyed by address, not by address and executor type: this tap replaces the two
  // before it, and newdeploy hears nothing.
  client_->TapService(meta, "poolmgr", "http://a.ns");
  clock_->Advance(seconds(5));
  ASSERT_TRUE(Eventually([&] { return Count(*poolmgr_, "Tap a.ns") == 1; }));
  // Checked after the poolmgr tap has arrived, when the batch is known to have been handled.
  EXPECT_EQ(0, Count(*newdeploy_, "Tap a.ns"));
  // The batch took the notice with it: the same tap again makes the next batch.
  client_->TapService(meta, "poolmgr", "http://a.ns");
  clock_->Advance(seconds(5));
  EXPECT_TRUE(Eventually([&] { return Count(*poolmgr_, "Tap a.ns") == 2; }));
}

TEST_F(ClientTest, UnTapSendsTheAddressWithoutScheme) {
  v1::ObjectMeta meta;
  meta.name = "p";
  auto f =
      asio::co_spawn(pool_.io_context(),
                     client_->UnTapService(Context::Background(), meta, "poolmgr", "http://10.0.0.1:8888"),
                     asio::use_future);
  ASSERT_EQ(std::future_status::ready, f.wait_for(seconds(10)));
  EXPECT_FALSE(f.get());
  EXPECT_EQ(1, Count(*poolmgr_, "UnTap p 10.0.0.1:8888"));
  auto refused = asio::co_spawn(
      pool_.io_context(), client_->UnTapService(Context::Background(), meta, "newdeploy", "http://a.ns"),
      asio::use_future);
  ASSERT_EQ(std::future_status::ready, refused.wait_for(seconds(10)));
  // Newdeploy does not take this request, and its refusal reaches the caller as a 400.
  EXPECT_EQ(400, error::GetHTTPError(refused.get()).first);
}

// A 503 with Retry-After is asked again after what the header says, not after the back-off.
TEST(ClientRetryAfterTest, WaitsWhatTheAnswerSays) {
  IoPool pool{IoPool::Options{.io_threads = 1}};
  pool.Start();
  auto clock = std::make_shared<FakeClock>();
  std::atomic<int> attempts{0};
  http::Handler handler = [&attempts](http::ResponseWriter& w, http::Request& req) -> asio::awaitable<void> {
    (void)co_await req.body.ReadAll();
    // The first request gets the 503 with a wait of 7 seconds, later ones get an address.
    if (++attempts == 1) {
      w.Header().Set("Retry-After", "7");
      (co_await http::WriteError(w, 503, "later")).IgnoreError();
      co_return;
    }
    (co_await w.Write("10.0.0.9:8888")).IgnoreError();
  };
  auto server =
      http::Server::Listen(pool.io_context(), {.address = "127.0.0.1:0", .handler = handler}).value();
  auto quiet = std::make_shared<http::RetryPolicy>(error::httpclient::ExecutorClientRetryPolicy());
  quiet->on_retry = nullptr;
  ClientPtr client =
      MakeClient(log::Logger(), "http://" + server->address(),
                 {.executor = pool.io_context().get_executor(), .clock = clock, .retry_policy = quiet});
  auto f = asio::co_spawn(pool.io_context(), GetAddress(client, Fn("hello", "newdeploy")), asio::use_future);
  // Waits for the first request to arrive, as before that no retry wait can exist.
  ASSERT_TRUE(Eventually([&] { return attempts.load() == 1; }));
  // Both timers must be set before the clock moves. A retry wait set after the step would count
  // its 7 seconds from the later time, and the sums below would not hold.
  ASSERT_TRUE(clock->WaitForTimers(2));  // the tap ticker and the retry wait
  // Six seconds are one too few for the header's 7, so the count stays at 1. The next second
  // completes them and the second attempt goes out.
  clock->Advance(seconds(6));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(1, attempts.load());
  clock->Advance(seconds(1));
  ASSERT_EQ(std::future_status::ready, f.wait_for(seconds(10)));
  Outcome got = f.get();
  EXPECT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ("10.0.0.9:8888", got.address);
  EXPECT_EQ(2, attempts.load());
  client.reset();
  server->Close();
  pool.Stop();
  pool.Join();
}

// A busy router has many calls to the executor in flight at once; when they are answered their connections
// stay open for the next calls instead of being closed and opened again.
TEST(ClientConnectionTest, ConnectionsOfConcurrentCallsAreKeptForTheNext) {
  // Large enough that a client keeping just a few idle connections would have to open new ones for
  // the second wave.
  constexpr int kCalls = 64;
  IoPool pool{IoPool::Options{.io_threads = 2}};
  pool.Start();
  Mutex mu;
  // A reused connection shows the same remote address and port and adds nothing to the set, while
  // a new one comes from another port.
  std::set<std::string> peers;  // one per connection the server accepted
  std::atomic<int> arrived{0};
  http::Handler handler = [&](http::ResponseWriter& w, http::Request& req) -> asio::awaitable<void> {
    (void)co_await req.body.ReadAll();
    {
      MutexLock lock(mu);
      peers.insert(req.remote_addr);
    }
    // Answered only once the whole wave is in flight, so that it needs kCalls connections at once.
    const int wave_end = (arrived.fetch_add(1) / kCalls + 1) * kCalls;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Polls with a timer instead of blocking, because two pool threads have to carry 64 handlers
    // at once. The 5000 rounds of 1 ms end the wait if part of the wave never arrives.
    for (int i = 0; i < 5000 && arrived.load() < wave_end; ++i) {
      timer.expires_after(milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
    (co_await w.Write("10.0.0.9:8888")).IgnoreError();
  };
  auto server =
      http::Server::Listen(pool.io_context(), {.address = "127.0.0.1:0", .handler = handler}).value();
  ClientPtr client = MakeClient(log::Logger(), "http://" + server->address(),
                                {.executor = pool.io_context().get_executor()});
  auto wave = [&] {
    // Starts the whole wave before waiting for any answer; waiting one by one would leave the
    // handlers short of their wave and need a single connection.
    std::vector<std::future<Outcome>> calls;
    for (int i = 0; i < kCalls; ++i) {
      calls.push_back(
          asio::co_spawn(pool.io_context(), GetAddress(client, Fn("hello", "poolmgr")), asio::use_future));
    }
    for (auto& f : calls) {
      ASSERT_EQ(std::future_status::ready, f.wait_for(seconds(10)));
      Outcome got = f.get();
      EXPECT_FALSE(got.err) << got.err.Text();
    }
  };
  wave();
  {
    MutexLock lock(mu);
    // Makes sure the first wave really opened one connection per call; without that the second
    // check would prove little.
    ASSERT_EQ(static_cast<size_t>(kCalls), peers.size());
  }
  wave();
  {
    MutexLock lock(mu);
    // The set still has 64 members after 128 calls, so the second wave opened no connection of its
    // own.
    EXPECT_EQ(static_cast<size_t>(kCalls), peers.size()) << "connections opened again for the second wave";
  }
  client.reset();
  server->Close();
  pool.Stop();
  pool.Join();
}

// The bodies sent follow the function: a new object for a changed function (even one that lives where a
// dead one lived) and changed metadata for an address already released once are sent as they are now.
TEST(ClientBodyTest, BodiesFollowTheFunctionAndItsMetadata) {
  IoPool pool{IoPool::Options{.io_threads = 1}};
  pool.Start();
  Mutex mu;
  std::vector<std::string> bodies;
  http::Handler handler = [&](http::ResponseWriter& w, http::Request& req) -> asio::awaitable<void> {
    Result<std::string> body = co_await req.body.ReadAll();
    {
      MutexLock lock(mu);
      // Recorded before the answer is written, so once a call has returned its body is in the
      // list. A failed read is recorded as an empty text.
      bodies.push_back(body.ok() ? *body : "");
    }
    (co_await w.Write("10.0.0.9:8888")).IgnoreError();
  };
  auto server =
      http::Server::Listen(pool.io_context(), {.address = "127.0.0.1:0", .handler = handler}).value();
  ClientPtr client = MakeClient(log::Logger(), "http://" + server->address(),
                                {.executor = pool.io_context().get_executor()});
  // Waits for the answer before it returns; calls thus run one at a time, and the last recorded
  // body belongs to the latest call.
  auto lookup = [&](std::shared_ptr<const v1::Function> fn) {
    auto f = asio::co_spawn(pool.io_context(), GetAddress(client, std::move(fn)), asio::use_future);
    ASSERT_EQ(std::future_status::ready, f.wait_for(seconds(10)));
    EXPECT_FALSE(f.get().err);
  };
  auto untap = [&](v1::ObjectMeta meta) {
    auto f = asio::co_spawn(
        pool.io_context(),
        client->UnTapService(Context::Background(), std::move(meta), "poolmgr", "http://10.0.0.9:8888"),
        asio::use_future);
    ASSERT_EQ(std::future_status::ready, f.wait_for(seconds(10)));
    EXPECT_FALSE(f.get());
  };
  // Returns a copy taken under the lock, since the handler runs on a pool thread.
  auto last_body = [&] {
    MutexLock lock(mu);
    return bodies.empty() ? std::string() : bodies.back();
  };

  // Allocated apart from their control blocks, so that a dead function's memory is free for the next one.
  std::shared_ptr<v1::Function> first(new v1::Function(*Fn("hello", "poolmgr")));
  first->spec.function_timeout = 60;
  const std::string first_body = v1::Marshal(*first);
  lookup(first);
  // The same object is looked up twice, so a body that was prepared once and used again has to
  // match as well.
  lookup(first);
  EXPECT_EQ(first_body, last_body());
  // Kept just to compare addresses and never dereferenced after the reset.
  const v1::Function* dead = first.get();
  first.reset();
  std::shared_ptr<v1::Function> second(new v1::Function(*Fn("hello", "poolmgr")));
  // Name and uid stay the same while version and timeout change, so neither they nor the object's
  // address may be taken as proof of an unchanged function.
  second->metadata.resource_version = "2";
  second->spec.function_timeout = 5;
  lookup(second);
  // Whether the allocator reuses the address is up to it. The check holds in both cases, and the
  // message tells which one failed.
  EXPECT_EQ(v1::Marshal(*second), last_body()) << (second.get() == dead ? "at the dead one's address" : "");

  // What an untap sent: its metadata's resource version and note, and its address.
  auto untapped = [&] {
    const nlohmann::json sent = nlohmann::json::parse(last_body(), nullptr, /*allow_exceptions=*/false);
    using P = nlohmann::json::json_pointer;
    // A path missing from the body gives an empty text, which is how the first untap reports that
    // it has no note.
    return std::vector<std::string>{sent.value(P("/FnMetadata/resourceVersion"), ""),
                                    sent.value(P("/FnMetadata/annotations/note"), ""),
                                    sent.value(P("/ServiceURL"), "")};
  };
  v1::ObjectMeta meta = second->metadata;
  untap(meta);
  EXPECT_EQ((std::vector<std::string>{"2", "", "10.0.0.9:8888"}), untapped());
  // Address and executor type stay as in the untap before; just the metadata differs. A body kept
  // per address would still say version "2" and have no note.
  meta.resource_version = "3";
  meta.annotations["note"] = "changed";
  untap(meta);
  EXPECT_EQ((std::vector<std::string>{"3", "changed", "10.0.0.9:8888"}), untapped());
  client.reset();
  server->Close();
  pool.Stop();
  pool.Join();
}

}  // namespace
}  // namespace quarvel::executor::client
