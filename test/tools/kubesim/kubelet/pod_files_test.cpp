// What a container gets from its pod spec: environment variables and volume files, and the refusal of
// paths that would leave the pod's directory.
#include "tools/kubesim/kubelet/pod_files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/core/base64.h"
#include "lib/kube/rest/errors.h"

namespace quarvel::tools::kubesim::kubelet {
namespace {

namespace fs = std::filesystem;

// A namespace's Secrets and ConfigMaps, answered as the API would (NotFound for the rest).
ObjectGetter Objects() {
  return [](const std::string& resource, const std::string& name) -> Result<json> {
    if (resource == "secrets" && name == "creds") {
      return json{{"data", {{"user", Base64Encode("alice")}, {"pass", Base64Encode("s3cret")}}}};
    }
    if (resource == "configmaps" && name == "settings") {
      return json{{"data", {{"mode", "fast"}, {"level", "3"}}}};
    }
    if (resource == "configmaps" && name == "evil") return json{{"data", {{"../escape", "x"}}}};
    return kube::StatusErrorFromResponse(
        404,
        json{{"kind", "Status"}, {"reason", "NotFound"}, {"code", 404}, {"message", resource + " not found"}}
            .dump());
  };
}

json Pod() {
  return json::parse(R"({
    "metadata": {"name": "web-1", "namespace": "shop", "uid": "u-1", "labels": {"app": "web", "tier": "a"}},
    "spec": {"nodeName": "kubesim", "serviceAccountName": "default"},
    "status": {"podIP": "127.20.0.7"}
  })");
}

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ContainerEnvTest, ResolvesEveryKindOfSource) {
  json container = json::parse(R"j({
    "envFrom": [{"configMapRef": {"name": "settings"}, "prefix": "CFG_"},
                {"secretRef": {"name": "absent", "optional": true}}],
    "env": [
      {"name": "PLAIN", "value": "v"},
      {"name": "CFG_MODE", "value": "override"},
      {"name": "REF", "value": "$(PLAIN)-$(MISSING)-$$(PLAIN)"},
      {"name": "NAME", "valueFrom": {"fieldRef": {"fieldPath": "metadata.name"}}},
      {"name": "NS", "valueFrom": {"fieldRef": {"fieldPath": "metadata.namespace"}}},
      {"name": "IP", "valueFrom": {"fieldRef": {"fieldPath": "status.podIP"}}},
      {"name": "APP", "valueFrom": {"fieldRef": {"fieldPath": "metadata.labels['app']"}}},
      {"name": "USER", "valueFrom": {"secretKeyRef": {"name": "creds", "key": "user"}}},
      {"name": "LEVEL", "valueFrom": {"configMapKeyRef": {"name": "settings", "key": "level"}}},
      {"name": "OPT", "valueFrom": {"configMapKeyRef": {"name": "settings", "key": "nope", "optional": true}}}
    ]
})j");
  auto env = ContainerEnv(Pod(), container, Objects());
  ASSERT_TRUE(env.ok()) << env.error().Text();
  std::vector<std::pair<std::string, std::string>> want = {{"CFG_level", "3"},
                                                           {"CFG_mode", "fast"},
                                                           {"PLAIN", "v"},
                                                           {"CFG_MODE", "override"},
                                                           {"REF", "v-$(MISSING)-$(PLAIN)"},
                                                           {"NAME", "web-1"},
                                                           {"NS", "shop"},
                                                           {"IP", "127.20.0.7"},
                                                           {"APP", "web"},
                                                           {"USER", "alice"},
                                                           {"LEVEL", "3"}};
  EXPECT_EQ(*env, want);
}

TEST(ContainerEnvTest, MissingRequiredSourcesFail) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"env": [{"name": "X", "valueFrom": {"secretKeyRef": {"name": "absent", "key": "k"}}}]})",
       "secret \"absent\" not found"},
      {R"({"env": [{"name": "X", "valueFrom": {"secretKeyRef": {"name": "creds", "key": "nope"}}}]})",
       "couldn't find key nope in Secret creds"},
      {R"({"envFrom": [{"configMapRef": {"name": "absent"}}]})", "configmap \"absent\" not found"},
      {R"({"env": [{"name": "X", "valueFrom": {"fieldRef": {"fieldPath": "spec.containers"}}}]})",
       "unsupported field path"},
  };
  for (const auto& [container, message] : cases) {
    auto env = ContainerEnv(Pod(), json::parse(container), Objects());
    ASSERT_FALSE(env.ok()) << container;
    EXPECT_NE(env.error().Text().find(message), std::string::npos) << env.error().Text();
  }
}

