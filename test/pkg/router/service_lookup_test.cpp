/*
 * Checks how a function's address is found, kept and tapped, with a fake executor giving the
 * answers. Get runs the GetServiceEntry coroutine on a small thread pool and blocks for its
 * result; Start leaves it running, so that a test can overlap two calls. Whether an answer came
 * from the map or from the executor shows in from_cache and in the executor's count of lookups.
 * The map and the throttler share one fake clock, so entries expire when a test advances it.
 */
#include "pkg/router/service_lookup.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <thread>

#include "lib/core/io_pool.h"
#include "test/pkg/router/fakes.h"

namespace quarvel::router {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeExecutor;
using testing::MakeFunction;

class ServiceLookupTest : public ::testing::Test {
 protected:
  ServiceLookupTest() {
    pool_.Start();
    executor_->SetAnswer({"10.0.0.7:8888", Error()});
  }
  // The pool's threads are joined before any member is destroyed, because a coroutine still
  // running would use lookup_ and the fakes behind it.
  ~ServiceLookupTest() override {
    pool_.Stop();
    pool_.Join();
  }

  // (Result has no empty state, which a future needs: the answer travels in an optional.)
  static asio::awaitable<std::optional<Result<ServiceEntry>>> Call(ServiceLookup& lookup, FunctionPtr fn) {
    co_return co_await lookup.GetServiceEntry(Context::Background(), std::move(fn));
  }
  // Holds a call under way. get blocks until the coroutine ends and can be used once, since it
  // takes the value out of the future.
  struct Pending {
    std::future<std::optional<Result<ServiceEntry>>> f;
    Result<ServiceEntry> get() { return *f.get(); }
  };
  Pending Start(FunctionPtr fn) {
    return {asio::co_spawn(pool_.io_context(), Call(lookup_, std::move(fn)), asio::use_future)};
  }
  Result<ServiceEntry> Get(FunctionPtr fn) { return Start(std::move(fn)).get(); }

  IoPool pool_{IoPool::Options{.io_threads = 2}};
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<FakeExecutor> executor_ = std::make_shared<FakeExecutor>();
  FunctionServiceMapPtr fmap_ =
      std::make_shared<FunctionServiceMap>(log::Logger(), kServiceMapExpiry, clock_);
  ServiceLookup lookup_{log::Logger(), fmap_, executor_, throttler::MakeThrottler(30s, clock_), 1h};
};

TEST_F(ServiceLookupTest, ConcurrentMissesAskTheExecutorOnce) {
  // Keeps the first lookup unanswered, so that the second call is sure to find it in flight.
  executor_->Hold();
  auto first = Start(MakeFunction("ns", "fn"));
  ASSERT_TRUE(test_support::Eventually([&] { return executor_->lookups() == 1; }));
  // Counted once the first call has reached the executor, so that one timer more than this means
  // the second call has begun to wait.
  const size_t timers = clock_->PendingTimers();
  auto second = Start(MakeFunction("ns", "fn"));
  ASSERT_TRUE(clock_->WaitForTimers(timers + 1));  // waiting on the first one's lock
  executor_->Release();
  Result<ServiceEntry> a = first.get();
  Result<ServiceEntry> b = second.get();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->url->host, "10.0.0.7:8888");
  EXPECT_FALSE(a->from_cache);
  EXPECT_EQ(b->url->host, "10.0.0.7:8888");
  EXPECT_TRUE(b->from_cache);
  EXPECT_EQ(executor_->lookups(), 1);
}

