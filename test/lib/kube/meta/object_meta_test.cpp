/*
 * Checks helpers that read and write Kubernetes object metadata directly on raw JSON. Readers give
 * an empty or zero value for data that is missing or of the wrong type, so callers need no checks
 * beforehand. Writers create the metadata object on demand and leave out maps and lists that would
 * be empty. Owner references are matched by uid, and that one rule underlies control checks,
 * upserts and removals alike.
 */
#include "lib/kube/meta/object_meta.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quarvel::kube::meta {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// The label "bad" holds a number, so GetLabels must drop that entry and still return "app". Tests
// that change the object work on a copy.
const json kFunction = json::parse(R"({
  "apiVersion": "quarvel.io/v1", "kind": "Function",
  "metadata": {"name": "hello", "namespace": "default", "uid": "f-1", "resourceVersion": "42",
               "generation": 3, "labels": {"app": "web", "bad": 1}, "annotations": {"note": "x"}}
})");

TEST(ObjectMetaTest, ReadsFieldsAndToleratesMissingOrMistypedOnes) {
  EXPECT_EQ(GetName(kFunction), "hello");
  EXPECT_EQ(GetNamespace(kFunction), "default");
  EXPECT_EQ(GetUID(kFunction), "f-1");
  EXPECT_EQ(GetResourceVersion(kFunction), "42");
  EXPECT_EQ(GetGeneration(kFunction), 3);
  EXPECT_THAT(GetLabels(kFunction), ElementsAre(Pair("app", "web")));
  EXPECT_THAT(GetAnnotations(kFunction), ElementsAre(Pair("note", "x")));
  EXPECT_FALSE(IsBeingDeleted(kFunction));

  // The shapes go wrong at successive depths: a null document, an array, metadata that is a
  // number, then metadata whose members have the wrong types. None may throw, and all must read as
  // if the data were absent.
  for (const json& odd :
       {json(), json::array(), json::parse(R"({"metadata": 5})"),
        json::parse(R"({"metadata": {"name": 7, "labels": "x", "ownerReferences": {}}})")}) {
    SCOPED_TRACE(odd.dump());
    EXPECT_EQ(GetName(odd), "");
    EXPECT_THAT(GetLabels(odd), IsEmpty());
    EXPECT_EQ(GetGeneration(odd), 0);
    EXPECT_THAT(GetOwnerReferences(odd), IsEmpty());
    EXPECT_FALSE(GetControllerOf(odd).has_value());
  }

  // Presence of the timestamp is what flips IsBeingDeleted; the same object without it reported
  // false above.
  json deleting = kFunction;
  deleting["metadata"]["deletionTimestamp"] = "2024-05-01T10:00:00Z";
  EXPECT_EQ(GetDeletionTimestamp(deleting), "2024-05-01T10:00:00Z");
  EXPECT_TRUE(IsBeingDeleted(deleting));
}

TEST(ObjectMetaTest, WritersCreateMetadataAndDropEmptyMaps) {
  // Starts as JSON null, so the first setter has to turn it into an object with metadata. The
  // exact comparison below also proves that setting empty annotations writes no "annotations" key.
  json obj;
  SetName(obj, "pool");
  SetNamespace(obj, "quarvel");
  SetLabels(obj, {{"executorType", "poolmgr"}});
  SetAnnotations(obj, {});
  EXPECT_EQ(obj, json::parse(R"({"metadata": {"name": "pool", "namespace": "quarvel",
                                              "labels": {"executorType": "poolmgr"}}})"));
  // Setting an empty map over an existing one removes the key and does not leave {} behind.
  SetLabels(obj, {});
  EXPECT_FALSE(obj["metadata"].contains("labels"));
}

