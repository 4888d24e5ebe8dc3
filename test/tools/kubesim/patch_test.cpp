/*
 * Checks the three ways to change a JSON object by patch, first as plain functions on documents
 * and then over HTTP against a running simulator. The function tests are driven by tables: each
 * row has a target, a patch and the wanted result, and failures are checked by the HTTP code their
 * error carries. The API test picks the patch format by content type and sends its requests in a
 * fixed order against one Deployment, since later checks depend on the generation and
 * resourceVersion that earlier requests left behind.
 */
#include "tools/kubesim/apiserver/patch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/tools/kubesim/sim_fixture.h"

namespace quarvel::tools::kubesim::testing {
namespace {

// Malformed text makes parse throw, so a typing error in a table fails the test instead of turning
// into a null value.
json J(const char* text) { return json::parse(text); }

// Shared by the merge patch and JSON patch tables. The patch is an object in the first and an
// array of operations in the second.
struct PatchCase {
  std::string name;
  json target, patch, want;
};

TEST(MergePatch, FollowsRfc7386) {
  // Objects merge level by level, so b keeps c while it gains d. A null removes just the key it
  // stands for, and an object emptied that way stays as {}. Lists have no such merging: [1,2,3]
  // patched with [4] is [4].
  const PatchCase cases[] = {
      {"replace and add", J(R"({"a":1,"b":{"c":2}})"), J(R"({"a":3,"b":{"d":4}})"),
       J(R"({"a":3,"b":{"c":2,"d":4}})")},
      {"null removes", J(R"({"a":1,"b":{"c":2}})"), J(R"({"b":{"c":null}})"), J(R"({"a":1,"b":{}})")},
      {"lists are replaced", J(R"({"l":[1,2,3]})"), J(R"({"l":[4]})"), J(R"({"l":[4]})")},
      {"object replaces a scalar", J(R"({"a":1})"), J(R"({"a":{"b":1}})"), J(R"({"a":{"b":1}})")},
  };
  for (const PatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MergePatch(c.target, c.patch), c.want);
  }
}

TEST(JsonPatch, FollowsRfc6902) {
  // The label key has a slash in it on purpose, because a slash also separates the steps of a JSON
  // pointer.
  const json doc = J(R"({"metadata":{"labels":{"a/b":"1"}},"spec":{"list":[1,2]}})");
  // In a pointer, ~1 stands for a slash inside a key, and "-" for the place after a list's last
  // element. Operations run in order, each on the result of the one before: [1,2] becomes [1,2,3]
  // and then, without index 0, [2,3]. A move leaves nothing at its old path, so "list" is gone
  // once "moved" exists.
  const PatchCase cases[] = {
      {"add to a map", doc, J(R"([{"op":"add","path":"/metadata/labels/c","value":"2"}])"),
       J(R"({"metadata":{"labels":{"a/b":"1","c":"2"}},"spec":{"list":[1,2]}})")},
      {"escaped key", doc, J(R"([{"op":"replace","path":"/metadata/labels/a~1b","value":"9"}])"),
       J(R"({"metadata":{"labels":{"a/b":"9"}},"spec":{"list":[1,2]}})")},
      {"append and remove", doc,
       J(R"([{"op":"add","path":"/spec/list/-","value":3},{"op":"remove","path":"/spec/list/0"}])"),
       J(R"({"metadata":{"labels":{"a/b":"1"}},"spec":{"list":[2,3]}})")},
      {"test then move", doc,
       J(R"([{"op":"test","path":"/spec/list/1","value":2},{"op":"move","from":"/spec/list","path":"/spec/moved"}])"),
       J(R"({"metadata":{"labels":{"a/b":"1"}},"spec":{"moved":[1,2]}})")},
  };
  for (const PatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = JsonPatch(c.target, c.patch);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, c.want);
  }
  // The code tells two kinds of failure apart. A well-formed patch that does not fit this
  // document, through a failed test or a missing path, gives 422. A patch that is wrong for any
  // document, through an unknown operation or an object in place of the array, gives 400.
  const std::pair<json, int> failures[] = {
      {J(R"([{"op":"test","path":"/spec/list/0","value":7}])"), 422},
      {J(R"([{"op":"remove","path":"/spec/missing"}])"), 422},
      {J(R"([{"op":"jump","path":"/spec"}])"), 400},
      {J(R"({"op":"add"})"), 400},
  };
  for (const auto& [patch, code] : failures) {
    SCOPED_TRACE(patch.dump());
    auto r = JsonPatch(doc, patch);
    ASSERT_FALSE(r.ok());
    // AsStatus can give a null pointer, so this has to hold before the code is read through it.
    ASSERT_NE(AsStatus(r.error()), nullptr);
    EXPECT_EQ(AsStatus(r.error())->code, code);
  }
}

