// The Deployment and ReplicaSet controllers against an API-server-only kubesim: the test plays the kubelet
// (pods marked Ready through the API) and watches what the controllers write.
#include "tools/kubesim/controllers/deployment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "lib/core/timefmt.h"
#include "lib/kube/meta/object_meta.h"
#include "test/tools/kubesim/controllers/fixture.h"

namespace quarvel::tools::kubesim::controllers::testing {
namespace {

using ::testing::UnorderedElementsAre;
namespace res = kube::resources;
namespace meta = kube::meta;

// The selector asks only for the app label, while the template also carries a tier label and a
// note annotation, so tests can see that pods get the whole template metadata and not just what
// the selector needs.
json Deployment(const std::string& name, int replicas, json strategy = json::object()) {
  json d = {
      {"apiVersion", "apps/v1"},
      {"kind", "Deployment"},
      {"metadata", {{"name", name}}},
      {"spec",
       {{"replicas", replicas},
        {"selector", {{"matchLabels", {{"app", name}}}}},
        {"template",
         {{"metadata", {{"labels", {{"app", name}, {"tier", "web"}}}, {"annotations", {{"note", "v1"}}}}},
          {"spec", {{"containers", {{{"name", "c"}, {"image", "runtime:v1"}}}}}}}}}}};
  // An empty strategy is left out of the spec altogether, so those tests run on the defaults.
  if (!strategy.empty()) d["spec"]["strategy"] = std::move(strategy);
  return d;
}

// A field that is absent or not an integer reads as 0, so a status nobody has written yet counts
// as zero. For the same reason a check for 0 also passes when the field is missing.
int64_t Int(const json& obj, const char* pointer) {
  json::json_pointer p(pointer);
  return obj.contains(p) && obj.at(p).is_number_integer() ? obj.at(p).get<int64_t>() : 0;
}

// Like Int, but an absent or non-string value reads as the empty string.
std::string Text(const json& obj, const char* pointer) {
  json::json_pointer p(pointer);
  return obj.contains(p) && obj.at(p).is_string() ? obj.at(p).get<std::string>() : "";
}

// The condition of that type ({} when there is none).
json Condition(const json& obj, const std::string& type) {
  for (const json& c : obj.value("/status/conditions"_json_pointer, json::array())) {
    if (c.value("type", "") == type) return c;
  }
  return json::object();
}

// The first condition of type Ready decides; a pod with no conditions yet is not ready.
bool Ready(const json& pod) {
  for (const json& c : pod.value("/status/conditions"_json_pointer, json::array())) {
    if (c.value("type", "") == "Ready") return c.value("status", "") == "True";
  }
  return false;
}

// The cluster as the test sees it at one moment.
struct View {
  // The Deployment itself.
  json d;
  std::vector<json> rss;                          // controlled by the Deployment
  // A ReplicaSet without live pods has no key here, so pods.begin() may only be dereferenced once
  // some pod is known to exist.
  std::map<std::string, std::vector<json>> pods;  // live pods by their ReplicaSet's name

  // Adds up what the ReplicaSets ask for, not the pods that exist. The surge limit holds for this
  // sum even while pods lag behind.
  int64_t SpecSum() const {
    int64_t n = 0;
    for (const json& rs : rss) n += Int(rs, "/spec/replicas");
    return n;
  }
  int64_t PodCount() const {
    size_t n = 0;
    for (const auto& [rs, ps] : pods) n += ps.size();
    return int64_t(n);
  }
  int64_t ReadyCount() const {
    int64_t n = 0;
    for (const auto& [rs, ps] : pods) n += std::count_if(ps.begin(), ps.end(), Ready);
    return n;
  }
  // Every ReplicaSet has the pods it asks for, and says so in its status.
  bool Settled() const {
    // With no ReplicaSets the loop has nothing to object to and the view counts as settled, so
    // callers that need one must check for it themselves.
    for (const json& rs : rss) {
      const std::string name = meta::GetName(rs);
      const int64_t spec = Int(rs, "/spec/replicas");
      const auto it = pods.find(name);
      // A ReplicaSet scaled to zero has no entry in the map, which has to count as 0 pods and not
      // as a mismatch.
      const int64_t have = it == pods.end() ? 0 : int64_t(it->second.size());
      // The generations must match too: a status written before the last spec change could show
      // the right count by chance.
      if (have != spec || Int(rs, "/status/replicas") != spec ||
          Int(rs, "/status/observedGeneration") != Int(rs, "/metadata/generation")) {
        return false;
      }
    }
    return true;
  }
  // The Deployment's status says its rollout is done.
  bool Complete() const {
    // The generation check matters most just after an edit. The status then still describes the
    // finished previous rollout, with full counts and NewReplicaSetAvailable, and only the higher
    // metadata.generation shows that it is stale. Requiring status.replicas to equal the wanted
    // number also rules out old pods still being counted.
    const int64_t want = Int(d, "/spec/replicas");
    const json p = Condition(d, "Progressing");
    return Int(d, "/status/observedGeneration") == Int(d, "/metadata/generation") &&
           Int(d, "/status/updatedReplicas") == want && Int(d, "/status/availableReplicas") == want &&
           Int(d, "/status/replicas") == want && p.value("reason", "") == "NewReplicaSetAvailable";
  }
};

class DeploymentTest : public ControllersTest {
 protected:
  void SetUp() override {
    ManagerOptions o;
    o.hpa = false;
    StartControllers(o);
  }