TEST_F(ServiceLookupTest, WaitersOfAFailedLookupFindNoAddressAndNoError) {
  executor_->SetAnswer({"", New("executor down")});
  executor_->Hold();
  auto first = Start(MakeFunction("ns", "fn"));
  ASSERT_TRUE(test_support::Eventually([&] { return executor_->lookups() == 1; }));
  const size_t timers = clock_->PendingTimers();
  auto second = Start(MakeFunction("ns", "fn"));
  // The second caller waits on the first one's lock (with a timer for the lock's expiry) before the
  // first one's answer comes; released earlier, it would ask the executor itself.
  ASSERT_TRUE(clock_->WaitForTimers(timers + 1));
  executor_->Release();
  Result<ServiceEntry> a = first.get();
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Text(), "empty service entry: executor down");
  // Not the first caller's error but a success with a null url: a caller has to test the url as
  // well as ok().
  Result<ServiceEntry> b = second.get();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->url, nullptr);
}

// The lookups count up 1, 2, 3, 4 for the first read, the new version, the expiry and the removal.
// The read from the map in between leaves the count at 1.
TEST_F(ServiceLookupTest, CachedAddressLastsSixtySecondsPerFunctionVersion) {
  ASSERT_TRUE(Get(MakeFunction("ns", "fn")).ok());
  Result<ServiceEntry> hit = Get(MakeFunction("ns", "fn"));
  ASSERT_TRUE(hit.ok());
  EXPECT_TRUE(hit->from_cache);
  EXPECT_EQ(executor_->lookups(), 1);

  EXPECT_FALSE(Get(MakeFunction("ns", "fn", "2"))->from_cache);  // a new version asks again
  EXPECT_EQ(executor_->lookups(), 2);

  clock_->Advance(61s);  // read constantly or not, the entry is gone after 60 s
  EXPECT_FALSE(Get(MakeFunction("ns", "fn"))->from_cache);
  EXPECT_EQ(executor_->lookups(), 3);

  lookup_.RemoveServiceEntryFromCache(*MakeFunction("ns", "fn"));
  EXPECT_FALSE(Get(MakeFunction("ns", "fn"))->from_cache);
  EXPECT_EQ(executor_->lookups(), 4);
}

// A function's requests read its address through one metadata object again and again: each read gives
// what the map holds at that moment, whatever the reads before it found.
TEST(FunctionServiceMapTest, RepeatedReadsFollowTheMap) {
  auto clock = std::make_shared<FakeClock>();
  FunctionServiceMap map(log::Logger(), kServiceMapExpiry, clock);
  // A second map that stays empty: reading it with the same metadata object must not give what the
  // first map answered.
  FunctionServiceMap other(log::Logger(), kServiceMapExpiry, clock);
  v1::ObjectMeta meta;
  meta.namespace_ = "ns";
  meta.name = "fn";
  meta.resource_version = "1";
  auto host = [&](const FunctionServiceMap& m) -> std::string {
    Result<ServiceUrlPtr> got = m.Lookup(meta);
    if (!got.ok()) return "error: " + got.error().Text();
    return *got ? (*got)->host : "none";
  };
  auto assign = [&](const char* url) { map.Assign(meta, *http::ParseUrl(url)); };

  assign("http://10.0.0.1:8888");
  EXPECT_EQ(host(map), "10.0.0.1:8888");
  EXPECT_EQ(host(map), "10.0.0.1:8888");
  EXPECT_EQ(host(other), "none");

  map.Remove(meta);
  EXPECT_EQ(host(map), "none");
  assign("http://10.0.0.2:8888");
  EXPECT_EQ(host(map), "10.0.0.2:8888");

  meta.resource_version = "2";  // another version, read through the same object
  EXPECT_EQ(host(map), "none");
  meta.resource_version = "1";

  // The clock has stood still since the last assign, so this advance brings the entry's age to
  // exactly kServiceMapExpiry.
  clock->Advance(kServiceMapExpiry);  // alive up to its expiry, not a nanosecond longer
  EXPECT_EQ(host(map), "10.0.0.2:8888");
  clock->Advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(host(map), "none");

  // A removal on one thread holds for another thread's next read.
  assign("http://10.0.0.3:8888");
  // The promises fix the order: the reader reads and signals, the removal follows, then the reader
  // reads again. If the second signal does not come within 10 s, after stays empty and the last
  // check fails. Both strings are compared after join, when the reader no longer writes them.
  std::promise<void> read_once, removed;
  std::string before, after;
  std::thread reader([&] {
    before = host(map);
    read_once.set_value();
    if (removed.get_future().wait_for(10s) == std::future_status::ready) after = host(map);
  });
  ASSERT_EQ(read_once.get_future().wait_for(10s), std::future_status::ready);
  map.Remove(meta);
  removed.set_value();
  reader.join();
  EXPECT_EQ(before, "10.0.0.3:8888");
  EXPECT_EQ(after, "none");
}

