/*
 * Tests the two functions that build JSON Patch documents for the webhook, by running tables of
 * cases and applying the patches they return. CreatePatch must match an exact list of operations,
 * and its patch must turn the source into the target. DefaultingPatch takes a third document, the
 * object as received: the change is worked out between two of our own encodings, but the patch
 * must apply to the received one. Cases are independent, and SCOPED_TRACE puts the case name into
 * a failure.
 */
#include "pkg/webhook/json_patch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quarvel::webhook {
namespace {

using Json = nlohmann::json;

struct PatchCase {
  std::string name;
  Json from;
  Json to;
  Json want;  // the expected patch
};

// Patches are compared as JSON arrays, so the order of operations counts as well as their content.
// In paths ~ is written ~0 and / is written ~1, so the key "~/" under "m~n" is addressed as
// /m~0n/~0~1.
TEST(CreatePatchTest, PatchTurnsFromIntoTo) {
  const std::vector<PatchCase> cases = {
      {"equal", {{"a", {{"b", 1}}}}, {{"a", {{"b", 1}}}}, Json::array()},
      {"value changed", {{"a", 1}}, {{"a", "x"}}, R"([{"op":"replace","path":"/a","value":"x"}])"_json},
      {"nested keys removed, changed and added",
       {{"m", {{"x", 1}, {"y", 2}}}},
       {{"m", {{"y", 3}, {"z", {{"deep", true}}}}}},
       R"([{"op":"remove","path":"/m/x"},{"op":"replace","path":"/m/y","value":3},
           {"op":"add","path":"/m/z","value":{"deep":true}}])"_json},
      {"keys with slash and tilde",
       {{"a/b", 1}, {"m~n", {{"~/", 1}}}},
       {{"a/b", 2}, {"m~n", {{"~/", 2}}}},
       R"([{"op":"replace","path":"/a~1b","value":2},{"op":"replace","path":"/m~0n/~0~1","value":2}])"_json},
      {"arrays replaced whole",
       {{"l", {1, 2, 3}}},
       {{"l", {1, 3}}},
       R"([{"op":"replace","path":"/l","value":[1,3]}])"_json},
      {"null becomes a record",
       {{"s", nullptr}},
       {{"s", {{"k", "v"}}}},
       R"([{"op":"replace","path":"/s","value":{"k":"v"}}])"_json},
      {"whole document", Json(1), Json("x"), R"([{"op":"replace","path":"","value":"x"}])"_json},
  };
  for (const PatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Json patch = CreatePatch(c.from, c.to);
    EXPECT_EQ(patch, c.want);
    // The library's own patch() replays the result, a check that does not depend on the expected
    // text.
    EXPECT_EQ(c.from.patch(patch), c.to);
  }
}

struct DefaultingCase {
  std::string name;
  Json received;  // as the API server sent it
  Json before;    // our encoding before defaulting
  Json after;     // and after
  Json want;      // `received` with the patch applied
};

TEST(DefaultingPatchTest, CarriesOnlyTheDefaultingChangesOntoTheReceivedObject) {
  // Our encoding writes the status record and empty maps even when the client left them out, and keeps
  // unknown keys; none of that may show up in the patch.
  const Json received =
      R"({"metadata": {"name": "p", "labels": {}, "managedFields": [{"manager": "kubectl"}]},
                            "spec": {"source": {"url": "http://x"}, "future": 1}})"_json;
  const Json before =
      R"({"metadata": {"name": "p", "labels": null, "managedFields": [{"manager": "kubectl"}]},
                          "spec": {"source": {"url": "http://x", "type": ""}, "future": 1},
                          "status": {"buildstatus": "", "buildlog": "", "lastUpdateTimestamp": null}})"_json;
  Json defaulted = before;
  defaulted["status"]["buildstatus"] = "failed";
  defaulted["status"]["buildlog"] = "Both source and deployment are empty";

  Json with_status = received;
  with_status["status"] = {{"buildstatus", "failed"}, {"buildlog", "Both source and deployment are empty"}};

  Json null_status = received;
  null_status["status"] = nullptr;

  // The key is in the received object and in our encoding but not in the defaulted one, so its
  // removal has to reach the patch. Pairing before_with_key with plain received gives the opposite
  // case, where a remove would have no target.
  Json received_with_key = received;
  received_with_key["spec"]["drop"] = 1;
  Json before_with_key = before;
  before_with_key["spec"]["drop"] = 1;

  const std::vector<DefaultingCase> cases = {
      {"records the client left out are created", received, before, defaulted, with_status},
      {"a null record is replaced", null_status, before, defaulted, with_status},
      {"nothing defaulted", received, before, before, received},
      {"a removed key is removed", received_with_key, before_with_key, before, received},
      {"a removal the client never sent is dropped", received, before_with_key, before, received},
  };
  for (const DefaultingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Json patch = DefaultingPatch(c.received, c.before, c.after);
    EXPECT_EQ(c.received.patch(patch), c.want) << patch.dump();
  }
  // A patch of operations that change nothing would also give back the received object, so the
  // table cannot tell it from an empty patch; this line can.
  EXPECT_TRUE(DefaultingPatch(received, before, before).empty());
}

}  // namespace
}  // namespace quarvel::webhook
