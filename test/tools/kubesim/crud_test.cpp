/*
 * Sends REST requests to a simulated Kubernetes API server and checks the status codes, JSON
 * bodies and stored state that result. The fixture starts the simulator before each test body;
 * tests then create objects with MustCreate, act on them through client(), and read them back to
 * see what was really stored. sim() reaches the simulator directly, for its current resource
 * version or to apply a manifest that the HTTP side refuses. Several tests count whole
 * collections, so they depend on starting without objects left by another test. Updates usually
 * reuse the last reply, because the resourceVersion it carries must still be current.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/tools/kubesim/sim_fixture.h"

namespace quarvel::tools::kubesim::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// 8-4-4-4-12 lower-case hex digits, version 4, RFC 4122 variant.
bool IsUuidV4(const std::string& s) {
  // Also keeps the fixed indexes 14 and 19 below in range.
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Fails both ways: a dash in the wrong place, or another character where a dash belongs.
    if (dash != (s[i] == '-')) return false;
    if (!dash && std::string_view("0123456789abcdef").find(s[i]) == std::string_view::npos) return false;
  }
  // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where the
  // variant's top bits 10 leave only 8, 9, a or b.
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

// Builds a manifest that can be posted as it is; without a second argument, data is an empty
// object rather than absent.
json ConfigMapWithData(const std::string& name, json data = json::object()) {
  return {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", name}}}, {"data", data}};
}

class CrudTest : public SimTest {
 protected:
  void SetUp() override { StartSim(); }
};

// Follows one config map from create to delete. The same update body is sent three times: with the
// current version, with that version gone stale, and with no version at all.
TEST_F(CrudTest, CreateGetUpdateDeleteKeepTheBookkeeping) {
  json created = MustCreate(kConfigMaps, ConfigMapWithData("app", {{"k", "v"}}));
  // A reference into created, which therefore has to stay unmodified; the edits below go to a
  // copy.
  const json& meta = created["metadata"];
  EXPECT_EQ(created["kind"], "ConfigMap");
  EXPECT_EQ(created["apiVersion"], "v1");
  EXPECT_EQ(meta["namespace"], "default");
  EXPECT_TRUE(IsUuidV4(meta["uid"])) << meta["uid"];
  EXPECT_EQ(meta["creationTimestamp"], "2023-11-14T22:13:20Z");  // the fake clock's start
  EXPECT_FALSE(meta.contains("generation"));                     // config maps have none
  const uint64_t rv1 = std::stoull(meta["resourceVersion"].get<std::string>());
  // The create is the latest write, so the object's version equals the store's current one.
  EXPECT_EQ(rv1, sim().ResourceVersion());

  EXPECT_EQ(client().Get(std::string(kConfigMaps) + "/app").Json(), created);

  json update = created;
  update["data"]["k"] = "v2";
  Reply put = client().Put(std::string(kConfigMaps) + "/app", update);
  ASSERT_EQ(put.status, 200) << put.body;
  const uint64_t rv2 = std::stoull(put.Json()["metadata"]["resourceVersion"].get<std::string>());
  EXPECT_GT(rv2, rv1);
  EXPECT_EQ(put.Json()["metadata"]["uid"], meta["uid"]);

  // The old version is stale now.
  Reply stale = client().Put(std::string(kConfigMaps) + "/app", update);
  // The body still carries rv1 while the stored object has moved on to rv2.
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(
      stale.Json()["message"],
      "Operation cannot be fulfilled on configmaps \"app\": the object has been modified; please apply your "
      "changes to the latest version and try again");

  // Without a resourceVersion the update is unconditional; an update that changes nothing writes nothing.
  update["metadata"].erase("resourceVersion");
  Reply same = client().Put(std::string(kConfigMaps) + "/app", update);
  ASSERT_EQ(same.status, 200);
  // The body matches what the first PUT stored, so the version stays at rv2 instead of advancing.
  EXPECT_EQ(same.Json()["metadata"]["resourceVersion"], std::to_string(rv2));

  Reply del = client().Delete(std::string(kConfigMaps) + "/app");
  ASSERT_EQ(del.status, 200) << del.body;
  // With no finalizers the object goes at once, and the reply is a Status naming its uid rather
  // than the object itself.
  EXPECT_EQ(del.Json()["status"], "Success");
  EXPECT_EQ(del.Json()["details"]["uid"], meta["uid"]);
  EXPECT_EQ(client().Get(std::string(kConfigMaps) + "/app").status, 404);
}

// Each row is one failing request with the Status it must produce; the loop below checks the parts
// shared by all rows.
TEST_F(CrudTest, ErrorsAreStatusObjectsShapedLikeTheApiServers) {
  // The conflict, name mismatch and patch rows need this object to exist.
  MustCreate(kConfigMaps, ConfigMapWithData("taken"));
  struct Case {
    std::string name, method, target, body, content_type;
    int code;
    std::string reason, message;
    json details;  // null: not checked
  };
  const std::string cms = kConfigMaps;
  // Messages are compared as prefixes, so a row may stop early, as the DNS-1035 one does after
  // "must consist of". The GET on localsubjectaccessreviews is reported as "list" because its URL
  // names a collection, not an object.
  const Case cases[] = {
      {"missing core object",
       "GET",
       cms + "/nope",
       "",
       "",
       404,
       "NotFound",
       "configmaps \"nope\" not found",
       {{"name", "nope"}, {"kind", "configmaps"}}},
      {"missing grouped object",
       "GET",
       "/apis/apps/v1/namespaces/default/deployments/nope",
       "",
       "",
       404,
       "NotFound",
       "deployments.apps \"nope\" not found",
       {{"name", "nope"}, {"group", "apps"}, {"kind", "deployments"}}},
      {"already exists",
       "POST",
       cms,
       ConfigMapWithData("taken").dump(),
       "application/json",
       409,
       "AlreadyExists",
       "configmaps \"taken\" already exists",
       {{"name", "taken"}, {"kind", "configmaps"}}},
      {"invalid name", "POST", cms, ConfigMapWithData("Bad_Name").dump(), "application/json", 422, "Invalid",
       "ConfigMap \"Bad_Name\" is invalid: metadata.name: Invalid value: \"Bad_Name\": a lowercase RFC 1123 "
       "subdomain must consist of lower case alphanumeric characters, '-' or '.', and must start and end "
       "with an "
       "alphanumeric character (e.g. 'example.com', regex used for validation is "
       "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')",
       nullptr},
      {"no name", "POST", cms, json{{"metadata", json::object()}}.dump(), "application/json", 422, "Invalid",
       "ConfigMap \"\" is invalid: metadata.name: Required value: name or generateName is required", nullptr},
      {"service name is a DNS-1035 label", "POST", "/api/v1/namespaces/default/services",
       json{{"metadata", {{"name", "1svc"}}}}.dump(), "application/json", 422, "Invalid",
       "Service \"1svc\" is invalid: metadata.name: Invalid value: \"1svc\": a DNS-1035 label must consist "
       "of",
       nullptr},
      {"invalid label value", "POST", cms,
       json{{"metadata", {{"name", "l"}, {"labels", {{"app", "has space"}}}}}}.dump(), "application/json",
       422, "Invalid",
       "ConfigMap \"l\" is invalid: metadata.labels: Invalid value: \"has space\": a valid label must",
       nullptr},
      {"resourceVersion on create", "POST", cms,
       json{{"metadata", {{"name", "rv"}, {"resourceVersion", "7"}}}}.dump(), "application/json", 500,
       "InternalError", "Internal error occurred: resourceVersion should not be set on objects to be created",
       nullptr},
      {"malformed JSON", "POST", cms, "{\"metadata\": ", "application/json", 400, "BadRequest",
       "couldn't get version/kind; json parse error", nullptr},
      {"malformed YAML", "POST", cms, "metadata: [unclosed", "application/yaml", 400, "BadRequest",
       "the body of the request could not be decoded", nullptr},
      {"not an object", "POST", cms, "[1,2]", "application/json", 400, "BadRequest",
       "the body of the request is not an object", nullptr},
      {"name mismatch", "PUT", cms + "/taken", ConfigMapWithData("other").dump(), "application/json", 400,
       "BadRequest", "the name of the object (other) does not match the name on the URL (taken)", nullptr},
      {"namespace mismatch", "POST", cms,
       json{{"metadata", {{"name", "x"}, {"namespace", "elsewhere"}}}}.dump(), "application/json", 400,
       "BadRequest", "the namespace of the provided object does not match the namespace sent on the request",
       nullptr},
      {"verb not served", "GET", "/apis/authorization.k8s.io/v1/namespaces/default/localsubjectaccessreviews",
       "", "", 405, "MethodNotAllowed",
       "list is not supported on resources of kind \"localsubjectaccessreviews.authorization.k8s.io\"",
       nullptr},
      {"patch type unknown", "PATCH", cms + "/taken", "{}", "text/plain", 415, "UnsupportedMediaType",
       "the body of the request was in an unknown format", nullptr},
      {"unknown resource", "GET", "/api/v1/namespaces/default/gizmos", "", "", 404, "NotFound",
       "the server could not find the requested resource", json::object()},
      {"bad label selector", "GET", cms + "?labelSelector=a%20in%20b", "", "", 400, "BadRequest",
       "unable to parse requirement: found 'b', expected: '('", nullptr},
      {"unindexed field", "GET", cms + "?fieldSelector=data.k%3Dv", "", "", 400, "BadRequest",
       "field label not supported: data.k", nullptr},
  };
  for (const Case& c : cases) {
    // Names the failing row, since the expectations carry on through the remaining cases.
    SCOPED_TRACE(c.name);
    Reply r = client().Do(c.method, c.target, c.body, c.content_type);
    EXPECT_EQ(r.status, c.code) << r.body;
    EXPECT_EQ(r.content_type, "application/json");
    // A mutable copy, so indexing a missing key yields null and fails the comparison; indexing a
    // const json that way would be undefined.
    json s = r.Json();
    EXPECT_EQ(s["kind"], "Status");
    EXPECT_EQ(s["apiVersion"], "v1");
    EXPECT_EQ(s["metadata"], json::object());
    EXPECT_EQ(s["status"], "Failure");
    EXPECT_EQ(s["reason"], c.reason);
    EXPECT_EQ(s["code"], c.code);
    EXPECT_THAT(s["message"].get<std::string>(), StartsWith(c.message));
    // Null skips the check, but an empty object does not: the unknown resource row demands details
    // that are present and empty.
    if (!c.details.is_null()) {
      EXPECT_EQ(s["details"], c.details);
    }
  }
}

// Covers the details that the invalid name row above leaves unchecked. Here kind is "ConfigMap",
// whereas the not found and already exists replies put the plural "configmaps" there.
TEST_F(CrudTest, InvalidDetailsListTheCauses) {
  Reply r = client().Post(kConfigMaps, ConfigMapWithData("Bad_Name"));
  ASSERT_EQ(r.status, 422);
  const json d = r.Json()["details"];
  EXPECT_EQ(d["name"], "Bad_Name");
  EXPECT_EQ(d["kind"], "ConfigMap");
  ASSERT_EQ(d["causes"].size(), 1u);
  EXPECT_EQ(d["causes"][0]["reason"], "FieldValueInvalid");
  EXPECT_EQ(d["causes"][0]["field"], "metadata.name");
  // The cause's message begins at "Invalid value", without the field path, which has its own
  // member.
  EXPECT_THAT(d["causes"][0]["message"].get<std::string>(), StartsWith("Invalid value: \"Bad_Name\": "));
}

TEST_F(CrudTest, GenerationFollowsTheSpecAndGenerateNameFillsTheName) {
  const std::string deployments = "/apis/apps/v1/namespaces/default/deployments";
  json d = MustCreate(deployments, {{"metadata", {{"generateName", "web-"}}},
                                    {"spec", {{"selector", {{"matchLabels", {{"app", "web"}}}}}}}});
  const std::string name = d["metadata"]["name"];
  // Four characters of prefix plus five generated ones.
  ASSERT_EQ(name.size(), 9u) << name;
  EXPECT_EQ(name.substr(0, 4), "web-");
  // The search starts at index 4 to skip the prefix, whose "e" and dash are not in the allowed
  // set. That set has no vowels, no "y", and no 0, 1 or 3.
  EXPECT_EQ(name.find_first_not_of("bcdfghjklmnpqrstvwxz2456789", 4), std::string::npos) << name;
  EXPECT_EQ(d["metadata"]["generation"], 1);
  EXPECT_EQ(d["spec"]["replicas"], 1);  // defaulted

  // From here on d is replaced by each reply, so the next PUT carries the current resourceVersion;
  // sending an older copy again would give a 409.
  d["metadata"]["labels"] = {{"tier", "front"}};
  d = client().Put(deployments + "/" + name, d).Json();
  EXPECT_EQ(d["metadata"]["generation"], 1) << "metadata changes keep the generation";
  d["spec"]["replicas"] = 4;
  d = client().Put(deployments + "/" + name, d).Json();
  EXPECT_EQ(d["metadata"]["generation"], 2);
  d["status"] = {{"replicas", 4}};
  // Status is written through its own subresource URL, and the generation must stay at the 2
  // reached by the spec change.
  d = client().Put(deployments + "/" + name + "/status", d).Json();
  EXPECT_EQ(d["metadata"]["generation"], 2) << "status changes keep the generation";
  EXPECT_EQ(d["status"]["replicas"], 4);
}

TEST_F(CrudTest, ListsFilterBySelectorsAndPage) {
  const std::string pods = "/api/v1/namespaces/prod/pods";
  struct Pod {
    std::string name;
    json labels;
    std::string node, phase;
  };
  // The pods differ so that each selector below splits them: "b" and "c" lack executorType, and
  // "d" has no labels at all.
  const Pod fixtures[] = {
      {"a", {{"app", "web"}, {"executorType", "poolmgr"}}, "n1", "Running"},
      {"b", {{"app", "web"}}, "n2", "Pending"},
      {"c", {{"app", "db"}, {"managed", "false"}}, "n1", "Running"},
      {"d", json::object(), "n2", "Failed"},
  };
  for (const Pod& p : fixtures) {
    json pod = MustCreate(
        pods, {{"metadata", {{"name", p.name}, {"labels", p.labels}}}, {"spec", {{"nodeName", p.node}}}});
    // Edits the create's reply, so the status PUT goes out with the pod's current version.
    pod["status"] = {{"phase", p.phase}};
    ASSERT_EQ(client().Put(pods + "/" + p.name + "/status", pod).status, 200);
  }
  // Matches app=web but lives in another namespace, so it must stay out of the lists for prod. It
  // is also the fifth pod in the paging check.
  MustCreate("/api/v1/namespaces/other/pods", {{"metadata", {{"name", "e"}, {"labels", {{"app", "web"}}}}}});

  struct Case {
    std::string query;
    std::vector<std::string> names;
  };
  // Comma-separated terms must all hold, and != also accepts a missing label. For "app in
  // (web,db),executorType!=poolmgr" the first term keeps a, b and c; the second drops only a,
  // leaving b and c. In the spec.nodeName row, n2 keeps b and d, and the phase term then drops d.
  const Case cases[] = {
      {"", {"a", "b", "c", "d"}},
      {"labelSelector=app%3Dweb", {"a", "b"}},
      {"labelSelector=app+in+(web,db),executorType!%3Dpoolmgr", {"b", "c"}},
      {"labelSelector=!app", {"d"}},
      {"fieldSelector=status.phase%3DRunning", {"a", "c"}},
      {"fieldSelector=spec.nodeName%3Dn2,status.phase!%3DFailed", {"b"}},
      {"labelSelector=app%3Dweb&fieldSelector=status.phase%3DRunning", {"a"}},
      {"fieldSelector=metadata.name%3Dc", {"c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = client().Get(pods + "?" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    json list = r.Json();
    EXPECT_EQ(list["kind"], "PodList");
    // The last write was the pod in the other namespace, so a list reports the version of the
    // whole store, not the highest among its own items.
    EXPECT_EQ(list["metadata"]["resourceVersion"], std::to_string(sim().ResourceVersion()));
    std::vector<std::string> names;
    for (const json& item : list["items"]) names.push_back(item["metadata"]["name"]);
    // Comparing vectors also fixes the order, which is by name.
    EXPECT_EQ(names, c.names);
  }

  // Every namespace, in pages of two.
  json page = client().Get("/api/v1/pods?limit=2").Json();
  ASSERT_EQ(page["items"].size(), 2u);
  // Five pods in total, less the two on this page.
  EXPECT_EQ(page["metadata"]["remainingItemCount"], 3);
  std::vector<std::string> seen;
  // Follows the continue token until a page comes without one: two, two, then one item.
  for (;;) {
    for (const json& item : page["items"])
      seen.push_back(item["metadata"]["namespace"].get<std::string>() + "/" +
                     item["metadata"]["name"].get<std::string>());
    if (!page["metadata"].contains("continue")) break;
    page = client()
               .Get("/api/v1/pods?limit=2&continue=" + page["metadata"]["continue"].get<std::string>())
               .Json();
  }
  // Pages run by namespace and then by name, with no pod repeated or skipped.
  EXPECT_EQ(seen, (std::vector<std::string>{"other/e", "prod/a", "prod/b", "prod/c", "prod/d"}));
  // A continue value that no page handed out gets an error instead of a list from the start.
  EXPECT_EQ(client().Get("/api/v1/pods?continue=bm90LWEtdG9rZW4=").status, 400);
}

TEST_F(CrudTest, EventsAreSelectableByInvolvedObjectTypeAndReason) {
  const std::string events = "/api/v1/namespaces/default/events";
  auto event = [](std::string name, std::string kind, std::string type, std::string reason) {
    return json{{"metadata", {{"name", name}}},
                {"involvedObject", {{"kind", kind}, {"name", "p"}}},
                {"type", type},
                {"reason", reason}};
  };
  // The second event differs from the first in type and the third in kind, so both terms must be
  // applied to leave e1 alone. All three share the reason.
  MustCreate(events, event("e1", "Pod", "Normal", "Killing"));
  MustCreate(events, event("e2", "Pod", "Warning", "Killing"));
  MustCreate(events, event("e3", "Node", "Normal", "Killing"));
  json list =
      client().Get(events + "?fieldSelector=involvedObject.kind%3DPod,type%3DNormal,reason%3DKilling").Json();
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(list["items"][0]["metadata"]["name"], "e1");
}

// Takes a deletion through its two steps: DELETE only marks the object, and the PUT that empties
// the finalizers removes it.
TEST_F(CrudTest, FinalizersHoldADeletedObjectUntilTheyAreRemoved) {
  const std::string url = std::string(kConfigMaps) + "/held";
  json cm = ConfigMapWithData("held");
  cm["metadata"]["finalizers"] = {"example.com/hold"};
  MustCreate(kConfigMaps, cm);

  Reply del = client().Delete(url);
  ASSERT_EQ(del.status, 200);
  json held = del.Json();
  EXPECT_EQ(held["kind"], "ConfigMap") << "a deletion in progress answers with the object";
  EXPECT_EQ(held["metadata"]["deletionTimestamp"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(client().Get(url).Json()["metadata"]["deletionTimestamp"], "2023-11-14T22:13:20Z");

  // A copy, so that held keeps the original finalizer list and version. The refused PUT writes
  // nothing, which leaves held current for the update that follows.
  json more = held;
  more["metadata"]["finalizers"].push_back("example.com/late");
  Reply refused = client().Put(url, more);
  EXPECT_EQ(refused.status, 422);
  EXPECT_THAT(
      refused.Json()["message"].get<std::string>(),
      HasSubstr("metadata.finalizers: Forbidden: no new finalizers can be added if the object is being "
                "deleted, found new finalizers []string{\"example.com/late\"}"));

  held["metadata"]["finalizers"] = json::array();
  ASSERT_EQ(client().Put(url, held).status, 200);
  // No second DELETE is sent; emptying the list completes the first one.
  EXPECT_EQ(client().Get(url).status, 404);
}

TEST_F(CrudTest, DeletePreconditionsAndDryRun) {
  json cm = MustCreate(kConfigMaps, ConfigMapWithData("p"));
  const std::string url = std::string(kConfigMaps) + "/p";
  // A failed precondition must leave the object in place, since the later requests act on the same
  // one.
  Reply wrong_uid = client().Delete(url, {{"preconditions", {{"uid", "other"}}}});
  EXPECT_EQ(wrong_uid.status, 409);
  EXPECT_EQ(wrong_uid.Json()["message"],
            "Operation cannot be fulfilled on configmaps \"p\": Precondition failed: UID in precondition: "
            "other, UID "
            "in object meta: " +
                cm["metadata"]["uid"].get<std::string>());
  Reply wrong_rv = client().Delete(url, {{"preconditions", {{"resourceVersion", "1"}}}});
  EXPECT_EQ(wrong_rv.status, 409);
  // Matches only up to the object's own version, which the test does not pin down.
  EXPECT_THAT(
      wrong_rv.Json()["message"].get<std::string>(),
      HasSubstr("Precondition failed: ResourceVersion in precondition: 1, ResourceVersion in object meta: "));

  // Dry runs answer with the usual success codes, 200 and 201, but the reads below must find "p"
  // still there and "dry" never stored.
  ASSERT_EQ(client().Delete(url + "?dryRun=All").status, 200);
  EXPECT_EQ(client().Post(std::string(kConfigMaps) + "?dryRun=All", ConfigMapWithData("dry")).status, 201);
  EXPECT_EQ(client().Get(std::string(kConfigMaps) + "/dry").status, 404);
  EXPECT_EQ(client().Get(url).status, 200);

  // The uid from the create reply satisfies the precondition, so this delete really happens.
  EXPECT_EQ(client().Delete(url, {{"preconditions", {{"uid", cm["metadata"]["uid"]}}}}).status, 200);
  EXPECT_EQ(client().Get(url).status, 404);
}

TEST_F(CrudTest, NamespacesArePermissiveAndTakeTheirObjectsWithThem) {
  // An object may live in a namespace nobody created.
  MustCreate("/api/v1/namespaces/ghost/configmaps", ConfigMapWithData("c"));
  MustCreate("/api/v1/namespaces", {{"metadata", {{"name", "team"}}}});
  // The manifest had no status, so the server filled in the phase.
  EXPECT_EQ(client().Get("/api/v1/namespaces/team").Json()["status"]["phase"], "Active");
  MustCreate("/api/v1/namespaces/team/configmaps", ConfigMapWithData("c"));
  MustCreate("/api/v1/namespaces/team/secrets", {{"metadata", {{"name", "s"}}}, {"type", "Opaque"}});
  ASSERT_EQ(client().Delete("/api/v1/namespaces/team").status, 200);
  // Read straight after the DELETE returns: the contents have to be gone by then, with no waiting.
  // The config map of the same name in ghost shows that only this namespace was emptied.
  EXPECT_EQ(client().Get("/api/v1/namespaces/team/configmaps/c").status, 404);
  EXPECT_EQ(client().Get("/api/v1/namespaces/team/secrets/s").status, 404);
  EXPECT_EQ(client().Get("/api/v1/namespaces/ghost/configmaps/c").status, 200);
  // Namespace names are DNS-1123 labels.
  EXPECT_EQ(client().Post("/api/v1/namespaces", {{"metadata", {{"name", "a.b"}}}}).status, 422);
}

TEST_F(CrudTest, DeleteCollectionTakesWhatTheSelectorsShow) {
  MustCreate(kConfigMaps, {{"metadata", {{"name", "a"}, {"labels", {{"pool", "x"}}}}}});
  MustCreate(kConfigMaps, {{"metadata", {{"name", "b"}, {"labels", {{"pool", "x"}}}}}});
  MustCreate(kConfigMaps, {{"metadata", {{"name", "c"}, {"labels", {{"pool", "y"}}}}}});
  Reply r = client().Delete(std::string(kConfigMaps) + "?labelSelector=pool%3Dx");
  ASSERT_EQ(r.status, 200) << r.body;
  // The reply lists the deleted objects, the two labelled pool=x.
  EXPECT_EQ(r.Json()["items"].size(), 2u);
  json left = client().Get(kConfigMaps).Json();
  ASSERT_EQ(left["items"].size(), 1u);
  EXPECT_EQ(left["items"][0]["metadata"]["name"], "c");
}

TEST_F(CrudTest, PodMetricsAreReadOnlyAndSetByTheHarness) {
  const std::string metrics = "/apis/metrics.k8s.io/v1beta1/namespaces/default/pods";
  // With nothing applied the list is still served, with an empty array for its items.
  EXPECT_EQ(client().Get(metrics).Json()["items"], json::array());
  // Goes in through the simulator itself, because the HTTP side answers 405 to writes on this
  // resource. The quotes around "false" keep the label a string in YAML, which the selector below
  // then matches.
  ASSERT_FALSE(sim().Apply(R"(apiVersion: metrics.k8s.io/v1beta1
kind: PodMetrics
metadata: {name: web-1, namespace: default, labels: {managed: "false"}}
window: 30s
containers:
- name: app
  usage: {cpu: 250m, memory: 64Mi}
)"));
  json list = client().Get(metrics + "?labelSelector=managed%3Dfalse").Json();
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(list["kind"], "PodMetricsList");
  EXPECT_EQ(list["items"][0]["containers"][0]["usage"]["cpu"], "250m");
  EXPECT_EQ(client().Post(metrics, {{"metadata", {{"name", "x"}}}}).status, 405);
  EXPECT_EQ(client().Delete(metrics + "/web-1").status, 405);
}

TEST_F(CrudTest, DiscoveryDescribesEveryServedKind) {
  json core = client().Get("/api/v1").Json();
  EXPECT_EQ(core["kind"], "APIResourceList");
  EXPECT_EQ(core["groupVersion"], "v1");
  // Returns null when the name is missing, so the comparisons on the result fail instead of
  // reading past the list.
  auto find = [](const json& list, const std::string& name) {
    for (const json& r : list["resources"]) {
      if (r["name"] == name) return r;
    }
    return json();
  };
  json pods = find(core, "pods");
  EXPECT_EQ(pods["kind"], "Pod");
  EXPECT_EQ(pods["singularName"], "pod");
  EXPECT_EQ(pods["namespaced"], true);
  EXPECT_EQ(pods["shortNames"], json::array({"po"}));
  EXPECT_EQ(find(core, "pods/status")["verbs"], json::array({"get", "patch", "update"}));
  EXPECT_EQ(find(core, "namespaces")["namespaced"], false);

  json apps = client().Get("/apis/apps/v1").Json();
  // The subresource states its own group and version because its kind, autoscaling/v1 Scale,
  // differs from the apps/v1 list that contains it.
  json scale = find(apps, "deployments/scale");
  EXPECT_EQ(scale["group"], "autoscaling");
  EXPECT_EQ(scale["version"], "v1");
  EXPECT_EQ(scale["kind"], "Scale");

  json groups = client().Get("/apis").Json();
  EXPECT_EQ(groups["kind"], "APIGroupList");
  // Indexed by name so the checks do not depend on the order of the groups.
  std::map<std::string, json> by_name;
  for (const json& g : groups["groups"]) by_name[g["name"]] = g;
  for (const char* g :
       {"apps", "batch", "autoscaling", "networking.k8s.io", "rbac.authorization.k8s.io",
        "authorization.k8s.io", "apiextensions.k8s.io", "metrics.k8s.io", "coordination.k8s.io"}) {
    // Uses count because operator[] would insert a missing group as null.
    EXPECT_TRUE(by_name.count(g)) << g;
  }
  // The preferred version is v2, although the scale subresource above uses v1 of the same group.
  EXPECT_EQ(by_name["autoscaling"]["preferredVersion"]["version"], "v2");
  EXPECT_EQ(client().Get("/apis/autoscaling").Json()["kind"], "APIGroup");
  // Agrees with the 405 replies to POST and DELETE in the pod metrics test.
  EXPECT_EQ(client().Get("/apis/metrics.k8s.io/v1beta1").Json()["resources"][0]["verbs"],
            json::array({"get", "list"}));
  EXPECT_EQ(client().Get("/api").Json()["versions"], json::array({"v1"}));
  EXPECT_EQ(client().Get("/version").Json()["major"], "1");
  EXPECT_EQ(client().Get("/apis/nothing.example.com").status, 404);
}

}  // namespace
}  // namespace quarvel::tools::kubesim::testing
