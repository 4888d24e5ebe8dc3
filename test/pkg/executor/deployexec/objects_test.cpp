// The pure builders of a deployment-type function's objects: names, label precedence, the resource-version
// sum, the refresh patch and the container port.
#include "pkg/executor/deployexec/objects.h"

#include <gtest/gtest.h>

#include <string>

namespace quarvel::executor::deployexec {
namespace {

using nlohmann::json;

// The fixed resource version "41" comes back as the functionResourceVersion annotation that the
// annotation test expects.
v1::Function Fn(const std::string& name, const std::string& ns, const std::string& uid) {
  v1::Function fn;
  fn.metadata.name = name;
  fn.metadata.namespace_ = ns;
  fn.metadata.uid = uid;
  fn.metadata.resource_version = "41";
  fn.spec.environment = {"ns1", "python", {}};
  return fn;
}

TEST(ObjectsTest, ObjectNames) {
  // Names end in the last 17 characters of this uid, "a6f5-e4d3c2b1a098". The kind with its dash
  // takes 10 and the two other dashes 2, which leaves 63 - 29 = 34 characters for name and
  // namespace together. So 20 + 14 just fits; at 20 + 15 the name is cut to 17 and the
  // 15-character namespace stays whole.
  const std::string uid = "0f3c2b1a-9d8e-4c7b-a6f5-e4d3c2b1a098";
  struct Case {
    Kind kind;
    std::string name, ns, want;
  } cases[] = {
      {Kind::kNewDeploy, "hello", "default", "newdeploy-hello-default-a6f5-e4d3c2b1a098"},
      {Kind::kContainer, "Hello", "default", "container-hello-default-a6f5-e4d3c2b1a098"},
      // 20 + 14 characters: both whole; 20 + 15: the name cut to 17.
      {Kind::kNewDeploy, "abcdefghijklmnopqrst", "n1234567890123",
       "newdeploy-abcdefghijklmnopqrst-n1234567890123-a6f5-e4d3c2b1a098"},
      {Kind::kNewDeploy, "abcdefghijklmnopqrst", "n12345678901234",
       "newdeploy-abcdefghijklmnopq-n12345678901234-a6f5-e4d3c2b1a098"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetObjName(c.kind, Fn(c.name, c.ns, uid)), c.want);
  }
  // With both parts too long the pieces add up to 10 + 17 + 1 + 17 + 1 + 17 = 63, the longest
  // label value Kubernetes accepts.
  const std::string longest =
      GetObjName(Kind::kNewDeploy, Fn(std::string(60, 'f'), std::string(60, 'n'), uid));
  EXPECT_EQ(longest.size(), 63u) << longest;
}

TEST(ObjectsTest, UserLabelsWinOnNewdeployOnlyAndAnnotationsCarryTheInstance) {
  v1::Function fn = Fn("hello", "ns1", "uid-1");
  // functionName collides with a label the builder sets itself and team with one of the
  // Environment's, so the expectations below show which source wins for each kind.
  fn.metadata.labels = {{"functionName", "other"}, {"team", "a"}};
  fn.metadata.annotations = {{"executorInstanceId", "forged"}, {"note", "x"}};
  v1::Environment env;
  env.metadata.uid = "env-uid";
  env.metadata.labels = {{"team", "env"}, {"tier", "gold"}};
  env.metadata.annotations = {{"env-note", "y"}};

  Labels nd = DeployLabels(Kind::kNewDeploy, fn, &env);
  EXPECT_EQ(nd["functionName"], "other");
  EXPECT_EQ(nd["team"], "a");
  EXPECT_EQ(nd["tier"], "gold");
  EXPECT_EQ(nd["environmentUid"], "env-uid");
  // The refresh selector leaves the Environment's own labels out.
  EXPECT_FALSE(RefreshSelector(Kind::kNewDeploy, fn, &env).contains("tier"));
  EXPECT_EQ(RefreshSelector(Kind::kNewDeploy, fn, &env)["functionName"], "other");

  // Without an Environment the pointer is null and no environmentName label appears. For this kind
  // the function's real name beats the user's functionName label, while the user's other labels
  // stay.
  Labels cn = DeployLabels(Kind::kContainer, fn, nullptr);
  EXPECT_EQ(cn["functionName"], "hello");
  EXPECT_EQ(cn["team"], "a");
  EXPECT_FALSE(cn.contains("environmentName"));

  // The whole map is compared, so a stray annotation fails the test too. The instance id passed in
  // replaces the user's "forged" one.
  Labels ann = DeployAnnotations(Kind::kNewDeploy, "inst0001", fn, &env);
  EXPECT_EQ(ann, (Labels{{"env-note", "y"},
                         {"executorInstanceId", "inst0001"},
                         {"functionResourceVersion", "41"},
                         {"note", "x"}}));
  // Even when an Environment is passed, a container function does not take over its annotations.
  EXPECT_FALSE(DeployAnnotations(Kind::kContainer, "inst0001", fn, &env).contains("env-note"));
}

TEST(ObjectsTest, ResourceVersionSum) {
  // "big" is beyond 2147483647 and "word" is no number. The name "a" exists in two namespaces, so
  // a lookup by name alone would give a wrong sum.
  const json items = json::parse(R"([
    {"metadata": {"namespace": "ns1", "name": "a", "resourceVersion": "10"}},
    {"metadata": {"namespace": "ns1", "name": "big", "resourceVersion": "9999999999"}},
    {"metadata": {"namespace": "ns1", "name": "word", "resourceVersion": "abc"}},
    {"metadata": {"namespace": "ns2", "name": "a", "resourceVersion": "7"}}])");
  struct Case {
    std::vector<std::pair<std::string, std::string>> refs;
    int64_t want;
  } cases[] = {
      {{{"ns1", "a"}}, 10},
      {{{"ns1", "a"}, {"ns1", "a"}}, 20},  // a reference given twice counts twice
      {{{"ns1", "big"}}, 2147483647},      // clamped to the 32-bit bound
      {{{"ns1", "word"}}, 0},
      {{{"ns2", "a"}}, 0},  // another namespace
      {{{"ns1", "missing"}}, 0},
  };
  // The namespace argument stays "ns1", so the reference to ns2/a adds 0 although the list holds
  // that item with version 7.
  for (const Case& c : cases) EXPECT_EQ(SumResourceVersions(items, "ns1", c.refs), c.want);
}

TEST(ObjectsTest, RefreshPatchBodies) {
  // The patch is compared as text, so key order and spacing count. The sum 12 is written as the
  // string "12" because environment variable values in Kubernetes are strings.
  EXPECT_EQ(RefreshPatch("python", std::string("runtime:v2"), 12),
            R"({"spec" : {"template": {"spec":{"containers":[{"name": "python", "image": "runtime:v2", )"
            R"("env":[{"name": "RESOURCE_VERSION_COUNT", "value": "12"}]}]}}}})");
  // Without an image the key is left out altogether, so the patch names no image to change. A sum
  // of 0 is still written.
  EXPECT_EQ(RefreshPatch("app", std::nullopt, 0),
            R"({"spec" : {"template": {"spec":{"containers":[{"name": "app", )"
            R"("env":[{"name": "RESOURCE_VERSION_COUNT", "value": "0"}]}]}}}})");
}

TEST(ObjectsTest, MainContainerNameFollowsTheRuntimeTemplate) {
  v1::Environment env;
  env.metadata.name = "python";
  // With no template and no pod spec the name falls back to that of the Environment.
  EXPECT_EQ(*MainContainerName(env), "python");
  // A named template renames the main container, with or without a runtime pod template.
  env.spec.runtime.container = json{{"name", "rt"}};
  EXPECT_EQ(*MainContainerName(env), "rt");
  env.spec.runtime.pod_spec = json{{"containers", json::array({{{"name", "rt"}}})}};
  EXPECT_EQ(*MainContainerName(env), "rt");
  // The template still names "rt" from the step above, but the pod spec now holds only "other",
  // which gives an error and no fallback.
  env.spec.runtime.pod_spec = json{{"containers", json::array({{{"name", "other"}}})}};
  EXPECT_EQ(MainContainerName(env).error().Text(), "runtime container rt not found in pod spec");
}

TEST(ObjectsTest, ContainerPortAndGracePeriod) {
  v1::Function fn = Fn("app", "ns1", "uid-1");
  EXPECT_EQ(GetSvPort(fn).error().Text(), "podspec is empty for function app");
  fn.spec.pod_spec = json::parse(R"({"containers": [{"name": "a"}, {"name": "b"}]})");
  EXPECT_EQ(GetSvPort(fn).error().Text(), "podspec should have exactly one container app");
  fn.spec.pod_spec = json::parse(R"({"containers": [{"name": "a"}]})");
  EXPECT_EQ(GetSvPort(fn).error().Text(), "container should have exactly one port app");
  // This pod spec has no terminationGracePeriodSeconds, so the default of 360 applies.
  EXPECT_EQ(GracePeriod(Kind::kContainer, fn, nullptr), 360);
  // An explicit 0 must be told apart from a missing value: it gives 0 and not the default 360.
  fn.spec.pod_spec = json::parse(R"({"terminationGracePeriodSeconds": 0,
                                     "containers": [{"name": "a", "ports": [{"containerPort": 8080}]}]})");
  EXPECT_EQ(*GetSvPort(fn), 8080);
  EXPECT_EQ(GracePeriod(Kind::kContainer, fn, nullptr), 0);