TEST(OwnerReferenceTest, ControllerRefHasTheFieldsTheApiServerExpects) {
  json pod = json::object();
  // The name and uid are read from the owner's metadata, while the API version and kind are passed
  // in. Both flags are set to true.
  SetOwnerReferences(pod, {MakeControllerRef(kFunction, "quarvel.io/v1", "Function")});
  EXPECT_EQ(pod["metadata"]["ownerReferences"], json::parse(R"([{
    "apiVersion": "quarvel.io/v1", "kind": "Function", "name": "hello", "uid": "f-1",
    "controller": true, "blockOwnerDeletion": true}])"));
  EXPECT_TRUE(IsControlledBy(pod, kFunction));

  // Same kind and name with another uid: an owner deleted and created again under its old name is
  // a different object and must not count as the controller.
  json other = kFunction;
  other["metadata"]["uid"] = "f-2";
  EXPECT_FALSE(IsControlledBy(pod, other));
}

TEST(OwnerReferenceTest, ControllerIsTheEntryMarkedSoAmongOthers) {
  // The entries cover the three states of the flag: absent, false and true. Only true makes an
  // entry the controller, and it is placed last so that picking the first entry would fail.
  json obj = json::parse(R"({"metadata": {"ownerReferences": [
    {"apiVersion": "quarvel.io/v1", "kind": "MessageQueueTrigger", "name": "mqt", "uid": "m-1",
     "blockOwnerDeletion": true},
    {"apiVersion": "quarvel.io/v1", "kind": "Environment", "name": "go", "uid": "e-1", "controller": false},
    {"apiVersion": "quarvel.io/v1", "kind": "Function", "name": "hello", "uid": "f-1", "controller": true}
  ]}})");
  std::optional<OwnerReference> controller = GetControllerOf(obj);
  ASSERT_TRUE(controller.has_value());
  EXPECT_EQ(controller->kind, "Function");
  EXPECT_EQ(controller->uid, "f-1");

  // Entries keep exactly the flags they had when written back.
  const std::vector<OwnerReference> refs = GetOwnerReferences(obj);
  ASSERT_EQ(refs.size(), 3u);
  // The flags are optional, which keeps absent apart from false. Were they plain booleans, writing
  // the first entry back would add "controller": false and the JSON comparison below would fail.
  EXPECT_EQ(refs[0].controller, std::nullopt);
  EXPECT_EQ(refs[0].block_owner_deletion, true);
  EXPECT_EQ(json(refs[0]), obj["metadata"]["ownerReferences"][0]);
  EXPECT_EQ(json(refs[1]), obj["metadata"]["ownerReferences"][1]);

  // Removal goes by uid. The two entries left are not marked as controller, so no owner is
  // promoted in its place.
  RemoveOwnerReference(obj, "f-1");
  EXPECT_FALSE(GetControllerOf(obj).has_value());
  EXPECT_FALSE(IsControlledBy(obj, kFunction));
}

TEST(OwnerReferenceTest, UpsertReplacesBySameUidAndRemoveDropsTheField) {
  json obj = json::object();
  UpsertOwnerReference(obj, OwnerReference{"v1", "A", "a", "u-1", std::nullopt, std::nullopt});
  UpsertOwnerReference(obj, OwnerReference{"v1", "B", "b", "u-2", std::nullopt, std::nullopt});
  // The uid u-1 is already listed, so the entry is replaced as a whole, name and flags included,
  // and keeps its first place; no third entry appears.
  UpsertOwnerReference(obj, MakeControllerRef("v1", "A", "a-renamed", "u-1"));
  const std::vector<OwnerReference> refs = GetOwnerReferences(obj);
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0], MakeControllerRef("v1", "A", "a-renamed", "u-1"));
  EXPECT_EQ(refs[1].uid, "u-2");

  // The result tells whether an entry was removed. An unknown uid changes nothing, and taking out
  // the last entry drops the key instead of leaving an empty array.
  EXPECT_FALSE(RemoveOwnerReference(obj, "missing"));
  EXPECT_TRUE(RemoveOwnerReference(obj, "u-1"));
  EXPECT_TRUE(RemoveOwnerReference(obj, "u-2"));
  EXPECT_FALSE(obj["metadata"].contains("ownerReferences"));
}

}  // namespace
}  // namespace quarvel::kube::meta