  // Makes three separate reads, so a change between them can leave the view a mix of two moments.
  // Tests therefore poll it until it has the shape they expect.
  View Look(const std::string& name) {
    View v;
    v.d = Must(Get(res::kDeployments, name));
    const std::string uid = meta::GetUID(v.d);
    std::map<std::string, std::string> rs_of_uid;
    for (json& rs : List(res::kReplicaSets, "app=" + name)) {
      auto ref = meta::GetControllerOf(rs);
      // Sharing the app label is not enough: orphans and ReplicaSets of another owner are skipped.
      // Ownership goes by uid, since a name can be used again.
      if (!ref || ref->uid != uid) continue;
      // Has to come before the move on the next line, which leaves rs without its metadata.
      rs_of_uid[meta::GetUID(rs)] = meta::GetName(rs);
      v.rss.push_back(std::move(rs));
    }
    for (json& pod : List(res::kPods, "app=" + name)) {
      auto ref = meta::GetControllerOf(pod);
      // The contains check must come before the lookup below, because operator[] would add an
      // empty name for an unknown owner. Pods already being deleted don't count as live.
      if (!ref || !rs_of_uid.contains(ref->uid) || meta::IsBeingDeleted(pod)) continue;
      v.pods[rs_of_uid[ref->uid]].push_back(std::move(pod));
    }
    return v;
  }

  // Plays the kubelet until the rollout is complete: whenever the ReplicaSets have settled, one more pod
  // becomes ready. `check` sees every moment observed on the way.
  View PlayKubelet(const std::string& name, const std::function<void(const View&)>& check = nullptr) {
    View v;
    // The limit is in real time, so it also holds for tests whose controllers run on a fake clock.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      v = Look(name);
      // Runs before the completion test, so the final view is checked as well.
      if (check) check(v);
      // Gives up at the first failed expectation, in check or earlier in the test. The view
      // returned may then be of an unfinished rollout, which is why callers assert on HasFailure
      // before using it.
      if (::testing::Test::HasFailure()) return v;
      if (v.Complete() && v.Settled()) return v;
      // While the ReplicaSets are still making or removing pods nothing is marked ready, so the
      // rollout moves in small steps that check can observe.
      if (v.Settled()) {
        for (const auto& [rs, ps] : v.pods) {
          auto it = std::find_if(ps.begin(), ps.end(), [](const json& p) { return !Ready(p); });
          if (it != ps.end()) {
            MarkReady(meta::GetName(*it));
            // Leaves the loop over the ReplicaSets, so each pass makes at most one pod ready,
            // whether it belongs to an old or a new ReplicaSet.
            break;
          }
        }
      }
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "rollout of " << name << " did not complete: " << v.d.dump();
    return v;
  }

  // As `kubectl scale` does it: through the scale subresource, again when the controller wrote first.
  void ScaleTo(const std::string& name, int replicas) {
    for (int i = 0; i < 50; ++i) {
      // Read afresh on each try, so that a retry after a conflict carries the current resource
      // version and not the one just refused.
      json scale =
          Must(io_.Run(client_->GetScale(Context::Background(), res::kDeployments, "default", name)));
      scale["spec"]["replicas"] = replicas;
      auto w =
          io_.Run(client_->UpdateScale(Context::Background(), res::kDeployments, "default", name, scale));
      if (w.ok()) return;
      // Only a conflict is worth another try; other errors end the helper. A fatal assertion
      // returns from this function alone, so the calling test still goes on.
      ASSERT_TRUE(kube::IsConflict(w.error())) << w.error().Text();
    }
    FAIL() << "kept conflicting";
  }

  // Changes the pod template, which is what starts a rollout; changing only the replica count
  // keeps the same ReplicaSet.
  void SetImage(const std::string& name, const std::string& image) {
    Edit(res::kDeployments, name,
         [&](json& d) { d["spec"]["template"]["spec"]["containers"][0]["image"] = image; });
  }
};

// Follows one Deployment through its whole life: objects created, status before and after the pods
// are ready, then deletion.
TEST_F(DeploymentTest, MakesOneReplicaSetAndItsPodsThenStatusAndCascadingDelete) {
  json d = Create(res::kDeployments, Deployment("web", 3));
  View v;
  // The lambda fills v by reference, so after the wait v holds the very view that met the
  // condition. The other tests use the same pattern.
  ASSERT_TRUE(WaitFor([&] {
    v = Look("web");
    return v.rss.size() == 1 && v.PodCount() == 3;
  }));
  // A reference into v, good only until v is assigned again further down; later checks go back to
  // v.rss[0].
  const json& rs = v.rss[0];
  const std::string hash = Text(rs, "/metadata/labels/pod-template-hash");
  EXPECT_TRUE(std::regex_match(hash, std::regex("[bcdfghjklmnpqrstvwxz2456789]{1,10}"))) << hash;
  EXPECT_EQ(meta::GetName(rs), "web-" + hash);
  // The hash in the selector keeps ReplicaSets of one Deployment apart: they all share app=web,
  // and without it each would match the others' pods.
  EXPECT_EQ(rs["spec"]["selector"],
            json::parse(R"({"matchLabels":{"app":"web","pod-template-hash":")" + hash + "\"}}"));
  EXPECT_EQ(rs["spec"]["template"]["metadata"]["labels"],
            (json{{"app", "web"}, {"tier", "web"}, {"pod-template-hash", hash}}));
  // In a JSON pointer ~1 stands for a slash, so this reads the annotation
  // deployment.kubernetes.io/revision.
  EXPECT_EQ(Text(rs, "/metadata/annotations/deployment.kubernetes.io~1revision"), "1");
  const std::vector<meta::OwnerReference> rs_owners = {
      {"apps/v1", "Deployment", "web", meta::GetUID(d), true, true}};
  EXPECT_EQ(meta::GetOwnerReferences(rs), rs_owners);

