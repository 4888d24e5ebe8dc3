/*
 * Tests the keyed cache for insert-if-absent, expiry by insertion and access time, periodic
 * sweeping, copying, deletion and request dispatch. The fixture hands each cache a shared fake
 * clock, so a test moves time with Advance and then checks which entries survive. Errors are
 * reduced to code and message pairs for comparison. The later parts run without the fixture: one
 * checks how different key types appear in error text, the other races real threads on one cache
 * while the clock triggers sweeps.
 */
#include "pkg/cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/core/timefmt.h"
#include "pkg/error/error.h"

namespace quarvel::cache {
namespace {

using std::chrono_literals::operator""ns;
using std::chrono_literals::operator""s;
using std::chrono_literals::operator""h;
using Coded = std::pair<int, std::string>;

// The code and message of a coded error; {-1, text} for any other error.
Coded CodeOf(const Error& err) {
  const error::Error* coded = error::AsCoded(err);
  if (coded == nullptr) return {-1, err.Text()};
  return {coded->code, coded->message};
}

class CacheTest : public ::testing::Test {
 protected:
  // A zero duration turns that kind of expiry off, so most tests pass zero for one of the two to
  // isolate the other.
  CachePtr<std::string, int> Make(Duration ctime_expiry, Duration atime_expiry) {
    return MakeCache<std::string, int>(ctime_expiry, atime_expiry, clock_);
  }

