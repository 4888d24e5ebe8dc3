// What a container gets from its pod template: environment variables and volume files, and the refusal of
// paths that would leave the pod's directory.
#include "tools/kubesim/kubelet/pod_files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "lib/core/base64.h"
#include "lib/kube/rest/errors.h"

namespace quarvel::tools::kubesim::kubelet {
namespace {

namespace fs = std::filesystem;

// A namespace's Secrets and ConfigMaps, answered as the API would (NotFound for the rest).
ObjectGetter Objects() {
  // Resources are told apart by their plural API names, and Secret values are base64-encoded as
  // the API serves them, while ConfigMap values are plain text. A test that expects "alice"
  // therefore also proves that the Secret was decoded.
  return [](const std::string& resource, const std::string& name) -> Result<json> {
    if (resource == "secrets" && name == "creds") {
      return json{{"data", {{"user", Base64Encode("alice")}, {"pass", Base64Encode("s3cret")}}}};
    }
    if (resource == "configmaps" && name == "settings") {
      return json{{"data", {{"mode", "fast"}, {"level", "3"}}}};
    }
    // Here the key itself is a path. When the ConfigMap is mounted without an items list, its keys
    // become file names, so keys need the same check as the paths a pod template spells out.
    if (resource == "configmaps" && name == "evil") return json{{"data", {{"../escape", "x"}}}};
    // The name "absent" used in the tests ends up here. The text has only the resource, so an
    // expected message such as secret "absent" not found has to be put together by the code under
    // test, from the reference it was resolving.
    return kube::StatusErrorFromResponse(
        404,
        json{{"kind", "Status"}, {"reason", "NotFound"}, {"code", 404}, {"message", resource + " not found"}}
            .dump());
  };
}

// Holds just the fields that fieldRef sources read, with no volumes or containers. It returns a
// fresh value on each call, so a test can add to its pod or change a label without touching
// another test.
json Pod() {
  return json::parse(R"({
    "metadata": {"name": "web-1", "namespace": "shop", "uid": "u-1", "labels": {"app": "web", "tier": "a"}},
    "spec": {"nodeName": "kubesim", "serviceAccountName": "default"},
    "status": {"podIP": "127.20.0.7"}
  })");
}

// A file that is missing or cannot be opened reads as an empty string, so comparing with non-empty
// text also checks that the file exists. Links are followed, which lets the tests read through
// mounts.
std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ContainerEnvTest, ResolvesEveryKindOfSource) {
  // The raw string needs the delimiter j because the REF value ends in a parenthesis followed by a
  // quote, which would close a plain R"( literal early.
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
  // The envFrom entries come first, in key order, then env in the order written. CFG_mode and
  // CFG_MODE differ in case, so both stay. In REF, $(PLAIN) becomes v because PLAIN is already
  // defined, the unknown $(MISSING) is left as written, and $$ gives a single $ that keeps the
  // last reference from expanding. OPT and the absent optional Secret leave no entry at all, not
  // even an empty one.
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
  // Comparing whole vectors checks the order and the absence of extra entries, not just the
  // values.
  EXPECT_EQ(*env, want);
}

