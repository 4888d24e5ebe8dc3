/*
 * Drives the function service cache through its public calls under a fake clock, so ages are exact
 * and no test has to sleep. Records go in through Add, after which they can be found by function
 * version, UID or address, or through AddFunc, which leaves pods to a separate accounting of
 * active calls. Lookups and touches renew a record's last use, and the list and delete calls weigh
 * that use against an age. The fixture builds a new clock, registry and cache for every test that
 * uses it.
 */
#include "pkg/executor/fscache/function_service_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/error/error.h"

namespace quarvel::executor::fscache {
namespace {

using std::chrono::seconds;

// Two records count as versions of one function when they share the UID and differ in resource
// version. The generation stays 1, so nothing but the arguments tells them apart.
std::shared_ptr<const v1::ObjectMeta> Meta(const std::string& uid, const std::string& rv,
                                           const std::string& name = "fn") {
  auto meta = std::make_shared<v1::ObjectMeta>();
  meta->name = name;
  meta->namespace_ = "ns";
  meta->uid = uid;
  meta->resource_version = rv;
  meta->generation = 1;
  return meta;
}

// The record's name is separate from the function's, which stays "fn", so a test can tell which of
// two records for the same function the cache handed back.
FuncSvc Svc(const std::string& uid, const std::string& rv, const std::string& address,
            const std::string& name) {
  FuncSvc svc;
  svc.name = name;
  svc.function = Meta(uid, rv);
  svc.address = address;
  svc.executor = "newdeploy";
  svc.kubernetes_objects = std::make_shared<std::vector<ObjectReference>>(
      std::vector<ObjectReference>{{.kind = "deployment", .name = name}});
  return svc;
}

// Runs a coroutine of the cache to its end on a private io_context.
template <typename T>
T RunCall(boost::asio::awaitable<T> aw) {
  // run() returns once the spawned coroutine has finished, so the result is in place before it is
  // read. The optional spares T a default constructor.
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(aw)); },
      boost::asio::detached);
  io.run();
  return std::move(*out);
}

// The prefix keeps an error without a code from matching an expected coded message by accident.
std::string Message(const Error& err) {
  const error::Error* coded = error::AsCoded(err);
  return coded ? coded->message : "uncoded: " + err.Text();
}

// The tests expect 2 where nothing is found and 3 where the key is already taken; -1 marks an
// error that carries no code.
int Code(const Error& err) {
  const error::Error* coded = error::AsCoded(err);
  return coded ? coded->code : -1;
}

class FunctionServiceCacheTest : public ::testing::Test {
 protected:
  FunctionServiceCacheTest()
      : metrics_(metrics::Metrics::Register(registry_).value()), cache_(log::Logger(), clock_, &metrics_) {}

  // Sorted, so that expectations do not depend on the order in which the cache lists its records.
  // An entry reads like "new@2": record name, then resource version.
  std::vector<std::string> Old(Duration age) {
    std::vector<std::string> names;
    for (const auto& s : cache_.ListOld(age)) names.push_back(s->name + "@" + s->function->resource_version);
    std::sort(names.begin(), names.end());
    return names;
  }

  // The declaration order matters: metrics_ is registered in registry_ and cache_ receives the
  // clock and a pointer to metrics_, so each must be built before its user and outlive it.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  utils::metrics::MetricRegistry registry_;
  metrics::Metrics metrics_;
  FunctionServiceCache cache_;
};

TEST_F(FunctionServiceCacheTest, AddOfARecordedVersionKeepsTheFirstRecordAndRenewsItsUse) {
  auto first = cache_.Add(Svc("u1", "1", "svc-a.ns", "first"));
  ASSERT_TRUE(first.ok());
  // An empty optional means the record was new; a filled one carries the record that was there
  // before.
  EXPECT_FALSE(first->has_value());
  clock_->Advance(seconds(10));
  auto again = cache_.Add(Svc("u1", "1", "svc-a.ns", "second"));
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ("first", (*again)->name);
  // The clock moved ten seconds between the two calls, so equality with Now() shows that the
  // repeated Add renewed the first record's use.
  EXPECT_EQ(clock_->Now(), (*again)->atime.Load());
  EXPECT_EQ("first", cache_.GetByFunctionUID("u1")->name);
}

