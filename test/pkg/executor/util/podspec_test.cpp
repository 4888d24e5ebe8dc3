/*
 * Merges JSON patches onto one fixed pod spec and compares both halves of the outcome, the value
 * and the error text. A table of cases runs through a single parameterised body that looks up JSON
 * pointers in the result. The merge returns a value even when it reports a clash, so a case can
 * pin what was kept and what was still applied. Separate tests call the container merge directly
 * and cover the image pull secrets.
 */
#include "pkg/executor/util/podspec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel::executor::util {
namespace {

using nlohmann::json;

// Const, so no case sees another's changes. With fn at index 0 and fetcher at 1, a container with
// a new name shows up at index 2. The node selector holds a filled and an empty value: a patch
// fills disk with "ssd" but cannot turn zone from "a" into "b".
const json kGenerated = json::parse(R"({
  "containers": [{"name": "fn", "image": "runtime:1", "command": ["/run"],
                  "env": [{"name": "A", "value": "1"}], "volumeMounts": [{"name": "userfunc", "mountPath": "/userfunc"}],
                  "resources": {"limits": {"cpu": "1"}, "requests": {"cpu": "100m"}}},
                 {"name": "fetcher", "image": "fetcher:1"}],
  "volumes": [{"name": "userfunc", "emptyDir": {}}],
  "hostNetwork": true,
  "nodeSelector": {"zone": "a", "disk": ""}
})");

struct Case {
  std::string name;
  std::string target;  // JSON of the addition; "" for none
  std::string error;   // "" for none
  // JSON pointer -> expected value in the result ("-" to expect the pointer to be absent).
  std::vector<std::pair<std::string, std::string>> want;
};

class MergePodSpecTest : public ::testing::TestWithParam<Case> {};

TEST_P(MergePodSpecTest, Merges) {
  const Case& c = GetParam();
  std::optional<json> target;
  // An empty string stands for no patch and leaves the optional unset; json::parse would throw on
  // it.
  if (!c.target.empty()) target = json::parse(c.target);
  Merged got = MergePodSpec(kGenerated, target);
  EXPECT_EQ(c.error, got.err.Text());
  for (const auto& [pointer, value] : c.want) {
    // The pointer "" addresses the whole document, which is how the case without a patch compares
    // everything at once.
    const json::json_pointer p(pointer);
    if (value == "-") {
      EXPECT_FALSE(got.value.contains(p)) << pointer;
    } else {
      // Must stop here when the member is absent: operator[] with a pointer on a non-const value
      // would insert null.
      ASSERT_TRUE(got.value.contains(p)) << pointer << " in " << got.value.dump();
      EXPECT_EQ(json::parse(value), got.value[p]) << pointer;
    }
  }
}