TEST(ContainerEnvTest, MissingRequiredSourcesFail) {
  // Each container is paired with a fragment of the expected error: an object that does not exist,
  // an object that exists but lacks the key, a whole-object import of a missing ConfigMap, and a
  // field path that cannot be resolved. None of the references is marked optional, which is what
  // turns a gap into a failure.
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
    // Stops here when resolution succeeds, because the next line reads the error, which exists
    // only in a failed result.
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
  // The flag decides only about the leading slash: "/userfunc" passes with it, "/etc/passwd" is
  // refused without it. Empty and "." parts are dropped, so "/a//b/./c/" becomes a/b/c. The path
  // "/a/../../x" climbs above its start and is refused even when absolute paths are allowed.
  // "a/.." stays inside but names nothing below the root, and is refused like the empty path.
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

// Gives each test an empty directory tree of its own, since gtest builds a new fixture object per
// test. Some tests use root_ itself as the pod's root, others a "pod" directory below it, so that
// there is room for files outside the pod that are still cleaned up.
class PodFilesTest : public ::testing::Test {
 protected:
  PodFilesTest() {
    // The process id keeps test processes that run side by side out of each other's directories.
    root_ = fs::temp_directory_path() / fmt::format("pod-files-test-{}", ::getpid());
    volumes_ = root_ / "volumes";
    // Clears what a crashed run with the same process id may have left; otherwise old files could
    // satisfy or upset the checks.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  // remove_all deletes symbolic links without following them, so links made by a test do not lead
  // the clean-up elsewhere.
  ~PodFilesTest() override { fs::remove_all(root_); }
  fs::path root_;
  fs::path volumes_;
};

TEST_F(PodFilesTest, FillsVolumesAndTheServiceAccount) {
  json pod = Pod();
  // JSON has no octal numbers, so modes are written in decimal: 256 is 0400 and 384 is 0600. The
  // Secret takes its mode from defaultMode, the ConfigMap item from its own mode.
  pod["spec"]["volumes"] = json::parse(R"([
    {"name": "scratch", "emptyDir": {}},
    {"name": "creds", "secret": {"secretName": "creds", "defaultMode": 256}},
    {"name": "cfg", "configMap": {"name": "settings", "items": [{"key": "mode", "path": "sub/mode.txt", "mode": 384}]}},
    {"name": "info", "downwardAPI": {"items": [{"path": "labels", "fieldRef": {"fieldPath": "metadata.labels"}},
                                               {"path": "name", "fieldRef": {"fieldPath": "metadata.name"}}]}}
  ])");
  // Container a mounts all four volumes, and b mounts scratch again under another path, which is
  // how the sharing between containers is checked below.
  pod["spec"]["containers"] = json::parse(R"([
    {"name": "a", "volumeMounts": [{"name": "scratch", "mountPath": "/shared"}, {"name": "creds", "mountPath": "/etc/creds"},
                                   {"name": "cfg", "mountPath": "/etc/cfg"}, {"name": "info", "mountPath": "/etc/info"}]},
    {"name": "b", "volumeMounts": [{"name": "scratch", "mountPath": "/data/other"}]}
  ])");
  // The returned Error converts to true on failure, so ASSERT_FALSE means that the files were
  // prepared. The last argument carries the service account's token and the CA certificate, read
  // back at the end of the test.
  ASSERT_FALSE(PreparePodFiles(pod, root_.string(), volumes_.string(), Objects(), {"tok", "PEM"}));
  EXPECT_TRUE(fs::is_directory(root_ / "shared"));
  EXPECT_EQ(Read(root_ / "etc/creds/user"), "alice");
  EXPECT_EQ(fs::status(root_ / "etc/creds/pass").permissions(), fs::perms(0400));
  EXPECT_EQ(Read(root_ / "etc/cfg/sub/mode.txt"), "fast");
  EXPECT_EQ(fs::status(root_ / "etc/cfg/sub/mode.txt").permissions(), fs::perms(0600));
  // An items list selects keys: only "mode" is listed, so "level" must not appear although the
  // ConfigMap has it.
  EXPECT_FALSE(fs::exists(root_ / "etc/cfg/level"));
  // A whole label map is written as one key="value" line per label, with no newline after the last
  // one.
  EXPECT_EQ(Read(root_ / "etc/info/labels"), "app=\"web\"\ntier=\"a\"");
  EXPECT_EQ(Read(root_ / "etc/info/name"), "web-1");
  // The second container's mount of the same volume is the same directory.
  std::ofstream(root_ / "shared/f") << "x";
  EXPECT_EQ(Read(root_ / "data/other/f"), "x");
  // No container asks for this mount. It is filled because the pod does not switch automounting
  // off, and its namespace file comes from the pod's metadata.
  const fs::path account = root_ / "var/run/secrets/kubernetes.io/serviceaccount";
  EXPECT_EQ(Read(account / "token"), "tok");
  EXPECT_EQ(Read(account / "ca.crt"), "PEM");
  EXPECT_EQ(Read(account / "namespace"), "shop");
}

