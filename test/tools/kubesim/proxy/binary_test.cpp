// The kubesim binary as scripts and the stand-in pods meet it: its Services answer under their names
// through lib/http with nothing turned on but --hosts-file, and SIGTERM still ends it cleanly.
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
  const pid_t pid = fork();
  if (pid == 0) {
    FILE* f = std::freopen(log.c_str(), "w", stderr);
    (void)f;
    const std::string kubeconfig = (dir / "kubeconfig").string();
    execl(KUBESIM_BINARY, "kubesim", "--port", "0", "--kubeconfig", kubeconfig.c_str(), "--hosts-file",
          hosts.c_str(), static_cast<char*>(nullptr));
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

  // The pod's program, on the pod's address; the test plays the kubelet that would have started it.
  http::testutil::IoThreads io;
  http::ServerOptions so;
  so.address = "127.20.0.1:0";
  so.handler = [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
    co_await w.Write("from the pod");
  };
  auto backend = http::Server::Listen(io.io(), std::move(so));
  ASSERT_TRUE(backend.ok()) << backend.error().Text();
  Client api(port);
  json container = {{"name", "c"}, {"image", "x"}};
  container["ports"] = json::array({{{"name", "http"}, {"containerPort", (*backend)->port()}}});
  json pod = {{"metadata", {{"name", "web-1"}, {"labels", {{"app", "web"}}}}}};
  pod["spec"] = {{"nodeName", "kubesim"}, {"containers", json::array({container})}};
  ASSERT_EQ(api.Post("/api/v1/namespaces/default/pods", pod).status, 201);
  json status = {{"phase", "Running"}, {"podIP", "127.20.0.1"}};
  status["conditions"] = json::array({{{"type", "Ready"}, {"status", "True"}}});
  ASSERT_EQ(api.Patch("/api/v1/namespaces/default/pods/web-1/status", {{"status", status}},
                      "application/merge-patch+json")
                .status,
            200);
  json svc = {{"metadata", {{"name", "web"}}}};
  svc["spec"]["selector"] = {{"app", "web"}};
  svc["spec"]["ports"] = json::array({{{"port", 8080}, {"targetPort", "http"}}});
  ASSERT_EQ(api.Post("/api/v1/namespaces/default/services", svc).status, 201);

  ::setenv(http::kHostsFileEnv, hosts.c_str(), 1);
  auto client = *http::Client::Make(
      io.executor(),
      {.connect_timeout = std::chrono::seconds(2), .disable_keep_alive = true, .proxy = nullptr});
  std::string body;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (body != "from the pod" && std::chrono::steady_clock::now() < end) {
    auto resp = io.Run(client->Get(Context::Background(), "http://web.default:8080/"));
    body = resp.ok() ? io.Run(http::testutil::ReadBody(resp->body)) : resp.error().Text();
    if (body != "from the pod") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::unsetenv(http::kHostsFileEnv);
  EXPECT_EQ(body, "from the pod") << "hosts file:\n" << ReadFile(hosts);

  ::kill(pid, SIGTERM);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << ReadFile(log);
  (*backend)->Close();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quarvel::tools::kubesim::testing