// A newer version of a function served at the same address takes the address and UID entries over, and
// the older record goes, so lookups, taps and the idle reaper all see the version in use.
TEST_F(FunctionServiceCacheTest, NewerVersionAtTheSameAddressSupersedesTheOlder) {
  ASSERT_TRUE(cache_.Add(Svc("u1", "1", "svc-a.ns", "old")).ok());
  ASSERT_TRUE(cache_.Add(Svc("u1", "2", "svc-a.ns", "new")).ok());
  EXPECT_EQ("new", cache_.GetByFunctionUID("u1")->name);
  // The same UID with resource version 1 no longer resolves, although the UID alone still finds a
  // record.
  EXPECT_EQ(2, Code(cache_.GetByFunction(*Meta("u1", "1")).error()));
  clock_->Advance(seconds(10));
  // Both records would be ten seconds old here, so a single entry shows that the older one has
  // left the listing too.
  EXPECT_EQ(std::vector<std::string>{"new@2"}, Old(seconds(5)));
  // A false Error means success. The touch reaches version 2 through the shared address and resets
  // its age to zero, which empties the next listing.
  EXPECT_FALSE(cache_.TouchByAddress("svc-a.ns"));
  EXPECT_TRUE(Old(seconds(5)).empty());
}

// A refused Add must leave no trace: neither the version nor the UID of the second function may
// resolve, and the first keeps the address.
TEST_F(FunctionServiceCacheTest, AddressHeldByAnotherFunctionIsRefusedWhole) {
  ASSERT_TRUE(cache_.Add(Svc("u1", "1", "shared.ns", "one")).ok());
  auto second = cache_.Add(Svc("u2", "1", "shared.ns", "two"));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ("error caching fsvc: Resource exists - key already exists", second.error().Text());
  EXPECT_EQ(3, Code(second.error()));
  EXPECT_EQ(2, Code(cache_.GetByFunction(*Meta("u2", "1")).error()));
  EXPECT_EQ(2, Code(cache_.GetByFunctionUID("u2").error()));
  EXPECT_EQ("one", cache_.GetByFunctionUID("u1")->name);
}

TEST_F(FunctionServiceCacheTest, DeleteEntryLeavesEntriesOfOtherVersions) {
  FuncSvc old_svc = Svc("u1", "1", "svc-a.ns", "old");
  ASSERT_TRUE(cache_.Add(old_svc).ok());
  ASSERT_TRUE(cache_.Add(Svc("u1", "2", "svc-a.ns", "new")).ok());
  // Version 2 has taken over both the UID and the address entry, so deleting by the old record
  // must not remove entries that now belong to the new one.
  cache_.DeleteEntry(old_svc);
  EXPECT_EQ("new", cache_.GetByFunctionUID("u1")->name);
  EXPECT_FALSE(cache_.TouchByAddress("svc-a.ns"));
  cache_.DeleteEntry(*cache_.GetByFunctionUID("u1"));
  const Error gone = cache_.GetByFunctionUID("u1").error();
  EXPECT_EQ("key 'u1' not found", Message(gone));
  EXPECT_EQ("key 'svc-a.ns' not found", Message(cache_.TouchByAddress("svc-a.ns")));
}

// With an age of exactly 5 seconds, listing for 5 finds nothing and listing for 4 finds the
// record, while deleting for 5 succeeds and for 6 does not.
TEST_F(FunctionServiceCacheTest, AgesCompareStrictlyForListingAndInclusivelyForDeleting) {
  ASSERT_TRUE(cache_.Add(Svc("u1", "1", "a.ns", "a")).ok());
  clock_->Advance(seconds(5));
  EXPECT_TRUE(Old(seconds(5)).empty());
  EXPECT_EQ(std::vector<std::string>{"a@1"}, Old(seconds(4)));
  FuncSvc got = *cache_.GetByFunction(*Meta("u1", "1"));  // renews the use
  clock_->Advance(seconds(5));
  // The lookup at second 5 restarted the age, so at second 10 the record is 5 seconds old, not 10.
  // Listing it does not renew its use, or the delete below would fail.
  EXPECT_FALSE(cache_.DeleteOld(*cache_.ListOld(seconds(4)).front(), seconds(6)));
  EXPECT_TRUE(cache_.DeleteOld(*cache_.ListOld(seconds(4)).front(), seconds(5)));
  EXPECT_TRUE(Old(Duration(0)).empty());
}

