/*
 * Checks that the kind table, its lookups and the compile-time traits describe the same set of API
 * kinds. One test walks the table and compares each entry with what the lookups and the visited
 * type report, another uses a kind's name to pick the C++ type for a JSON round trip. The last
 * covers the group and kind stamped on a fresh object.
 */
#include "pkg/apis/core/v1/register.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/apis/core/v1/codec.h"
#include "test/pkg/apis/core/v1/fixtures.h"

namespace quarvel::apis::core::v1 {
namespace {

TEST(RegisterTest, LookupsAgreeForEveryKind) {
  ASSERT_EQ(Kinds().size(), std::tuple_size_v<KindTypes>);
  for (const KindInfo& info : Kinds()) {
    SCOPED_TRACE(std::string(info.kind));
    // Comparing addresses, not contents, requires the lookup to return the table's own entry.
    EXPECT_EQ(FindKind(info.kind), &info);
    EXPECT_EQ(FindKind(info.list_kind), &info);
    EXPECT_EQ(FindKindByResource(info.plural), &info);
    EXPECT_TRUE(info.namespaced);
    EXPECT_FALSE(info.status_subresource);

    bool visited = false;
    EXPECT_TRUE(VisitKind(info.kind, [&]<typename T>() {
      visited = true;
      EXPECT_EQ(KindTraits<T>::kKind, info.kind);
      EXPECT_EQ(KindTraits<typename KindTraits<T>::List>::kListKind, info.list_kind);
      EXPECT_EQ(KindTraits<T>::kPlural, info.plural);
      // Ties the trait to the struct: the flag must be true exactly when the type has a status
      // member.
      EXPECT_EQ(
          KindTraits<T>::kHasStatus, requires(T t) { t.status; });
    }));
    EXPECT_TRUE(visited);
  }
  EXPECT_EQ(FindKind("Pod"), nullptr);
  EXPECT_EQ(FindKindByResource("Functions"), nullptr);
  // FindKind accepts a list kind, as checked above, while VisitKind must refuse it and not run the
  // callback.
  EXPECT_FALSE(VisitKind("FunctionList", []<typename T>() { FAIL() << "list kinds are not visited"; }));
}

// The way an admission request is decoded: the kind's name picks the type.
TEST(RegisterTest, VisitKindDecodesEachKindByName) {
  const char* files[] = {"function.json",
                         "environment.json",
                         "package.json",
                         "httptrigger.json",
                         "kuberneteswatchtrigger.json",
                         "timetrigger.json",
                         "messagequeuetrigger.json",
                         "canaryconfig.json"};
  for (const char* file : files) {
    SCOPED_TRACE(file);
    const nlohmann::json fixture = testing::ReadFixture(file);
    nlohmann::json reencoded;
    ASSERT_TRUE(VisitKind(fixture["kind"].get<std::string>(), [&]<typename T>() {
      Result<T> obj = FromJson<T>(fixture);
      // A fatal assertion leaves just the lambda. The test goes on with a null reencoded value, so
      // the comparison below fails too.
      ASSERT_TRUE(obj.ok()) << obj.error().Text();
      reencoded = ToJson(*obj);
    }));
    EXPECT_EQ(reencoded, fixture);
  }
}

TEST(RegisterTest, SetTypeMetaNamesTheGroupAndKind) {
  Package pkg;
  SetTypeMeta(pkg);
  EXPECT_EQ(pkg.api_version, "quarvel.io/v1");
  EXPECT_EQ(pkg.kind, "Package");
  PackageList list;
  SetTypeMeta(list);
  EXPECT_EQ(list.kind, "PackageList");
  EXPECT_EQ(ToJson(list)["apiVersion"], "quarvel.io/v1");
}

}  // namespace
}  // namespace quarvel::apis::core::v1