  // Shared with the cache so a test can advance it, and still query it after the cache is gone.
  // GoogleTest builds a new fixture for each test, so no time or timer carries over.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

TEST_F(CacheTest, SetOnAPresentKeyKeepsTheStoredValueAndRenewsItsAccessTime) {
  auto cache = Make(0s, 10s);
  EXPECT_TRUE(cache->Set("k", 1).error.ok());
  clock_->Advance(8s);
  auto again = cache->Set("k", 2);
  EXPECT_EQ(CodeOf(again.error), Coded(error::ErrorNameExists, "key already exists"));
  EXPECT_EQ(again.existing_value, 1);
  clock_->Advance(8s);  // 16 s after the insertion, 8 s after the second set
  Result<int> got = cache->Get("k");
  // The ASSERT form leaves the test on failure, so *got below is not reached without a value.
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, 1);
}

TEST_F(CacheTest, EntryOldByInsertionIsAnsweredAsExpiredOnceThenAsMissing) {
  auto cache = Make(10s, 0s);
  ASSERT_TRUE(cache->Set("k", 1).error.ok());
  clock_->Advance(11s);
  // Both readings are taken at the moment of the second set, 11 s in. The clock isn't advanced
  // again before the Get, so the expected message can be rebuilt exactly.
  const WallTime set_wall = clock_->Now();
  const MonoTime set_mono = clock_->Monotonic();
  auto again = cache->Set("k", 2);  // no age test on set
  EXPECT_EQ(CodeOf(again.error).first, error::ErrorNameExists);
  EXPECT_EQ(again.existing_value, 1);

  Result<int> got = cache->Get("k");
  ASSERT_FALSE(got.ok());
  // The access time shown is the one the second set left.
  EXPECT_EQ(CodeOf(got.error()),
            Coded(error::ErrorNotFound, "key 'k' expired (atime " + FormatTimeV(set_wall, set_mono) + ")"));
  // The first Get removed the entry as it reported the expiry, so this one finds no trace of it.
  got = cache->Get("k");
  EXPECT_EQ(CodeOf(got.error()), Coded(error::ErrorNotFound, "key 'k' not found"));
}

TEST_F(CacheTest, AccessExpiryIsPushedBackByEveryGetAndSet) {
  auto cache = Make(0s, 10s);
  ASSERT_TRUE(cache->Set("k", 1).error.ok());
  for (int i = 0; i < 5; ++i) {
    clock_->Advance(9s);
    ASSERT_TRUE(cache->Get("k").ok()) << i;
  }
  clock_->Advance(9s);
  EXPECT_EQ(cache->Set("k", 2).existing_value, 1);
  // Lands exactly 10 s after the failed set, which is not yet old. That Get renews the access time
  // again, so the next step needs the full 10 s plus 1 ns to expire the entry.
  clock_->Advance(10s);
  ASSERT_TRUE(cache->Get("k").ok());
  clock_->Advance(10s + 1ns);
  EXPECT_EQ(CodeOf(cache->Get("k").error()).first, error::ErrorNotFound);
}

TEST_F(CacheTest, AnEntryIsOldOnlyOnceItsAgeExceedsAnExpiry) {
  struct Case {
    Duration ctime_expiry;
    Duration atime_expiry;
    Duration age;
    bool old;
  };
  // The comparison is strict: an age of 10 s against a 10 s expiry survives, and 1 ns more does
  // not. With both expiries set, exceeding either is enough: 15 s is old under 10 s/20 s and 20
  // s/10 s, but not under 20 s/20 s.
  const Case cases[] = {
      {10s, 0s, 10s, false}, {10s, 0s, 10s + 1ns, true}, {0s, 10s, 10s, false},  {0s, 10s, 10s + 1ns, true},
      {10s, 20s, 15s, true}, {20s, 10s, 15s, true},      {20s, 20s, 15s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ctime " << c.ctime_expiry.count() << " atime "
                                      << c.atime_expiry.count() << " age " << c.age.count());
    auto cache = Make(c.ctime_expiry, c.atime_expiry);
    ASSERT_TRUE(cache->Set("k", 1).error.ok());
    clock_->Advance(c.age);
    EXPECT_EQ(cache->Get("k").ok(), !c.old);
  }
}

TEST_F(CacheTest, WithoutExpiryNothingSweepsAndNothingExpires) {
  auto cache = Make(0s, 0s);
  // With both expiries zero the cache registers no sweep timer at all.
  EXPECT_EQ(clock_->PendingTimers(), 0u);
  ASSERT_TRUE(cache->Set("k", 1).error.ok());
  clock_->Advance(1000h);
  Result<int> got = cache->Get("k");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 1);
}

TEST_F(CacheTest, SweepDropsOldEntriesEveryMinuteAndStopsWithTheCache) {
  auto cache = Make(10s, 0s);
  EXPECT_EQ(clock_->PendingTimers(), 1u);
  ASSERT_TRUE(cache->Set("a", 1).error.ok());
  clock_->Advance(55s);
  ASSERT_TRUE(cache->Set("b", 2).error.ok());
  // Stops 1 ns short of the first sweep at 60 s. At the sweep "a" is 60 s old and goes, while "b",
  // set at 55 s, is 5 s old and stays until the one at 120 s.
  clock_->Advance(5s - 1ns);
  // The outer parentheses keep the macro from splitting its arguments at the commas in the
  // template list and braces.
  EXPECT_EQ(cache->Copy(), (Cache<std::string, int>::Map{{"a", 1}, {"b", 2}}));  // "a" is old, not swept
  clock_->Advance(1ns);
  EXPECT_EQ(cache->Copy(), (Cache<std::string, int>::Map{{"b", 2}}));
  clock_->Advance(60s);
  EXPECT_TRUE(cache->Copy().empty());

  // Destroying the cache must cancel its timer; the fixture's own clock pointer allows the check.
  cache.reset();
  EXPECT_EQ(clock_->PendingTimers(), 0u);
}

TEST_F(CacheTest, DeleteNeverFailsAndAnEarlierCopyKeepsTheKey) {
  auto cache = Make(0s, 0s);
  EXPECT_TRUE(cache->Delete("missing").ok());
  EXPECT_TRUE(cache->Copy().empty());

  ASSERT_TRUE(cache->Set("k", 1).error.ok());
  auto snapshot = cache->Copy();
  EXPECT_TRUE(cache->Delete("k").ok());
  EXPECT_EQ(CodeOf(cache->Get("k").error()), Coded(error::ErrorNotFound, "key 'k' not found"));
  EXPECT_EQ(snapshot, (Cache<std::string, int>::Map{{"k", 1}}));
}

TEST_F(CacheTest, CopyDoesNotCountAsAnAccess) {
  auto cache = Make(0s, 10s);
  ASSERT_TRUE(cache->Set("k", 1).error.ok());
  // The Get comes 11 s after the set, past the 10 s limit. Had Copy at 6 s renewed the access
  // time, the age would be only 5 s and the Get would succeed.
  clock_->Advance(6s);
  EXPECT_EQ(cache->Copy().size(), 1u);
  clock_->Advance(5s);
  EXPECT_EQ(CodeOf(cache->Get("k").error()).first, error::ErrorNotFound);
}

TEST_F(CacheTest, PointerValuesAreSharedWithTheCopy) {
  auto cache = MakeCache<std::string, std::shared_ptr<int>>(0s, 0s, clock_);
  auto stored = std::make_shared<int>(1);
  ASSERT_TRUE(cache->Set("k", stored).error.ok());
  auto snapshot = cache->Copy();
  // Compares pointers, not the integers they point to, so the copy must hold the same object.
  EXPECT_EQ(snapshot.at("k"), stored);
  EXPECT_EQ(*cache->Get("k"), stored);
}

TEST_F(CacheTest, DispatchServesRequestsByKind) {
  auto cache = Make(0s, 0s);
  EXPECT_TRUE(cache->Dispatch(kSet, "k", 1).error.ok());
  EXPECT_EQ(cache->Dispatch(kSet, "k", 2).existing_value, 1);
  EXPECT_EQ(cache->Dispatch(kGet, "k").value, 1);
  EXPECT_EQ(cache->Dispatch(kCopy).map_copy.size(), 1u);
  EXPECT_TRUE(cache->Dispatch(kExpire).error.ok());
  EXPECT_TRUE(cache->Dispatch(kDelete, "k").error.ok());
  EXPECT_EQ(CodeOf(cache->Dispatch(kGet, "k").error).first, error::ErrorNotFound);

  // The kind is a plain int, so values that match no request can be passed; they yield an error
  // naming the number.
  for (int kind : {7, -1, 5}) {
    EXPECT_EQ(CodeOf(cache->Dispatch(kind, "k").error),
              Coded(error::ErrorInvalidArgument, "invalid request type: " + std::to_string(kind)));
  }
}

struct NamespacedName {
  std::string ns;
  std::string name;
  bool operator==(const NamespacedName&) const = default;
  std::string String() const { return ns + "/" + name; }
};

struct VersionKey {
  std::string uid;
  int version = 0;
  bool operator==(const VersionKey&) const = default;
};
// A free function in the key's own namespace, where argument-dependent lookup can find it, unlike
// the String member of the other key type.
std::string ToString(const VersionKey& key) { return key.uid + "_" + std::to_string(key.version); }

// Equal keys build equal text and so hash alike, as a hash map requires. Different keys may share
// text, such as "a/b" with "c" and "a" with "b/c"; operator== still tells them apart.
struct KeyHash {
  size_t operator()(const NamespacedName& k) const { return std::hash<std::string>()(k.ns + "/" + k.name); }
  size_t operator()(const VersionKey& k) const { return std::hash<std::string>()(ToString(k)); }
};

template <typename K, typename Hash = std::hash<K>>
std::string MissingKeyMessage(const K& key) {
  // The cache starts empty, so the Get must fail and its message carries the key as text.
  auto cache = MakeCache<K, int, Hash>(0s, 0s, std::make_shared<FakeClock>());
  return CodeOf(cache->Get(key).error()).second;
}

TEST(CacheKeyTextTest, KeysPrintInTheirOwnTextForm) {
  EXPECT_EQ(MissingKeyMessage<std::string>("a b"), "key 'a b' not found");
  EXPECT_EQ(MissingKeyMessage<int64_t>(-42), "key '-42' not found");
  EXPECT_EQ((MissingKeyMessage<NamespacedName, KeyHash>({"ns", "fn"})), "key 'ns/fn' not found");
  EXPECT_EQ((MissingKeyMessage<VersionKey, KeyHash>({"uid", 7})), "key 'uid_7' not found");
}

TEST(CacheConcurrencyTest, ConcurrentSetIfAbsentHasOneWinnerPerKey) {
  constexpr int kThreads = 8;
  constexpr int kKeys = 500;
  auto clock = std::make_shared<FakeClock>();
  // The three one-minute advances stay far below the 1 h expiry, so no key can vanish and be won
  // twice.
  auto cache = MakeCache<int, int>(1h, 0s, clock);
  // What each thread ends up believing is stored under each key.
  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kKeys));
  std::vector<std::atomic<int>> wins(kKeys);
  // Holds the threads back until all are created, so that they contend for the same keys.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run. Each thread writes
    // only its own row of seen, which therefore needs no lock, while wins is shared and atomic.
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int k = 0; k < kKeys; ++k) {
        auto set = cache->Set(k, t);
        if (set.error.ok()) {
          ++wins[k];
          seen[t][k] = t;
        } else {
          seen[t][k] = set.existing_value;
        }
        (void)cache->Get(k);
      }
    });
  }
  go = true;
  for (int i = 0; i < 3; ++i) clock->Advance(60s);  // sweeps run among the callers, finding nothing old
  // Joining makes the threads' plain writes to seen visible to the checks below.
  for (std::thread& t : threads) t.join();

  for (int k = 0; k < kKeys; ++k) {
    ASSERT_EQ(wins[k], 1) << k;
    Result<int> stored = cache->Get(k);
    ASSERT_TRUE(stored.ok());
    // Winner and losers must agree: the losers' existing_value has to be the winner's thread
    // number.
    for (int t = 0; t < kThreads; ++t) ASSERT_EQ(seen[t][k], *stored) << "key " << k << " thread " << t;
  }
}

}  // namespace
}  // namespace quarvel::cache
