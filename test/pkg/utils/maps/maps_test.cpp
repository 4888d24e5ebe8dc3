/*
 * Checks that copying a string map leaves the source alone and that merging overwrites shared keys
 * in place.
 */
#include "pkg/utils/maps/maps.h"

#include <gtest/gtest.h>

namespace quarvel::utils::maps {
namespace {

TEST(MapsTest, CopyIsIndependentOfTheSource) {
  StringMap labels = {{"app", "hello"}, {"tier", "fn"}};
  StringMap copy = CopyStringMap(labels);
  EXPECT_EQ(copy, labels);
  // One changed value and one new key, as either would show up in the source if storage were
  // shared.
  copy["app"] = "changed";
  copy["extra"] = "x";
  EXPECT_EQ(labels, (StringMap{{"app", "hello"}, {"tier", "fn"}}));
  EXPECT_TRUE(CopyStringMap({}).empty());
}

TEST(MapsTest, MergeReplacesSharedKeysAndKeepsTheRest) {
  StringMap dst = {{"a", "1"}, {"b", "2"}};
  MergeStringMap(dst, {{"b", "20"}, {"c", "30"}});
  EXPECT_EQ(dst, (StringMap{{"a", "1"}, {"b", "20"}, {"c", "30"}}));
  MergeStringMap(dst, {});
  EXPECT_EQ(dst.size(), 3u);
}

}  // namespace
}  // namespace quarvel::utils::maps
