/*
 * Checks the two cache key records from several sides: their text form, equality and hashing by
 * field, use as keys of the generic cache, and how they are built from a typed function or a JSON
 * object.
 */
#include "pkg/crd/cache_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "pkg/apis/core/v1/types.h"
#include "pkg/cache/cache.h"

namespace quarvel::crd {
namespace {

TEST(CacheKeyTest, TextsJoinThePartsInOrder) {
  EXPECT_EQ((CacheKeyURG{"u", "7", 3}).String(), "u_7_3");
  EXPECT_EQ((CacheKeyUR{"u", "7"}).String(), "u_7");
  EXPECT_EQ((CacheKeyURG{"u", "7", -1}).String(), "u_7_-1");
  // The separator is written even between empty parts.
  EXPECT_EQ((CacheKeyUR{"", ""}).String(), "_");
}

TEST(CacheKeyTest, KeysCompareAsRecordsNotByText) {
  // Same text, different keys.
  const CacheKeyUR a{"a_b", "c"}, b{"a", "b_c"};
  // Both print "a_b_c" because a part may itself hold the separator, so the map below must tell
  // them apart by their fields.
  ASSERT_EQ(a.String(), b.String());
  std::unordered_map<CacheKeyUR, int> by_ur{{a, 1}, {b, 2}};
  EXPECT_EQ(by_ur.size(), 2u);
  EXPECT_EQ(by_ur.at(CacheKeyUR{"a_b", "c"}), 1);

  std::unordered_map<CacheKeyURG, int> by_urg{{{"u", "7", 3}, 1}, {{"u", "7", 4}, 2}};
  EXPECT_EQ(by_urg.at(CacheKeyURG{"u", "7", 4}), 2);
  EXPECT_NE((CacheKeyURG{"u", "7", 3}), (CacheKeyURG{"u", "8", 3}));
}

TEST(CacheKeyTest, KeysTheGenericCache) {
  auto cache = cache::Cache<CacheKeyUR, int>::Make(Duration(0), Duration(0), std::make_shared<FakeClock>());
  EXPECT_FALSE(cache->Set({"u", "1"}, 10).error);
  // The fallback 0 makes a miss fail the comparison with 10.
  EXPECT_EQ(cache->Get({"u", "1"}).value_or(0), 10);
  // Messages show a key by its text.
  EXPECT_THAT(cache->Get({"u", "2"}).error().Text(), ::testing::EndsWith("key 'u_2' not found"));
}

TEST(CacheKeyTest, FromObjects) {
  v1::Function fn;
  fn.metadata.uid = "5d1f";
  fn.metadata.resource_version = "99";
  // The generation has no place in this key: the expected value holds just uid and resource
  // version.
  fn.metadata.generation = 4;
  EXPECT_EQ(CacheKeyURFromObject(fn), (CacheKeyUR{"5d1f", "99"}));

  const nlohmann::json pod = {{"metadata", {{"uid", "p-1"}, {"resourceVersion", "12"}}}};
  EXPECT_EQ(CacheKeyURFromObject(pod), (CacheKeyUR{"p-1", "12"}));
  // An object without metadata gives empty parts, not a failure.
  EXPECT_EQ(CacheKeyURFromObject(nlohmann::json::object()), (CacheKeyUR{"", ""}));
}

}  // namespace
}  // namespace quarvel::crd
