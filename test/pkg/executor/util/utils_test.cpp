/*
 * Exercises the executor's helpers for waiting with a limit, reading an interval from the
 * environment, decoding a pod spec patch from a file and creating dump files. Time comes from a
 * fake clock, so limits pass without real waiting and dump names are predictable. Files live in a
 * temporary directory that is deleted with the object that owns it. Two tests change environment
 * variables, which belong to the whole process, and must unset them again before they end.
 */
#include "pkg/executor/util/utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "pkg/executor/util/dump_file.h"

namespace quarvel::executor::util {
namespace {

using std::chrono::seconds;

// Owns a directory on disk for the length of a scope. Paths handed out by it are dead once it is
// destroyed, and a copy would delete the same directory a second time.
class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "quarvel-util-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the XXXXXX in place, so it needs a writable buffer that
    // is then kept as the path.
    path_ = mkdtemp(templ.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the caller opens the path. Writing the same name again truncates the old content.
    std::ofstream(p) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(WaitTimeoutTest, ReturnsWhenDoneOrAtTheTimeout) {
  auto clock = std::make_shared<FakeClock>();
  WaitGroup done;
  done.Add(1);
  done.Done();
  // Nothing advances the clock here, so this returns only because the group is already at zero.
  WaitTimeout(done, seconds(30), clock);  // at once

  WaitGroup never;
  never.Add(1);
  // Needs its own thread, since WaitTimeout blocks until the clock is moved below. A future from
  // std::async also blocks in its destructor, so the wait has to end before this scope does.
  auto waiting = std::async(std::launch::async, [&] { WaitTimeout(never, seconds(30), clock); });
  // The timer must be registered before the clock moves. If the 29 s passed first, the limit would
  // be counted from there and the last step of 1 s would not reach it.
  ASSERT_TRUE(clock->WaitForTimers(1));
  clock->Advance(seconds(29));
  // At 29 of 30 s the call must still be blocked. The 20 ms are real time, enough to notice an
  // early return.
  EXPECT_EQ(std::future_status::timeout, waiting.wait_for(std::chrono::milliseconds(20)));
  clock->Advance(seconds(1));
  EXPECT_EQ(std::future_status::ready, waiting.wait_for(seconds(10)));
}

// The variable prefixed with the upper-cased type wins over the general one, and the default of 5
// comes last. Text that does not read as an unsigned 32-bit number counts as unset, so "word"
// falls through to the general 7.
TEST(GetObjectReaperIntervalTest, FirstVariableThatReads) {
  struct Case {
    const char* per_type;
    const char* general;
    uint32_t want;
  };
  // The range ends at 4294967295, which is taken, while 4294967296 and -1 fall back to 5. Zero
  // does read as a number but comes back as 1, not as the default.
  for (const Case& c : {Case{nullptr, nullptr, 5}, Case{"word", "7", 7}, Case{"3", "7", 3},
                        Case{"-1", nullptr, 5}, Case{"4294967296", nullptr, 5},
                        Case{"4294967295", nullptr, 4294967295u}, Case{"", "9", 9}, Case{"0", nullptr, 1}}) {
    if (c.per_type) setenv("POOLMGR_OBJECT_REAPER_INTERVAL", c.per_type, 1);
    if (c.general) setenv("OBJECT_REAPER_INTERVAL", c.general, 1);
    EXPECT_EQ(c.want, GetObjectReaperInterval(log::Logger(), "poolmgr", 5))
        << (c.per_type ? c.per_type : "unset") << " " << (c.general ? c.general : "unset");
    // Without this a value would leak into the next round, where a null pointer means the variable
    // is unset.
    unsetenv("POOLMGR_OBJECT_REAPER_INTERVAL");
    unsetenv("OBJECT_REAPER_INTERVAL");
  }
}

// Every kind of nested record a runtime patch sets in practice, spelt right; quantities, int-or-string ports
// and map values are values, not records.
constexpr const char* kNestedPatch = R"(
volumes:
- name: cfg
  configMap: {name: c, items: [{key: k, path: p}], defaultMode: 420}
- name: scratch
  emptyDir: {medium: Memory, sizeLimit: 64Mi}
- name: proj
  projected:
    sources:
    - serviceAccountToken: {path: token, expirationSeconds: 600}
containers:
- name: fn
  env:
  - name: A
    valueFrom: {secretKeyRef: {name: s, key: k, optional: true}}
  envFrom:
  - prefix: P_
    configMapRef: {name: c}
  ports: [{name: http, containerPort: 8888, protocol: TCP}]
  resources: {limits: {cpu: 250m, memory: 128Mi}, requests: {cpu: 100m}}
  livenessProbe:
    httpGet: {path: /healthz, port: http, httpHeaders: [{name: X, value: y}]}
    periodSeconds: 5
  readinessProbe:
    tcpSocket: {port: 8888}
  lifecycle:
    preStop: {exec: {command: [sh, -c, sleep 1]}}
  securityContext:
    capabilities: {add: [NET_ADMIN], drop: [ALL]}
    runAsNonRoot: true
  volumeMounts: [{name: cfg, mountPath: /cfg, readOnly: true}]
securityContext: {runAsUser: 1000, fsGroup: 2000, seccompProfile: {type: RuntimeDefault}}
affinity:
  nodeAffinity:
    requiredDuringSchedulingIgnoredDuringExecution:
      nodeSelectorTerms:
      - matchExpressions: [{key: zone, operator: In, values: [a]}]
  podAntiAffinity:
    preferredDuringSchedulingIgnoredDuringExecution:
    - weight: 1
      podAffinityTerm:
        labelSelector: {matchLabels: {app: fn}}
        topologyKey: kubernetes.io/hostname
tolerations: [{key: k, operator: Exists, effect: NoSchedule, tolerationSeconds: 30}]
nodeSelector: {disk: ssd}
imagePullSecrets: [{name: reg}]
)";

// Decoding is strict at every depth the cases reach, so a misspelt key fails the whole patch and
// is named in the error.
TEST(GetSpecFromConfigMapTest, StrictDecoding) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string error;  // "" for success
  };
  // Keys are matched by exact case: emptydir is refused although emptyDir is known. Sources and
  // probe actions sit directly in their parent, as configMap does in a volume and httpGet in a
  // probe, so wrappers named volumeSource or handler are unknown keys. A key given twice is
  // already refused by the YAML step.
  const std::vector<Case> cases = {
      {"nodeName: n1\ncontainers:\n- name: fn\n  image: x\n  tty: true\nterminationGracePeriodSeconds: 5\n",
       ""},
      {"nodeNmae: n1\n", "json: unknown field \"nodeNmae\""},
      {"containers:\n- name: fn\n  imagePullPolcy: Always\n", "json: unknown field \"imagePullPolcy\""},
      // A whole patch with every kind of nested record spelled right is accepted as written.
      {kNestedPatch, ""},
      // One misspelt key at each depth that used to slip through.
      {"volumes:\n- name: v\n  configMap:\n    nme: c\n", "json: unknown field \"nme\""},
      {"volumes:\n- name: v\n  emptydir: {}\n", "json: unknown field \"emptydir\""},
      {"volumes:\n- name: v\n  volumeSource: {}\n", "json: unknown field \"volumeSource\""},
      {"containers:\n- name: fn\n  readinessProbe:\n    httpGet:\n      prot: 80\n",
       "json: unknown field \"prot\""},
      {"containers:\n- name: fn\n  livenessProbe:\n    handler: {}\n", "json: unknown field \"handler\""},
      {"containers:\n- name: fn\n  env:\n  - name: A\n    valueFrom:\n      secretKeyRef:\n        nam: s\n",
       "json: unknown field \"nam\""},
      {"containers:\n- name: fn\n  envFrom:\n  - configMapRef:\n      name: c\n    prefx: P_\n",
       "json: unknown field \"prefx\""},
      {"containers:\n- name: fn\n  resources:\n    limit:\n      cpu: 1\n", "json: unknown field \"limit\""},
      {"containers:\n- name: fn\n  securityContext:\n    capabilities:\n      ad: [NET_ADMIN]\n",
       "json: unknown field \"ad\""},
      {"containers:\n- name: fn\n  ports:\n  - containerPort: 80\n    proto: TCP\n",
       "json: unknown field \"proto\""},
      {"initContainers:\n- name: i\n  lifecycle:\n    preStop:\n      exec:\n        cmd: [x]\n",
       "json: unknown field \"cmd\""},
      {"securityContext:\n  runAsUsr: 1\n", "json: unknown field \"runAsUsr\""},
      {"affinity:\n  nodeAffinity:\n    requiredDuringSchedulingIgnoredDuringExecution:\n"
       "      nodeSelectorTerms:\n      - matchExpression: []\n",
       "json: unknown field \"matchExpression\""},
      {"affinity:\n  podAntiAffinity:\n    preferredDuringSchedulingIgnoredDuringExecution:\n    - weight: "
       "1\n"
       "      podAffinityTerm:\n        labelSelector:\n          matchLabel: {a: b}\n",
       "json: unknown field \"matchLabel\""},
      {"tolerations:\n- key: k\n  effects: NoSchedule\n", "json: unknown field \"effects\""},
      {"imagePullSecrets:\n- nam: s\n", "json: unknown field \"nam\""},
      // A record where an object belongs, and a single record where a list belongs.
      {"containers:\n- name: fn\n  livenessProbe: yes-please\n",
       "json: cannot unmarshal string into v1.Probe"},
      {"volumes:\n  name: v\n", "json: cannot unmarshal object into []v1.Volume"},
      {"nodeName: a\nnodeName: b\n", "yaml: key \"nodeName\" already set in map"},
      {"nodeName: [unclosed\n", "yaml: line"},
  };
  for (const Case& c : cases) {
    Result<nlohmann::json> spec = GetSpecFromConfigMap(dir.File("patch.yaml", c.content));
    if (c.error.empty() && c.content == kNestedPatch) {
      ASSERT_TRUE(spec.ok()) << spec.error().Text();
      EXPECT_EQ("250m", (*spec)["containers"][0]["resources"]["limits"]["cpu"]);
      // The port keeps the type it was written with, the name http here, since the field takes a
      // number or a string.
      EXPECT_EQ("http", (*spec)["containers"][0]["livenessProbe"]["httpGet"]["port"]);
    } else if (c.error.empty()) {
      ASSERT_TRUE(spec.ok()) << spec.error().Text();
      EXPECT_EQ("n1", (*spec)["nodeName"]);
      EXPECT_EQ(true, (*spec)["containers"][0]["tty"]);
      EXPECT_EQ(5, (*spec)["terminationGracePeriodSeconds"]);
    } else {
      ASSERT_FALSE(spec.ok()) << c.content;
      // Only the start is compared, because a YAML syntax error goes on with a position and
      // details after "yaml: line".
      EXPECT_TRUE(spec.error().Text().starts_with(c.error)) << spec.error().Text();
    }
  }
  Result<nlohmann::json> missing = GetSpecFromConfigMap(dir.path() + "/none.yaml");
  ASSERT_FALSE(missing.ok());
  // Callers can tell a missing file from a bad one by the error's identity, without reading its
  // text.
  EXPECT_TRUE(Is(missing.error(), FileNotExist()));
}

