/*
 * Checks the simulated API server's garbage collection from the outside: each test starts with a
 * small ownership graph, deletes or creates something over HTTP and then reads back which objects
 * are left. OwnerRef and Owned turn the JSON of an owner into the metadata of its dependent, so an
 * owner is created first and its uid taken from the reply. The fixture keeps those replies for
 * later comparison of uids. The reads follow the triggering request without polling, so the
 * collector's work has to be visible by the time the reply arrives.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "test/tools/kubesim/sim_fixture.h"

namespace quarvel::tools::kubesim::testing {
namespace {

const std::string kReplicaSets = "/apis/apps/v1/namespaces/default/replicasets";
const std::string kPods = "/api/v1/namespaces/default/pods";

// The owner must carry apiVersion, kind, name and uid, since these are read from a const json
// without a default. A reply of the server has them; the ghost owner below fills them in by hand.
json OwnerRef(const json& owner, bool block) {
  return {{"apiVersion", owner["apiVersion"]}, {"kind", owner["kind"]},
          {"name", owner["metadata"]["name"]}, {"uid", owner["metadata"]["uid"]},
          {"blockOwnerDeletion", block},       {"controller", true}};
}

// The references are a vector, not a json: a braced single reference would be copied as the object itself
// by some compilers instead of becoming a one-element array.
json Owned(const std::string& name, const std::vector<json>& refs, json finalizers = json::array()) {
  json meta = {{"name", name}, {"ownerReferences", refs}};
  if (!finalizers.empty()) meta["finalizers"] = finalizers;
  return {{"metadata", meta}};
}

class GcTest : public SimTest {
 protected:
  void SetUp() override {
    StartSim();
    // deployment d <- replica set rs <- pod p (blocking references); config map c owned by d (not blocking).
    d_ = MustCreate(kDeployments, {{"metadata", {{"name", "d"}}}});
    rs_ = MustCreate(kReplicaSets, Owned("rs", {OwnerRef(d_, true)}));
    // The finalizer keeps p stored after a delete until a client removes it, so the middle of a
    // cascade can be observed.
    p_ = MustCreate(kPods, Owned("p", {OwnerRef(rs_, true)}, {"example.com/hold"}));
    c_ = MustCreate(kConfigMaps, Owned("c", {OwnerRef(d_, false)}));
  }

  bool Exists(const std::string& url) { return client().Get(url).status == 200; }
  json Obj(const std::string& url) { return client().Get(url).Json(); }

  json d_, rs_, p_, c_;
};

TEST_F(GcTest, BackgroundDeletesTheOwnerAtOnceAndDependentsAfter) {
  Reply r = client().Delete(kDeployments + "/d", {{"propagationPolicy", "Background"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // An owner without finalizers is removed within the request, so the reply is a Status. The
  // foreground delete below returns the object instead.
  EXPECT_EQ(r.Json()["kind"], "Status");
  EXPECT_FALSE(Exists(kDeployments + "/d"));
  EXPECT_FALSE(Exists(kReplicaSets + "/rs"));
  EXPECT_FALSE(Exists(kConfigMaps + "/c"));
  // The pod's own finalizer holds it, marked for deletion.
  EXPECT_TRUE(Obj(kPods + "/p")["metadata"].contains("deletionTimestamp"));
}

TEST_F(GcTest, OrphanKeepsDependentsAndDropsTheirReferences) {
  Reply r = client().Delete(kDeployments + "/d?propagationPolicy=Orphan");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(Exists(kDeployments + "/d"));
  EXPECT_FALSE(Obj(kReplicaSets + "/rs")["metadata"].contains("ownerReferences"));
  EXPECT_FALSE(Obj(kConfigMaps + "/c")["metadata"].contains("ownerReferences"));
  // Only direct dependents lose their reference. p belongs to rs, which survives, so that link
  // stays.
  EXPECT_EQ(Obj(kPods + "/p")["metadata"]["ownerReferences"][0]["uid"], rs_["metadata"]["uid"]);
  EXPECT_FALSE(Obj(kPods + "/p")["metadata"].contains("deletionTimestamp"));
}

TEST_F(GcTest, ForegroundWaitsForBlockingDependents) {
  Reply r =
      client().Delete(kDeployments + "/d", {{"kind", "DeleteOptions"}, {"propagationPolicy", "Foreground"}});
  ASSERT_EQ(r.status, 200) << r.body;
  json d = r.Json();
  EXPECT_EQ(d["metadata"]["finalizers"], json::array({"foregroundDeletion"}));
  EXPECT_TRUE(d["metadata"].contains("deletionTimestamp"));

  // The chain waits on the pod's finalizer: the replica set is deleting in the foreground too.
  EXPECT_EQ(Obj(kReplicaSets + "/rs")["metadata"]["finalizers"], json::array({"foregroundDeletion"}));
  EXPECT_TRUE(Obj(kPods + "/p")["metadata"].contains("deletionTimestamp"));
  EXPECT_FALSE(Exists(kConfigMaps + "/c")) << "a non-blocking dependent goes without waiting";
  EXPECT_TRUE(Exists(kDeployments + "/d"));

  // The object is written back as just read, less its finalizers. That releases p, then rs, whose
  // blocking dependent is gone, then d: the chain unwinds from the leaf up.
  json p = Obj(kPods + "/p");
  p["metadata"].erase("finalizers");
  ASSERT_EQ(client().Put(kPods + "/p", p).status, 200);
  EXPECT_FALSE(Exists(kPods + "/p"));
  EXPECT_FALSE(Exists(kReplicaSets + "/rs"));
  EXPECT_FALSE(Exists(kDeployments + "/d"));
}

TEST_F(GcTest, DependentsWithAnotherOwnerStay) {
  json other = MustCreate(kConfigMaps, {{"metadata", {{"name", "other"}}}});
  json shared = MustCreate(kConfigMaps, Owned("shared", {OwnerRef(d_, false), OwnerRef(other, false)}));
  // shared starts with two references. Deleting d strips one and leaves it alive; deleting other
  // takes its last owner, and shared goes too.
  ASSERT_EQ(client().Delete(kDeployments + "/d").status, 200);
  json after = Obj(kConfigMaps + "/shared");
  ASSERT_EQ(after["metadata"]["ownerReferences"].size(), 1u);
  EXPECT_EQ(after["metadata"]["ownerReferences"][0]["uid"], other["metadata"]["uid"]);
  ASSERT_EQ(client().Delete(kConfigMaps + "/other").status, 200);
  EXPECT_FALSE(Exists(kConfigMaps + "/shared"));
}

TEST_F(GcTest, AnObjectWhoseOwnerNeverExistedIsCollected) {
  json ghost = {{"apiVersion", "v1"},
                {"kind", "ConfigMap"},
                {"metadata", {{"name", "ghost"}, {"uid", "00000000-0000-4000-8000-000000000000"}}}};
  Reply r = client().Post(kConfigMaps, Owned("orphan", {OwnerRef(ghost, false)}));
  // A missing owner is no validation error: creation succeeds and the object is collected
  // afterwards.
  EXPECT_EQ(r.status, 201);
  EXPECT_FALSE(Exists(kConfigMaps + "/orphan"));
}

TEST_F(GcTest, AnOwnerInAnotherNamespaceDoesNotCount) {
  // Namespaced owners are looked up in the dependent's namespace: one elsewhere, even with the right uid,
  // is as good as absent.
  json elsewhere = MustCreate("/api/v1/namespaces/other/configmaps", {{"metadata", {{"name", "owner"}}}});
  Reply only = client().Post(kConfigMaps, Owned("only-elsewhere", {OwnerRef(elsewhere, false)}));
  EXPECT_EQ(only.status, 201) << only.body;
  EXPECT_FALSE(Exists(kConfigMaps + "/only-elsewhere"));

  // With one absent and one live owner the object stays, and its 2 references become 1.
  MustCreate(kConfigMaps, Owned("mixed", {OwnerRef(elsewhere, false), OwnerRef(d_, false)}));
  json mixed = Obj(kConfigMaps + "/mixed");
  ASSERT_EQ(mixed["metadata"]["ownerReferences"].size(), 1u);
  EXPECT_EQ(mixed["metadata"]["ownerReferences"][0]["uid"], d_["metadata"]["uid"]);
  EXPECT_TRUE(Exists("/api/v1/namespaces/other/configmaps/owner"));
}

TEST_F(GcTest, WatchersSeeTheCollectorsWork) {
  // The watch begins at the current version, so the creations in SetUp are not replayed and the
  // first event comes from the delete.
  auto w =
      client().Watch(kReplicaSets + "?watch=true&resourceVersion=" + std::to_string(sim().ResourceVersion()));
  ASSERT_EQ(client().Delete(kDeployments + "/d").status, 200);
  auto e = w->Next();
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["type"], "DELETED");
  EXPECT_EQ((*e)["object"]["metadata"]["name"], "rs");
}

}  // namespace
}  // namespace quarvel::tools::kubesim::testing