TEST_F(PodFilesTest, RefusesPathsThatLeaveThePod) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(root_ / "pod");
  // A link already inside the pod's root that points out of it. The mount path "/link/m" has no
  // ".." in it, so a check of the text alone would let it through.
  fs::create_symlink(outside, root_ / "pod/link");
  // The first four cases pair a bad volume with the harmless mount path "/m": an item path that
  // climbs, an absolute item path, a climbing ConfigMap key and a climbing downward API path. The
  // fifth index has no entry here and gets an emptyDir, so that only its mount path is at fault.
  const std::vector<std::string> volumes = {
      R"({"name": "v", "configMap": {"name": "settings", "items": [{"key": "mode", "path": "../../escape"}]}})",
      R"({"name": "v", "configMap": {"name": "settings", "items": [{"key": "mode", "path": "/abs"}]}})",
      R"({"name": "v", "configMap": {"name": "evil"}})",
      R"({"name": "v", "downwardAPI": {"items": [{"path": "../n", "fieldRef": {"fieldPath": "metadata.name"}}]}})",
  };
  const std::vector<std::string> mounts = {"/m", "/m", "/m", "/m", "/link/m"};
  for (size_t i = 0; i < mounts.size(); ++i) {
    json pod = Pod();
    // With automounting off, the pod gets no service account directory, which the check for
    // "pod/var" after the loop relies on.
    pod["spec"]["automountServiceAccountToken"] = false;
    pod["spec"]["volumes"] = json::array(
        {i < volumes.size() ? json::parse(volumes[i]) : json{{"name", "v"}, {"emptyDir", json::object()}}});
    pod["spec"]["containers"] =
        json::array({{{"name", "a"}, {"volumeMounts", {{{"name", "v"}, {"mountPath", mounts[i]}}}}}});
    EXPECT_TRUE(
        PreparePodFiles(pod, (root_ / "pod").string(), volumes_.string(), Objects(), {}).Text().size() > 0)
        << i;
  }
  // The errors alone would not show that nothing was written first, so the places a bad path leads
  // to are looked at too. Seen from root_/pod/m, for example, "../../escape" is root_/escape.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(root_ / "escape"));
  EXPECT_FALSE(fs::exists(root_ / "pod/var"));
}

TEST_F(PodFilesTest, ProjectedVolumeGathersItsSources) {
  json pod = Pod();
  // The defaultMode 288 is 0440 and applies to files without a mode of their own, such as the
  // token; "level" sets 420, which is 0644. The absent ConfigMap is optional and is skipped
  // without failing the rest of the volume.
  pod["spec"]["volumes"] = json::parse(R"([{"name": "all", "projected": {"defaultMode": 288, "sources": [
    {"secret": {"name": "creds", "items": [{"key": "user", "path": "creds/user"}]}},
    {"configMap": {"name": "settings", "items": [{"key": "level", "path": "level", "mode": 420}]}},
    {"configMap": {"name": "absent", "optional": true}},
    {"downwardAPI": {"items": [{"path": "name", "fieldRef": {"fieldPath": "metadata.name"}}]}},
    {"serviceAccountToken": {"path": "token", "expirationSeconds": 3600, "audience": "api"}}]}}])");
  pod["spec"]["containers"] =
      json::parse(R"([{"name": "a", "volumeMounts": [{"name": "all", "mountPath": "/var/all"}]}])");
  ASSERT_FALSE(PreparePodFiles(pod, root_.string(), volumes_.string(), Objects(), {"tok", ""}));
  const fs::path v = root_ / "var/all";
  EXPECT_EQ(Read(v / "creds/user"), "alice");
  EXPECT_EQ(Read(v / "level"), "3");
  EXPECT_EQ(Read(v / "name"), "web-1");
  EXPECT_EQ(Read(v / "token"), "tok");
  EXPECT_EQ(fs::status(v / "token").permissions(), fs::perms(0440));
  EXPECT_EQ(fs::status(v / "level").permissions(), fs::perms(0644));
  EXPECT_FALSE(fs::exists(v / "creds/pass"));

  // Sources that cannot be served, or that collide, leave the pod unprepared.
  for (const char* sources : {
           R"([{"configMap": {"name": "settings"}}, {"configMap": {"name": "settings"}}])",
           R"([{"clusterTrustBundle": {"name": "b", "path": "b"}}])",
           R"([{"configMap": {"name": "absent"}}])",
           R"([{"serviceAccountToken": {"path": "../token"}}])",
           R"([{"configMap": {"name": "settings", "items": [{"key": "mode", "path": "..data"}]}}])",
       }) {
    pod["spec"]["volumes"][0]["projected"]["sources"] = json::parse(sources);
    // Clears the mount before each attempt, so that files from an earlier one play no part in the
    // result.
    fs::remove_all(v);
    EXPECT_TRUE(PreparePodFiles(pod, root_.string(), volumes_.string(), Objects(), {"tok", ""})) << sources;
  }
}

