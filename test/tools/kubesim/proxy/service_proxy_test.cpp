#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/http/client/client.h"
#include "lib/http/hosts_file.h"
#include "test/lib/http/client/test_util.h"
#include "test/tools/kubesim/sim_fixture.h"

namespace quarvel::tools::kubesim::testing {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// A blocking TCP connection with two-second reads: enough to tell forwarded, refused and closed apart.
class Conn {
 public:
  Conn(const std::string& ip, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) connect_errno_ = errno;
  }
  ~Conn() { ::close(fd_); }
  int connect_errno() const { return connect_errno_; }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(size_t(n));
    }
    return true;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Reads until the peer ends; "reset" or "timeout" when it does not end cleanly.
  std::string ReadToEnd() {
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n == 0) return out;
      if (n < 0) return errno == ECONNRESET ? "reset" : "timeout";
      out.append(buf, size_t(n));
    }
  }

 private:
  int fd_ = -1;
  int connect_errno_ = 0;
};

// Waits (fifteen seconds at most: the proxy test also runs under the sanitizers on a busy CI machine) for
// `pred`.
template <typename Pred>
bool WaitUntil(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

class ServiceProxyTest : public SimTest {
 protected:
  ServiceProxyTest() {
    dir_ = fs::temp_directory_path() / ("quarvel-proxy-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    hosts_ = (dir_ / "hosts").string();
  }
  ~ServiceProxyTest() override {
    ::unsetenv(http::kHostsFileEnv);
    StopSim();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void SetUp() override {
    Options o;
    o.endpoints_controller = true;
    o.service_proxy = true;
    o.hosts_file = hosts_;
    StartSim(std::move(o));
  }

  // A pod's program: an HTTP server on the pod's own address that answers with the pod's name.
  uint16_t Backend(const std::string& name, const std::string& ip) {
    http::ServerOptions so;
    so.address = ip + ":0";
    so.handler = [name](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
      (co_await w.Write(name)).IgnoreError();
    };
    auto s = http::Server::Listen(io_.io(), std::move(so));
    EXPECT_TRUE(s.ok()) << s.error().Text();
    backends_.push_back(std::move(s).value());
    return backends_.back()->port();
  }
  // Plays the kubelet: a running pod at `ip` whose container port "http" is `port`.
  void Pod(const std::string& ns, const std::string& name, const std::string& ip, uint16_t port, bool ready) {
    json container = {{"name", "c"}, {"image", "x"}};
    container["ports"] = json::array({{{"name", "http"}, {"containerPort", port}}});
    json pod = {{"metadata", {{"name", name}, {"labels", {{"app", "web"}}}}}};
    pod["spec"] = {{"nodeName", "kubesim"}, {"containers", json::array({container})}};
    MustCreate("/api/v1/namespaces/" + ns + "/pods", pod);
    Ready(ns, name, ip, ready);
  }
  void Ready(const std::string& ns, const std::string& name, const std::string& ip, bool ready) {
    json status = {{"phase", "Running"}, {"podIP", ip}};
    status["conditions"] = json::array({{{"type", "Ready"}, {"status", ready ? "True" : "False"}}});
    Reply r = client().Patch("/api/v1/namespaces/" + ns + "/pods/" + name + "/status", {{"status", status}},
                             "application/merge-patch+json");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // A Service "web" on port 8080 to the pods' "http" port; its cluster IP.
  std::string Service(const std::string& ns) {
    json svc = {{"metadata", {{"name", "web"}}}};
    svc["spec"]["selector"] = {{"app", "web"}};
    svc["spec"]["ports"] = json::array({{{"port", 8080}, {"targetPort", "http"}}});
    svc = MustCreate("/api/v1/namespaces/" + ns + "/services", svc);
    return svc["spec"].value("clusterIP", "");
  }
  std::string Hosts() {
    std::ifstream in(hosts_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // A GET through lib/http's client on a fresh connection: the body, or "error".
  std::string Get(const std::string& url) {
    auto resp = io_.Run(client_->Get(Context::Background(), url));
    if (!resp.ok()) return "error";
    return io_.Run(http::testutil::ReadBody(resp->body));
  }

  fs::path dir_;
  std::string hosts_;
  http::testutil::IoThreads io_;
  std::vector<std::unique_ptr<http::Server>> backends_;
  http::ClientPtr client_ = *http::Client::Make(
      io_.executor(),
      {.connect_timeout = std::chrono::seconds(2), .disable_keep_alive = true, .proxy = nullptr});
};

TEST_F(ServiceProxyTest, ServiceAnswersUnderItsNamesInTurns) {
  Pod("team", "web-a", "127.21.0.1", Backend("a", "127.21.0.1"), true);
  Pod("team", "web-b", "127.21.0.2", Backend("b", "127.21.0.2"), true);
  const std::string ip = Service("team");
  ASSERT_TRUE(WaitUntil([&] { return Hosts().find(ip + " web.team ") != std::string::npos; })) << Hosts();
  EXPECT_THAT(Hosts(), HasSubstr(ip + " web.team web.team.svc web.team.svc.cluster.local\n"));

  ::setenv(http::kHostsFileEnv, hosts_.c_str(), 1);
  std::set<std::string> seen;
  ASSERT_TRUE(WaitUntil([&] { return Get("http://web.team:8080/") != "error"; }))
      << "the Service never answered";
  for (const char* name : {"web.team", "web.team.svc", "web.team.svc.cluster.local", "web.team"}) {
    const std::string body = Get(fmt::format("http://{}:8080/", name));
    EXPECT_THAT(body, ::testing::AnyOf("a", "b")) << name;
    seen.insert(body);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"a", "b"})) << "each endpoint in turn";
}

TEST_F(ServiceProxyTest, ForwardsToWhatIsReadyAndRefusesWithoutEndpoints) {
  const std::string ip = Service("default");
  const std::string url = "http://" + ip + ":8080/";
  // Listening, with nobody to forward to: the connection is taken and dropped at once.
  ASSERT_TRUE(WaitUntil([&] { return Conn(ip, 8080).connect_errno() == 0; }));
  {
    Conn c(ip, 8080);
    EXPECT_EQ(c.ReadToEnd(), "reset");
  }
  Pod("default", "web-a", "127.21.0.1", Backend("a", "127.21.0.1"), false);
  Pod("default", "web-b", "127.21.0.2", Backend("b", "127.21.0.2"), false);
  EXPECT_EQ(Get(url), "error") << "not ready, not forwarded to";

  struct Step {
    const char* what;
    bool a_ready, b_ready;
    std::string want;
  };
  const Step steps[] = {
      {"a ready", true, false, "a"},
      {"b ready instead", false, true, "b"},
      {"neither", false, false, "error"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    Ready("default", "web-a", "127.21.0.1", s.a_ready);
    Ready("default", "web-b", "127.21.0.2", s.b_ready);
    // New connections follow; a few in a row must all agree once the change is through.
    EXPECT_TRUE(WaitUntil([&] { return Get(url) == s.want && Get(url) == s.want && Get(url) == s.want; }))
        << "last: " << Get(url);
  }
}

TEST_F(ServiceProxyTest, BytesBothWaysWithHalfClose) {
  // A pod that reads its request to the end, then answers with all of it and hangs up: it only answers
  // once the client's end of writing has come through.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.21.0.3", &a.sin_addr);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  socklen_t len = sizeof(a);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread echo([lfd] {
    // Connections that bring nothing (probes of the listener) are dropped; the first with data is
    // answered.
    for (;;) {
      const int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      std::string got;
      char buf[65536];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) got.append(buf, size_t(n));
      for (size_t off = 0; off < got.size();) {
        n = ::send(fd, got.data() + off, got.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += size_t(n);
      }
      ::close(fd);
      if (!got.empty()) return;
    }
  });
  Pod("default", "echo", "127.21.0.3", ntohs(a.sin_port), true);
  const std::string ip = Service("default");
  ASSERT_TRUE(WaitUntil(
      [&] { return client().Get("/api/v1/namespaces/default/endpoints/web").Json().contains("subsets"); }));
  ASSERT_TRUE(WaitUntil([&] { return Conn(ip, 8080).connect_errno() == 0; }));

  std::string data(3 << 20, '\0');  // far more than the proxy's buffers hold
  for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + (i * 7) % 26);
  // The first connections may have been refused while the endpoint was on its way: the echo thread
  // takes the first that comes through.
  ASSERT_TRUE(WaitUntil([&] {
    Conn c(ip, 8080);
    std::thread writer([&] {
      c.Send(data);
      c.ShutdownWrite();
    });
    const std::string back = c.ReadToEnd();
    writer.join();
    if (back == "reset") return false;
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
    return true;
  }));
  echo.join();
  ::close(lfd);
}

TEST_F(ServiceProxyTest, GoneServiceStopsListeningAndShutdownClosesIdleConnections) {
  Pod("default", "web-a", "127.21.0.1", Backend("a", "127.21.0.1"), true);
  const std::string ip = Service("default");
  ASSERT_TRUE(WaitUntil([&] { return Get("http://" + ip + ":8080/") == "a"; }));

  Conn idle(ip, 8080);  // established, forwarded, silent
  ASSERT_EQ(idle.connect_errno(), 0);
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));

  ASSERT_EQ(client().Delete("/api/v1/namespaces/default/services/web").status, 200);
  EXPECT_TRUE(WaitUntil([&] { return Conn(ip, 8080).connect_errno() == ECONNREFUSED; }));
  EXPECT_TRUE(WaitUntil([&] { return Hosts().find("web.default") == std::string::npos; })) << Hosts();

  StopSim();
  const std::string rest = idle.ReadToEnd();
  EXPECT_THAT(rest, ::testing::Not("timeout")) << "the connection was closed, not left open";
}

}  // namespace
}  // namespace quarvel::tools::kubesim::testing