  for (const json& pod : v.pods.begin()->second) {
    EXPECT_TRUE(std::regex_match(meta::GetName(pod), std::regex("web-" + hash + "-[a-z0-9]{5}")))
        << meta::GetName(pod);
    // The labels come from the ReplicaSet's template and not the Deployment's, so they include
    // pod-template-hash.
    EXPECT_EQ(pod["metadata"]["labels"], rs["spec"]["template"]["metadata"]["labels"]);
    EXPECT_EQ(pod["metadata"]["annotations"], (json{{"note", "v1"}}));
    EXPECT_EQ(pod["spec"]["containers"], rs["spec"]["template"]["spec"]["containers"]);
    const std::vector<meta::OwnerReference> owners = {
        {"apps/v1", "ReplicaSet", meta::GetName(rs), meta::GetUID(rs), true, true}};
    EXPECT_EQ(meta::GetOwnerReferences(pod), owners);
  }
  // Before any pod is ready.
  ASSERT_TRUE(WaitFor([&] { return Int(Look("web").d, "/status/updatedReplicas") == 3; }));
  v = Look("web");
  // Nothing has been marked ready yet: all 3 pods count as unavailable and Available is False,
  // while Progressing is already True.
  EXPECT_EQ(Int(v.d, "/status/unavailableReplicas"), 3);
  EXPECT_EQ(Condition(v.d, "Available").value("reason", ""), "MinimumReplicasUnavailable");
  EXPECT_EQ(Condition(v.d, "Available").value("status", ""), "False");
  EXPECT_EQ(Condition(v.d, "Progressing").value("status", ""), "True");

  v = PlayKubelet("web");
  EXPECT_EQ(Text(v.d, "/metadata/annotations/deployment.kubernetes.io~1revision"), "1");
  const json& st = v.d["status"];
  // Still 1 after the whole rollout: the controllers' own writes of status and revision annotation
  // must not raise the generation.
  EXPECT_EQ(st["observedGeneration"], 1);
  EXPECT_EQ(st["replicas"], 3);
  EXPECT_EQ(st["updatedReplicas"], 3);
  EXPECT_EQ(st["readyReplicas"], 3);
  EXPECT_EQ(st["availableReplicas"], 3);
  // The field may be left out when it is zero, hence the default.
  EXPECT_EQ(st.value("unavailableReplicas", 0), 0);
  EXPECT_EQ(Condition(v.d, "Available").value("reason", ""), "MinimumReplicasAvailable");
  EXPECT_EQ(Condition(v.d, "Available").value("status", ""), "True");
  EXPECT_EQ(Condition(v.d, "Progressing").value("message", ""),
            "ReplicaSet \"" + meta::GetName(v.rss[0]) + "\" has successfully progressed.");
  const json rs_status = v.rss[0]["status"];
  EXPECT_EQ(rs_status["replicas"], 3);
  EXPECT_EQ(rs_status["fullyLabeledReplicas"], 3);
  EXPECT_EQ(rs_status["readyReplicas"], 3);
  EXPECT_EQ(rs_status["availableReplicas"], 3);
  EXPECT_EQ(rs_status["observedGeneration"], v.rss[0]["metadata"]["generation"]);