TEST(StrategicMergePatch, MergesListsByTheirKeys) {
  // One pod serves most rows. It has lists that merge by different keys (name, containerPort,
  // mountPath), a list of plain strings, and tolerations, which are replaced as a whole.
  const json pod = J(R"({"spec":{
      "containers":[{"name":"app","image":"a:1","env":[{"name":"A","value":"1"},{"name":"B","value":"2"}],
                     "ports":[{"containerPort":80,"name":"http"}],
                     "volumeMounts":[{"mountPath":"/data","name":"d"}]},
                    {"name":"side","image":"s:1"}],
      "initContainers":[{"name":"init","image":"i:1"}],
      "volumes":[{"name":"d","emptyDir":{}}],
      "imagePullSecrets":[{"name":"reg"}],
      "tolerations":[{"key":"k1"}]},
    "metadata":{"finalizers":["a"],"labels":{"x":"1","y":"2"}}})");
  struct Case {
    std::string name;
    // The kind selects the merge rules, because the patch does not say which field identifies a
    // list's elements: ports merge by containerPort in a Pod's containers but by port in a
    // Service.
    std::string kind;
    json target, patch;
    // Keeps rows short by comparing one part of the result. What lies outside that part is not
    // checked by the row.
    std::string pointer;  // where to look in the result
    json want;
  };
  // A matched element is merged field by field and keeps its place; an unmatched one is appended.
  // So env [A=1, B=2] patched with [B=3, C=4] gives [A=1, B=3, C=4]. Finalizers join as a set:
  // ["a"] with ["b","a"] is ["a","b"]. The $patch directives delete or replace an element, a map
  // or a whole list, and do not show up in the result. With $setElementOrder the listed order wins
  // over the target's, which is why "side" is expected at index 0.
  const Case cases[] = {
      {"container merged by name", "Pod", pod, J(R"({"spec":{"containers":[{"name":"app","image":"a:2"}]}})"),
       "/spec/containers",
       J(R"([{"name":"app","image":"a:2","env":[{"name":"A","value":"1"},{"name":"B","value":"2"}],
              "ports":[{"containerPort":80,"name":"http"}],"volumeMounts":[{"mountPath":"/data","name":"d"}]},
             {"name":"side","image":"s:1"}])")},
      {"new container appended", "Pod", pod, J(R"({"spec":{"containers":[{"name":"new","image":"n:1"}]}})"),
       "/spec/containers/2", J(R"({"name":"new","image":"n:1"})")},
      {"env merged by name", "Pod", pod,
       J(R"({"spec":{"containers":[{"name":"app","env":[{"name":"B","value":"3"},{"name":"C","value":"4"}]}]}})"),
       "/spec/containers/0/env",
       J(R"([{"name":"A","value":"1"},{"name":"B","value":"3"},{"name":"C","value":"4"}])")},
      {"env entry deleted", "Pod", pod,
       J(R"({"spec":{"containers":[{"name":"app","env":[{"name":"A","$patch":"delete"}]}]}})"),
       "/spec/containers/0/env", J(R"([{"name":"B","value":"2"}])")},
      {"container ports merged by containerPort", "Pod", pod,
       J(R"({"spec":{"containers":[{"name":"app","ports":[{"containerPort":80,"protocol":"TCP"},{"containerPort":81}]}]}})"),
       "/spec/containers/0/ports",
       J(R"([{"containerPort":80,"name":"http","protocol":"TCP"},{"containerPort":81}])")},
      {"volume mounts merged by mountPath", "Pod", pod,
       J(R"({"spec":{"containers":[{"name":"app","volumeMounts":[{"mountPath":"/data","readOnly":true}]}]}})"),
       "/spec/containers/0/volumeMounts", J(R"([{"mountPath":"/data","name":"d","readOnly":true}])")},
      {"init containers, volumes and pull secrets by name", "Pod", pod,
       J(R"({"spec":{"initContainers":[{"name":"init","image":"i:2"}],"volumes":[{"name":"e","emptyDir":{}}],
                     "imagePullSecrets":[{"name":"other"}]}})"),
       "/spec",
       J(R"({"containers":[{"name":"app","image":"a:1","env":[{"name":"A","value":"1"},{"name":"B","value":"2"}],
                            "ports":[{"containerPort":80,"name":"http"}],
                            "volumeMounts":[{"mountPath":"/data","name":"d"}]},
                           {"name":"side","image":"s:1"}],
             "initContainers":[{"name":"init","image":"i:2"}],
             "volumes":[{"name":"d","emptyDir":{}},{"name":"e","emptyDir":{}}],
             "imagePullSecrets":[{"name":"reg"},{"name":"other"}],
             "tolerations":[{"key":"k1"}]})")},
      {"other lists are replaced", "Pod", pod, J(R"({"spec":{"tolerations":[{"key":"k2"}]}})"),
       "/spec/tolerations", J(R"([{"key":"k2"}])")},
      {"finalizers are a set", "Pod", pod, J(R"({"metadata":{"finalizers":["b","a"]}})"),
       "/metadata/finalizers", J(R"(["a","b"])")},
      {"deleting from a primitive list", "Pod", pod,
       J(R"({"metadata":{"$deleteFromPrimitiveList/finalizers":["a"]}})"), "/metadata/finalizers",
       J(R"([])")},
      {"null removes a key", "Pod", pod, J(R"({"metadata":{"labels":{"x":null,"z":"3"}}})"),
       "/metadata/labels", J(R"({"y":"2","z":"3"})")},
      {"map replaced", "Pod", pod, J(R"({"metadata":{"labels":{"$patch":"replace","only":"1"}}})"),
       "/metadata/labels", J(R"({"only":"1"})")},
      {"map deleted", "Pod", pod, J(R"({"metadata":{"labels":{"$patch":"delete"}}})"), "/metadata",
       J(R"({"finalizers":["a"]})")},
      {"list replaced by directive", "Pod", pod,
       J(R"({"spec":{"containers":[{"$patch":"replace"},{"name":"only","image":"o:1"}]}})"),
       "/spec/containers", J(R"([{"name":"only","image":"o:1"}])")},
      {"element order set", "Pod", pod,
       J(R"({"spec":{"$setElementOrder/containers":[{"name":"side"},{"name":"app"}],
                     "containers":[{"name":"side","image":"s:2"}]}})"),
       "/spec/containers/0", J(R"({"name":"side","image":"s:2"})")},
      {"service ports merge by port", "Service",
       J(R"({"spec":{"ports":[{"port":80,"targetPort":8080},{"port":443}]}})"),
       J(R"({"spec":{"ports":[{"port":80,"targetPort":9090}]}})"), "/spec/ports",
       J(R"([{"port":80,"targetPort":9090},{"port":443}])")},
      {"deployment template containers", "Deployment",
       J(R"({"spec":{"template":{"spec":{"containers":[{"name":"a","image":"1"},{"name":"b","image":"1"}]}}}})"),
       J(R"({"spec":{"template":{"spec":{"containers":[{"name":"b","image":"2"}]}}}})"),
       "/spec/template/spec/containers", J(R"([{"name":"a","image":"1"},{"name":"b","image":"2"}])")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = StrategicMergePatch(c.target, c.patch, c.kind);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // Reading with at() throws when the path is absent, so a part that was lost by mistake fails
    // the row.
    EXPECT_EQ(r->at(json::json_pointer(c.pointer)), c.want) << r->dump();
  }
  // Without its name, the container can be neither matched nor appended, so the patch is refused
  // as a bad request.
  auto missing_key = StrategicMergePatch(pod, J(R"({"spec":{"containers":[{"image":"x"}]}})"), "Pod");
  ASSERT_FALSE(missing_key.ok());
  EXPECT_EQ(AsStatus(missing_key.error())->code, 400);
}

