// The kubesim binary as scripts and the stand-in pods meet it: a Deployment's Service answers under its
// name through lib/http with nothing turned on but --hosts-file and an image rule, and SIGTERM still ends
// it cleanly, its temporary directories (the pods') removed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "lib/http/client/client.h"
#include "lib/http/hosts_file.h"
#include "test/lib/http/client/test_util.h"
#include "test/support/test_paths.h"
#include "test/tools/kubesim/sim_fixture.h"

namespace quarvel::tools::kubesim::testing {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(KubesimBinaryTest, ServiceAnswersUnderItsNameThroughTheHttpClient) {
  const fs::path dir = fs::temp_directory_path() / ("kubesim-services-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string log = (dir / "sim.log").string(), hosts = (dir / "hosts").string();
  const fs::path tmp = dir / "tmp";
  fs::create_directories(tmp);
  const pid_t pid = fork();
  if (pid == 0) {
    ::setenv("TMPDIR", tmp.c_str(), 1);
    FILE* f = std::freopen(log.c_str(), "w", stderr);
    (void)f;
    const std::string kubeconfig = (dir / "kubeconfig").string();
    const std::string runtime = std::string("runtime=") + STANDIN_RUNTIME;
    execl(KUBESIM_BINARY, "kubesim", "--port", "0", "--kubeconfig", kubeconfig.c_str(), "--hosts-file",
          hosts.c_str(), "--image", runtime.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  uint16_t port = 0;
  const std::regex listening("kubesim listening on http://127\\.0\\.0\\.1:([0-9]+)");
  for (int i = 0; i < 200 && port == 0; ++i) {
    std::smatch m;
    const std::string text = ReadFile(log);
    if (std::regex_search(text, m, listening)) {
      port = uint16_t(std::stoi(m[1]));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_NE(port, 0) << ReadFile(log);

  // Every part of the binary at work: the Deployment's controller makes the pods, the kubelet runs the
  // stand-in runtime in them on their own addresses, Endpoints follow their readiness, the proxy forwards.
  http::testutil::IoThreads io;
  Client api(port);
  json container = {{"name", "c"}, {"image", "runtime"}};
  container["ports"] = json::array({{{"name", "http"}, {"containerPort", 8888}}});
  container["readinessProbe"] = {{"httpGet", {{"path", "/healthz"}, {"port", 8888}}}, {"periodSeconds", 1}};
  json deployment = {{"metadata", {{"name", "web"}}}};
  deployment["spec"] = {{"replicas", 2}, {"selector", {{"matchLabels", {{"app", "web"}}}}}};
  deployment["spec"]["template"] = {{"metadata", {{"labels", {{"app", "web"}}}}},
                                    {"spec", {{"containers", json::array({container})}}}};
  ASSERT_EQ(api.Post("/apis/apps/v1/namespaces/default/deployments", deployment).status, 201);
  json svc = {{"metadata", {{"name", "web"}}}};
  svc["spec"]["selector"] = {{"app", "web"}};
  svc["spec"]["ports"] = json::array({{{"port", 8080}, {"targetPort", "http"}}});
  ASSERT_EQ(api.Post("/api/v1/namespaces/default/services", svc).status, 201);

  ::setenv(http::kHostsFileEnv, hosts.c_str(), 1);
  auto client = *http::Client::Make(
      io.executor(),
      {.connect_timeout = std::chrono::seconds(2), .disable_keep_alive = true, .proxy = nullptr});
  // The runtime answers every path with 503 "not specialized" until a function is loaded into it.
  const std::string expected = "not specialized";
  std::string body;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (body.find(expected) == std::string::npos && std::chrono::steady_clock::now() < end) {
    auto resp = io.Run(client->Get(Context::Background(), "http://web.default:8080/"));
    body = resp.ok() ? io.Run(http::testutil::ReadBody(resp->body)) : resp.error().Text();
    if (body.find(expected) == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::unsetenv(http::kHostsFileEnv);
  EXPECT_THAT(body, ::testing::HasSubstr(expected)) << "hosts file:\n" << ReadFile(hosts) << ReadFile(log);

  ::kill(pid, SIGTERM);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << ReadFile(log);
  std::string left;
  for (const auto& e : fs::directory_iterator(tmp)) left += e.path().filename().string() + " ";
  EXPECT_EQ(left, "");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quarvel::tools::kubesim::testing