  v1::Environment env;
  // For this kind the Environment decides: -1 gives the default 360, although the function's pod
  // spec still says 0 from the step above.
  env.spec.termination_grace_period = -1;
  EXPECT_EQ(GracePeriod(Kind::kNewDeploy, fn, &env), 360);
  env.spec.termination_grace_period = 0;
  EXPECT_EQ(GracePeriod(Kind::kNewDeploy, fn, &env), 0);
}

TEST(ObjectsTest, ResourcesTakeTheFunctionsNonZeroCpuAndMemory) {
  const json base = json::parse(R"({"requests": {"cpu": "100m", "ephemeral-storage": "1Gi"},
                                    "limits": {"memory": "64Mi"}})");
  // A cpu of "0" counts as not set, so the base's "100m" stays. The function's memory request and
  // cpu limit are added, its GPU entry is dropped, and the base's ephemeral-storage is kept.
  const json fn = json::parse(R"({"requests": {"cpu": "0", "memory": "32Mi", "nvidia.com/gpu": "1"},
                                  "limits": {"cpu": "1"}})");
  EXPECT_EQ(GetResources(base, fn), json::parse(R"({
    "requests": {"cpu": "100m", "ephemeral-storage": "1Gi", "memory": "32Mi"},
    "limits": {"memory": "64Mi", "cpu": "1"}})"));
}

}  // namespace
}  // namespace quarvel::executor::deployexec