TEST_F(PodFilesTest, RefreshSwapsTheFilesAtOnce) {
  std::map<std::string, json> objects = {{"settings", {{"data", {{"mode", "fast"}, {"level", "3"}}}}}};
  // Captures the map by reference, so assigning to objects between calls acts like an update in
  // the API. The resource is ignored, and at() throws for a name other than those in the map.
  ObjectGetter get = [&](const std::string&, const std::string& name) -> Result<json> {
    return objects.at(name);
  };
  json pod = Pod();
  pod["spec"]["volumes"] = json::parse(R"([{"name": "cfg", "configMap": {"name": "settings"}},
    {"name": "info", "downwardAPI": {"items": [{"path": "labels", "fieldRef": {"fieldPath": "metadata.labels"}}]}}])");
  pod["spec"]["containers"] = json::parse(R"([{"name": "a", "volumeMounts": [
    {"name": "cfg", "mountPath": "/cfg"}, {"name": "info", "mountPath": "/info"}]}])");
  ASSERT_FALSE(PreparePodFiles(pod, root_.string(), volumes_.string(), get, {"tok", ""}));
  const fs::path cfg = root_ / "cfg";
  // The files are reached through links: ..data points at a directory holding the current set, and
  // each key is a link of its own. Moving that one link switches the whole set, so a reader does
  // not meet a half-written volume.
  ASSERT_TRUE(fs::is_symlink(cfg / "..data"));
  ASSERT_TRUE(fs::is_symlink(cfg / "mode"));
  const fs::path first = fs::read_symlink(cfg / "..data");

  // Nothing changed: nothing is written.
  ASSERT_FALSE(RefreshPodVolumes(pod, root_.string(), volumes_.string(), get, {"tok", ""}));
  // An unchanged link target shows that no new directory was made for equal contents.
  EXPECT_EQ(fs::read_symlink(cfg / "..data"), first);

  // A key changed, one gone, one new; and a label.
  objects["settings"] = {{"data", {{"mode", "slow"}, {"extra", "e"}}}};
  pod["metadata"]["labels"]["tier"] = "b";
  ASSERT_FALSE(RefreshPodVolumes(pod, root_.string(), volumes_.string(), get, {"tok", ""}));
  EXPECT_EQ(Read(cfg / "mode"), "slow");
  EXPECT_EQ(Read(cfg / "extra"), "e");
  EXPECT_FALSE(fs::exists(cfg / "level"));
  // exists() follows links and would also say no for a dangling one. Looking at the link itself
  // proves that the entry for the removed key is gone, and not merely broken.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(cfg / "level")));
  EXPECT_NE(fs::read_symlink(cfg / "..data"), first);
  EXPECT_FALSE(fs::exists(cfg / first)) << "the old files stay behind";
  EXPECT_EQ(Read(root_ / "info/labels"), "app=\"web\"\ntier=\"b\"");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(cfg)) names.insert(e.path().filename());
  EXPECT_EQ(names.size(), 4u) << "..data, one directory and two links";

  // A change that cannot be read leaves the volume as it was.
  objects["settings"] = {{"binaryData", {{"mode", "!!not base64"}}}};
  EXPECT_TRUE(RefreshPodVolumes(pod, root_.string(), volumes_.string(), get, {"tok", ""}));
  EXPECT_EQ(Read(cfg / "mode"), "slow");

  // A container pointed ..data at the pod's root: the refresh replaces the link, and removes nothing
  // of what it pointed at.
  fs::remove(cfg / "..data");
  // Seen from cfg, ".." is the pod's root. A refresh that deleted the old target of ..data would
  // take the whole root with it, so the labels file of the other volume is read afterwards to show
  // it survived.
  fs::create_symlink("..", cfg / "..data");
  objects["settings"] = {{"data", {{"mode", "again"}}}};
  ASSERT_FALSE(RefreshPodVolumes(pod, root_.string(), volumes_.string(), get, {"tok", ""}));
  EXPECT_EQ(Read(cfg / "mode"), "again");
  EXPECT_EQ(Read(root_ / "info/labels"), "app=\"web\"\ntier=\"b\"");

  const VolumeReferences refs = ReferencesOf(pod);
  // Objects are named as resource/name. The downward API is reported apart, since its data comes
  // from the pod and not from an object to fetch.
  EXPECT_EQ(refs.objects, std::set<std::string>{"configmaps/settings"});
  EXPECT_TRUE(refs.downward);
}

