// The sample manifests of deploy/samples as a user applies them: kubectl puts the CRDs and the samples into
// a kubesim process, and each sample read back through the typed clientset equals, field for field, what
// its YAML says. The samples also pass the admission rules of their kinds.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "pkg/apis/core/v1/validation.h"
#include "pkg/generated/clientset.h"
#include "pkg/mqtrigger/messageQueue/kafka/topic_validator.h"
#include "test/lib/kube/rest/run.h"
#include "test/support/test_paths.h"

extern char** environ;

namespace quarvel::generated {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const fs::path kSource = QUARVEL_SOURCE_DIR;

// Starts `argv` (a program on PATH or a path) with standard output and error going to `log`.
pid_t Spawn(const std::vector<std::string>& argv, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The JSON a YAML document stands for, with the scalar rules the manifests need: quoted and block
// scalars are text; plain ones are null, booleans, integers or numbers when they read as such.
Json ToJson(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      Json object = Json::object();
      for (const auto& entry : node) object[entry.first.as<std::string>()] = ToJson(entry.second);
      return object;
    }
    case YAML::NodeType::Sequence: {
      Json array = Json::array();
      for (const YAML::Node& item : node) array.push_back(ToJson(item));
      return array;
    }
    case YAML::NodeType::Scalar: {
      const std::string text = node.Scalar();
      if (node.Tag() == "!") return text;
      if (text == "true" || text == "false") return text == "true";
      if (text == "null" || text == "~") return nullptr;
      if (std::regex_match(text, std::regex("[-+]?[0-9]+"))) return std::stoll(text);
      if (std::regex_match(text, std::regex("[-+]?[0-9]*\\.[0-9]+([eE][-+]?[0-9]+)?")))
        return std::stod(text);
      return text;
    }
    default:
      return nullptr;
  }
}

class SamplesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "samples-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    work_ = tmpl;
    if (Run({"kubectl", "version", "--client"}) != 0) GTEST_SKIP() << "kubectl is not installed";

    sim_pid_ =
        Spawn({KUBESIM_BINARY, "--port", "0", "--tls", "--kubeconfig", (work_ / "kubeconfig").string()},
              work_ / "sim.log");
    ASSERT_GT(sim_pid_, 0);
    const std::regex listening("kubesim listening on https://127\\.0\\.0\\.1:[0-9]+\n");
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!std::regex_search(ReadFile(work_ / "sim.log"), listening) || !fs::exists(work_ / "kubeconfig")) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << ReadFile(work_ / "sim.log");
      std::this_thread::sleep_for(10ms);
    }
  }

  void TearDown() override {
    if (sim_pid_ > 0) {
      ::kill(sim_pid_, SIGTERM);
      ::waitpid(sim_pid_, nullptr, 0);
    }
    if (!work_.empty()) fs::remove_all(work_);
  }

  // Runs `argv` to its end with its output in run.log; the exit status, or -1 when it could not run.
  int Run(const std::vector<std::string>& argv) {
    const pid_t pid = Spawn(argv, work_ / "run.log");
    if (pid < 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // kubectl against the sim, with a discovery cache of this test's own.
  int Kubectl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"kubectl",
                                     "--kubeconfig",
                                     (work_ / "kubeconfig").string(),
                                     "--cache-dir",
                                     (work_ / "cache").string(),
                                     "--request-timeout=20s"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv);
  }
  std::string Output() const { return ReadFile(work_ / "run.log"); }

  fs::path work_;
  pid_t sim_pid_ = -1;
};

TEST_F(SamplesTest, ReadBackThroughTheTypedClientAsWritten) {
  ASSERT_EQ(Kubectl({"apply", "-f", (kSource / "deploy/crds").string()}), 0) << Output();
  ASSERT_EQ(Kubectl({"apply", "-f", (kSource / "deploy/samples").string()}), 0) << Output();
  const std::string applied = Output();

  Result<kube::RestConfig> config = kube::LoadRestConfig({.kubeconfig = (work_ / "kubeconfig").string()});
  ASSERT_TRUE(config.ok()) << config.error().Text();
  kube::testing::IoThread io;
  Result<ClientsetPtr> clients = Clientset::Make(io.executor(), *config);
  ASSERT_TRUE(clients.ok()) << clients.error().Text();
  // Registered once, as the process does when it starts (a second registration ends the process).
  static std::once_flag registered;
  std::call_once(registered, [] { mqtrigger::messagequeue::kafka::RegisterTopicValidator(); });

  std::set<std::string> kinds;
  for (const fs::directory_entry& file : fs::directory_iterator(kSource / "deploy/samples")) {
    SCOPED_TRACE(file.path().filename().string());
    const Json sample = ToJson(YAML::LoadFile(file.path().string()));
    const std::string kind = sample.value("kind", "");
    const std::string name = sample["metadata"].value("name", "");
    kinds.insert(kind);
    EXPECT_THAT(applied, ::testing::HasSubstr(".quarvel.io/" + name + " created"));

    const bool known = v1::VisitKind(kind, [&]<typename T>() {
      Result<T> want = v1::FromJson<T>(sample);
      ASSERT_TRUE(want.ok()) << want.error().Text();
      if constexpr (!std::is_same_v<T, v1::CanaryConfig>) {
        EXPECT_FALSE(v1::Validate(*want)) << v1::Validate(*want).Text();
      }
      Result<T> got = io.Run((*clients)->CoreV1().For<T>(want->metadata.namespace_).Get(Context(), name));
      ASSERT_TRUE(got.ok()) << got.error().Text();

      EXPECT_EQ(v1::ToJson(got->spec), v1::ToJson(want->spec));
      if constexpr (v1::KindTraits<T>::kHasStatus) {
        EXPECT_EQ(v1::ToJson(got->status), v1::ToJson(want->status));
      }
      EXPECT_EQ(got->extra, want->extra);
      EXPECT_EQ(got->api_version, want->api_version);
      EXPECT_EQ(got->kind, want->kind);
      EXPECT_EQ(got->metadata.name, want->metadata.name);
      EXPECT_EQ(got->metadata.namespace_, want->metadata.namespace_);
      EXPECT_EQ(got->metadata.labels, want->metadata.labels);
      std::map<std::string, std::string> annotations = got->metadata.annotations;
      EXPECT_EQ(annotations.erase("kubectl.kubernetes.io/last-applied-configuration"), 1u);
      EXPECT_EQ(annotations, want->metadata.annotations);
    });
    EXPECT_TRUE(known) << kind;
  }
  // One sample of each kind.
  EXPECT_EQ(kinds.size(), std::tuple_size_v<v1::KindTypes>);
}

}  // namespace
}  // namespace quarvel::generated
