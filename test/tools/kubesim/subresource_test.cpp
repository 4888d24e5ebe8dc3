/*
 * Covers the resources beside the main objects: status and scale subresources, access reviews, and
 * definitions that add and remove kinds. Requests go over HTTP to a server started for each test,
 * with the allow list and the current version reached through the server object itself. Many steps
 * depend on resourceVersion: a reply is kept either to make the next write current or to make a
 * later one stale on purpose. Kinds from a definition exist only once that definition is created,
 * so tests that use widgets create it first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/tools/kubesim/sim_fixture.h"

namespace quarvel::tools::kubesim::testing {
namespace {

const std::string kCrds = "/apis/apiextensions.k8s.io/v1/customresourcedefinitions";
const std::string kWidgets = "/apis/example.com/v1/namespaces/default/widgets";

class SubresourceTest : public SimTest {
 protected:
  void SetUp() override { StartSim(); }
};

TEST_F(SubresourceTest, StatusIsWrittenOnlyThroughItsSubresource) {
  MustCreate(kCrds, WidgetCrd(/*status=*/true, /*scale=*/false));
  struct Kind {
    std::string collection;
    json object;
  };
  // A built-in kind and one from a definition go through the same steps. Both objects are named
  // "d", so the paths in the loop fit either.
  const Kind kinds[] = {
      {kDeployments,
       {{"metadata", {{"name", "d"}}}, {"spec", {{"replicas", 2}}}, {"status", {{"replicas", 9}}}}},
      {kWidgets, {{"metadata", {{"name", "d"}}}, {"spec", {{"size", 2}}}, {"status", {{"size", 9}}}}},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.collection);
    json obj = MustCreate(k.collection, k.object);
    // The empty-object default covers a reply without a status. The check is for inequality
    // because a server may fill in a status of its own.
    EXPECT_NE(obj.value("status", json::object()), k.object["status"]) << "create does not take the status";

    obj["status"] = {{"phase", "main"}};
    obj["metadata"]["labels"] = {{"x", "y"}};
    // Keeps the reply in obj, so the status write that follows starts from the current
    // resourceVersion.
    obj = client().Put(k.collection + "/d", obj).Json();
    EXPECT_EQ(obj["metadata"]["labels"]["x"], "y");
    EXPECT_FALSE(obj.value("status", json::object()).contains("phase")) << "the main resource ignores status";

    // This copy keeps the version from before the status write. The PUT and the patch below both
    // move the object on, so the same copy serves later as the stale one.
    json status_put = obj;
    status_put["status"] = {{"phase", "sub"}};
    status_put["spec"] = {{"ignored", true}};
    json after = client().Put(k.collection + "/d/status", status_put).Json();
    EXPECT_EQ(after["status"]["phase"], "sub");
    EXPECT_EQ(after["spec"], obj["spec"]) << "the status subresource ignores everything else";
    // Generation follows changes to the spec, so a status write must leave it alone.
    EXPECT_EQ(after["metadata"]["generation"], obj["metadata"]["generation"]);

    // The patch names no resourceVersion, so it applies to the object as it stands, whatever was
    // written before.
    Reply patched = client().Patch(k.collection + "/d/status", {{"status", {{"phase", "patched"}}}},
                                   "application/merge-patch+json");
    ASSERT_EQ(patched.status, 200) << patched.body;
    EXPECT_EQ(client().Get(k.collection + "/d/status").Json()["status"]["phase"], "patched");

    // A status write from a stale copy conflicts, as a write to the main resource does.
    status_put["status"] = {{"phase", "stale"}};
    EXPECT_EQ(client().Put(k.collection + "/d/status", status_put).status, 409);
    // Naming a resourceVersion makes a patch conditional. This one is from before the status PUT,
    // so it conflicts where the unconditional patch above went through.
    Reply stale_patch =
        client().Patch(k.collection + "/d/status",
                       {{"metadata", {{"resourceVersion", obj["metadata"]["resourceVersion"]}}},
                        {"status", {{"phase", "stale"}}}},
                       "application/merge-patch+json");
    EXPECT_EQ(stale_patch.status, 409) << stale_patch.body;
    // Reads the status back to show that neither refused write left a trace.
    EXPECT_EQ(client().Get(k.collection + "/d/status").Json()["status"]["phase"], "patched");
  }
  EXPECT_EQ(client().Get("/api/v1/namespaces/default/configmaps/x/status").status, 404);
}

