/*
 * Checks how a trigger's function reference is turned into function records plus a weight
 * distribution, and how long such an answer is kept. The fixture fills an in-memory function cache
 * for namespace ns and gives it to the resolver together with a fake clock. A test can therefore
 * change the records or the time behind the resolver and see whether the next call returns the
 * kept answer or looks again. Since answers are kept per trigger version, a test that wants a
 * fresh lookup must change the version, advance the clock or invalidate the function.
 */
#include "pkg/router/function_reference_resolver.h"

#include <gtest/gtest.h>

#include "test/pkg/router/fakes.h"

namespace quarvel::router {
namespace {

using testing::MakeFunction;
using testing::MapFunctionCaches;
using testing::NameTrigger;

class ResolverTest : public ::testing::Test {
 protected:
  ResolverTest() {
    caches_->AddNamespace("ns");
    caches_->Put(MakeFunction("ns", "a"));
    caches_->Put(MakeFunction("ns", "b"));
    caches_->Put(MakeFunction("ns", "c"));
  }

  // Every trigger built here is ns/t, so two calls with the same `rv` count as one trigger to the
  // resolver even when their weights differ.
  static v1::HTTPTrigger Weighted(std::map<std::string, int64_t> weights, std::string rv = "1") {
    v1::HTTPTrigger t = NameTrigger("ns", "t", "");
    t.metadata.resource_version = std::move(rv);
    t.spec.function_reference.type = v1::FunctionReferenceTypeFunctionWeights;
    t.spec.function_reference.function_weights = std::move(weights);
    return t;
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<MapFunctionCaches> caches_ = std::make_shared<MapFunctionCaches>();
  // Declared last because its initializer uses `caches_` and `clock_`. The functions added in the
  // constructor body still reach it, since it shares the same cache object.
  FunctionReferenceResolver resolver_{log::Logger(), caches_, clock_};
};

TEST_F(ResolverTest, NameReferenceGivesTheOneFunction) {
  Result<ResolveResult> rr = resolver_.Resolve(NameTrigger("ns", "t", "b"));
  ASSERT_TRUE(rr.ok()) << rr.error().Text();
  EXPECT_EQ(rr->type, ResolveResultType::kSingleFunction);
  ASSERT_EQ(rr->function_map->size(), 1u);
  EXPECT_EQ(rr->function_map->at("b")->metadata.name, "b");
  EXPECT_TRUE(rr->distribution->empty());
}

// The sums run in map order: 30, 0, 70 gives 30, 30, 100, so b adds nothing to the sum before it.
// A negative weight can lower the sum: 5, then 5 - 10 = -5.
TEST_F(ResolverTest, WeightsGiveRunningSumsAndZeroOrNegativeWeightsEnterUnchanged) {
  struct Case {
    std::map<std::string, int64_t> weights;
    std::vector<int64_t> sums;  // in the map's order: a, b, c
  } cases[] = {
      {{{"a", 50}, {"b", 50}}, {50, 100}},
      {{{"a", 30}, {"b", 0}, {"c", 70}}, {30, 30, 100}},
      {{{"a", 5}, {"b", -10}}, {5, -5}},
      {{}, {}},
  };
  int version = 0;
  for (const Case& c : cases) {
    // A new version per case keeps the second and later cases from getting the first one's kept
    // answer.
    Result<ResolveResult> rr = resolver_.Resolve(Weighted(c.weights, std::to_string(++version)));
    ASSERT_TRUE(rr.ok()) << rr.error().Text();
    EXPECT_EQ(rr->type, ResolveResultType::kMultipleFunctions);
    EXPECT_EQ(rr->function_map->size(), c.weights.size());
    std::vector<int64_t> sums;
    for (const auto& d : *rr->distribution) sums.push_back(d.sum_prefix);
    EXPECT_EQ(sums, c.sums);
  }
}

TEST_F(ResolverTest, FailuresNameTheirCause) {
  // Two of the three names exist, yet the whole resolution must fail; a partial map is not an
  // acceptable answer.
  v1::HTTPTrigger missing_one = Weighted({{"a", 1}, {"b", 1}, {"gone", 1}});
  v1::HTTPTrigger bad_type = NameTrigger("ns", "t", "a");
  bad_type.spec.function_reference.type = "label";
  struct Case {
    v1::HTTPTrigger trigger;
    std::string error;
  } cases[] = {
      {missing_one, "function ns/gone does not exist"},
      {NameTrigger("ns", "t", "nope"), "function ns/nope does not exist"},
      {bad_type, "unrecognized function reference type label"},
      {NameTrigger("other", "t", "a"), "informer for namespace other not found"},
  };
  for (const Case& c : cases) {
    Result<ResolveResult> rr = resolver_.Resolve(c.trigger);
    ASSERT_FALSE(rr.ok());
    EXPECT_EQ(rr.error().Text(), c.error);
  }
}

TEST_F(ResolverTest, AnswerIsKeptForSixtySecondsPerTriggerVersion) {
  ASSERT_TRUE(resolver_.Resolve(NameTrigger("ns", "t", "a")).ok());
  caches_->Remove("ns", "a");
  // Same version within 60 s: the kept answer, although the function is gone.
  EXPECT_TRUE(resolver_.Resolve(NameTrigger("ns", "t", "a")).ok());
  // A new trigger version is looked up afresh.
  EXPECT_FALSE(resolver_.Resolve(NameTrigger("ns", "t", "a", "2")).ok());
  // One second past the limit, so the version 1 answer has expired and the lookup now meets the
  // removed function.
  clock_->Advance(std::chrono::seconds(61));
  EXPECT_FALSE(resolver_.Resolve(NameTrigger("ns", "t", "a")).ok());
}

TEST_F(ResolverTest, FailuresAreNotKept) {
  EXPECT_FALSE(resolver_.Resolve(NameTrigger("ns", "t", "later")).ok());
  caches_->Put(MakeFunction("ns", "later"));
  EXPECT_TRUE(resolver_.Resolve(NameTrigger("ns", "t", "later")).ok());
}

TEST_F(ResolverTest, FunctionChangeDropsEveryAnswerHoldingAnOlderRecord) {
  // Two triggers naming the same function, and one naming another: an update of "a" must reach both of
  // the first two, not just one of them.
  ASSERT_TRUE(resolver_.Resolve(NameTrigger("ns", "t1", "a")).ok());
  ASSERT_TRUE(resolver_.Resolve(Weighted({{"a", 1}, {"b", 1}})).ok());
  ASSERT_TRUE(resolver_.Resolve(NameTrigger("ns", "t3", "b")).ok());
  caches_->Put(MakeFunction("ns", "a", "2"));

  // The cache already holds version 2 here, yet nothing is dropped: the version given is compared
  // with the record inside the kept answer.
  EXPECT_EQ(resolver_.InvalidateFunction("ns", "a", "1"), 0u);  // a resync: same version, nothing dropped
  EXPECT_EQ(resolver_.InvalidateFunction("ns", "a", "2"), 2u);
  for (const v1::HTTPTrigger& t : {NameTrigger("ns", "t1", "a"), Weighted({{"a", 1}, {"b", 1}})}) {
    Result<ResolveResult> rr = resolver_.Resolve(t);
    ASSERT_TRUE(rr.ok());
    EXPECT_EQ(rr->function_map->at("a")->metadata.resource_version, "2");
  }
  // A deletion drops answers at any version, so the trigger leaves the table at the next rebuild.
  caches_->Remove("ns", "b");
  // Two again: the t3 answer, and the weighted answer that the loop above stored anew and that
  // holds b as well as a.
  EXPECT_EQ(resolver_.InvalidateFunction("ns", "b", ""), 2u);
  EXPECT_FALSE(resolver_.Resolve(NameTrigger("ns", "t3", "b")).ok());
}

}  // namespace
}  // namespace quarvel::router
