/*
 * Checks how errors nest: formatting or joining errors yields a new error whose text contains
 * theirs, while Is and As still find the originals inside it.
 */
#include "lib/core/error.h"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

// A node type of the test's own, so that As has something to find by type, with a code to prove it
// is the same node.
class CodeNode final : public ErrorNode {
 public:
  explicit CodeNode(int code) : code(code) {}
  std::string Text() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(ErrorTest, ErrorfWrapsErrorArgumentsAndKeepsThemReachable) {
  Error inner(std::make_shared<CodeNode>(3));
  Error outer = Errorf("error making the client: {}", inner);
  EXPECT_EQ(outer.Text(), "error making the client: code 3");
  Error twice = Errorf("step {} failed: {}", 2, outer);
  EXPECT_EQ(twice.Text(), "step 2 failed: error making the client: code 3");
  const CodeNode* found = As<CodeNode>(twice);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 3);
  EXPECT_TRUE(Is(twice, inner));
  // Equal text is not a match: this error reads like inner but was made separately.
  EXPECT_FALSE(Is(twice, New("code 3")));
  EXPECT_EQ(As<CodeNode>(New("plain")), nullptr);
}

TEST(ErrorTest, JoinDropsNoErrorsAndSeparatesWithNewlines) {
  Error a = New("a"), b(std::make_shared<CodeNode>(7));
  EXPECT_FALSE(Join(Error(), Error()));
  EXPECT_EQ(Join(Error(), a), a);  // one member: unchanged
  Error both = Join(a, b);
  EXPECT_EQ(both.Text(), "a\ncode 7");
  EXPECT_TRUE(Is(both, a));
  ASSERT_NE(As<CodeNode>(both), nullptr);
  // Two errors in one format call must both stay reachable, not just the first or last.
  Error formatted = Errorf("{} and {}", a, b);
  EXPECT_EQ(formatted.Text(), "a and code 7");
  EXPECT_TRUE(Is(formatted, a));
  EXPECT_TRUE(Is(formatted, b));
}

}  // namespace
}  // namespace quarvel