TEST_F(SubresourceTest, ScaleReadsAndWritesTheReplicaCount) {
  MustCreate(kCrds, WidgetCrd(/*status=*/true, /*scale=*/true));
  json dep = MustCreate(
      kDeployments,
      {{"metadata", {{"name", "web"}}},
       {"spec",
        {{"replicas", 2},
         {"selector",
          {{"matchLabels", {{"app", "web"}}},
           {"matchExpressions", {{{"key", "tier"}, {"operator", "In"}, {"values", {"b", "a"}}}}}}}}}});
  json scale = client().Get(kDeployments + "/web/scale").Json();
  EXPECT_EQ(scale["kind"], "Scale");
  EXPECT_EQ(scale["apiVersion"], "autoscaling/v1");
  EXPECT_EQ(scale["metadata"]["name"], "web");
  // The scale carries the version of the Deployment itself, so writing the scale is checked
  // against changes to the whole object.
  EXPECT_EQ(scale["metadata"]["resourceVersion"], dep["metadata"]["resourceVersion"]);
  EXPECT_EQ(scale["spec"]["replicas"], 2);
  // Nothing has written a status for this Deployment, so the observed count is 0 although the spec
  // asks for 2.
  EXPECT_EQ(scale["status"]["replicas"], 0);
  // The label and the expression are joined by a comma, and the values sent as b, a come back
  // sorted as (a,b).
  EXPECT_EQ(scale["status"]["selector"], "app=web,tier in (a,b)");

  // Edits the scale as it was read, version included. The first PUT is therefore current, and
  // sending the same body again below is a conflict.
  scale["spec"]["replicas"] = 5;
  json scaled = client().Put(kDeployments + "/web/scale", scale).Json();
  EXPECT_EQ(scaled["spec"]["replicas"], 5);
  json after = client().Get(kDeployments + "/web").Json();
  EXPECT_EQ(after["spec"]["replicas"], 5);
  // A single spec change since creation takes the generation from 1 to 2.
  EXPECT_EQ(after["metadata"]["generation"], 2);
  EXPECT_EQ(client().Put(kDeployments + "/web/scale", scale).status, 409) << "the scale's version is stale";
  // Without a resourceVersion the patch cannot fail as stale, so it gets as far as the check on
  // the value.
  Reply negative = client().Patch(kDeployments + "/web/scale", {{"spec", {{"replicas", -1}}}},
                                  "application/merge-patch+json");
  EXPECT_EQ(negative.status, 422);
  EXPECT_EQ(negative.Json()["message"],
            "Scale.autoscaling \"web\" is invalid: spec.replicas: Invalid value: -1: must be greater than or "
            "equal to 0");

  // A definition's scale uses the paths it declares.
  json widget = MustCreate(kWidgets, {{"metadata", {{"name", "w"}}}, {"spec", {{"size", 1}}}});
  // The selector has to go in through the status subresource, since create and the main resource
  // ignore status. The scale then reads it from .status.selector.
  widget["status"] = {{"size", 1}, {"selector", "app=w"}};
  ASSERT_EQ(client().Put(kWidgets + "/w/status", widget).status, 200);
  Reply patched =
      client().Patch(kWidgets + "/w/scale", {{"spec", {{"replicas", 3}}}}, "application/merge-patch+json");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(patched.Json()["status"]["selector"], "app=w");
  // The definition maps specReplicasPath to .spec.size, so 3 replicas written through the scale
  // appear as size 3.
  EXPECT_EQ(client().Get(kWidgets + "/w").Json()["spec"]["size"], 3);
  EXPECT_EQ(client().Get("/api/v1/namespaces/default/configmaps/x/scale").status, 404);
}