  // Deleting the Deployment takes its ReplicaSet and pods with it.
  ASSERT_TRUE(io_.Run(client_->Delete(Context::Background(), res::kDeployments, "default", "web")).ok());
  // There is no waiting here: the dependents have to be gone by the time Delete returns.
  EXPECT_TRUE(List(res::kReplicaSets, "app=web").empty());
  EXPECT_TRUE(List(res::kPods, "app=web").empty());
}

TEST_F(DeploymentTest, ScaleSubresourceRemovesNotReadyPodsFirstThenNewest) {
  Create(res::kDeployments, Deployment("web", 1));
  // One pod at a time, a second apart, so their ages differ.
  for (int n = 1; n <= 3; ++n) {
    if (n > 1) {
      // Creation timestamps have whole seconds, so without this step pods could share one and
      // "newest" would mean nothing.
      sim_.clock()->Advance(1s);
      ScaleTo("web", n);
    }
    // Each pod has to exist before the clock moves again, or two of them could be made at the same
    // time.
    ASSERT_TRUE(WaitFor([&] { return Look("web").PodCount() == n; })) << n;
  }
  std::vector<json> pods = Look("web").pods.begin()->second;
  // Timestamps in one RFC 3339 form sort as text in the order of time.
  std::sort(pods.begin(), pods.end(), [](const json& a, const json& b) {
    return Text(a, "/metadata/creationTimestamp") < Text(b, "/metadata/creationTimestamp");
  });
  const std::string oldest = meta::GetName(pods[0]), middle = meta::GetName(pods[1]),
                    newest = meta::GetName(pods[2]);
  // The oldest pod stays not ready on purpose. By age alone the newest would be removed, so the
  // next step shows that readiness is weighed first.
  MarkReady(middle);
  MarkReady(newest);

  ScaleTo("web", 2);
  View v;
  ASSERT_TRUE(WaitFor([&] {
    v = Look("web");
    return v.PodCount() == 2 && v.Settled();
  }));
  std::set<std::string> left;
  for (const json& p : v.pods.begin()->second) left.insert(meta::GetName(p));
  EXPECT_EQ(left, (std::set<std::string>{middle, newest}));  // the one not ready went

  // Both remaining pods are ready, so now age decides.
  ScaleTo("web", 1);
  ASSERT_TRUE(WaitFor([&] {
    v = Look("web");
    // Waiting for the Deployment's own status matters for the scale read below, whose
    // status.replicas is expected to agree with it.
    return v.PodCount() == 1 && v.Settled() && Int(v.d, "/status/replicas") == 1;
  }));
  EXPECT_EQ(meta::GetName(v.pods.begin()->second[0]), middle);  // then the newest
  EXPECT_EQ(v.rss.size(), 1u);
  const json scale =
      Must(io_.Run(client_->GetScale(Context::Background(), res::kDeployments, "default", "web")));
  EXPECT_EQ(scale["spec"]["replicas"], 1);
  EXPECT_EQ(scale["status"]["replicas"], 1);
}

struct RollingCase {
  std::string name;
  int replicas;
  json strategy;
  // The two bounds are plain pod counts worked out by hand, and don't come from
  // ResolveRollingBounds, so an error there can't hide itself in this test.
  int max_surge;
  int max_unavailable;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw contents.
void PrintTo(const RollingCase& c, std::ostream* os) { *os << c.name; }

class RollingUpdateTest : public DeploymentTest, public ::testing::WithParamInterface<RollingCase> {};

// Brings v1 up completely, then changes the image and checks the limits in every view seen on the
// way to v2. SurgeOnly, with 3 replicas, may ask for at most 3 + 2 = 5 pods and must keep 3 - 0 =
// 3 ready.
TEST_P(RollingUpdateTest, ChangedTemplateRollsOutWithinTheBounds) {
  const RollingCase& c = GetParam();
  Create(res::kDeployments, Deployment("web", c.replicas, c.strategy));
  View v = PlayKubelet("web");
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(v.rss.size(), 1u);
  const std::string old_rs = meta::GetName(v.rss[0]);

  SetImage("web", "runtime:v2");
  // The starting values are the loosest possible, so each view can only raise the one and lower
  // the other.
  int64_t most_pods = 0, least_ready = c.replicas;
  v = PlayKubelet("web", [&](const View& now) {
    EXPECT_LE(now.SpecSum(), c.replicas + c.max_surge) << now.d.dump();
    EXPECT_GE(now.ReadyCount(), c.replicas - c.max_unavailable) << now.d.dump();
    // Pods are counted only in settled views. In between, pods of a ReplicaSet just scaled down
    // may still be there beside new ones, although the specs are within the limit.
    if (now.Settled()) most_pods = std::max(most_pods, now.PodCount());
    least_ready = std::min(least_ready, now.ReadyCount());
  });
  ASSERT_FALSE(HasFailure());
  EXPECT_LE(most_pods, c.replicas + c.max_surge);
  EXPECT_GE(least_ready, c.replicas - c.max_unavailable);

  // The old ReplicaSet is kept at size 0 with its revision, which is what makes a rollback
  // possible.
  ASSERT_EQ(v.rss.size(), 2u);
  for (const json& rs : v.rss) {
    const bool is_old = meta::GetName(rs) == old_rs;
    EXPECT_EQ(Int(rs, "/spec/replicas"), is_old ? 0 : c.replicas);
    EXPECT_EQ(Text(rs, "/metadata/annotations/deployment.kubernetes.io~1revision"), is_old ? "1" : "2");
    EXPECT_EQ(rs["spec"]["template"]["spec"]["containers"][0]["image"], is_old ? "runtime:v1" : "runtime:v2");
  }
  EXPECT_EQ(Text(v.d, "/metadata/annotations/deployment.kubernetes.io~1revision"), "2");
  // Two spec writes, the creation and the image change; the controllers' writes add none.
  EXPECT_EQ(Int(v.d, "/status/observedGeneration"), 2);
  EXPECT_EQ(Condition(v.d, "Available").value("status", ""), "True");
}

// The defaults are a quarter each, which for 4 replicas gives 1 and 1; 50% of 4 gives 2. The case
// names become part of the test names, so they may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Strategies, RollingUpdateTest,
    ::testing::Values(
        RollingCase{"Defaults", 4, json::object(), 1, 1},
        RollingCase{"SurgeOnly", 3, {{"rollingUpdate", {{"maxSurge", 2}, {"maxUnavailable", 0}}}}, 2, 0},
        RollingCase{
            "UnavailableOnly",
            4,
            {{"type", "RollingUpdate"}, {"rollingUpdate", {{"maxSurge", 0}, {"maxUnavailable", "50%"}}}},
            0,
            2}),
    [](const ::testing::TestParamInfo<RollingCase>& info) { return info.param.name; });

// Final state alone can't show the order of deletions and creations, so this test replays the pod
// events from a watch.
TEST_F(DeploymentTest, RecreateRemovesOldPodsBeforeMakingNewOnes) {
  Create(res::kDeployments, Deployment("web", 2, {{"type", "Recreate"}}));
  View v = PlayKubelet("web");
  ASSERT_FALSE(HasFailure());
  const std::string old_rs = meta::GetName(v.rss[0]);
  std::set<std::string> old_pods;
  for (const json& p : v.pods[old_rs]) old_pods.insert(meta::GetName(p));
  ASSERT_EQ(old_pods.size(), 2u);

  // Every pod event from here on, in the order the server made them.
  kube::ListOptions lo;
  lo.label_selector = "app=web";
  // Starting from the present version keeps the creation of the two old pods out of the stream,
  // where they would be taken for new ones.
  lo.resource_version = std::to_string(sim_.server().ResourceVersion());
  // The watch must be open before the image changes, so that it covers the first deletion.
  auto watch = io_.Run(client_->Watch(Context::Background(), res::kPods, "default", lo));
  ASSERT_TRUE(watch.ok()) << watch.error().Text();
  SetImage("web", "runtime:v2");
  v = PlayKubelet("web");
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(v.PodCount(), 2);
  EXPECT_FALSE(v.pods.contains(old_rs));

  int new_pods = 0;
  // The rollout is already complete, so both creations have happened and the loop can count on
  // finding them. It ends at the second one.
  while (new_pods < 2) {
    auto e = io_.Run((*watch)->Next());
    ASSERT_TRUE(e.ok() && e->has_value()) << (e.ok() ? "stream ended" : e.error().Text());
    const std::string name = meta::GetName((*e)->object);
    // Pods leave the set as their deletions arrive. A pod added while the set still holds a name
    // was made too early.
    if ((*e)->type == "DELETED") old_pods.erase(name);
    if ((*e)->type == "ADDED") {
      EXPECT_TRUE(old_pods.empty()) << name << " made while an old pod was there";
      ++new_pods;
    }
  }
}

TEST_F(DeploymentTest, RevisionHistoryKeepsTheLimitAndRollbackTakesANewRevision) {
  json d = Deployment("web", 1);
  d["spec"]["revisionHistoryLimit"] = 1;
  Create(res::kDeployments, d);
  PlayKubelet("web");
  // Each rollout is finished before the next begins, so the three images take revisions 1, 2 and 3
  // in turn.
  for (const char* image : {"runtime:v2", "runtime:v3"}) {
    SetImage("web", image);
    PlayKubelet("web");
  }
  ASSERT_FALSE(HasFailure());
  // Keyed by image, which works because each image in this test belongs to one ReplicaSet.
  auto revisions = [&] {
    std::map<std::string, std::string> by_image;
    for (const json& rs : Look("web").rss) {
      by_image[rs["spec"]["template"]["spec"]["containers"][0]["image"]] =
          Text(rs, "/metadata/annotations/deployment.kubernetes.io~1revision");
    }
    return by_image;
  };
  // v1 went once v3 was out: one old ReplicaSet is kept.
  ASSERT_TRUE(WaitFor([&] { return revisions().size() == 2; }));
  EXPECT_EQ(revisions(), (std::map<std::string, std::string>{{"runtime:v2", "2"}, {"runtime:v3", "3"}}));

  // Back to v2: its ReplicaSet comes back up as the newest revision; no new one is made.
  SetImage("web", "runtime:v2");
  View v = PlayKubelet("web");
  // The revision is one above the highest so far, 3 + 1 = 4, and replaces the 2 that v2 had. The
  // v3 ReplicaSet keeps its 3.
  EXPECT_EQ(revisions(), (std::map<std::string, std::string>{{"runtime:v2", "4"}, {"runtime:v3", "3"}}));
  EXPECT_EQ(Text(v.d, "/metadata/annotations/deployment.kubernetes.io~1revision"), "4");
}

TEST_F(DeploymentTest, ScaledMidRolloutSharesTheChangeInProportion) {
  Create(res::kDeployments,
         Deployment("web", 4, {{"rollingUpdate", {{"maxSurge", 2}, {"maxUnavailable", 0}}}}));
  View v = PlayKubelet("web");
  ASSERT_FALSE(HasFailure());
  const std::string old_rs = meta::GetName(v.rss[0]);
  // The rollout stalls with the new pods never ready: 4 old, 2 new.
  SetImage("web", "runtime:v2");
  // Before the new ReplicaSet exists the map has no "new" key, so comparing with a map of both
  // sizes fails and the wait goes on.
  auto sizes = [&](const View& now) {
    std::map<std::string, int64_t> by;
    for (const json& rs : now.rss)
      by[meta::GetName(rs) == old_rs ? "old" : "new"] = Int(rs, "/spec/replicas");
    return by;
  };
  // With a surge of 2 the new ReplicaSet gets 4 + 2 - 4 = 2 pods. With maxUnavailable 0 no old pod
  // may go until a new one is ready, and here nobody marks any.
  ASSERT_TRUE(WaitFor([&] {
    v = Look("web");
    return sizes(v) == std::map<std::string, int64_t>{{"old", 4}, {"new", 2}} && v.Settled();
  })) << v.d.dump();

  // 8 replicas and a surge of 2 allow 10: 4 more, shared 4:2 as the ReplicaSets were sized for 6.
  ScaleTo("web", 8);
  // Each is scaled by 10/6: 4 becomes 6.67, rounded to 7, and 2 becomes 3.33, rounded to 3, which
  // adds up to the 10 allowed.
  ASSERT_TRUE(WaitFor([&] {
    v = Look("web");
    return sizes(v) == std::map<std::string, int64_t>{{"old", 7}, {"new", 3}} && v.Settled();
  })) << sizes(v)["old"]
      << "/" << sizes(v)["new"];
  // Both ReplicaSets must record the new totals, since a later scaling measures its shares against
  // the recorded maximum, now 10 and no longer 6.
  for (const json& rs : v.rss) {
    EXPECT_EQ(Text(rs, "/metadata/annotations/deployment.kubernetes.io~1desired-replicas"), "8");
    EXPECT_EQ(Text(rs, "/metadata/annotations/deployment.kubernetes.io~1max-replicas"), "10");
  }
  // And the rollout goes on from there.
  v = PlayKubelet("web");
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(sizes(v), (std::map<std::string, int64_t>{{"old", 0}, {"new", 8}}));
}

TEST_F(DeploymentTest, PausedMakesNoNewReplicaSetButScalesAndResumes) {
  Create(res::kDeployments, Deployment("web", 2));
  View v = PlayKubelet("web");
  ASSERT_FALSE(HasFailure());
  const std::string first = meta::GetName(v.rss[0]);
  // Pause and new image go in as one edit, so the controller can't see the new template while the
  // Deployment is still running.
  Edit(res::kDeployments, "web", [](json& d) {
    d["spec"]["paused"] = true;
    d["spec"]["template"]["spec"]["containers"][0]["image"] = "runtime:v2";
  });
  ASSERT_TRUE(WaitFor([&] {
    v = Look("web");
    return Condition(v.d, "Progressing").value("reason", "") == "DeploymentPaused";
  })) << v.d.dump();
  EXPECT_EQ(Condition(v.d, "Progressing").value("status", ""), "Unknown");
  // Scaling while paused goes to the existing ReplicaSet, so the third pod is still made from the
  // old template.
  ScaleTo("web", 3);
  ASSERT_TRUE(WaitFor([&] {
    v = Look("web");
    return v.PodCount() == 3 && v.Settled();
  }));
  ASSERT_EQ(v.rss.size(), 1u);
  EXPECT_EQ(meta::GetName(v.rss[0]), first);

  Edit(res::kDeployments, "web", [](json& d) { d["spec"]["paused"] = false; });
  // The image set during the pause is rolled out now, at the size of 3 that was also set during
  // the pause.
  v = PlayKubelet("web");
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(v.rss.size(), 2u);
  EXPECT_EQ(v.pods.count(first), 0u);
  EXPECT_EQ(v.PodCount(), 3);
}

TEST_F(DeploymentTest, AdoptsMatchingOrphansAndReleasesWhatStopsMatching) {
  // An orphan ReplicaSet with the Deployment's template, and an orphan pod its selector matches.
  json d = Deployment("web", 2);
  // Same function and collision count 0, so the orphan carries the hash its template would have
  // under the Deployment.
  const std::string hash = ComputeTemplateHash(d["spec"]["template"], 0);
  json tmpl = d["spec"]["template"];
  tmpl["metadata"]["labels"]["pod-template-hash"] = hash;
  json rs_selector = d["spec"]["selector"];
  rs_selector["matchLabels"]["pod-template-hash"] = hash;
  // The pod has to exist before the ReplicaSet. Otherwise the ReplicaSet could make both of its
  // pods first and the stray would be one too many.
  Create(res::kPods, {{"apiVersion", "v1"},
                      {"kind", "Pod"},
                      {"metadata", {{"name", "stray"}, {"labels", tmpl["metadata"]["labels"]}}},
                      {"spec", tmpl["spec"]}});
  MarkReady("stray");
  const json orphan_rs = Create(
      res::kReplicaSets, {{"apiVersion", "apps/v1"},
                          {"kind", "ReplicaSet"},
                          {"metadata", {{"name", "web-" + hash}, {"labels", tmpl["metadata"]["labels"]}}},
                          {"spec", {{"replicas", 2}, {"selector", rs_selector}, {"template", tmpl}}}});
  // The ReplicaSet adopts the pod and makes only one more.
  ASSERT_TRUE(WaitFor([&] { return List(res::kPods, "app=web").size() == 2; }));
  auto stray = Must(Get(res::kPods, "stray"));
  auto ref = meta::GetControllerOf(stray);
  ASSERT_TRUE(ref.has_value()) << stray.dump();
  EXPECT_EQ(ref->uid, meta::GetUID(orphan_rs));

  const json created = Create(res::kDeployments, d);
  View v;
  ASSERT_TRUE(WaitFor([&] {
    v = Look("web");
    // Exactly 1 is available: the stray was marked ready above and the pod made beside it never
    // is.
    return v.rss.size() == 1 && v.d.value("/status/availableReplicas"_json_pointer, 0) == 1;
  })) << v.d.dump();
  EXPECT_EQ(meta::GetUID(v.rss[0]), meta::GetUID(orphan_rs));  // adopted, not made anew
  EXPECT_EQ(List(res::kReplicaSets).size(), 1u);

  // A pod relabelled out of the selector is let go, and replaced.
  Edit(res::kPods, "stray", [](json& p) { p["metadata"]["labels"]["app"] = "debug"; });
  // The stray no longer has app=web, so the list reaches 2 only when a replacement has joined the
  // pod that stayed.
  ASSERT_TRUE(WaitFor([&] {
    auto p = Get(res::kPods, "stray");
    return p.ok() && !meta::GetControllerOf(*p) && List(res::kPods, "app=web").size() == 2;
  }));
  // A ReplicaSet relabelled out of the Deployment's selector is let go too.
  Edit(res::kReplicaSets, "web-" + hash, [](json& rs) { rs["metadata"]["labels"]["app"] = "debug"; });
  ASSERT_TRUE(WaitFor([&] {
    auto rs = Get(res::kReplicaSets, "web-" + hash);
    return rs.ok() && !meta::GetControllerOf(*rs);
  }));
}

// Gives the controllers a fake clock, so tests can pass 30 seconds in no time and stop just short
// of a limit.
class DeploymentClockTest : public DeploymentTest {
 protected:
  void SetUp() override {
    ManagerOptions o;
    o.hpa = false;
    o.clock = clock_;
    StartControllers(o);
  }
  // Ready times are stamped from this clock, because the controllers measure a pod's ready age
  // against it.
  std::string Now() const { return FormatRFC3339(clock_->Now()); }
  // Made together with the fixture, so it exists before SetUp hands it to the controllers.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

TEST_F(DeploymentClockTest, PodsAreAvailableOnlyAfterMinReadySeconds) {
  json d = Deployment("web", 1);
  d["spec"]["minReadySeconds"] = 30;
  Create(res::kDeployments, d);
  View v;
  ASSERT_TRUE(WaitFor([&] {
    v = Look("web");
    return v.PodCount() == 1;
  }));
  EXPECT_EQ(Int(v.rss[0], "/spec/minReadySeconds"), 30);
  MarkReady(meta::GetName(v.pods.begin()->second[0]), Now());
  ASSERT_TRUE(WaitFor([&] {
    v = Look("web");
    return Int(v.d, "/status/readyReplicas") == 1;
  })) << v.d.dump();
  // Ready but not yet available: the 30 seconds have only begun.
  EXPECT_EQ(Int(v.rss[0], "/status/availableReplicas"), 0);
  EXPECT_EQ(Int(v.d, "/status/availableReplicas"), 0);
  EXPECT_EQ(Condition(v.d, "Available").value("status", ""), "False");

  clock_->Advance(29s);
  // Expects the wait to fail: after 29 of 30 seconds the pod must not count, and 200 ms of real
  // time gives the controllers a chance to get it wrong.
  EXPECT_FALSE(WaitFor([&] { return Int(Look("web").d, "/status/availableReplicas") == 1; }, 200ms));
  // Makes exactly 30 seconds, which is enough. Nothing changes in the API at this point, so the
  // controllers have to notice the passing of time by themselves.
  clock_->Advance(1s);
  ASSERT_TRUE(WaitFor([&] {
    v = Look("web");
    return Int(v.d, "/status/availableReplicas") == 1 && v.Complete();
  })) << v.d.dump();
  EXPECT_EQ(Condition(v.d, "Available").value("status", ""), "True");
}

TEST_F(DeploymentClockTest, RolloutWithoutProgressExceedsItsDeadline) {
  json d = Deployment("web", 1);
  d["spec"]["progressDeadlineSeconds"] = 10;
  Create(res::kDeployments, d);
  View v;
  ASSERT_TRUE(WaitFor([&] {
    v = Look("web");
    // Waits until the status shows the new pod, so the rollout's last progress is recorded before
    // the clock jumps; otherwise the deadline could start counting after it.
    return v.PodCount() == 1 && Int(v.d, "/status/updatedReplicas") == 1;
  }));
  EXPECT_EQ(Condition(v.d, "Progressing").value("status", ""), "True");
  // One second past the limit of 10, with the pod still not ready.
  clock_->Advance(11s);
  ASSERT_TRUE(WaitFor([&] {
    v = Look("web");
    return Condition(v.d, "Progressing").value("status", "") == "False";
  })) << v.d.dump();
  const json c = Condition(v.d, "Progressing");
  EXPECT_EQ(c.value("reason", ""), "ProgressDeadlineExceeded");
  EXPECT_EQ(c.value("message", ""),
            "ReplicaSet \"" + meta::GetName(v.rss[0]) + "\" has timed out progressing.");

  // Progress after the deadline still completes the rollout.
  MarkReady(meta::GetName(v.pods.begin()->second[0]), Now());
  ASSERT_TRUE(WaitFor([&] { return Look("web").Complete(); }));
  EXPECT_EQ(Condition(Look("web").d, "Progressing").value("status", ""), "True");
}

// Needs no fixture: the server itself starts the controllers from its option, and the client
// reaches it through a kubeconfig as an outside program would. Two pods appearing proves the chain
// from Deployment through ReplicaSet to pods.
TEST(KubesimServerTest, RunsTheControllersWhenAskedTo) {
  test_support::Kubesim sim([](Options& o) { o.controllers = true; });
  kube::testing::IoThread io;
  auto config = kube::LoadRestConfig({.kubeconfig = sim.kubeconfig()});
  ASSERT_TRUE(config.ok());
  auto client = kube::RestClient::Make(io.executor(), *config);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(
      io.Run((*client)->Create(Context::Background(), res::kDeployments, "default", Deployment("web", 2)))
          .ok());
  EXPECT_TRUE(WaitFor([&] {
    auto pods = io.Run((*client)->List(Context::Background(), res::kPods, "default"));
    return pods.ok() && (*pods)["items"].size() == 2;
  }));
}

TEST(RollingBoundsTest, CountsAndPercentagesRoundAsTheyShould) {
  struct Case {
    json strategy;
    int64_t replicas;
    int64_t surge, unavailable;
  };
  // A surge percentage rounds up and an unavailable one down: of 3 replicas, 50% is 1.5 and gives
  // 2, while 30% is 0.9 and gives 0. When both come out as 0, as with 0% and 10% of 5, unavailable
  // becomes 1, or the rollout could never move. Unavailable is also capped at the replica count,
  // so 9 of 3 gives 3.
  const Case cases[] = {
      {json::object(), 4, 1, 1},
      {json::object(), 10, 3, 2},  // 2.5 up, 2.5 down
      {{{"rollingUpdate", {{"maxSurge", "50%"}, {"maxUnavailable", "30%"}}}}, 3, 2, 0},
      {{{"rollingUpdate", {{"maxSurge", 0}, {"maxUnavailable", 0}}}}, 5, 0, 1},  // never both zero
      {{{"rollingUpdate", {{"maxSurge", "0%"}, {"maxUnavailable", "10%"}}}}, 5, 0, 1},
      {{{"rollingUpdate", {{"maxSurge", 2}, {"maxUnavailable", 9}}}}, 3, 2, 3},
  };
  for (const Case& c : cases) {
    auto b = ResolveRollingBounds(c.strategy, c.replicas);
    ASSERT_TRUE(b.ok()) << c.strategy.dump();
    EXPECT_EQ(b->max_surge, c.surge) << c.strategy.dump() << " of " << c.replicas;
    EXPECT_EQ(b->max_unavailable, c.unavailable) << c.strategy.dump() << " of " << c.replicas;
  }
  // Refused: a string without a percent sign, one that is no number, a negative percentage and a
  // fraction.
  for (const json& bad : {json("25"), json("x%"), json("-5%"), json(1.5)}) {
    EXPECT_FALSE(ResolveRollingBounds({{"rollingUpdate", {{"maxSurge", bad}}}}, 4).ok()) << bad.dump();
  }
}

TEST(ProportionalSizesTest, SharesTheChangeByTheSizesEachWasMadeFor) {
  struct Case {
    std::string name;
    std::vector<ActiveReplicaSet> sets;  // oldest first
    // The status count is used only for a ReplicaSet that has no recorded maximum.
    int64_t replicas, surge, status_replicas;
    std::vector<int64_t> want;
  };
  // In the tie cases rounding alone can't give the right total. Growing to 7 puts each at 3 * 7 /
  // 6 = 3.5, and rounding both the same way makes 6 or 8; shrinking to 5 puts each at 2.5, which
  // makes 4 or 6. Somebody has to take the odd one. At zero replicas the surge is not added, so
  // everything goes to 0.
  const Case cases[] = {
      // 10 allowed, 4 to add: 4 * 10 / 6 rounds to 7, 2 * 10 / 6 to 3.
      {"up", {{4, 6, "t1"}, {2, 6, "t2"}}, 8, 2, 6, {7, 3}},
      // 4 allowed, 2 to remove: 4 * 4 / 6 rounds to 3, 2 * 4 / 6 to 1.
      {"down", {{4, 6, "t1"}, {2, 6, "t2"}}, 2, 2, 6, {3, 1}},
      // Equal sizes: the newer takes the leftover when growing, the older gives it up when shrinking.
      {"up tie", {{3, 6, "t1"}, {3, 6, "t2"}}, 6, 1, 6, {3, 4}},
      {"down tie", {{3, 6, "t1"}, {3, 6, "t2"}}, 4, 1, 6, {2, 3}},
      // Without the annotation the Deployment's status.replicas stands for it.
      {"no annotation", {{4, std::nullopt, "t1"}, {2, std::nullopt, "t2"}}, 8, 2, 6, {7, 3}},
      {"to zero", {{4, 6, "t1"}, {2, 6, "t2"}}, 0, 2, 6, {0, 0}},
      {"nothing to change", {{4, 6, "t1"}, {2, 6, "t2"}}, 4, 2, 6, {4, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProportionalSizes(c.sets, c.replicas, c.surge, c.status_replicas), c.want) << c.name;
  }
}

TEST(TemplateHashTest, StableForEqualTemplatesAndMovedByChangesOrCollisions) {
  const json a = json::parse(R"({"metadata":{"labels":{"app":"web","tier":"x"}},"spec":{"containers":[]}})");
  // The same content with its keys in another order.
  const json same =
      json::parse(R"({"spec":{"containers":[]},"metadata":{"labels":{"tier":"x","app":"web"}}})");
  json labelled = a;
  // A ReplicaSet's template carries this label and the Deployment's doesn't. Leaving it out of the
  // hash lets both give the same value.
  labelled["metadata"]["labels"]["pod-template-hash"] = "whatever";
  json changed = a;
  changed["metadata"]["labels"]["tier"] = "y";
  const std::string h = ComputeTemplateHash(a, 0);
  EXPECT_EQ(ComputeTemplateHash(same, 0), h);
  EXPECT_EQ(ComputeTemplateHash(labelled, 0), h);
  EXPECT_NE(ComputeTemplateHash(changed, 0), h);
  // A different collision count gives the same template another hash, and so another ReplicaSet
  // name when the first is taken.
  EXPECT_NE(ComputeTemplateHash(a, 1), h);
}

}  // namespace
}  // namespace quarvel::tools::kubesim::controllers::testing