TEST_F(PodFilesTest, SubPathMountsStayInsideTheirVolume) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "secret") << "host file";
  const fs::path pod_root = root_ / "pod";
  fs::create_directories(pod_root);
  json pod = Pod();
  pod["spec"]["automountServiceAccountToken"] = false;
  pod["spec"]["volumes"] = json::parse(R"([{"name": "cfg", "configMap": {"name": "settings"}},
                                           {"name": "work", "emptyDir": {}}])");
  // "work" is mounted only by sub-paths: it lives beside the root.
  pod["spec"]["containers"] = json::parse(R"([{"name": "a"}])");
  // Changes the shared pod and returns a copy of it. After the call with the good mounts, pod
  // itself holds them too, and the MountSubPaths calls below that take pod depend on that.
  auto with_mounts = [&](const json& mounts) {
    pod["spec"]["containers"][0]["volumeMounts"] = mounts;
    return pod;
  };
  // The first mount is a single file of a ConfigMap volume. The second names directories that do
  // not exist yet and have to be created in the emptyDir.
  const json good = json::parse(R"([{"name": "cfg", "mountPath": "/etc/app.conf", "subPath": "mode"},
                                    {"name": "work", "mountPath": "/logs", "subPath": "logs/app"},
                                    {"name": "work", "mountPath": "/inner", "subPath": "inner"}])");
  ASSERT_FALSE(PreparePodFiles(with_mounts(good), pod_root.string(), volumes_.string(), Objects(), {}));
  // The link is placed after the preparation and before the mounts, as a container writing to its
  // volume could do, so MountSubPaths has to judge the volume as it is now.
  fs::create_directories(volumes_ / "work/real");
  fs::create_symlink("real", volumes_ / "work/inner");  // a link that stays inside is fine
  ASSERT_FALSE(MountSubPaths(pod, pod["spec"]["containers"][0], pod_root.string(), volumes_.string()));
  EXPECT_EQ(Read(pod_root / "etc/app.conf"), "fast");
  std::ofstream(pod_root / "logs/x") << "y";
  EXPECT_EQ(Read(volumes_ / "work/logs/app/x"), "y");
  EXPECT_TRUE(fs::is_directory(pod_root / "inner"));
  // Again (the container restarts): the same links are kept.
  EXPECT_FALSE(MountSubPaths(pod, pod["spec"]["containers"][0], pod_root.string(), volumes_.string()));

  fs::create_symlink(outside, volumes_ / "work/out");
  // A relative link is resolved from the directory that holds it: from root_/volumes/work, two
  // steps up give root_, so this one reaches the host file just as the absolute link does.
  fs::create_symlink("../../outside/secret", volumes_ / "work/up");
  struct Case {
    std::string sub, message;
  };
  // The first three sub-paths look harmless and are caught only by resolving the links on the way,
  // including one in the middle of a path. The other three are refused for their text alone.
  const std::vector<Case> cases = {
      {"out", "leads outside the volume"},         {"out/secret", "leads outside the volume"},
      {"up", "leads outside the volume"},          {"../outside", "may not contain '..'"},
      {"a/../../outside", "may not contain '..'"}, {"/etc", "must be relative"},
  };
  // A key the ConfigMap does not have is not made up.
  json missing = with_mounts(json::parse(R"([{"name": "cfg", "mountPath": "/none", "subPath": "absent"}])"));
  EXPECT_NE(MountSubPaths(missing, missing["spec"]["containers"][0], pod_root.string(), volumes_.string())
                .Text()
                .find("does not exist in the volume"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(volumes_ / "cfg/absent"));
  for (const Case& c : cases) {
    // The loop variable refers to an element of the vector, so the pointer difference is its
    // index, and the mount points are named m-0 to m-5.
    json mounts = json::array(
        {{{"name", "work"}, {"mountPath", "/m-" + std::to_string(&c - cases.data())}, {"subPath", c.sub}}});
    const json p = with_mounts(mounts);
    Error e = MountSubPaths(p, p["spec"]["containers"][0], pod_root.string(), volumes_.string());
    EXPECT_NE(e.Text().find(c.message), std::string::npos) << c.sub << ": " << e.Text();
  }
  // A refused mount must not leave a link or an empty directory at its mount point either.
  for (const auto& e : fs::directory_iterator(pod_root)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("m-")) << e.path();
  }
  EXPECT_EQ(Read(outside / "secret"), "host file");
}

}  // namespace
}  // namespace quarvel::tools::kubesim::kubelet