TEST_F(SubresourceTest, AccessReviewsAnswerFromTheAllowList) {
  // A rule reads user, verb, then group/resource. The user part has colons of its own, so the verb
  // and the resource are the last two fields: "get" and "core/secrets" here. The name core matches
  // the empty group in the requests below.
  ASSERT_FALSE(sim().Allow("system:serviceaccount:ns1:builder:get:core/secrets"));
  ASSERT_FALSE(sim().Allow("system:serviceaccount:ns1:executor:*:apps/deployments"));
  ASSERT_FALSE(sim().Allow("*:list:quarvel.io/functions"));
  // A rule that cannot be split into its fields is refused with an error, which tests true.
  EXPECT_TRUE(sim().Allow("no-colons"));
  // Puts the same namespace into the path and the body, because the server refuses a review where
  // they differ. That case is built by hand further down.
  auto review = [&](const std::string& ns, const std::string& user, const std::string& verb,
                    const std::string& group, const std::string& resource) {
    json body = {{"apiVersion", "authorization.k8s.io/v1"},
                 {"kind", "LocalSubjectAccessReview"},
                 {"spec",
                  {{"user", user},
                   {"resourceAttributes",
                    {{"namespace", ns}, {"verb", verb}, {"group", group}, {"resource", resource}}}}}};
    return client().Post("/apis/authorization.k8s.io/v1/namespaces/" + ns + "/localsubjectaccessreviews",
                         body);
  };
  struct Case {
    std::string user, verb, group, resource;
    bool allowed;
  };
  // The denied rows each miss a rule by one part: list instead of get, group apps instead of the
  // empty one, replicasets instead of deployments, watch instead of list. The allowed rows also
  // cover the verb wildcard and the user wildcard.
  const Case cases[] = {
      {"system:serviceaccount:ns1:builder", "get", "", "secrets", true},
      {"system:serviceaccount:ns1:builder", "list", "", "secrets", false},
      {"system:serviceaccount:ns1:builder", "get", "apps", "secrets", false},
      {"system:serviceaccount:ns1:executor", "delete", "apps", "deployments", true},
      {"system:serviceaccount:ns1:executor", "delete", "apps", "replicasets", false},
      {"system:serviceaccount:other:anyone", "list", "quarvel.io", "functions", true},
      {"system:serviceaccount:other:anyone", "watch", "quarvel.io", "functions", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " " + c.verb + " " + c.group + "/" + c.resource);
    Reply r = review("ns1", c.user, c.verb, c.group, c.resource);
    // A denied review is created with 201 as well; the verdict is in status.allowed.
    ASSERT_EQ(r.status, 201) << r.body;
    json out = r.Json();
    EXPECT_EQ(out["kind"], "LocalSubjectAccessReview");
    EXPECT_EQ(out["spec"]["user"], c.user);
    EXPECT_EQ(out["status"]["allowed"], c.allowed);
  }
  // The body says ns2 while the path below says ns1, and that is answered with 400 instead of a
  // verdict.
  json mismatched = {
      {"spec", {{"user", "u"}, {"resourceAttributes", {{"namespace", "ns2"}, {"verb", "get"}}}}}};
  Reply bad =
      client().Post("/apis/authorization.k8s.io/v1/namespaces/ns1/localsubjectaccessreviews", mismatched);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Json()["message"], "spec.resourceAttributes.namespace must match namespace: ns1");
  // Reviews are answered when posted and cannot be read back, so a GET is a method error, not a
  // missing object.
  EXPECT_EQ(client().Get("/apis/authorization.k8s.io/v1/namespaces/ns1/localsubjectaccessreviews/x").status,
            405);
}