// Each test starts a simulator of its own, so the object names and generations seen here do not
// depend on other tests.
class PatchApiTest : public SimTest {
 protected:
  void SetUp() override { StartSim(); }
};

TEST_F(PatchApiTest, PatchesGoThroughTheUpdateRules) {
  const std::string url = "/apis/apps/v1/namespaces/default/deployments/web";
  // The object as created is kept: its resourceVersion serves as an outdated one later, and its
  // uid and creation time as the values that must survive.
  json d = MustCreate(
      "/apis/apps/v1/namespaces/default/deployments",
      {{"metadata", {{"name", "web"}}},
       {"spec", {{"template", {{"spec", {{"containers", {{{"name", "app"}, {"image", "a:1"}}}}}}}}}}});
  Reply smp = client().Patch(
      url, {{"spec", {{"template", {{"spec", {{"containers", {{{"name", "app"}, {"image", "a:2"}}}}}}}}}}},
      "application/strategic-merge-patch+json");
  ASSERT_EQ(smp.status, 200) << smp.body;
  EXPECT_EQ(smp.Json()["spec"]["template"]["spec"]["containers"][0]["image"], "a:2");
  // The patch changed the spec, so the generation goes up just as it would with an update.
  EXPECT_EQ(smp.Json()["metadata"]["generation"], 2);

  // A resourceVersion in the patch is a precondition.
  Reply stale = client().Patch(
      url, {{"metadata", {{"resourceVersion", d["metadata"]["resourceVersion"]}, {"labels", {{"a", "b"}}}}}},
      "application/merge-patch+json");
  EXPECT_EQ(stale.status, 409);
  Reply json_patch = client().Patch(url, J(R"([{"op":"add","path":"/metadata/labels","value":{"a":"b"}}])"),
                                    "application/json-patch+json");
  ASSERT_EQ(json_patch.status, 200) << json_patch.body;
  EXPECT_EQ(json_patch.Json()["metadata"]["labels"]["a"], "b");
  // Labels are metadata, so the generation stays at 2 although the object was changed.
  EXPECT_EQ(json_patch.Json()["metadata"]["generation"], 2);
  // Bookkeeping cannot be patched away.
  Reply uid =
      client().Patch(url, {{"metadata", {{"uid", "changed"}, {"creationTimestamp", "2000-01-01T00:00:00Z"}}}},
                     "application/merge-patch+json");
  EXPECT_EQ(uid.Json()["metadata"]["uid"], d["metadata"]["uid"]);
  EXPECT_EQ(uid.Json()["metadata"]["creationTimestamp"], d["metadata"]["creationTimestamp"]);
  EXPECT_EQ(client()
                .Patch(url, J(R"([{"op":"test","path":"/spec/replicas","value":7}])"),
                       "application/json-patch+json")
                .status,
            422);
  // Do sends the body as raw text, which is needed here because Patch takes a JSON value and could
  // not send broken JSON.
  EXPECT_EQ(client().Do("PATCH", url, "{not json", "application/merge-patch+json").status, 400);
  // An empty patch is valid in itself, so the 404 can only come from the Deployment that does not
  // exist.
  EXPECT_EQ(client()
                .Patch("/apis/apps/v1/namespaces/default/deployments/none", json::object(),
                       "application/merge-patch+json")
                .status,
            404);
}

}  // namespace
}  // namespace quarvel::tools::kubesim::testing
