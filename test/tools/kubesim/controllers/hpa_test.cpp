// The HorizontalPodAutoscaler controller alone against an API-server-only kubesim: the test makes the
// target's pods, plays the kubelet's readiness and metrics, and moves the autoscaler's clock.
#include "tools/kubesim/controllers/hpa.h"

#include <gtest/gtest.h>

#include <optional>

#include "lib/kube/meta/object_meta.h"
#include "test/tools/kubesim/controllers/fixture.h"

namespace quarvel::tools::kubesim::controllers::testing {
namespace {

namespace res = kube::resources;

TEST(ComputeCpuReplicasTest, Cases) {
  struct Case {
    std::string name;
    int64_t current;
    int64_t target;
    std::vector<PodSample> pods;
    std::optional<int64_t> want;  // nullopt: an error
  };
  auto ready = [](const char* name, std::optional<int64_t> usage, int64_t request = 100) {
    return PodSample{name, false, true, usage, request};
  };
  auto unready = [](const char* name) { return PodSample{name, false, false, std::nullopt, 100}; };
  const Case cases[] = {
      {"up", 2, 50, {ready("a", 100), ready("b", 80)}, 4},  // 90 % of 50 % over two pods: ceil(3.6)
      {"down", 4, 50, {ready("a", 10), ready("b", 10), ready("c", 10), ready("d", 10)}, 1},
      {"within tolerance", 3, 50, {ready("a", 54), ready("b", 54), ready("c", 54)}, 3},
      {"just past tolerance", 3, 50, {ready("a", 56), ready("b", 56), ready("c", 56)}, 4},
      // A pod without metrics is taken at its whole request when scaling down...
      {"missing holds down",
       5,
       50,
       {ready("a", 10), ready("b", 10), ready("c", 10), ready("d", 10), ready("e", std::nullopt)},
       3},
      // ...and at nothing when scaling up, which here reverses the direction: no change.
      {"missing holds up", 3, 50, {ready("a", 100), ready("b", std::nullopt), ready("c", std::nullopt)}, 3},
      // Unready pods count as idle when scaling up, and are left out when scaling down.
      {"unready holds up", 4, 50, {ready("a", 60), ready("b", 60), unready("c"), unready("d")}, 4},
      {"unready left out down", 4, 50, {ready("a", 10), ready("b", 10), unready("c"), unready("d")}, 1},
      {"deleting left out", 3, 50, {ready("a", 100), ready("b", 100), PodSample{"c", true, true, 0, 100}}, 4},
      {"missing request",
       2,
       50,
       {ready("a", 100), PodSample{"b", false, true, 100, std::nullopt}},
       std::nullopt},
      {"no ready metrics", 2, 50, {unready("a"), unready("b")}, std::nullopt},
      {"no pods", 2, 50, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = ComputeCpuReplicas(c.current, c.target, 0.1, c.pods);
    if (!c.want) {
      EXPECT_FALSE(r.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->replicas, *c.want) << c.name;
  }
}

TEST(ScalingBehaviorTest, DefaultsAndInvalidRules) {
  auto d = ParseBehavior(json::object(), 300s);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->up.stabilization_window, 0s);
  EXPECT_EQ(d->down.stabilization_window, 300s);
  EXPECT_EQ(d->up.select, ScalingRules::Select::kMax);
  ASSERT_EQ(d->up.policies.size(), 2u);
  EXPECT_EQ(d->up.policies[0].percent, false);
  EXPECT_EQ(d->up.policies[0].value, 4);
  EXPECT_EQ(d->up.policies[1].percent, true);
  EXPECT_EQ(d->up.policies[1].value, 100);
  ASSERT_EQ(d->down.policies.size(), 1u);
  EXPECT_EQ(d->down.policies[0].percent, true);
  EXPECT_EQ(d->down.policies[0].period, 15s);

  // What is given replaces its default only.
  auto b = ParseBehavior(json::parse(R"({"scaleDown":{"stabilizationWindowSeconds":0,"selectPolicy":"Min",
      "policies":[{"type":"Pods","value":2,"periodSeconds":60}]}})"),
                         300s);
  ASSERT_TRUE(b.ok()) << b.error().Text();
  EXPECT_EQ(b->down.stabilization_window, 0s);
  EXPECT_EQ(b->down.select, ScalingRules::Select::kMin);
  ASSERT_EQ(b->down.policies.size(), 1u);
  EXPECT_EQ(b->down.policies[0].period, 60s);
  EXPECT_EQ(b->up.policies.size(), 2u);