TEST_F(SubresourceTest, DefinitionsRegisterAndUnregisterTheirKinds) {
  // Shows that the path is unknown beforehand, so its later success is due to the definition.
  EXPECT_EQ(client().Get(kWidgets).status, 404);
  json crd = MustCreate(kCrds, WidgetCrd(/*status=*/true, /*scale=*/true));
  EXPECT_EQ(crd["status"]["acceptedNames"]["kind"], "Widget");
  EXPECT_EQ(crd["status"]["conditions"][1]["type"], "Established");
  EXPECT_EQ(crd["metadata"]["generation"], 1);

  json group = client().Get("/apis/example.com").Json();
  // The definition lists v1beta1 first, so preferring v1 shows that the choice does not follow
  // list order.
  EXPECT_EQ(group["preferredVersion"]["version"], "v1");
  EXPECT_EQ(group["versions"].size(), 2u);
  json resources = client().Get("/apis/example.com/v1").Json()["resources"];
  std::vector<std::string> names;
  for (const json& r : resources) names.push_back(r["name"]);
  // ElementsAre checks the order and allows no extra entries, so the kind has to come first,
  // followed by its two subresources.
  EXPECT_THAT(names, ::testing::ElementsAre("widgets", "widgets/status", "widgets/scale"));
  EXPECT_EQ(resources[0]["shortNames"], json::array({"wd"}));
  EXPECT_EQ(resources[0]["kind"], "Widget");

  // One object, shown in the version each request speaks.
  json w =
      MustCreate("/apis/example.com/v1beta1/namespaces/default/widgets", {{"metadata", {{"name", "w"}}}});
  // Created through v1beta1 although v1 is the stored version; the reply still speaks the version
  // of the request.
  EXPECT_EQ(w["apiVersion"], "example.com/v1beta1");
  EXPECT_EQ(client().Get(kWidgets + "/w").Json()["apiVersion"], "example.com/v1");
  EXPECT_EQ(client().Get(kWidgets).Json()["kind"], "WidgetList");
  // Lists show their items in the version asked for too, not in the stored one.
  for (const std::string version : {"v1", "v1beta1"}) {
    json list = client().Get("/apis/example.com/" + version + "/namespaces/default/widgets").Json();
    EXPECT_EQ(list["apiVersion"], "example.com/" + version);
    ASSERT_EQ(list["items"].size(), 1u);
    EXPECT_EQ(list["items"][0]["apiVersion"], "example.com/" + version);
  }
  // Custom resources take no strategic merge patches.
  EXPECT_EQ(client()
                .Patch(kWidgets + "/w", {{"spec", {{"a", 1}}}}, "application/strategic-merge-patch+json")
                .status,
            415);

  // Starts at the current version, so the stream holds only what happens from here on. It has to
  // be open before the definition is deleted, as the kind's path is gone afterwards.
  auto watch =
      client().Watch(kWidgets + "?watch=true&resourceVersion=" + std::to_string(sim().ResourceVersion()));
  ASSERT_EQ(client().Delete(kCrds + "/widgets.example.com").status, 200);
  // Deleting the definition also deletes its objects, and "w" is the only one, so one DELETED
  // event is expected. It is read first because Ended is false while an event is unread.
  auto gone = watch->Next();
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["type"], "DELETED");
  EXPECT_TRUE(watch->Ended()) << "watches of a kind end with it";
  EXPECT_EQ(client().Get(kWidgets).status, 404);
  EXPECT_EQ(client().Get("/apis/example.com").status, 404);

  // Registering again starts empty.
  MustCreate(kCrds, WidgetCrd(false, false));
  // The earlier "w" must not come back when the same kind is registered again.
  EXPECT_EQ(client().Get(kWidgets).Json()["items"], json::array());

  // The plural is still widgets and the group example.com, so the only name accepted would be
  // "widgets.example.com".
  json wrong = WidgetCrd(false, false);
  wrong["metadata"]["name"] = "gadgets.example.com";
  Reply invalid = client().Post(kCrds, wrong);
  EXPECT_EQ(invalid.status, 422);
  EXPECT_EQ(
      invalid.Json()["message"],
      "CustomResourceDefinition.apiextensions.k8s.io \"gadgets.example.com\" is invalid: metadata.name: "
      "Invalid value: \"gadgets.example.com\": must be spec.names.plural+\".\"+spec.group");
}

}  // namespace
}  // namespace quarvel::tools::kubesim::testing
