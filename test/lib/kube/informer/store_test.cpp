// The cache: keys, indices kept right through updates, deletes and replaces; listers by namespace, name
// and label selector.
#include "lib/kube/informer/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/kube/informer/lister.h"
#include "lib/kube/rest/errors.h"
#include "test/lib/kube/informer/fakes.h"

namespace quarvel::kube {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Obj;
using ::testing::UnorderedElementsAre;

// Builds the shared-pointer form the indexer stores. The labels are taken by value and moved into
// the JSON, and leaving them out gives an object that no label-based index files.
ObjectPtr Make(const std::string& ns, const std::string& name, json labels = json::object()) {
  return std::make_shared<Object>(Object{Obj(ns, name, "1", std::move(labels)), nullptr});
}

// Sorts the keys so that callers can compare against a fixed list whatever order the index or
// lister returns. An object without a usable key shows up as "?", which fails the comparison
// visibly instead of dereferencing an error.
std::vector<std::string> Keys(const std::vector<ObjectPtr>& objs) {
  std::vector<std::string> out;
  for (const auto& o : objs) out.push_back(MetaNamespaceKeyFunc(o->raw).value_or("?"));
  std::sort(out.begin(), out.end());
  return out;
}

// A key is namespace/name, or the bare name when there is no namespace, and splitting reverses
// both forms: "node-1" comes back with an empty namespace. A missing name is an error even when a
// namespace is present, and so is JSON that is not an object.
TEST(KeyTest, NamespacedClusterScopedAndNameless) {
  EXPECT_EQ(*MetaNamespaceKeyFunc(Obj("ns", "a", "1")), "ns/a");
  EXPECT_EQ(*MetaNamespaceKeyFunc(Obj("", "node-1", "1")), "node-1");
  EXPECT_FALSE(MetaNamespaceKeyFunc(json{{"metadata", {{"namespace", "ns"}}}}).ok());
  EXPECT_FALSE(MetaNamespaceKeyFunc(json::array()).ok());
  EXPECT_EQ(SplitMetaNamespaceKey("ns/a"), std::make_pair(std::string("ns"), std::string("a")));
  EXPECT_EQ(SplitMetaNamespaceKey("node-1"), std::make_pair(std::string(), std::string("node-1")));
}

// An index on the "app" label: the index must follow an object whose label changes, and forget it when
// it goes.
TEST(IndexerTest, IndicesFollowUpdatesDeletesAndReplace) {
  Indexer idx;
  // AddIndexers, Add, Update and Delete return a value that tests true on failure, so ASSERT_FALSE
  // means the call succeeded. ByIndex returns a result that has to be asked with ok() instead.
  ASSERT_FALSE(idx.AddIndexers({{std::string(kNamespaceIndex), MetaNamespaceIndexFunc()},
                                {"app", [](const Object& o) -> std::vector<std::string> {
                                   auto labels = ObjectLabels(o.raw);
                                   auto it = labels.find("app");
                                   // Returning no values keeps an unlabelled object out of this
                                   // index altogether, so it is not filed under some placeholder
                                   // value.
                                   if (it == labels.end()) return {};
                                   return {it->second};
                                 }}}));
  ASSERT_FALSE(idx.Add(Make("a", "x", {{"app", "web"}})));
  ASSERT_FALSE(idx.Add(Make("a", "y", {{"app", "web"}})));
  ASSERT_FALSE(idx.Add(Make("b", "z", {{"app", "db"}})));
  // Has neither a namespace nor an "app" label, yet it still counts towards Size() and ListKeys().
  ASSERT_FALSE(idx.Add(Make("", "cluster")));
  EXPECT_EQ(Keys(*idx.ByIndex("app", "web")), (std::vector<std::string>{"a/x", "a/y"}));
  EXPECT_EQ(Keys(*idx.ByIndex(kNamespaceIndex, "a")), (std::vector<std::string>{"a/x", "a/y"}));

  // Same key as the stored a/y but another label, so the entry must leave "web" as well as enter
  // "db". Adding without removing would leave a/y under both values.
  ASSERT_FALSE(idx.Update(Make("a", "y", {{"app", "db"}})));
  EXPECT_EQ(Keys(*idx.ByIndex("app", "web")), (std::vector<std::string>{"a/x"}));
  EXPECT_EQ(Keys(*idx.ByIndex("app", "db")), (std::vector<std::string>{"a/y", "b/z"}));

  // The object passed in carries no "app" label while the stored a/x has app=web. The index is
  // cleaned correctly only if the old values come from the stored object, not from the argument.
  ASSERT_FALSE(idx.Delete(Make("a", "x")));
  EXPECT_THAT(*idx.ByIndex("app", "web"), IsEmpty());
  // With a/x gone nothing is filed under "web", and the emptied value must not linger in the list
  // of index values.
  EXPECT_THAT(idx.ListIndexFuncValues("app"), ElementsAre("db"));
  EXPECT_EQ(idx.GetByKey("a/x"), nullptr);
  // What remains is a/y, b/z and cluster.
  EXPECT_EQ(idx.Size(), 3u);

  // Replace swaps the whole content: a/y and b/z are dropped from the store and from both indices,
  // while "cluster", present before and after, survives. The second argument is what
  // ResourceVersion() reports afterwards.
  idx.Replace({Make("c", "w", {{"app", "web"}}), Make("", "cluster")}, "42");
  EXPECT_THAT(idx.ListKeys(), UnorderedElementsAre("c/w", "cluster"));
  EXPECT_EQ(Keys(*idx.ByIndex("app", "web")), (std::vector<std::string>{"c/w"}));
  EXPECT_THAT(*idx.ByIndex("app", "db"), IsEmpty());
  EXPECT_THAT(*idx.ByIndex(kNamespaceIndex, "a"), IsEmpty());
  EXPECT_EQ(idx.ResourceVersion(), "42");

  // Unknown index; new indices only while empty; no object without a name.
  EXPECT_FALSE(idx.ByIndex("nope", "x").ok());
  // The name "late" is new, so the refusal comes from the store already holding objects.
  EXPECT_TRUE(idx.AddIndexers({{"late", MetaNamespaceIndexFunc()}}));
  EXPECT_TRUE(idx.Add(std::make_shared<Object>(Object{json{{"metadata", json::object()}}, nullptr})));
  Indexer empty;
  ASSERT_FALSE(empty.AddIndexers({{"x", MetaNamespaceIndexFunc()}}));
  // This store is still empty, so here it is the repeated index name that is refused.
  EXPECT_TRUE(empty.AddIndexers({{"x", MetaNamespaceIndexFunc()}}));
}

// Four objects in two namespaces, labelled so that a name, a namespace or a selector alone picks
// different subsets.
class ListerTest : public ::testing::Test {
 protected:
  ListerTest() {
    // EXPECT is used because GoogleTest's fatal ASSERT macros return from the function and cannot
    // be used in a constructor.
    EXPECT_FALSE(indexer_->AddIndexers({{std::string(kNamespaceIndex), MetaNamespaceIndexFunc()}}));
    for (auto obj :
         {Make("a", "web-1", {{"app", "web"}, {"env", "prod"}}), Make("a", "web-2", {{"app", "web"}}),
          Make("a", "db", {{"app", "db"}}), Make("b", "web-3", {{"app", "web"}, {"env", "qa"}})}) {
      EXPECT_FALSE(indexer_->Add(obj));
    }
  }
  // Dereferences the parse result unchecked, so pass only well-formed selector text.
  static labels::Selector Sel(std::string_view text) { return *labels::Selector::Parse(text); }