  for (const char* bad : {
           R"({"scaleUp":{"selectPolicy":"Most"}})",
           R"({"scaleUp":{"stabilizationWindowSeconds":-1}})",
           R"({"scaleUp":{"stabilizationWindowSeconds":3601}})",
           R"({"scaleDown":{"policies":[{"type":"Replicas","value":1,"periodSeconds":15}]}})",
           R"({"scaleDown":{"policies":[{"type":"Pods","value":0,"periodSeconds":15}]}})",
           R"({"scaleDown":{"policies":[{"type":"Pods","value":1,"periodSeconds":1801}]}})",
           R"({"scaleDown":{"policies":[]}})",
       }) {
    EXPECT_FALSE(ParseBehavior(json::parse(bad), 300s).ok()) << bad;
  }
}

TEST(ScalingBehaviorTest, LimitsFollowPoliciesSelectionAndPastEvents) {
  using Select = ScalingRules::Select;
  const MonoTime now = MonoTime(1000s);
  auto rules = [](Select select, std::vector<ScalingRules::Policy> policies) {
    ScalingRules r;
    r.select = select;
    r.policies = std::move(policies);
    return r;
  };
  const ScalingRules::Policy pods4{false, 4, 60s}, pct100{true, 100, 60s}, pct50{true, 50, 60s},
      pods1{false, 1, 60s};
  struct Case {
    std::string name;
    bool up;
    int64_t current;
    ScalingRules rules;
    std::vector<ScaleEvent> ups, downs;
    int64_t want;
  };
  const Case cases[] = {
      {"up max of pods and percent", true, 10, rules(Select::kMax, {pods4, pct100}), {}, {}, 20},
      {"up min of pods and percent", true, 10, rules(Select::kMin, {pods4, pct100}), {}, {}, 14},
      {"up percent rounds up", true, 3, rules(Select::kMax, {pct50}), {}, {}, 5},
      {"up disabled", true, 10, rules(Select::kDisabled, {pods4}), {}, {}, 10},
      // 3 added 30 s ago count against the period; 3 added 90 s ago do not.
      {"up period used", true, 6, rules(Select::kMax, {pods4}), {{now - 30s, 3}}, {}, 7},
      {"up period passed", true, 6, rules(Select::kMax, {pods4}), {{now - 90s, 3}}, {}, 10},
      {"up period used up", true, 10, rules(Select::kMax, {pods1}), {{now - 10s, 5}}, {}, 10},
      {"down max change", false, 10, rules(Select::kMax, {pods1, pct50}), {}, {}, 5},
      {"down min change", false, 10, rules(Select::kMin, {pods1, pct50}), {}, {}, 9},
      {"down percent rounds down", false, 5, rules(Select::kMax, {pct50}), {}, {}, 2},
      {"down disabled", false, 10, rules(Select::kDisabled, {pct50}), {}, {}, 10},
      // 4 removed 30 s ago: the period started at 10, so half of that, 5, is as low as it may go.
      {"down period used", false, 6, rules(Select::kMax, {pct50}), {}, {{now - 30s, 4}}, 5},
      {"down period used up", false, 5, rules(Select::kMax, {pct50}), {}, {{now - 30s, 5}}, 5},
      {"down period passed", false, 6, rules(Select::kMax, {pct50}), {}, {{now - 61s, 4}}, 3},
  };
  for (const Case& c : cases) {
    const int64_t got = c.up ? ScaleUpLimit(c.current, c.ups, c.downs, c.rules, now)
                             : ScaleDownLimit(c.current, c.ups, c.downs, c.rules, now);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

class HpaTest : public ControllersTest {
 protected:
  void StartHpa() {
    ManagerOptions o;
    o.deployments = false;
    o.replicasets = false;
    o.hpa_options = {.clock = clock_, .sync_period = 15s, .downscale_stabilization = 300s};
    StartControllers(o);
  }

  // The target, and `pods` of its pods with `request` of CPU each, ready as a kubelet reports them.
  void MakeTarget(int replicas, int pods, std::optional<std::string> request = "100m") {
    Create(res::kDeployments, {{"apiVersion", "apps/v1"},
                               {"kind", "Deployment"},
                               {"metadata", {{"name", "web"}}},
                               {"spec",
                                {{"replicas", replicas},
                                 {"selector", {{"matchLabels", {{"app", "web"}}}}},
                                 {"template",
                                  {{"metadata", {{"labels", {{"app", "web"}}}}},
                                   {"spec", {{"containers", {{{"name", "c"}, {"image", "runtime"}}}}}}}}}}});
    for (int i = 0; i < pods; ++i) {
      json c = {{"name", "c"}, {"image", "runtime"}};
      if (request) c["resources"]["requests"]["cpu"] = *request;
      const std::string name = "web-" + std::to_string(i);
      Create(res::kPods, {{"apiVersion", "v1"},
                          {"kind", "Pod"},
                          {"metadata", {{"name", name}, {"labels", {{"app", "web"}}}}},
                          {"spec", {{"containers", {c}}}}});
      MarkReady(name);
    }
  }
  // What the kubelet reports as the pod's CPU use.
  void SetUsage(int pod, const std::string& cpu) { SetUsageOf("web-" + std::to_string(pod), cpu); }
  void SetUsageOf(const std::string& pod, const std::string& cpu) {
    const json pm = {{"apiVersion", "metrics.k8s.io/v1beta1"},
                     {"kind", "PodMetrics"},
                     {"metadata", {{"name", pod}, {"namespace", "default"}}},
                     {"timestamp", "2024-01-01T00:00:00Z"},
                     {"window", "10s"},
                     {"containers", {{{"name", "c"}, {"usage", {{"cpu", cpu}, {"memory", "10Mi"}}}}}}};
    ASSERT_FALSE(sim_.server().Apply(pm.dump()));
  }
  // Starts the autoscaler first if no controllers run yet: after the target's pods are written, so that
  // its first round finds them in its cache, ready.
  void MakeHpa(int min, int max, int target, json behavior = nullptr) {
    if (!manager_) StartHpa();
    Create(res::kHorizontalPodAutoscalers,
           {{"apiVersion", "autoscaling/v2"},
            {"kind", "HorizontalPodAutoscaler"},
            {"metadata", {{"name", "web"}}},
            {"spec",
             {{"scaleTargetRef", {{"apiVersion", "apps/v1"}, {"kind", "Deployment"}, {"name", "web"}}},
              {"behavior", behavior},
              {"minReplicas", min},
              {"maxReplicas", max},
              {"metrics",
               {{{"type", "Resource"},
                 {"resource",
                  {{"name", "cpu"},
                   {"target", {{"type", "Utilization"}, {"averageUtilization", target}}}}}}}}}}});
    // A round is written once its next one is waiting on the clock.
    ASSERT_TRUE(clock_->WaitForTimers(1));
  }
  // One more sync period, and the round it starts.
  void NextRound() {
    clock_->Advance(15s);
    ASSERT_TRUE(clock_->WaitForTimers(1));
  }
  int64_t Replicas() { return Must(Get(res::kDeployments, "web"))["spec"]["replicas"].get<int64_t>(); }
  json Hpa() { return Must(Get(res::kHorizontalPodAutoscalers, "web")); }
  static std::string Reason(const json& hpa, const std::string& type) {
    for (const json& c : hpa.value("/status/conditions"_json_pointer, json::array())) {
      if (c.value("type", "") == type) return c.value("status", "") + "/" + c.value("reason", "");
    }
    return "";
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

struct ScaleCase {
  std::string name;
  int current, pods;
  std::optional<std::string> request;
  std::optional<std::string> usage;  // every pod's; none: no metrics
  int min, max, target;
  int want;
  std::string active, limited;  // conditions ScalingActive and ScalingLimited as "Status/Reason"
  int utilization;              // currentMetrics' averageUtilization, when metrics are found
};

void PrintTo(const ScaleCase& c, std::ostream* os) { *os << c.name; }

class HpaScaleTest : public HpaTest, public ::testing::WithParamInterface<ScaleCase> {};

TEST_P(HpaScaleTest, ScalesTheTargetAndWritesStatus) {
  const ScaleCase& c = GetParam();
  MakeTarget(c.current, c.pods, c.request);
  if (c.usage) {
    for (int i = 0; i < c.pods; ++i) SetUsage(i, *c.usage);
  }
  MakeHpa(c.min, c.max, c.target);
  EXPECT_EQ(Replicas(), c.want);
  const json hpa = Hpa();
  const json& st = hpa["status"];
  EXPECT_EQ(st["currentReplicas"], c.current);
  EXPECT_EQ(st["desiredReplicas"], c.want);
  EXPECT_EQ(st["observedGeneration"], 1);
  EXPECT_EQ(st.contains("lastScaleTime"), c.want != c.current) << st.dump();
  const std::string able = c.want != c.current             ? "True/SucceededRescale"
                           : c.active.starts_with("False") ? "True/SucceededGetScale"
                                                           : "True/ReadyForNewScale";
  EXPECT_EQ(Reason(hpa, "AbleToScale"), able);
  EXPECT_EQ(Reason(hpa, "ScalingActive"), c.active);
  EXPECT_EQ(Reason(hpa, "ScalingLimited"), c.limited);
  if (c.utilization > 0) {
    EXPECT_EQ(st["currentMetrics"][0]["resource"]["current"]["averageUtilization"], c.utilization)
        << st.dump();
    EXPECT_EQ(st["currentMetrics"][0]["resource"]["name"], "cpu");
  }
}

INSTANTIATE_TEST_SUITE_P(Utilisation, HpaScaleTest,
                         ::testing::Values(ScaleCase{"Up", 3, 3, "100m", "80m", 1, 10, 50, 5,
                                                     "True/ValidMetricFound", "False/DesiredWithinRange", 80},
                                           ScaleCase{"ClampedAtMax", 3, 3, "100m", "200m", 1, 5, 50, 5,
                                                     "True/ValidMetricFound", "True/TooManyReplicas", 200},
                                           ScaleCase{"UpAtMostDoubled", 2, 2, "100m", "300m", 1, 10, 50, 4,
                                                     "True/ValidMetricFound", "True/ScaleUpLimit", 300},
                                           ScaleCase{"DownClampedAtMin", 4, 4, "200m", "20m", 2, 10, 50, 2,
                                                     "True/ValidMetricFound", "True/TooFewReplicas", 10},
                                           ScaleCase{"WithinTolerance", 3, 3, "100m", "54m", 1, 10, 50, 3,
                                                     "True/ValidMetricFound", "False/DesiredWithinRange", 54},
                                           ScaleCase{"NoRequests", 3, 3, std::nullopt, "80m", 1, 10, 50, 3,
                                                     "False/FailedGetResourceMetric", "", 0},
                                           ScaleCase{"NoMaximum", 3, 3, "100m", "80m", 1, 0, 50, 3,
                                                     "False/InvalidSpec", "", 0},
                                           ScaleCase{"NoMetrics", 3, 3, "100m", std::nullopt, 1, 10, 50, 3,
                                                     "False/FailedGetResourceMetric", "", 0}),
                         [](const ::testing::TestParamInfo<ScaleCase>& info) { return info.param.name; });

TEST_F(HpaTest, ScalesDownOnlyOnceTheWindowHasPassed) {
  MakeTarget(4, 4);
  for (int i = 0; i < 4; ++i) SetUsage(i, "50m");
  MakeHpa(1, 10, 50);
  ASSERT_EQ(Replicas(), 4);
  for (int i = 0; i < 4; ++i) SetUsage(i, "10m");  // asks for one replica from now on

  NextRound();
  EXPECT_EQ(Replicas(), 4);
  EXPECT_EQ(Reason(Hpa(), "AbleToScale"), "True/ScaleDownStabilized");
  EXPECT_EQ(Hpa()["status"]["desiredReplicas"], 4);
  // The recommendation of 4 was made at 0 s; it leaves the 300 s window after the round at 315 s.
  for (int at = 30; at <= 300; at += 15) {
    NextRound();
    ASSERT_EQ(Replicas(), 4) << "at " << at << " s";
  }
  NextRound();
  EXPECT_EQ(Replicas(), 1);
  EXPECT_EQ(Reason(Hpa(), "AbleToScale"), "True/SucceededRescale");
}

TEST_F(HpaTest, BehaviorPoliciesPaceScalingUpAndDown) {
  MakeTarget(2, 2);
  for (int i = 0; i < 2; ++i) SetUsage(i, "200m");  // asks for 8
  // Up: one pod a minute. Down: no window, half the replicas every 30 s.
  MakeHpa(1, 10, 50, json::parse(R"({
      "scaleUp":{"policies":[{"type":"Pods","value":1,"periodSeconds":60}]},
      "scaleDown":{"stabilizationWindowSeconds":0,
                   "policies":[{"type":"Percent","value":50,"periodSeconds":30}]}})"));
  EXPECT_EQ(Replicas(), 3);
  EXPECT_EQ(Reason(Hpa(), "ScalingLimited"), "True/ScaleUpLimit");
  for (int at = 15; at < 60; at += 15) {
    NextRound();
    ASSERT_EQ(Replicas(), 3) << "at " << at << " s";
  }
  NextRound();  // a minute after the first scale
  EXPECT_EQ(Replicas(), 4);
  NextRound();
  NextRound();
  ASSERT_EQ(Replicas(), 4);

  for (int i = 0; i < 2; ++i) SetUsage(i, "10m");  // asks for 1
  NextRound();                                     // at 105 s: half of 4
  EXPECT_EQ(Replicas(), 2);
  EXPECT_EQ(Reason(Hpa(), "ScalingLimited"), "True/ScaleDownLimit");
  NextRound();  // the period started at 4 replicas: half of that is reached
  EXPECT_EQ(Replicas(), 2);
  NextRound();  // the halving at 105 s has left the period
  EXPECT_EQ(Replicas(), 1);
  EXPECT_EQ(Reason(Hpa(), "ScalingLimited"), "False/DesiredWithinRange");
}

TEST_F(HpaTest, BehaviorStabilisesScalingUpAndCanDisableScalingDown) {
  MakeTarget(2, 2);
  for (int i = 0; i < 2; ++i) SetUsage(i, "50m");
  MakeHpa(1, 10, 50, json::parse(R"({"scaleUp":{"stabilizationWindowSeconds":60},
      "scaleDown":{"stabilizationWindowSeconds":0,"selectPolicy":"Disabled"}})"));
  ASSERT_EQ(Replicas(), 2);
  for (int i = 0; i < 2; ++i) SetUsage(i, "100m");  // asks for 4
  // The window holds the recommendation of 2 made at 0 s: the lowest of the window stands.
  for (int at = 15; at < 60; at += 15) {
    NextRound();
    ASSERT_EQ(Replicas(), 2) << "at " << at << " s";
    EXPECT_EQ(Reason(Hpa(), "AbleToScale"), "True/ScaleUpStabilized");
  }
  NextRound();
  EXPECT_EQ(Replicas(), 4);

  for (int i = 0; i < 2; ++i) SetUsage(i, "10m");
  NextRound();
  EXPECT_EQ(Replicas(), 4);
  EXPECT_EQ(Reason(Hpa(), "ScalingLimited"), "True/ScaleDownLimit");
}

TEST_F(HpaTest, InvalidBehaviorStopsScaling) {
  MakeTarget(2, 2);
  for (int i = 0; i < 2; ++i) SetUsage(i, "200m");
  MakeHpa(1, 10, 50, json::parse(R"({"scaleUp":{"selectPolicy":"Fastest"}})"));
  EXPECT_EQ(Reason(Hpa(), "ScalingActive"), "False/InvalidSpec");
  NextRound();
  EXPECT_EQ(Replicas(), 2);
}

// The three controllers together: the autoscaler scales the Deployment, whose ReplicaSet makes and
// removes pods; the test plays the kubelet (readiness, PodMetrics).
TEST_F(HpaTest, ScalesADeploymentsPodsOnTheirMetrics) {
  ManagerOptions o;
  o.clock = RealClock();  // rollout deadlines: not the autoscaler's rounds
  o.hpa_options = {.clock = clock_, .sync_period = 15s, .downscale_stabilization = 0s};
  StartControllers(o);
  Create(res::kDeployments, {{"apiVersion", "apps/v1"},
                             {"kind", "Deployment"},
                             {"metadata", {{"name", "web"}}},
                             {"spec",
                              {{"replicas", 2},
                               {"selector", {{"matchLabels", {{"app", "web"}}}}},
                               {"template",
                                {{"metadata", {{"labels", {{"app", "web"}}}}},
                                 {"spec",
                                  {{"containers",
                                    {{{"name", "c"},
                                      {"image", "runtime"},
                                      {"resources", {{"requests", {{"cpu", "100m"}}}}}}}}}}}}}}});
  // Every live pod ready, using `cpu`; how many there are.
  auto play = [&](const std::string& cpu) {
    std::vector<json> pods = List(res::kPods, "app=web");
    for (const json& p : pods) {
      if (p.value("/metadata/deletionTimestamp"_json_pointer, json()).is_null() &&
          p.value("/status/phase"_json_pointer, "") != "Running") {
        MarkReady(p["metadata"]["name"]);
      }
      SetUsageOf(p["metadata"]["name"], cpu);
    }
    return pods.size();
  };
  ASSERT_TRUE(WaitFor([&] { return play("90m") == 2; }));
  MakeHpa(1, 10, 50);
  // 90 % against 50 %: ceil(2 * 1.8) = 4. The first round may come before the autoscaler's cache has
  // the pods ready; a round later it has.
  for (int round = 0; round < 5 && Replicas() != 4; ++round) NextRound();
  ASSERT_EQ(Replicas(), 4);
  ASSERT_TRUE(WaitFor([&] { return play("50m") == 4; }));

  // Back to 10 %: ceil(4 * 0.2) = 1, at once with no stabilisation window.
  ASSERT_TRUE(WaitFor([&] { return play("10m") == 4; }));
  for (int round = 0; round < 5 && Replicas() != 1; ++round) NextRound();
  ASSERT_EQ(Replicas(), 1);
  EXPECT_TRUE(WaitFor([&] { return List(res::kPods, "app=web").size() == 1; }));
  EXPECT_EQ(Hpa()["status"]["currentMetrics"][0]["resource"]["current"]["averageUtilization"], 10);
}

TEST_F(HpaTest, OutOfRangeTargetIsBroughtIntoRangeWithoutMetrics) {
  MakeTarget(8, 0);
  MakeHpa(1, 5, 50);
  EXPECT_EQ(Replicas(), 5);
  EXPECT_EQ(Reason(Hpa(), "ScalingLimited"), "True/TooManyReplicas");
}

}  // namespace
}  // namespace quarvel::tools::kubesim::controllers::testing