TEST(CreateDumpFileTest, PrivateFileInAPrivateDirectory) {
  TempDir dir;
  // Has to come after the TempDir is made, whose own location also depends on TMPDIR.
  setenv("TMPDIR", dir.path().c_str(), 1);
  auto clock = std::make_shared<FakeClock>();
  Result<DumpFile> a = CreateDumpFile(log::Logger(), *clock);
  Result<DumpFile> b = CreateDumpFile(log::Logger(), *clock);
  // Unset before the assertions, since a failing ASSERT leaves the test at once and would keep the
  // variable set.
  unsetenv("TMPDIR");
  ASSERT_TRUE(a.ok()) << a.error().Text();
  ASSERT_TRUE(b.ok()) << b.error().Text();
  // The clock is not moved between the two calls, so both file names carry 1700000000 and only the
  // six random characters of the directory differ.
  const std::regex shape(dir.path() + "/quarvel-dump-[A-Za-z0-9]{6}/quarvel-dump-1700000000\\.txt");
  EXPECT_TRUE(std::regex_match(a->path, shape)) << a->path;
  // Two dumps in one second no longer share (and truncate) one file.
  EXPECT_NE(a->path, b->path);
  struct stat st {};
  ASSERT_EQ(0, stat(a->path.c_str(), &st));
  // The mask drops the file type bits of st_mode and leaves the permissions: owner only, here and
  // for the directory.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, stat(std::filesystem::path(a->path).parent_path().c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  *a->out << "hello";
  // Closing flushes the buffer; without it the read below could find an empty file.
  a->out->close();
  std::ifstream in(a->path);
  std::string text;
  in >> text;
  EXPECT_EQ("hello", text);
}

}  // namespace
}  // namespace quarvel::executor::util