  // Must stay declared before lister_, which is initialised from it; members are built in
  // declaration order.
  IndexerPtr indexer_ = std::make_shared<Indexer>();
  GenericLister lister_{indexer_, resources::kPods};
};

TEST_F(ListerTest, ListsByNamespaceAndSelector) {
  struct Case {
    std::string ns;  // "*": every namespace
    std::string selector;
    // Must be written in sorted order, because Keys() sorts what it is compared with.
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"*", "", {"a/db", "a/web-1", "a/web-2", "b/web-3"}},
      {"*", "app=web", {"a/web-1", "a/web-2", "b/web-3"}},
      {"*", "env in (prod,qa)", {"a/web-1", "b/web-3"}},
      {"a", "app=web", {"a/web-1", "a/web-2"}},
      {"a", "app=web,!env", {"a/web-2"}},
      {"a", "", {"a/db", "a/web-1", "a/web-2"}},
      {"b", "app!=web", {}},
      {"c", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns + " " + c.selector);
    // The "*" is this table's own marker and is not passed to the lister; it picks the call that
    // spans namespaces.
    auto got = c.ns == "*" ? lister_.List(Sel(c.selector)) : lister_.ByNamespace(c.ns).List(Sel(c.selector));
    EXPECT_EQ(Keys(got), c.want);
  }
}

TEST_F(ListerTest, GetAndTheServersNotFound) {
  auto got = lister_.ByNamespace("b").Get("web-3");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->raw["metadata"]["name"], "web-3");

  // web-1 exists in namespace "a", so not finding it in "b" shows that the namespace takes part in
  // the lookup.
  auto missing = lister_.ByNamespace("b").Get("web-1");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().Text(), "pods \"web-1\" not found");

  // Cluster-scoped, outside the core group.
  GenericLister crds(indexer_, resources::kCustomResourceDefinitions);
  // The message names the resource with its group, where the pods message above has the bare
  // "pods".
  auto crd = crds.Get("widgets.example.com");
  ASSERT_FALSE(crd.ok());
  EXPECT_EQ(AsStatus(crd.error())->code(), 404);
  EXPECT_EQ(crd.error().Text(),
            "customresourcedefinitions.apiextensions.k8s.io \"widgets.example.com\" not found");
}

}  // namespace
}  // namespace quarvel::kube