TEST_F(FunctionServiceCacheTest, PoolPodsAreReachedThroughTheAccountingOnly) {
  FuncSvc pod = Svc("p1", "1", "10.0.0.1:8888", "pod-1");
  // The pod enters with one active call, the one it was specialised for, and gets no address
  // entry, so TouchByAddress cannot see it.
  cache_.AddFunc(pod, 1, 0);
  EXPECT_EQ("key '10.0.0.1:8888' not found", Message(cache_.TouchByAddress("10.0.0.1:8888")));
  clock_->Advance(seconds(10));
  EXPECT_TRUE(cache_.ListOldForPool(seconds(5)).empty());  // its specialising call is active
  cache_.MarkAvailable(KeyURG(*pod.function), pod.address);
  auto idle = cache_.ListOldForPool(seconds(5));
  ASSERT_EQ(1u, idle.size());
  EXPECT_EQ("pod-1", idle[0]->name);
  // Ten seconds idle is short of eleven, so the pod stays even though no call is active.
  EXPECT_FALSE(cache_.DeleteOldPoolCache(*idle[0], seconds(11)));
  // A call took the pod after it was listed: the reaper leaves it.
  auto taken = RunCall(cache_.GetFuncSvc(Context::Background(), KeyURG(*pod.function), 1, 1));
  ASSERT_TRUE(taken.ok()) << taken.error().Text();
  clock_->Advance(seconds(10));
  // The age is sufficient this time; the active call alone keeps the pod.
  EXPECT_FALSE(cache_.DeleteOldPoolCache(*idle[0], seconds(10)));
  cache_.MarkAvailable(KeyURG(*pod.function), pod.address);
  // Releasing the call does not renew the use: the pod can be deleted for an age of ten seconds
  // right after MarkAvailable.
  EXPECT_TRUE(cache_.DeleteOldPoolCache(*idle[0], seconds(10)));
  EXPECT_TRUE(cache_.ListOldForPool(Duration(0)).empty());
}

// Two threads renew one record's last use while two others read it for listing, with no lock on
// the test's side. A data race here shows best under a thread sanitizer.
TEST_F(FunctionServiceCacheTest, LookupsAndReapersShareRecordsSafely) {
  ASSERT_TRUE(cache_.Add(Svc("u1", "1", "a.ns", "a")).ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2 == 0) {
          EXPECT_TRUE(cache_.GetByFunctionUID("u1").ok());
          EXPECT_FALSE(cache_.TouchByAddress("a.ns"));
        } else {
          (void)cache_.ListOld(Duration(0));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
}

TEST(GetAttributesForFuncSvcTest, ListsWhatTheRecordHas) {
  EXPECT_TRUE(GetAttributesForFuncSvc(nullptr).empty());
  FuncSvc svc;
  svc.function = Meta("u", "1", "hello");
  auto attrs = GetAttributesForFuncSvc(&svc);
  // Only the function's name and namespace are reported while environment and address are unset.
  ASSERT_EQ(2u, attrs.size());
  EXPECT_EQ("function-name", std::string(attrs[0].key.view()));
  EXPECT_EQ(otel::AttributeValue(std::string("hello")), attrs[0].value);
  EXPECT_EQ("function-namespace", std::string(attrs[1].key.view()));
  auto env = std::make_shared<v1::Environment>();
  env->metadata.name = "py";
  svc.environment = env;
  svc.address = "a:1";
  attrs = GetAttributesForFuncSvc(&svc);
  // The environment adds two attributes at positions 2 and 3, and the address adds one at the end.
  ASSERT_EQ(5u, attrs.size());
  EXPECT_EQ("environment-name", std::string(attrs[2].key.view()));
  EXPECT_EQ("address", std::string(attrs[4].key.view()));
}

}  // namespace
}  // namespace quarvel::executor::fscache