TEST(RelativePodPathTest, KeepsPathsInsideThePod) {
  struct Case {
    std::string path;
    bool absolute_ok;
    std::string want;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"/userfunc", true, "userfunc"},
      {"/a//b/./c/", true, "a/b/c"},
      {"conf/app.yaml", false, "conf/app.yaml"},
      {"/etc/passwd", false, ""},
      {"../x", false, ""},
      {"/a/../../x", true, ""},
      {"a/..", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    auto r = RelativePodPath(c.path, c.absolute_ok);
    if (c.want.empty()) {
      EXPECT_FALSE(r.ok()) << c.path << " gave " << (r.ok() ? *r : "");
    } else {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

class PodFilesTest : public ::testing::Test {
 protected:
  PodFilesTest() {
    root_ = fs::temp_directory_path() / fmt::format("pod-files-test-{}", ::getpid());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~PodFilesTest() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(PodFilesTest, FillsVolumesAndTheServiceAccount) {
  json pod = Pod();
  pod["spec"]["volumes"] = json::parse(R"([
    {"name": "scratch", "emptyDir": {}},
    {"name": "creds", "secret": {"secretName": "creds", "defaultMode": 256}},
    {"name": "cfg", "configMap": {"name": "settings", "items": [{"key": "mode", "path": "sub/mode.txt", "mode": 384}]}},
    {"name": "info", "downwardAPI": {"items": [{"path": "labels", "fieldRef": {"fieldPath": "metadata.labels"}},
                                               {"path": "name", "fieldRef": {"fieldPath": "metadata.name"}}]}}
  ])");
  pod["spec"]["containers"] = json::parse(R"([
    {"name": "a", "volumeMounts": [{"name": "scratch", "mountPath": "/shared"}, {"name": "creds", "mountPath": "/etc/creds"},
                                   {"name": "cfg", "mountPath": "/etc/cfg"}, {"name": "info", "mountPath": "/etc/info"}]},
    {"name": "b", "volumeMounts": [{"name": "scratch", "mountPath": "/data/other"}]}
  ])");
  ASSERT_FALSE(PreparePodFiles(pod, root_.string(), Objects(), {"tok", "PEM"}));
  EXPECT_TRUE(fs::is_directory(root_ / "shared"));
  EXPECT_EQ(Read(root_ / "etc/creds/user"), "alice");
  EXPECT_EQ(fs::status(root_ / "etc/creds/pass").permissions(), fs::perms(0400));
  EXPECT_EQ(Read(root_ / "etc/cfg/sub/mode.txt"), "fast");
  EXPECT_EQ(fs::status(root_ / "etc/cfg/sub/mode.txt").permissions(), fs::perms(0600));
  EXPECT_FALSE(fs::exists(root_ / "etc/cfg/level"));
  EXPECT_EQ(Read(root_ / "etc/info/labels"), "app=\"web\"\ntier=\"a\"");
  EXPECT_EQ(Read(root_ / "etc/info/name"), "web-1");
  // The second container's mount of the same volume is the same directory.
  std::ofstream(root_ / "shared/f") << "x";
  EXPECT_EQ(Read(root_ / "data/other/f"), "x");
  const fs::path account = root_ / "var/run/secrets/kubernetes.io/serviceaccount";
  EXPECT_EQ(Read(account / "token"), "tok");
  EXPECT_EQ(Read(account / "ca.crt"), "PEM");
  EXPECT_EQ(Read(account / "namespace"), "shop");
}

TEST_F(PodFilesTest, RefusesPathsThatLeaveThePod) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(root_ / "pod");
  fs::create_symlink(outside, root_ / "pod/link");
  const std::vector<std::string> volumes = {
      R"({"name": "v", "configMap": {"name": "settings", "items": [{"key": "mode", "path": "../../escape"}]}})",
      R"({"name": "v", "configMap": {"name": "settings", "items": [{"key": "mode", "path": "/abs"}]}})",
      R"({"name": "v", "configMap": {"name": "evil"}})",
      R"({"name": "v", "downwardAPI": {"items": [{"path": "../n", "fieldRef": {"fieldPath": "metadata.name"}}]}})",
  };
  const std::vector<std::string> mounts = {"/m", "/m", "/m", "/m", "/link/m"};
  for (size_t i = 0; i < mounts.size(); ++i) {
    json pod = Pod();
    pod["spec"]["automountServiceAccountToken"] = false;
    pod["spec"]["volumes"] = json::array(
        {i < volumes.size() ? json::parse(volumes[i]) : json{{"name", "v"}, {"emptyDir", json::object()}}});
    pod["spec"]["containers"] =
        json::array({{{"name", "a"}, {"volumeMounts", {{{"name", "v"}, {"mountPath", mounts[i]}}}}}});
    EXPECT_TRUE(PreparePodFiles(pod, (root_ / "pod").string(), Objects(), {}).Text().size() > 0) << i;
  }
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(root_ / "escape"));
  EXPECT_FALSE(fs::exists(root_ / "pod/var"));
}

}  // namespace
}  // namespace quarvel::tools::kubesim::kubelet