// The count rises with each call, 1, 2, 3, although function and version stay the same: for this
// executor type no address is taken from the map.
TEST_F(ServiceLookupTest, PoolManagerFunctionsAskEveryTime) {
  auto fn = MakeFunction("ns", "pm", "1", v1::ExecutorTypePoolmgr);
  for (int i = 1; i <= 3; ++i) {
    Result<ServiceEntry> e = Get(fn);
    ASSERT_TRUE(e.ok());
    EXPECT_FALSE(e->from_cache);
    EXPECT_EQ(executor_->lookups(), i);
  }
}

TEST_F(ServiceLookupTest, LookupDeadlineFollowsTheFunctionTimeout) {
  // Timeout 0 leaves the executor call without a deadline, while 5 gives it one. The test checks
  // that a deadline is there, not how long it is.
  ASSERT_TRUE(Get(MakeFunction("ns", "a", "1", v1::ExecutorTypePoolmgr, 0)).ok());
  EXPECT_FALSE(executor_->last_deadline().has_value());
  ASSERT_TRUE(Get(MakeFunction("ns", "b", "1", v1::ExecutorTypePoolmgr, 5)).ok());
  ASSERT_TRUE(executor_->last_deadline().has_value());
}

TEST_F(ServiceLookupTest, TooManyRequestsStaysCodedOnBothPaths) {
  executor_->SetAnswer({"", testing::TooManyRequests()});
  // The first type asks the executor on each call, the second looks in the map first. On both ways
  // the code 429 has to survive whatever text is put around the error.
  for (const char* type : {v1::ExecutorTypePoolmgr, v1::ExecutorTypeNewdeploy}) {
    Result<ServiceEntry> e = Get(MakeFunction("ns", "fn", "1", type));
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(error::GetHTTPError(e.error()).first, 429) << type;
  }
}

TEST_F(ServiceLookupTest, AddressThatIsNoUrlFailsTheLookup) {
  // The part %zz is no valid percent escape, so the executor answers without an error and the
  // lookup fails when it parses the address.
  executor_->SetAnswer({"10.0.0.7:88/%zz", Error()});
  Result<ServiceEntry> e = Get(MakeFunction("ns", "fn", "1", v1::ExecutorTypePoolmgr));
  EXPECT_FALSE(e.ok());
}

TEST_F(ServiceLookupTest, TapNamesTheAddressItIsGiven) {
  // Addresses in turn, one of them a new object with the same text: each tap names its own.
  const FunctionPtr fn = MakeFunction("ns", "fn");
  auto a = std::make_shared<const http::Url>(http::ParseUrl("http://10.0.0.7:8888").value());
  auto b = std::make_shared<const http::Url>(http::ParseUrl("http://10.0.0.9:80/sub?x=1").value());
  auto a_again = std::make_shared<const http::Url>(*a);
  for (const ServiceUrlPtr& url : {a, b, a, a_again, b}) lookup_.TapService(*fn, url);
  EXPECT_EQ(executor_->taps(),
            (std::vector<std::string>{"fn http://10.0.0.7:8888", "fn http://10.0.0.9:80/sub?x=1",
                                      "fn http://10.0.0.7:8888", "fn http://10.0.0.7:8888",
                                      "fn http://10.0.0.9:80/sub?x=1"}));
}

}  // namespace
}  // namespace quarvel::router
