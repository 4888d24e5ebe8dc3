/*
 * Checks randomly generated identifiers by their shape and spread, as their exact values cannot be
 * predicted. Samples are gathered in sets, whose size then shows repeats or gaps.
 */
#include "pkg/utils/uuid/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace quarvel::utils::uuid {
namespace {

TEST(UuidTest, NewStringIsAVersion4UuidInLowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = NewString();
    // A wrong length must stop the test here, because positions 14 and 19 are read below without
    // another bounds check.
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t j = 0; j < id.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        ASSERT_EQ(id[j], '-') << id;
      } else {
        ASSERT_TRUE((id[j] >= '0' && id[j] <= '9') || (id[j] >= 'a' && id[j] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;                                          // version
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // variant 10xx
    seen.insert(id);
  }
  // A repeated id would collapse in the set and leave fewer than 64.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(UuidTest, RandomLowerAlnumUsesTheWholeAlphabetAndNothingElse) {
  EXPECT_EQ(RandomLowerAlnum(0), "");
  EXPECT_EQ(RandomLowerAlnum(8).size(), 8u);
  EXPECT_NE(RandomLowerAlnum(8), RandomLowerAlnum(8));
  std::set<char> chars;
  for (char c : RandomLowerAlnum(4000)) {
    ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << c;
    chars.insert(c);
  }
  // With 4000 draws every one of the 36 characters shows up (a miss has odds below 1e-45).
  EXPECT_EQ(chars.size(), 36u);
}

}  // namespace
}  // namespace quarvel::utils::uuid