// A clash holds back only the list it occurs in: with env A given twice the containers stay as
// generated, image runtime:1 included, while nodeName n1 still lands. Names must also be unique
// within the patch, so two ports without a name clash with each other. The values false and 0
// replace where the field is optional, yet hostNetwork false does not clear true.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergePodSpecTest,
    ::testing::Values(
        Case{"NoTarget", "", "", {{"", kGenerated.dump()}}},
        Case{"NodeNameOnly",
             R"({"nodeName": "n1"})",
             "",
             {{"/nodeName", R"("n1")"}, {"/containers", kGenerated["containers"].dump()}}},
        Case{
            "ContainerImageReplacedEnvAppended",
            R"({"containers": [{"name": "fn", "image": "custom:2", "command": ["--x"], "env": [{"name": "B"}],
                                 "resources": {"limits": {"memory": "1Gi", "cpu": "2"}}}]})",
            "",
            {{"/containers/0/image", R"("custom:2")"},
             {"/containers/0/command", R"(["/run", "--x"])"},
             {"/containers/0/env", R"([{"name": "A", "value": "1"}, {"name": "B"}])"},
             {"/containers/0/resources",
              R"({"limits": {"cpu": "2", "memory": "1Gi"}, "requests": {"cpu": "100m"}})"},
             {"/containers/1/name", R"("fetcher")"}}},
        Case{
            "DuplicateVariableKeepsTheContainers",
            R"({"containers": [{"name": "fn", "image": "custom:2", "env": [{"name": "A"}]}], "nodeName": "n1"})",
            "duplicate name in v1.EnvVar: A",
            {{"/containers", kGenerated["containers"].dump()}, {"/nodeName", R"("n1")"}}},
        Case{"TwoUnnamedPortsClash",
             R"({"containers": [{"name": "fn", "ports": [{"containerPort": 1}, {"containerPort": 2}]}]})",
             "duplicate name in v1.ContainerPort: ",
             {}},
        Case{
            "OneVolumeMountedTwiceClashes",
            R"({"containers": [{"name": "fn", "volumeMounts": [{"name": "userfunc", "mountPath": "/other"}]}]})",
            "duplicate name in v1.VolumeMount: userfunc",
            {}},
        Case{"VolumeClashKeepsVolumesMergesTheRest",
             R"({"volumes": [{"name": "userfunc"}], "tolerations": [{"key": "k"}],
                 "containers": [{"name": "side", "image": "s"}]})",
             "duplicate name in v1.Volume: userfunc",
             {{"/volumes", kGenerated["volumes"].dump()},
              {"/tolerations", R"([{"key": "k"}])"},
              {"/containers/2/name", R"("side")"}}},
        Case{"FalseNeverClearsTrue",
             R"({"hostNetwork": false, "hostPID": true})",
             "",
             {{"/hostNetwork", "true"}, {"/hostPID", "true"}}},
        Case{"OptionalValuesReplaceWhenPresent",
             R"({"enableServiceLinks": false, "terminationGracePeriodSeconds": 0, "serviceAccountName": ""})",
             "",
             {{"/enableServiceLinks", "false"},
              {"/terminationGracePeriodSeconds", "0"},
              {"/serviceAccountName", "-"}}},
        Case{"NodeSelectorKeepsSourceValues",
             R"({"nodeSelector": {"zone": "b", "disk": "ssd", "gpu": "yes"}})",
             "",
             {{"/nodeSelector", R"({"zone": "a", "disk": "ssd", "gpu": "yes"})"}}},
        Case{"SameNameThreeTimesMergesLeftToRight",
             R"({"containers": [{"name": "fetcher", "image": "fetcher:3", "args": ["c"]}]})",
             "",
             {{"/containers/1/image", R"("fetcher:3")"}, {"/containers/1/args", R"(["c"])"}}},
        Case{"ListsAreAppended",
             R"({"imagePullSecrets": [{"name": "s"}], "hostAliases": [{"ip": "1.2.3.4"}]})",
             "",
             {{"/imagePullSecrets", R"([{"name": "s"}])"}, {"/hostAliases", R"([{"ip": "1.2.3.4"}])"}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// The three entries named x fold into one, so args run a, b from the source and then c from the
// patch.
TEST(MergeContainerTest, DuplicatesInTheSourceListAreMergedIntoOne) {
  json spec = json::parse(R"({"containers": [{"name": "x", "args": ["a"]}, {"name": "x", "args": ["b"]}]})");
  Merged got =
      MergePodSpec(spec, json::parse(R"({"containers": [{"name": "x", "image": "i", "args": ["c"]}]})"));
  EXPECT_FALSE(got.err);
  EXPECT_EQ(json::parse(R"([{"name": "x", "args": ["a", "b", "c"], "image": "i"}])"),
            got.value["containers"]);
}

// Both lists clash, and the messages are joined by a newline, ports before env.
TEST(MergeContainerTest, ErrorsAreJoinedAndTheContainerComesBack) {
  Merged got =
      MergeContainer(json::parse(R"({"name": "x", "env": [{"name": "A"}], "ports": [{"name": "p"}]})"),
                     json::parse(R"({"env": [{"name": "A"}], "ports": [{"name": "p"}]})"));
  EXPECT_EQ("duplicate name in v1.ContainerPort: p\nduplicate name in v1.EnvVar: A", got.err.Text());
  // The container merge returns both A entries along with its error. Keeping the containers as
  // they were is done one level up, by the pod spec merge.
  EXPECT_EQ(2u, got.value["env"].size());
  EXPECT_EQ(json::parse(R"({"name": "x"})"),
            MergeContainer(json::parse(R"({"name": "x"})"), std::nullopt).value);
}

// An empty name returns the spec unchanged, a and b included. A given name replaces the list, so
// [a, b] becomes [reg], and creates it where the spec has none.
TEST(ApplyImagePullSecretTest, ReplacesTheListWhenNamed) {
  json spec = json::parse(R"({"imagePullSecrets": [{"name": "a"}, {"name": "b"}]})");
  EXPECT_EQ(spec, ApplyImagePullSecret("", spec));
  EXPECT_EQ(json::parse(R"([{"name": "reg"}])"), ApplyImagePullSecret("reg", spec)["imagePullSecrets"]);
  EXPECT_EQ(json::parse(R"([{"name": "reg"}])"),
            ApplyImagePullSecret("reg", json::object())["imagePullSecrets"]);
}

}  // namespace
}  // namespace quarvel::executor::util
