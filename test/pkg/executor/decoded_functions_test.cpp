/*
 * Checks the caches that turn request bodies into shared decoded objects, for functions and for
 * untap notices. Equal bytes must yield the same object and different bytes separate ones, while
 * failed or oversized bodies leave no entry behind. Each test builds its own cache, so the Size()
 * checks count only that test's bodies.
 */
#include "pkg/executor/decoded_functions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace quarvel::executor {
namespace {

std::string Body(const std::string& rv, const std::string& annotation = "") {
  // Doubled braces come out of fmt as single ones. Both arguments are pasted in unescaped, so a
  // quote or backslash in them would break the JSON.
  return fmt::format(
      R"({{"metadata":{{"name":"hello","namespace":"default","uid":"u1","resourceVersion":"{}",)"
      R"("annotations":{{"note":"{}"}}}},"spec":{{"InvokeStrategy":{{"ExecutionStrategy":)"
      R"({{"ExecutorType":"newdeploy"}}}}}}}})",
      rv, annotation);
}

TEST(DecodedFunctionsTest, EqualBytesShareOneDecodedFunction) {
  DecodedFunctions decoded;
  auto a = decoded.Decode(Body("1"));
  auto again = decoded.Decode(Body("1"));
  auto other = decoded.Decode(Body("2"));
  ASSERT_TRUE(a.ok() && again.ok() && other.ok());
  EXPECT_EQ(a->get(), again->get());
  EXPECT_NE(a->get(), other->get());
  EXPECT_EQ("1", (*a)->metadata.resource_version);
  EXPECT_EQ("2", (*other)->metadata.resource_version);
  EXPECT_EQ("newdeploy", (*a)->spec.invoke_strategy.execution_strategy.executor_type);
  EXPECT_EQ(2u, decoded.Size());
}

TEST(DecodedFunctionsTest, FailuresAndLargeBodiesAreNotKept) {
  DecodedFunctions decoded;
  // Truncated JSON, valid JSON that is not an object, and an empty body; each is decoded twice so
  // that a repeat must fail too.
  for (const std::string& bad : {std::string("{\"metadata\":"), std::string("[1,2]"), std::string("")}) {
    EXPECT_FALSE(decoded.Decode(bad).ok()) << bad;
    EXPECT_FALSE(decoded.Decode(bad).ok()) << bad;
  }
  EXPECT_EQ(0u, decoded.Size());

  // The annotation alone is kMaxBodyBytes long, so the JSON around it pushes the body past that
  // size.
  const std::string large = Body("1", std::string(DecodedFunctions::kMaxBodyBytes, 'x'));
  auto a = decoded.Decode(large);
  auto b = decoded.Decode(large);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ((*a)->metadata.annotations, (*b)->metadata.annotations);
  // Both results are still held here, so differing pointers mean two separate decodes, not a
  // reused address.
  EXPECT_NE(a->get(), b->get());
  EXPECT_EQ(0u, decoded.Size());
}

TEST(DecodedFunctionsTest, KeepsAtMostItsBound) {
  DecodedFunctions decoded;
  const size_t bound = DecodedFunctions::kShards * DecodedFunctions::kPerShard;
  for (size_t i = 0; i < 3 * bound; ++i) ASSERT_TRUE(decoded.Decode(Body(std::to_string(i))).ok());
  EXPECT_LE(decoded.Size(), bound);
  // The lower limit catches a cache that keeps almost nothing, yet allows for bodies spreading
  // unevenly over the shards.
  EXPECT_GE(decoded.Size(), bound / 2);
  // A body dropped to make room decodes again.
  auto first = decoded.Decode(Body("0"));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ("0", (*first)->metadata.resource_version);
}

TEST(DecodedTapRequestsTest, EqualUntapBodiesShareOneDecodedNotice) {
  DecodedTapRequests decoded;
  auto untap = [](const std::string& address) {
    return R"({"FnMetadata":{"name":"hello","namespace":"default","uid":"u1","resourceVersion":"7",)"
           R"("generation":2},"FnExecutorType":"poolmgr","ServiceURL":")" +
           address + R"("})";
  };
  auto a = decoded.Decode(untap("10.0.0.1:8888"));
  auto again = decoded.Decode(untap("10.0.0.1:8888"));
  auto other = decoded.Decode(untap("10.0.0.2:8888"));
  ASSERT_TRUE(a.ok() && again.ok() && other.ok());
  EXPECT_EQ(a->get(), again->get());
  EXPECT_EQ("10.0.0.1:8888", (*a)->service_url);
  EXPECT_EQ("10.0.0.2:8888", (*other)->service_url);
  EXPECT_EQ("poolmgr", (*a)->fn_executor_type);
  EXPECT_EQ("u1", (*a)->fn_metadata.uid);
  EXPECT_EQ(2, (*a)->fn_metadata.generation);
  // A number where a string belongs fails the decode, so the count below stays at the two
  // addresses.
  EXPECT_FALSE(decoded.Decode(R"({"FnExecutorType":1})").ok());
  EXPECT_EQ(2u, decoded.Size());
}

}  // namespace
}  // namespace quarvel::executor
