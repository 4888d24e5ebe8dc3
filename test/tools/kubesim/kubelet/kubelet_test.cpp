// The kubelet inside kubesim, driven through the API like any client: pods of the stand-in runtime and of
// small shell scripts become processes on their own addresses, report status and events, are probed,
// restarted, deleted gracefully and measured.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "lib/core/base64.h"
#include "lib/core/io_pool.h"
#include "lib/kube/config/config.h"
#include "lib/kube/rest/client.h"
#include "lib/kube/rest/errors.h"
#include "lib/kube/rest/resource.h"
#include "test/support/scoped_env.h"
#include "test/support/test_paths.h"
#include "tools/kubesim/apiserver/tls.h"
#include "tools/kubesim/kubelet/probe.h"
#include "tools/kubesim/kubesim.h"

namespace quarvel::tools::kubesim {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A missing or unreadable file gives an empty string, the same as an empty file. The polling loops
// rely on this: they read paths that a container may not have written yet.
std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True when the process is gone (or a zombie nobody reaps any more).
bool Gone(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!std::getline(in, stat)) return true;
  // The stat line looks like "123 (name) S 1 123 ...". The name may itself contain spaces or ")",
  // so the last ")" is sought; the state letter stands two characters after it.
  const size_t close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// Every process whose process group is `pgid`.
std::set<pid_t> GroupMembers(pid_t pgid) {
  std::set<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Processes are the entries of /proc with a numeric name; the others are skipped.
    if (name.empty() || !isdigit(name[0])) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    // A process can end between the listing and this read. It then no longer counts as a member.
    if (!std::getline(in, stat)) continue;
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name come state, parent pid and process group: "S 1 123" gives a pgrp of 123.
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    fields >> state >> ppid >> pgrp;
    // Zombies are left out: they have ended and merely wait to be reaped.
    if (pgrp == pgid && state != "Z") out.insert(pid_t(std::stol(name)));
  }
  return out;
}

// The status line of a GET of `path` at ip:port ("" when nothing answered).
std::string StatusLine(const std::string& ip, uint16_t port, const std::string& path) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  // With an error code the calls do not throw. A refused connection ends the function early, and
  // the end of stream that finishes the read is also reported here, where it is expected and
  // ignored.
  boost::system::error_code ec;
  s.connect({asio::ip::make_address(ip), port}, ec);
  if (ec) return "";
  asio::write(s, asio::buffer("GET " + path + " HTTP/1.1\r\nHost: pod\r\nConnection: close\r\n\r\n"), ec);
  std::string answer;
  asio::read(s, asio::dynamic_buffer(answer), ec);  // to the end: the runtime closes as asked
  return answer.substr(0, answer.find("\r\n"));
}

// A pod with one container, sh, whose image matches the fixture's "shell" rule, so script becomes
// the argument of /bin/sh -c. The grace period of one second keeps deletions short. Callers adjust
// the returned JSON, reaching the container as containers[0].
json ShellPod(const std::string& name, const std::string& script) {
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", {{"name", name}, {"namespace", "default"}}},
          {"spec",
           {{"terminationGracePeriodSeconds", 1},
            {"containers", json::array({{{"name", "sh"}, {"image", "shell"}, {"args", {script}}}})}}}};
}

// Carries a coroutine's result to a thread that blocks on the promise's future. The promise is
// passed by pointer, so it has to outlive the coroutine's use of it.
template <typename T>
asio::awaitable<void> Deliver(asio::awaitable<T> op, std::promise<T>* done) {
  done->set_value(co_await std::move(op));
}

// An HTTPS server on 127.0.0.1 with a self-signed certificate: "/ok" answers 200, anything else 500.
class TlsServer {
 public:
  // The socket is listening before the thread starts, so a client may connect as soon as the
  // constructor returns; until Serve accepts it, the connection waits in the backlog.
  TlsServer() {
    auto pem = MakeSelfSignedCertificate();
    EXPECT_TRUE(pem.ok());
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cert = BIO_new_mem_buf(pem->cert.data(), int(pem->cert.size()));
    BIO* key = BIO_new_mem_buf(pem->key.data(), int(pem->key.size()));
    X509* x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    EXPECT_EQ(SSL_CTX_use_certificate(ctx_, x), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx_, k), 1);
    // The context holds its own references to the certificate and key by now, so the local ones
    // can be released.
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cert);
    BIO_free(key);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at zero, which makes the kernel pick a free one; getsockname below reads
    // back which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The thread is joined before the socket and context are released, because Serve uses both. An
  // idle loop notices stop_ within one poll timeout of 50 ms; a connection in progress is finished
  // first.
  ~TlsServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return port_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout lets the loop look at stop_ about 20 times a second. Blocking in accept would
      // leave the destructor waiting in join until another client came.
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Connections are served one at a time, so a client that connects and stays silent would
      // hold up all later ones. After 2 s without data a read gives up.
      timeval limit{2, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        std::string req;
        char buf[512];
        int n = 0;
        // The request may arrive in pieces, so reading goes on to the blank line that ends the
        // headers, or until the client closes, fails or times out.
        while (req.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, buf, sizeof buf)) > 0)
          req.append(buf, size_t(n));
        // The space after the path makes the match exact: "/okay" gets 500.
        const bool ok = req.starts_with("GET /ok ");
        const std::string answer =
            fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                        ok ? "200 OK" : "500 Internal Server Error");
        SSL_write(ssl, answer.data(), int(answer.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      close(c);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs the server inside the test process, on the threads of pool_, with a client made from the
// kubeconfig it hands out. The test thread blocks in Call while those threads do the work. Start
// has to come before any use of the client; a test then creates pods, waits for a state and
// examines status, events and the files below pods_dir_.
class KubeletTest : public ::testing::Test {
 protected:
  KubeletTest() { pool_.Start(); }
  // The order matters: the client and then the server go while the pool's threads still run, since
  // both were built on its io_context. The pool stops after them, and the directories are removed
  // last. sim_ is null when Start was not called or failed.
  ~KubeletTest() override {
    kube_.reset();
    if (sim_) {
      EXPECT_FALSE(sim_->Shutdown());
    }
    sim_.reset();
    pool_.Stop();
    pool_.Join();
    std::error_code ec;
    fs::remove_all(pods_dir_, ec);
  }

  void Start(int max_pods = 110, bool controllers = false) {
    Options o;
    o.controllers = controllers;
    o.tls = true;
    o.log = [](std::string_view) {};
    o.kubelet.enabled = true;
    o.kubelet.images = {fmt::format("runtime*={}", STANDIN_RUNTIME), "shell=/bin/sh -c"};
    o.kubelet.max_pods = max_pods;
    o.kubelet.pods_dir = pods_dir_.string();
    // Short intervals let repeated restarts and fresh metrics appear within the deadlines of a few
    // seconds that the tests set.
    o.kubelet.backoff_base = 200ms;
    o.kubelet.metrics_interval = 300ms;
    auto sim = Server::Start(pool_.io_context(), o);
    ASSERT_TRUE(sim.ok()) << sim.error().Text();
    sim_ = std::move(sim).value();
    auto cfg = kube::ParseKubeconfig(sim_->Kubeconfig(), "/");
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    // The client works on the pool's executor, so it must be gone before the pool is; the
    // destructor sees to that.
    kube_ = *kube::RestClient::Make(pool_.io_context().get_executor(), *cfg);
  }

  // Runs one call of the client and waits for its result.
  template <typename F>
  auto Call(F f) {
    using T = typename decltype(f(Context()))::value_type;
    // T is what the awaitable yields, such as Result<json>. The coroutine runs on a pool thread
    // while this one blocks in get, so the promise and whatever f captured by reference live long
    // enough. Do not use Call from a pool thread: it could block the thread that has to finish the
    // work.
    std::promise<T> done;
    auto result = done.get_future();
    // The timeout covers this one call and is separate from the deadlines of the polling loops
    // around it.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    asio::co_spawn(pool_.io_context(), Deliver<T>(f(ctx), &done), asio::detached);
    T r = result.get();
    cancel();
    return r;
  }

  // Returns once the server has answered, which does not mean that the pod runs: callers go on to
  // wait for a state. A refused pod is recorded as a failure, the test continues and the result is
  // a null json.
  json Create(const json& pod) {
    auto r = Call([&](Context ctx) { return kube_->Create(ctx, kube::resources::kPods, "default", pod); });
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : json();
  }

  Result<json> GetPod(const std::string& name) {
    return Call([&](Context ctx) { return kube_->Get(ctx, kube::resources::kPods, "default", name); });
  }

  // Polls the pod until `pred` holds (at most `limit`); the last state seen.
  json WaitPod(const std::string& name, const std::function<bool(const json&)>& pred, Duration limit = 10s) {
    // A failed read counts as "not yet" and is tried again. A new pod may still lack its status
    // lists, so predicates read them through value() with a default. On timeout the test is marked
    // as failed and the last state is returned, null if no read succeeded.
    json last;
    for (auto deadline = Steady::now() + limit; Steady::now() < deadline;) {
      auto pod = GetPod(name);
      if (pod.ok()) {
        last = *pod;
        if (pred(last)) return last;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "pod " << name << " never reached the state; last: " << last.dump();
    return last;
  }

  // Condition gives an empty object when the condition is absent, so a pod just created is simply
  // not ready.
  static bool Ready(const json& pod) { return Condition(pod, "Ready").value("status", "") == "True"; }

  static json Condition(const json& pod, const std::string& type) {
    for (const json& c : pod["status"].value("conditions", json::array())) {
      if (c["type"] == type) return c;
    }
    return json::object();
  }

  // The root directory (KUBESIM_ROOT) of the pod's containers.
  fs::path PodRoot(const std::string& name) {
    // The directory's name begins with namespace and pod name and ends in a part unknown to the
    // test, hence the search by prefix. The closing "_" keeps a pod "app" from matching the
    // directory of "app2". pods_dir_ must exist, or the iterator throws.
    for (const auto& e : fs::directory_iterator(pods_dir_)) {
      if (e.path().filename().string().starts_with("default_" + name + "_")) return e.path() / "root";
    }
    return {};
  }

  // Fetches the events of the whole namespace and picks those about the pod by name, not by uid,
  // so pods in one test need distinct names.
  std::vector<json> Events(const std::string& pod) {
    auto list = Call([&](Context ctx) { return kube_->List(ctx, kube::resources::kEvents, "default"); });
    EXPECT_TRUE(list.ok());
    std::vector<json> out;
    if (!list.ok()) return out;
    for (const json& e : (*list)["items"]) {
      if (e["involvedObject"]["name"] == pod) out.push_back(e);
    }
    return out;
  }

  // message_part may stand anywhere in the message, and one matching event is enough, whatever
  // else was reported.
  bool HasEvent(const std::string& pod, const std::string& reason, const std::string& message_part = "") {
    for (const json& e : Events(pod)) {
      if (e["reason"] == reason && e["message"].get<std::string>().find(message_part) != std::string::npos)
        return true;
    }
    return false;
  }

  IoPool pool_{IoPool::Options{.io_threads = 2, .blocking_threads = 1}};
  // The process id keeps test programs that run side by side apart. Tests within one process share
  // the path, so the destructor clears it for the next.
  fs::path pods_dir_ = fs::temp_directory_path() / fmt::format("kubelet-test-{}", ::getpid());
  std::unique_ptr<Server> sim_;
  kube::RestClientPtr kube_;
};

TEST_F(KubeletTest, RuntimePodBecomesReadyAtItsOwnAddress) {
  Start();
  json pod = {
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata", {{"name", "rt"}, {"namespace", "default"}, {"labels", {{"app", "rt"}}}}},
      {"spec",
       {{"containers",
         json::array({{{"name", "runtime"},
                       {"image", "runtime:v1"},
                       {"readinessProbe",
                        {{"httpGet", {{"path", "/healthz"}, {"port", 8888}}}, {"periodSeconds", 1}}}}})}}}};
  // Measured from before the request to the poll that first sees Ready, so it can include a poll
  // interval of 20 ms. The figure is printed and not checked.
  const auto created = Steady::now();
  Create(pod);
  json ready = WaitPod("rt", Ready);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - created);
  std::printf("pod start (create to Ready) of the stand-in runtime: %lld ms\n", (long long)took.count());

  const json& st = ready["status"];
  EXPECT_EQ(ready["spec"]["nodeName"], "kubesim");
  EXPECT_EQ(st["phase"], "Running");
  EXPECT_EQ(st["hostIP"], "127.0.0.1");
  const std::string ip = st["podIP"];
  // Pods get loopback addresses below 127.20, so several can listen on the same port of one
  // machine.
  EXPECT_TRUE(std::regex_match(ip, std::regex(R"(127\.20\.\d+\.\d+)"))) << ip;
  EXPECT_EQ(st["podIPs"], json::array({{{"ip", ip}}}));
  EXPECT_TRUE(st.contains("startTime"));
  std::set<std::string> types;
  for (const json& c : st["conditions"]) {
    types.insert(c["type"]);
    EXPECT_EQ(c["status"], "True") << c.dump();
  }
  // The whole set is compared, so an unexpected condition fails the test just as a missing one
  // does.
  EXPECT_EQ(types, (std::set<std::string>{"PodScheduled", "Initialized", "ContainersReady", "Ready"}));
  const json& cs = st["containerStatuses"][0];
  EXPECT_EQ(cs["name"], "runtime");
  EXPECT_EQ(cs["image"], "runtime:v1");
  EXPECT_EQ(cs["ready"], true);
  EXPECT_EQ(cs["started"], true);
  EXPECT_EQ(cs["restartCount"], 0) << cs.dump();  // lastState tells how an earlier run ended
  EXPECT_TRUE(cs["state"].contains("running"));
  EXPECT_FALSE(cs.value("containerID", "").empty());

  // It answers at its own address.
  kubelet::ProbeTarget target{ip, json::object(), {}, ""};
  EXPECT_TRUE(kubelet::RunProbe({{"httpGet", {{"path", "/healthz"}, {"port", 8888}}}}, target, 2s).ok);

  // The kubelet's events, about the container where they concern it.
  for (const char* reason : {"Pulled", "Created", "Started"}) {
    // Every event with the reason is checked, but a loop that meets none would pass unnoticed;
    // found rules that out.
    bool found = false;
    for (const json& e : Events("rt")) {
      if (e["reason"] != reason) continue;
      found = true;
      const json& o = e["involvedObject"];
      EXPECT_EQ(o["kind"], "Pod");
      EXPECT_EQ(o["namespace"], "default");
      EXPECT_EQ(o["uid"], ready["metadata"]["uid"]);
      EXPECT_EQ(o["apiVersion"], "v1");
      EXPECT_EQ(o["fieldPath"], "spec.containers{runtime}");
      EXPECT_EQ(e["source"]["component"], "kubelet");
      EXPECT_EQ(e["count"], 1);
    }
    EXPECT_TRUE(found) << reason;
  }
  EXPECT_TRUE(HasEvent("rt", "Scheduled", "Successfully assigned default/rt to kubesim"));

  // The node is there.
  auto node =
      Call([&](Context ctx) { return kube_->Do(ctx, "GET", "/api/v1/nodes/kubesim", "", std::nullopt); });
  ASSERT_TRUE(node.ok()) << node.error().Text();
  EXPECT_EQ((*node)["status"]["conditions"][0]["type"], "Ready");
}

TEST_F(KubeletTest, ContainerSeesItsEnvironmentAndVolumes) {
  Start();
  // Secret data is base64 in the API, and the container must see the decoded t0k. The Secret and
  // the ConfigMap exist before the pod, so its start does not hang on a retry.
  auto secret = Call([&](Context ctx) {
    return kube_->Create(ctx, kube::resources::kSecrets, "default",
                         {{"metadata", {{"name", "creds"}}}, {"data", {{"token", Base64Encode("t0k")}}}});
  });
  ASSERT_TRUE(secret.ok());
  auto cm = Call([&](Context ctx) {
    return kube_->Create(ctx, kube::resources::kConfigMaps, "default",
                         {{"metadata", {{"name", "settings"}}}, {"data", {{"mode", "fast"}}}});
  });
  ASSERT_TRUE(cm.ok());
  // The writer lists its view into a shared volume, its environment last; the reader waits for that there.
  // The argument carries shell syntax that must reach the script as a plain word.
  json pod = json::parse(R"({
    "apiVersion": "v1", "kind": "Pod", "metadata": {"name": "envpod", "namespace": "default"},
    "spec": {
      "volumes": [{"name": "out", "emptyDir": {}},
                  {"name": "cfg", "configMap": {"name": "settings"}},
                  {"name": "sec", "secret": {"secretName": "creds"}}],
      "containers": [
        {"name": "writer", "image": "shell",
         "args": ["cat \"$KUBESIM_ROOT/etc/cfg/mode\" \"$KUBESIM_ROOT/etc/sec/token\" > \"$KUBESIM_ROOT/out/files\"; printf %s \"$0\" > \"$KUBESIM_ROOT/out/arg\"; env > \"$KUBESIM_ROOT/out/env.tmp\"; mv \"$KUBESIM_ROOT/out/env.tmp\" \"$KUBESIM_ROOT/out/env\"; exec sleep 60",
                  "$(touch /tmp/never-kubelet-test); `id`"],
         "env": [{"name": "POD_NAME", "valueFrom": {"fieldRef": {"fieldPath": "metadata.name"}}},
                 {"name": "POD_IP", "valueFrom": {"fieldRef": {"fieldPath": "status.podIP"}}},
                 {"name": "TOKEN", "valueFrom": {"secretKeyRef": {"name": "creds", "key": "token"}}},
                 {"name": "MODE", "valueFrom": {"configMapKeyRef": {"name": "settings", "key": "mode"}}}],
         "envFrom": [{"configMapRef": {"name": "settings"}, "prefix": "CM_"}],
         "volumeMounts": [{"name": "out", "mountPath": "/out"}, {"name": "cfg", "mountPath": "/etc/cfg"},
                          {"name": "sec", "mountPath": "/etc/sec"}]},
        {"name": "reader", "image": "shell",
         "args": ["while [ ! -s \"$KUBESIM_ROOT/in/env\" ]; do sleep 0.05; done; cp \"$KUBESIM_ROOT/in/env\" \"$KUBESIM_ROOT/in/seen\"; exec sleep 60"],
         "readinessProbe": {"exec": {"command": ["sh", "-c", "test -s \"$KUBESIM_ROOT/in/seen\""]}, "periodSeconds": 1},
         "volumeMounts": [{"name": "out", "mountPath": "/in"}]}
      ]}})");
  Create(pod);
  json running = WaitPod("envpod", Ready);
  const std::string ip = running["status"]["podIP"];
  fs::path dir;
  for (const auto& e : fs::directory_iterator(pods_dir_)) {
    if (e.path().filename().string().starts_with("default_envpod_")) dir = e.path() / "root";
  }
  ASSERT_FALSE(dir.empty());
  // The reader's exec probe (run with the pod's environment) made the pod Ready only once it had copied.
  ASSERT_TRUE(fs::exists(dir / "out/seen"));
  // The writer renames env.tmp to env when it is complete, so this file is not half written. It
  // comes last in the script, which means that files and arg are finished as well.
  const std::string env = Read(dir / "out/env");
  for (const std::string& line : std::vector<std::string>{
           "POD_NAME=envpod",
           "POD_IP=" + ip,
           std::string("TOKEN=t0k"),
           std::string("MODE=fast"),
           std::string("CM_mode=fast"),
           "KUBESIM_POD_IP=" + ip,
           std::string("KUBESIM_POD_NAME=envpod"),
           std::string("KUBESIM_POD_NAMESPACE=default"),
           std::string("KUBESIM_CONTAINER_NAME=writer"),
           "KUBESIM_ROOT=" + dir.string(),
           std::string("KUBERNETES_SERVICE_HOST=127.0.0.1"),
           fmt::format("KUBERNETES_SERVICE_PORT={}", sim_->port()),
       }) {
    // The newline ends the match, so a longer value such as MODE=faster would not pass for
    // MODE=fast.
    EXPECT_NE(env.find(line + "\n"), std::string::npos) << line << " missing from\n" << env;
  }
  // cat joins the two values directly: the mounted files hold the bare values without a newline at
  // the end.
  EXPECT_EQ(Read(dir / "out/files"), "fastt0k");
  // sh -c takes the word after the script as $0. It also has the form of a Kubernetes variable
  // reference, $(NAME); as no variable has that name it stays as written, and the missing file
  // below shows that no shell ran it either.
  EXPECT_EQ(Read(dir / "out/arg"), "$(touch /tmp/never-kubelet-test); `id`");
  EXPECT_FALSE(fs::exists("/tmp/never-kubelet-test"));
  EXPECT_EQ(Read(dir / "out/seen"), env);  // the reader's mount is the same directory
  // None of the volumes in the pod's spec asks for this directory, yet it is mounted.
  const fs::path account = dir / "var/run/secrets/kubernetes.io/serviceaccount";
  EXPECT_EQ(Read(account / "ca.crt"), sim_->ca_pem());
  EXPECT_EQ(Read(account / "namespace"), "default");
  EXPECT_FALSE(Read(account / "token").empty());
}

TEST_F(KubeletTest, PodsThatCannotStartStayPendingWithAReason) {
  Start();
  struct Case {
    json pod;
    std::string reason, message;
  };
  // Each pod is broken in one way: no image rule matches, a file path in a volume climbs upwards,
  // or a Secret does not exist.
  json noimage = ShellPod("noimage", "true");
  noimage["spec"]["containers"][0]["image"] = "registry.example/app:1";
  json escape = ShellPod("escape", "true");
  escape["spec"]["volumes"] = json::parse(
      R"([{"name": "v", "downwardAPI": {"items": [{"path": "../../x", "fieldRef": {"fieldPath": "metadata.name"}}]}}])");
  escape["spec"]["containers"][0]["volumeMounts"] = json::parse(R"([{"name": "v", "mountPath": "/v"}])");
  json nosecret = ShellPod("nosecret", "true");
  nosecret["spec"]["containers"][0]["env"] =
      json::parse(R"([{"name": "X", "valueFrom": {"secretKeyRef": {"name": "absent", "key": "k"}}}])");
  const std::vector<Case> cases = {
      {noimage, "Failed", "Failed to pull image \"registry.example/app:1\""},
      {escape, "FailedMount", "may not contain '..'"},
      {nosecret, "Failed", "secret \"absent\" not found"},
  };
  // All pods are created before the first wait, so their waiting times overlap.
  for (const Case& c : cases) Create(c.pod);
  for (const Case& c : cases) {
    const std::string name = c.pod["metadata"]["name"];
    for (auto deadline = Steady::now() + 5s;
         Steady::now() < deadline && !HasEvent(name, c.reason, c.message);)
      std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(HasEvent(name, c.reason, c.message)) << name;
    // The event and the status are separate writes: the status may come just after the event.
    auto pod = GetPod(name);
    for (auto deadline = Steady::now() + 5s;
         Steady::now() < deadline && pod.ok() && Condition(*pod, "Initialized").empty(); pod = GetPod(name))
      std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(pod.ok());
    EXPECT_EQ((*pod)["status"]["phase"], "Pending") << name;
    EXPECT_EQ((*pod)["spec"]["nodeName"], "kubesim") << name;
    // Without init containers it is initialized, whatever holds it.
    EXPECT_EQ(Condition(*pod, "Initialized")["status"], "True") << name;
  }
  EXPECT_FALSE(fs::exists(pods_dir_ / "x"));
  auto pod = GetPod("noimage");
  ASSERT_TRUE(pod.ok());
  // The status names the cause more closely than the event, whose reason is just "Failed".
  EXPECT_EQ((*pod)["status"]["containerStatuses"][0]["state"]["waiting"]["reason"], "ErrImagePull");
}

TEST_F(KubeletTest, InitContainersRunInOrderBeforeTheAppContainers) {
  Start();
  // The first init container waits for the test's go-ahead, so its pod can be seen initialising.
  json pod = json::parse(R"({
    "apiVersion": "v1", "kind": "Pod", "metadata": {"name": "gated", "namespace": "default"},
    "spec": {
      "terminationGracePeriodSeconds": 1,
      "volumes": [{"name": "work", "emptyDir": {}}],
      "initContainers": [
        {"name": "first", "image": "shell", "volumeMounts": [{"name": "work", "mountPath": "/work"}],
         "args": ["while [ ! -e \"$KUBESIM_ROOT/work/go\" ]; do sleep 0.02; done; sleep 0.1; echo first >> \"$KUBESIM_ROOT/work/order\""]},
        {"name": "second", "image": "shell", "volumeMounts": [{"name": "work", "mountPath": "/work"}],
         "args": ["echo second >> \"$KUBESIM_ROOT/work/order\""]}],
      "containers": [
        {"name": "app", "image": "shell", "volumeMounts": [{"name": "work", "mountPath": "/work"}],
         "args": ["echo app >> \"$KUBESIM_ROOT/work/order\"; exec sleep 60"]}]}})");
  Create(pod);
  json initialising = WaitPod("gated", [](const json& p) {
    const json& ics = p["status"].value("initContainerStatuses", json::array());
    return !ics.empty() && ics[0]["state"].contains("running");
  });
  const json& st = initialising["status"];
  EXPECT_EQ(st["phase"], "Pending");
  EXPECT_EQ(Condition(initialising, "Initialized")["status"], "False");
  EXPECT_EQ(Condition(initialising, "Initialized")["reason"], "ContainersNotInitialized");
  EXPECT_EQ(Condition(initialising, "Initialized")["message"],
            "containers with incomplete status: [first second]");
  // Neither the second init container nor the app container has started, and both give the same
  // waiting reason.
  EXPECT_EQ(st["initContainerStatuses"][1]["state"]["waiting"]["reason"], "PodInitializing");
  EXPECT_EQ(st["containerStatuses"][0]["state"]["waiting"]["reason"], "PodInitializing");

  // Opening the stream creates the file, and the temporary closes it at the end of the statement.
  // The test writes straight into the pod's volume, through the host directory that KUBESIM_ROOT
  // names in the container.
  std::ofstream(PodRoot("gated") / "work/go").put('\n');
  json ready = WaitPod("gated", Ready);
  // Ready as soon as it runs: its line may follow a moment later.
  const fs::path order = PodRoot("gated") / "work/order";
  for (auto deadline = Steady::now() + 5s; Steady::now() < deadline && !Read(order).ends_with("app\n");)
    std::this_thread::sleep_for(20ms);
  // first sleeps 0.1 s before it writes, so a container started beside it instead of after it
  // would get its line in earlier and change the order.
  EXPECT_EQ(Read(order), "first\nsecond\napp\n");
  EXPECT_EQ(Condition(ready, "Initialized")["status"], "True");
  for (const json& ic : ready["status"]["initContainerStatuses"]) {
    EXPECT_EQ(ic["state"]["terminated"]["exitCode"], 0) << ic.dump();
    EXPECT_EQ(ic["state"]["terminated"]["reason"], "Completed") << ic.dump();
    EXPECT_EQ(ic["ready"], true) << ic.dump();
  }
  EXPECT_TRUE(HasEvent("gated", "Started", "Started container first"));
  // The path says initContainers where an app container's event says containers, so the two kinds
  // can be told apart.
  bool field_path = false;
  for (const json& e : Events("gated"))
    field_path = field_path || e["involvedObject"].value("fieldPath", "") == "spec.initContainers{second}";
  EXPECT_TRUE(field_path);
}

TEST_F(KubeletTest, FailingInitContainerFollowsTheRestartPolicy) {
  Start();
  struct Case {
    std::string name, policy, script;
    std::string phase;  // where the pod settles
    int init_restarts;  // at least
    bool app_runs;
  };
  const std::vector<Case> cases = {
      // Never: the pod has failed and its app container never starts.
      {"init-never", "Never", "exit 3", "Failed", 0, false},
      // Otherwise the init container runs again until it succeeds...
      {"init-retry", "Always",
       "if [ -e \"$KUBESIM_ROOT/tried\" ]; then exit 0; fi; touch \"$KUBESIM_ROOT/tried\"; exit 1", "Running",
       1, true},
      // ...with back-off while it keeps failing, the pod pending.
      {"init-crash", "OnFailure", "exit 1", "Pending", 2, false},
  };
  for (const Case& c : cases) {
    json pod = ShellPod(c.name, "exec sleep 60");
    pod["spec"]["restartPolicy"] = c.policy;
    pod["spec"]["initContainers"] =
        json::array({{{"name", "setup"}, {"image", "shell"}, {"args", {c.script}}}});
    Create(pod);
  }
  for (const Case& c : cases) {
    // Phase and restart count are awaited together, because a phase alone can be true too early:
    // init-crash is Pending from the start, but must also reach 2 restarts. Where the app should
    // run, the pod has to be Ready as well.
    json pod = WaitPod(c.name, [&](const json& p) {
      const json& ics = p["status"].value("initContainerStatuses", json::array());
      return p["status"].value("phase", "") == c.phase && !ics.empty() &&
             ics[0].value("restartCount", 0) >= c.init_restarts && (!c.app_runs || Ready(p));
    });
    const json& ic = pod["status"]["initContainerStatuses"][0];
    const json& app = pod["status"]["containerStatuses"][0];
    EXPECT_EQ(app["state"].contains("running"), c.app_runs) << c.name << " " << app.dump();
    EXPECT_EQ(Condition(pod, "Initialized")["status"], c.app_runs ? "True" : "False") << c.name;
    if (c.name == "init-never") {
      EXPECT_EQ(ic["state"]["terminated"]["exitCode"], 3) << ic.dump();
    }
    // Works in both directions: the event must exist if the app runs and must be absent if it does
    // not.
    EXPECT_EQ(HasEvent(c.name, "Started", "Started container sh"), c.app_runs) << c.name;
  }
  EXPECT_TRUE(HasEvent("init-crash", "BackOff", "Back-off restarting failed container setup"));
}

TEST_F(KubeletTest, StartupProbeHoldsTheOtherProbesAndRestartsOnFailure) {
  Start();
  // Liveness fails at once until the file "up" exists: run before the startup probe succeeded, it
  // would restart the container.
  json slow = ShellPod("slow", "exec sleep 60");
  // "up" is a relative path, resolved in the directory where the probe's command runs; the test
  // later creates the file in the pod's root. At one probe a second, a threshold of 100 lets the
  // startup probe fail throughout the wait below without causing a restart.
  slow["spec"]["containers"][0]["startupProbe"] = {
      {"exec", {{"command", {"test", "-e", "up"}}}}, {"periodSeconds", 1}, {"failureThreshold", 100}};
  slow["spec"]["containers"][0]["livenessProbe"] = {
      {"exec", {{"command", {"test", "-e", "up"}}}}, {"periodSeconds", 1}, {"failureThreshold", 1}};
  slow["spec"]["containers"][0]["readinessProbe"] = {{"exec", {{"command", {"true"}}}}, {"periodSeconds", 1}};
  json never = ShellPod("never-up", "exec sleep 60");
  // This command cannot succeed, so two failures about a second apart use up the threshold.
  never["spec"]["containers"][0]["startupProbe"] = {
      {"exec", {{"command", {"false"}}}}, {"periodSeconds", 1}, {"failureThreshold", 2}};
  Create(slow);
  Create(never);

  // The startup probe has failed twice: liveness and readiness have been held that long.
  for (auto deadline = Steady::now() + 10s; Steady::now() < deadline;) {
    // Repeated failures are gathered in one event with a rising count, so the count is read and
    // not the number of events.
    int fails = 0;
    for (const json& e : Events("slow")) {
      if (e["reason"] == "Unhealthy" && e["message"].get<std::string>().starts_with("Startup probe failed"))
        fails = e["count"];
    }
    if (fails >= 2) break;
    std::this_thread::sleep_for(50ms);
  }
  auto held = GetPod("slow");
  ASSERT_TRUE(held.ok());
  const json& cs = (*held)["status"]["containerStatuses"][0];
  EXPECT_TRUE(cs["state"].contains("running")) << cs.dump();
  // The container runs but is neither started nor ready, although its readiness command, true,
  // would succeed at once. Readiness is therefore held back as well as liveness.
  EXPECT_EQ(cs["started"], false);
  EXPECT_EQ(cs["ready"], false);
  EXPECT_EQ(cs["restartCount"], 0);
  EXPECT_TRUE(HasEvent("slow", "Unhealthy", "Startup probe failed: command exited with status 1"));
  EXPECT_FALSE(HasEvent("slow", "Unhealthy", "Liveness probe failed"));

  // From here on the startup and the liveness command both succeed, as they test for the same
  // file.
  std::ofstream(PodRoot("slow") / "up").put('\n');
  json up = WaitPod("slow", Ready);
  EXPECT_EQ(up["status"]["containerStatuses"][0]["started"], true);
  // With a liveness threshold of 1, a single early probe would have raised this count.
  EXPECT_EQ(up["status"]["containerStatuses"][0]["restartCount"], 0);

  WaitPod("never-up", [](const json& p) {
    const json& cs = p["status"].value("containerStatuses", json::array());
    return !cs.empty() && cs[0].value("restartCount", 0) >= 1;
  });
  EXPECT_TRUE(HasEvent("never-up", "Killing", "Container sh failed startup probe, will be restarted"));
}

TEST_F(KubeletTest, HttpsProbesDoNotVerifyTheCertificate) {
  TlsServer tls;
  // RunProbe is called directly, without a kubelet, so that each outcome and its message can be
  // checked by itself.
  kubelet::ProbeTarget target{"127.0.0.1", json::object(), {}, ""};
  struct Case {
    std::string scheme, path;
    bool ok;
    std::string message;
  };
  // The server's certificate is self-signed and would not pass verification, so the first case
  // succeeds only if none is made. The second shows that the status code still decides over TLS.
  const std::vector<Case> cases = {
      {"HTTPS", "/ok", true, ""},
      {"HTTPS", "/broken", false, "HTTP probe failed with statuscode: 500"},
      // Plain HTTP to a TLS server gets no HTTP answer.
      {"HTTP", "/ok", false, fmt::format("Get \"http://127.0.0.1:{}/ok\"", tls.port())},
      {"FTP", "/ok", false, "unsupported scheme"},
  };
  for (const Case& c : cases) {
    auto outcome = kubelet::RunProbe(
        {{"httpGet", {{"scheme", c.scheme}, {"path", c.path}, {"port", tls.port()}}}}, target, 2s);
    EXPECT_EQ(outcome.ok, c.ok) << c.scheme << c.path << ": " << outcome.message;
    EXPECT_NE(outcome.message.find(c.message), std::string::npos) << outcome.message;
  }

  // A server that accepts and never speaks: the handshake gives up at the probe's timeout.
  const int mute = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(mute, reinterpret_cast<sockaddr*>(&addr), len), 0);
  // Nothing calls accept on this socket. The kernel completes the connection from the backlog by
  // itself, so the probe connects and then waits for a TLS answer that does not come.
  ASSERT_EQ(listen(mute, 4), 0);
  getsockname(mute, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto began = Steady::now();
  auto silent = kubelet::RunProbe(
      {{"httpGet", {{"scheme", "HTTPS"}, {"path", "/"}, {"port", ntohs(addr.sin_port)}}}}, target, 300ms);
  close(mute);
  EXPECT_FALSE(silent.ok);
  EXPECT_NE(silent.message.find("TLS handshake timeout"), std::string::npos) << silent.message;
  // The bound is far above the 300 ms timeout, so a slow machine passes, but a handshake without a
  // limit would not.
  EXPECT_LT(Steady::now() - began, 2s);

  Start();

  // A pod whose readiness probe is HTTPS (at the test's server) becomes Ready.
  json pod = ShellPod("secure", "exec sleep 60");
  // host replaces the pod's own address, which is needed here because the server listens on
  // 127.0.0.1.
  pod["spec"]["containers"][0]["readinessProbe"] = {
      {"httpGet", {{"scheme", "HTTPS"}, {"host", "127.0.0.1"}, {"path", "/ok"}, {"port", tls.port()}}},
      {"periodSeconds", 1}};
  Create(pod);
  WaitPod("secure", Ready);
}

TEST_F(KubeletTest, SubPathMountsShowOnePartAndCannotLeaveTheVolume) {
  Start();
  auto cm = Call([&](Context ctx) {
    return kube_->Create(
        ctx, kube::resources::kConfigMaps, "default",
        {{"metadata", {{"name", "app"}}}, {"data", {{"app.conf", "port=80"}, {"other", "x"}}}});
  });
  ASSERT_TRUE(cm.ok());
  // The init container fills the shared volume; the app sees one file of the ConfigMap and one
  // directory of the shared volume.
  json good = json::parse(R"({
    "apiVersion": "v1", "kind": "Pod", "metadata": {"name": "parts", "namespace": "default"},
    "spec": {
      "terminationGracePeriodSeconds": 1,
      "volumes": [{"name": "cfg", "configMap": {"name": "app"}}, {"name": "work", "emptyDir": {}}],
      "initContainers": [{"name": "fill", "image": "shell", "volumeMounts": [{"name": "work", "mountPath": "/work"}],
         "args": ["mkdir -p \"$KUBESIM_ROOT/work/site\" && echo hello > \"$KUBESIM_ROOT/work/site/index\" && echo hidden > \"$KUBESIM_ROOT/work/private\""]}],
      "containers": [{"name": "app", "image": "shell",
         "volumeMounts": [{"name": "cfg", "mountPath": "/etc/app.conf", "subPath": "app.conf"},
                          {"name": "work", "mountPath": "/srv", "subPath": "site"}],
         "args": ["{ cat \"$KUBESIM_ROOT/etc/app.conf\" \"$KUBESIM_ROOT/srv/index\"; ls \"$KUBESIM_ROOT/srv\"; } > \"$KUBESIM_ROOT/seen.tmp\"; mv \"$KUBESIM_ROOT/seen.tmp\" \"$KUBESIM_ROOT/seen\"; exec sleep 60"]}]}})");
  // The init container plants a link to the host's /etc and the app asks for it by sub-path.
  json escape = good;
  // This pod differs from the first in its name and init script alone: work/site is now a link,
  // not a directory. The link exists only once the init container has run, so checking the
  // sub-path any earlier would miss it.
  escape["metadata"]["name"] = "escape";
  escape["spec"]["initContainers"][0]["args"] = {"ln -s /etc \"$KUBESIM_ROOT/work/site\""};
  Create(good);
  Create(escape);

  WaitPod("parts", Ready);
  for (auto deadline = Steady::now() + 5s;
       Steady::now() < deadline && Read(PodRoot("parts") / "seen").empty();)
    std::this_thread::sleep_for(20ms);
  // app.conf has no newline at its end, so cat joins "port=80" and "hello". ls then lists index
  // alone: the file private lies beside the directory site, outside the mounted part.
  EXPECT_EQ(Read(PodRoot("parts") / "seen"), "port=80hello\nindex\n");
  // other is a key of the same ConfigMap and must not appear when a single file is mounted.
  EXPECT_FALSE(fs::exists(PodRoot("parts") / "etc/other"));

  for (auto deadline = Steady::now() + 5s;
       Steady::now() < deadline && !HasEvent("escape", "Failed", "leads outside the volume");)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(HasEvent("escape", "Failed", "subPath \"site\" leads outside the volume"));
  auto pod = GetPod("escape");
  ASSERT_TRUE(pod.ok());
  EXPECT_EQ((*pod)["status"]["phase"], "Pending");
  // The init container has done its work. It is the app container that cannot be made, so the
  // reason stands on that container while the pod stays Pending.
  EXPECT_EQ((*pod)["status"]["containerStatuses"][0]["state"]["waiting"]["reason"],
            "CreateContainerConfigError");
  EXPECT_FALSE(HasEvent("escape", "Started", "Started container app"));
  // exists follows links, so this would also catch a link to /etc left at the mount path.
  EXPECT_FALSE(fs::exists(PodRoot("escape") / "srv"));
}

TEST_F(KubeletTest, VolumesFollowTheirObjects) {
  Start();
  // ASSERT macros need a function that returns void, so this lambda and patch below return
  // nothing. A failure there ends the lambda, not the test.
  auto create = [&](const kube::Resource& r, const json& obj) {
    auto c = Call([&](Context ctx) { return kube_->Create(ctx, r, "default", obj); });
    ASSERT_TRUE(c.ok()) << c.error().Text();
  };
  create(kube::resources::kConfigMaps, {{"metadata", {{"name", "conf"}}}, {"data", {{"level", "1"}}}});
  create(kube::resources::kSecrets,
         {{"metadata", {{"name", "key"}}}, {"data", {{"key", Base64Encode("k1")}}}});
  json pod = json::parse(R"({
    "apiVersion": "v1", "kind": "Pod", "metadata": {"name": "follow", "namespace": "default", "labels": {"v": "1"}},
    "spec": {
      "terminationGracePeriodSeconds": 1,
      "volumes": [{"name": "conf", "configMap": {"name": "conf"}},
                  {"name": "all", "projected": {"sources": [
                     {"secret": {"name": "key"}},
                     {"downwardAPI": {"items": [{"path": "labels", "fieldRef": {"fieldPath": "metadata.labels"}}]}},
                     {"serviceAccountToken": {"path": "token"}}]}}],
      "containers": [{"name": "sh", "image": "shell", "args": ["exec sleep 60"],
         "volumeMounts": [{"name": "conf", "mountPath": "/conf"}, {"name": "all", "mountPath": "/all"}]}]}})");
  Create(pod);
  WaitPod("follow", Ready);
  const fs::path root = PodRoot("follow");
  EXPECT_EQ(Read(root / "conf/level"), "1");
  EXPECT_EQ(Read(root / "all/key"), "k1");
  // Labels are written as key="value" with the value in quotes; a single label has no newline
  // after it.
  EXPECT_EQ(Read(root / "all/labels"), "v=\"1\"");
  // The projected token and the one mounted by default are the same for this pod.
  EXPECT_EQ(Read(root / "all/token"), Read(root / "var/run/secrets/kubernetes.io/serviceaccount/token"));

  auto patch = [&](const kube::Resource& r, const std::string& name, const json& p) {
    auto c = Call([&](Context ctx) {
      return kube_->Patch(ctx, r, "default", name, kube::PatchType::kJsonMerge, p.dump());
    });
    ASSERT_TRUE(c.ok()) << c.error().Text();
  };
  patch(kube::resources::kConfigMaps, "conf", {{"data", {{"level", "2"}}}});
  patch(kube::resources::kSecrets, "key", {{"data", {{"key", Base64Encode("k2")}}}});
  patch(kube::resources::kPods, "follow", {{"metadata", {{"labels", {{"v", "2"}}}}}});
  // Three kinds of source have changed: a ConfigMap, a Secret inside a projected volume and the
  // pod's own labels. They may reach their files one after another, so the loop waits until all
  // three are new. root is still valid, as the pod keeps its directory.
  for (auto deadline = Steady::now() + 5s;
       Steady::now() < deadline && (Read(root / "conf/level") != "2" || Read(root / "all/key") != "k2" ||
                                    Read(root / "all/labels") != "v=\"2\"");)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Read(root / "conf/level"), "2");
  EXPECT_EQ(Read(root / "all/key"), "k2");
  EXPECT_EQ(Read(root / "all/labels"), "v=\"2\"");
  // Kubernetes publishes such volumes through a ..data link that is swapped in one step, so a
  // reader finds either the old set of files or the new one. The same layout is expected here.
  EXPECT_TRUE(fs::is_symlink(root / "conf/..data"));
}

TEST_F(KubeletTest, LivenessFailureRestartsTheContainer) {
  Start();
  // Nothing answers on port 8999 of the pod's address, so the TCP probe fails, and with a
  // threshold of 1 the first failure is enough for a restart.
  json pod = {
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata", {{"name", "sick"}, {"namespace", "default"}}},
      {"spec",
       {{"terminationGracePeriodSeconds", 1},
        {"containers",
         json::array(
             {{{"name", "runtime"},
               {"image", "runtime:v1"},
               {"livenessProbe",
                {{"tcpSocket", {{"port", 8999}}}, {"periodSeconds", 1}, {"failureThreshold", 1}}}}})}}}};
  Create(pod);
  json restarted = WaitPod("sick", [](const json& p) {
    const json& cs = p["status"].value("containerStatuses", json::array());
    // Restarted at least once; with a probe that always fails the container spends most of its time in
    // back-off, so a poll rarely catches it running again.
    return !cs.empty() && cs[0].value("restartCount", 0) >= 1;
  });
  const json& cs = restarted["status"]["containerStatuses"][0];
  // lastState tells how the previous run ended whatever the container is doing now, so the check
  // also holds during back-off.
  EXPECT_TRUE(cs["lastState"].contains("terminated")) << cs.dump();
  EXPECT_TRUE(HasEvent("sick", "Unhealthy", "Liveness probe failed: dial tcp"));
  EXPECT_TRUE(HasEvent("sick", "Killing", "failed liveness probe, will be restarted"));
}

TEST_F(KubeletTest, RestartPolicyDecidesThePhase) {
  Start();
  struct Case {
    std::string name, policy, script, phase;
    int restarts_at_least;
  };
  // Policy and exit code together give the phase. A pod that is not restarted ends as Succeeded
  // for 0 and as Failed for 3, while always-crash counts as Running even between its runs.
  const std::vector<Case> cases = {
      {"never-ok", "Never", "exit 0", "Succeeded", 0},
      {"never-fail", "Never", "exit 3", "Failed", 0},
      {"onfailure-ok", "OnFailure", "exit 0", "Succeeded", 0},
      {"always-crash", "Always", "exit 1", "Running", 2},
  };
  for (const Case& c : cases) {
    json pod = ShellPod(c.name, c.script);
    pod["spec"]["restartPolicy"] = c.policy;
    Create(pod);
  }
  for (const Case& c : cases) {
    json pod = WaitPod(c.name, [&](const json& p) {
      const json& cs = p["status"].value("containerStatuses", json::array());
      // Zero restarts adds no condition for the first three cases. always-crash is Running from
      // its first start, so it must also show 2 restarts.
      return p["status"].value("phase", "") == c.phase && !cs.empty() &&
             cs[0].value("restartCount", 0) >= c.restarts_at_least;
    });
    if (c.phase != "Running") {
      // always-crash is left out: at this moment it may be running or waiting in back-off, without
      // a terminated state.
      const json& term = pod["status"]["containerStatuses"][0]["state"]["terminated"];
      EXPECT_EQ(term["exitCode"], c.script == "exit 3" ? 3 : 0) << c.name;
    }
  }
  EXPECT_TRUE(HasEvent("always-crash", "BackOff", "Back-off restarting failed container sh"));
}

TEST_F(KubeletTest, DeletionHonoursTheGracePeriod) {
  Start();
  // Ignores SIGTERM: only the SIGKILL after the grace period ends it. ("$$$$" in an argument is "$$" to
  // the shell: the kubelet reads "$$" as an escaped "$".)
  Create(
      ShellPod("stubborn", "trap '' TERM; echo $$$$ > \"$KUBESIM_ROOT/pid\"; while :; do sleep 0.05; done"));
  json pod = WaitPod("stubborn", Ready);
  fs::path pidfile;
  for (const auto& e : fs::directory_iterator(pods_dir_)) {
    if (e.path().filename().string().starts_with("default_stubborn_")) pidfile = e.path() / "root/pid";
  }
  // Ready means that the container runs, not that the script has come as far as writing its pid,
  // so the file is awaited separately.
  for (auto deadline = Steady::now() + 5s; Steady::now() < deadline && Read(pidfile).empty();)
    std::this_thread::sleep_for(20ms);
  // The script sets its trap before it writes the file, so once the pid can be read SIGTERM is
  // already ignored.
  const std::string pid_text = Read(pidfile);
  ASSERT_FALSE(pid_text.empty()) << pidfile;
  const pid_t pid = std::stoi(pid_text);

  // The clock starts before the request, so the time measured cannot come out shorter than the
  // wait that follows it.
  const auto deleted = Steady::now();
  auto answer =
      Call([&](Context ctx) { return kube_->Delete(ctx, kube::resources::kPods, "default", "stubborn"); });
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_EQ((*answer)["metadata"]["deletionGracePeriodSeconds"], 1);
  EXPECT_TRUE((*answer)["metadata"].contains("deletionTimestamp"));
  // This is well inside the grace period of 1 s: the delete was accepted, yet pod and process must
  // both still be there.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(GetPod("stubborn").ok()) << "gone before its grace period";
  EXPECT_FALSE(Gone(pid));
  bool gone = false;
  // Just a not-found answer counts as gone; after another error the loop tries again.
  for (auto deadline = Steady::now() + 5s; Steady::now() < deadline && !gone;) {
    auto p = GetPod("stubborn");
    gone = !p.ok() && kube::IsNotFound(p.error());
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  const auto took = Steady::now() - deleted;
  EXPECT_TRUE(gone);
  // The bound lies 100 ms below the grace period of 1 s, which leaves room for the precision of
  // the timers.
  EXPECT_GE(took, 900ms);
  EXPECT_TRUE(Gone(pid));
  EXPECT_TRUE(HasEvent("stubborn", "Killing", "Stopping container sh"));

  // A grace period of zero takes the pod at once.
  Create(ShellPod("quick", "exec sleep 60"));
  WaitPod("quick", Ready);
  kube::DeleteOptions now;
  // Zero overrides the one second set in the pod's spec.
  now.grace_period_seconds = 0;
  auto r =
      Call([&](Context ctx) { return kube_->Delete(ctx, kube::resources::kPods, "default", "quick", now); });
  ASSERT_TRUE(r.ok());
  // With nothing to wait for, the object is removed within the request and the reply is a Status.
  // The delete above returned the pod with its deletionTimestamp instead.
  EXPECT_EQ((*r)["kind"], "Status");
}

TEST_F(KubeletTest, MaxPodsKeepsTheRestPending) {
  // The node has room for one pod, so the second cannot be bound.
  Start(1);
  Create(ShellPod("first", "exec sleep 60"));
  // first must hold the place before second is created, or either of them could get it.
  WaitPod("first", Ready);
  Create(ShellPod("second", "exec sleep 60"));
  for (auto deadline = Steady::now() + 5s;
       Steady::now() < deadline && !HasEvent("second", "FailedScheduling");)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(HasEvent("second", "FailedScheduling", "Too many pods"));
  auto second = GetPod("second");
  ASSERT_TRUE(second.ok());
  // No node name means that the pod is held at scheduling. Pods that are bound but cannot start
  // have one.
  EXPECT_EQ((*second)["spec"].value("nodeName", ""), "");
  EXPECT_EQ((*second)["status"]["phase"], "Pending");
  // Room again: it is bound and runs.
  kube::DeleteOptions now;
  // Zero frees the place at once instead of after the grace period.
  now.grace_period_seconds = 0;
  ASSERT_TRUE(Call([&](Context ctx) {
                return kube_->Delete(ctx, kube::resources::kPods, "default", "first", now);
              }).ok());
  // No further request is made for second, so it has to be tried again without one once there is
  // room.
  WaitPod("second", Ready);
}

TEST_F(KubeletTest, PodMetricsReportRealUse) {
  Start();
  // busy spins without a pause and idle sleeps, which puts their CPU use far apart.
  Create(ShellPod("busy", "while :; do :; done"));
  Create(ShellPod("idle", "exec sleep 60"));
  WaitPod("busy", Ready);
  WaitPod("idle", Ready);
  auto get = [&](const std::string& name) {
    return Call([&](Context ctx) { return kube_->Get(ctx, kube::resources::kPodMetrics, "default", name); });
  };
  Result<json> busy = get("busy");
  // A pod has no metrics until it has been measured, so a failed read is repeated for up to 5 s.
  for (auto deadline = Steady::now() + 5s; Steady::now() < deadline && !busy.ok(); busy = get("busy"))
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(busy.ok()) << busy.error().Text();
  auto millicores = [](const json& m) {
    const std::string cpu = m["containers"][0]["usage"]["cpu"];
    // CPU use is a quantity such as "950m". Dropping the last character leaves 950, so this holds
    // for values in millicores and no other unit.
    return std::stoll(cpu.substr(0, cpu.size() - 1));
  };
  EXPECT_EQ((*busy)["containers"][0]["name"], "sh");
  // One full core is 1000, so 300 leaves room for a loaded machine and is still far from the 50
  // that idle must stay under.
  EXPECT_GT(millicores(*busy), 300) << busy->dump();
  const std::string memory = (*busy)["containers"][0]["usage"]["memory"];
  // stoll stops at the first character that is not a digit, so "1234Ki" reads as 1234. The unit
  // does not matter here, as the value just has to be above zero.
  EXPECT_GT(std::stoll(memory), 0) << memory;
  EXPECT_TRUE((*busy).contains("timestamp") && (*busy).contains("window"));
  Result<json> idle = get("idle");
  for (auto deadline = Steady::now() + 5s; Steady::now() < deadline && !idle.ok(); idle = get("idle"))
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(idle.ok());
  EXPECT_LT(millicores(*idle), 50);
  auto list = Call([&](Context ctx) { return kube_->List(ctx, kube::resources::kPodMetrics, "default"); });
  ASSERT_TRUE(list.ok());
  EXPECT_EQ((*list)["items"].size(), 2u);
}

// The binary, killed with SIGKILL: its pods' processes (background children included) do not outlive it.
TEST(KubesimBinaryTest, NoPodProcessOutlivesSigkill) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("kubelet-kill-test-{}", ::getpid());
  // An earlier run with the same process id may have left files, and an old kubeconfig would end
  // the wait for the new one too soon.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string kubeconfig = (dir / "kubeconfig").string();
  const std::string pods = (dir / "pods").string();
  const std::string runtime_rule = fmt::format("runtime*={}", STANDIN_RUNTIME);
  // Killed with SIGKILL, kubesim cannot remove its temporary directories: they go into the test's own.
  fs::create_directories(dir / "tmp");
  // Set before the fork, because the child takes its environment from this process.
  quarvel::test_support::ScopedEnv tmpdir("TMPDIR", (dir / "tmp").string());
  const pid_t sim = fork();
  ASSERT_GE(sim, 0);
  if (sim == 0) {
    // The child sends its stderr to /dev/null and then becomes the binary. The port is not fixed
    // here; the client learns it from the kubeconfig that the binary writes.
    const int nul = open("/dev/null", O_WRONLY);
    dup2(nul, 2);
    execl(KUBESIM_BINARY, "kubesim", "--port", "0", "--tls", "--kubeconfig", kubeconfig.c_str(), "--pods-dir",
          pods.c_str(), "--image", runtime_rule.c_str(), "--image", "shell=/bin/sh -c", nullptr);
    // Reached only if execl fails. _exit ends the child without running the exit handlers it
    // inherited from the test program.
    _exit(127);
  }
  // Kills and reaps the child if an ASSERT leaves the test early. After the test has done so
  // itself it sets pid to -1, because the number may by then belong to another process.
  struct KillOnExit {
    pid_t pid;
    ~KillOnExit() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } guard{sim};
  // The appearance of the file is the signal to go on. If the binary does not start, the loop ends
  // after 10 s and the ASSERT reports it.
  for (auto deadline = Steady::now() + 10s; Steady::now() < deadline && !fs::exists(kubeconfig);)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(kubeconfig));
  // The pool's threads start after the fork. Forking while they run could copy a lock that one of
  // them holds into the child.
  IoPool pool(IoPool::Options{.io_threads = 1, .blocking_threads = 1});
  pool.Start();
  auto cfg = kube::LoadKubeconfigFiles(kubeconfig);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  auto client = *kube::RestClient::Make(pool.io_context().get_executor(), *cfg);
  auto create = [&](const json& pod) {
    // The same bridge as KubeletTest::Call, but without a timeout: the promise stays on this stack
    // until its result has been fetched.
    std::promise<Result<json>> done;
    auto result = done.get_future();
    asio::co_spawn(pool.io_context(),
                   Deliver<Result<json>>(
                       client->Create(Context::Background(), kube::resources::kPods, "default", pod), &done),
                   asio::detached);
    return result.get();
  };
  json rt = ShellPod("rt", "");
  // Replaces the whole container, so the args that ShellPod put there go with it.
  rt["spec"]["containers"][0] = {{"name", "runtime"}, {"image", "runtime:v1"}};
  ASSERT_TRUE(create(rt).ok());
  // A shell whose children run in the background; it writes its pid.
  ASSERT_TRUE(
      create(ShellPod("forks", "sleep 300 & sleep 300 & echo $$$$ > \"$KUBESIM_ROOT/pid\"; wait")).ok());
  // One process group is expected for each of the two pods. They are collected while kubesim
  // lives, since a group cannot be looked up from a pid once that process has ended. The set is
  // cleared on each round, so a group seen in passing is not carried over.
  std::set<pid_t> groups;
  for (auto deadline = Steady::now() + 10s; Steady::now() < deadline && groups.size() < 2;) {
    groups.clear();
    if (fs::exists(pods)) {
      for (const auto& e : fs::directory_iterator(pods)) {
        const std::string pid = Read(e.path() / "root/pid");
        // The script wrote the shell's own pid; the group found from it also takes in the two
        // background sleeps.
        if (!pid.empty()) groups.insert(getpgid(std::stoi(pid)));
      }
    }
    // The runtime's group: the process whose environment names the pod.
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.empty() || !isdigit(name[0])) continue;
      // The environment of a process that has ended, or belongs to another user, cannot be read.
      // The text is then empty and matches nothing.
      std::ifstream in(e.path() / "environ");
      std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Entries in environ end with a zero byte. Including it makes the match exact, so a pod
      // called rt2 is not taken for rt. The test on KUBESIM_ROOT leaves out pods of other servers
      // on the same machine.
      if (env.find(std::string("KUBESIM_ROOT=") + pods) != std::string::npos &&
          env.find(std::string("KUBESIM_POD_NAME=rt") + '\0') != std::string::npos)
        groups.insert(getpgid(std::stoi(name)));
    }
    std::this_thread::sleep_for(50ms);
  }
  // The lambda is run only if the ASSERT fails, and then lists the pods' files to show how far the
  // pods got.
  ASSERT_EQ(groups.size(), 2u) << [&] {
    std::string listing;
    for (const auto& e : fs::recursive_directory_iterator(pods)) listing += e.path().string() + "\n";
    return listing;
  }();
  size_t members = 0;
  for (pid_t g : groups) members += GroupMembers(g).size();
  EXPECT_GE(members, 4u);  // runtime; shell and its two sleeps

  // SIGKILL cannot be caught, so kubesim has no chance to stop its pods; whatever ends them has to
  // work without its help.
  kill(sim, SIGKILL);
  waitpid(sim, nullptr, 0);
  guard.pid = -1;
  bool left = true;
  // Processes may take a moment to die, so the groups are examined again for up to 5 s. Zombies do
  // not delay this, as GroupMembers skips them.
  for (auto deadline = Steady::now() + 5s; Steady::now() < deadline && left;) {
    left = false;
    for (pid_t g : groups) left = left || !GroupMembers(g).empty();
    if (left) std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(left) << "processes of the pods outlived kubesim";
  pool.Stop();
  pool.Join();
  fs::remove_all(dir);
}

TEST_F(KubeletTest, DeploymentOfRuntimesScalesAndRollsOut) {
  // The Deployment needs the controllers, which create its ReplicaSets and pods. The other tests
  // create their pods directly and leave them off.
  Start(110, /*controllers=*/true);
  json container = {
      {"name", "runtime"},
      {"image", "runtime:v1"},
      {"readinessProbe", {{"httpGet", {{"path", "/healthz"}, {"port", 8888}}}, {"periodSeconds", 1}}}};
  json deployment = {{"apiVersion", "apps/v1"}, {"kind", "Deployment"}, {"metadata", {{"name", "web"}}}};
  // The label app=web ties the parts together: the selector has to match the template's labels,
  // and wait_pods finds the pods by it.
  deployment["spec"] = {{"replicas", 3}, {"selector", {{"matchLabels", {{"app", "web"}}}}}};
  deployment["spec"]["template"] = {
      {"metadata", {{"labels", {{"app", "web"}}}}},
      {"spec", {{"terminationGracePeriodSeconds", 2}, {"containers", json::array({container})}}}};
  auto created = Call(
      [&](Context ctx) { return kube_->Create(ctx, kube::resources::kDeployments, "default", deployment); });
  ASSERT_TRUE(created.ok()) << created.error().Text();

  // The pods of the Deployment that are not going away; waits until `pred` holds for them.
  auto wait_pods = [&](const std::function<bool(const std::vector<json>&)>& pred) {
    // Pods marked for deletion are left out, so a scale-down from 3 to 1 shows as 1 while the
    // others are still in their grace period. A failed list is tried again after the loop's pause,
    // which continue does not skip. On timeout a failure is recorded and the last list returned.
    std::vector<json> pods;
    for (auto deadline = Steady::now() + 20s; Steady::now() < deadline; std::this_thread::sleep_for(50ms)) {
      auto list = Call([&](Context ctx) {
        return kube_->List(ctx, kube::resources::kPods, "default", {.label_selector = "app=web"});
      });
      if (!list.ok()) continue;
      pods.clear();
      for (const json& p : (*list)["items"]) {
        if (!p["metadata"].contains("deletionTimestamp")) pods.push_back(p);
      }
      if (pred(pods)) return pods;
    }
    ADD_FAILURE() << "the Deployment's pods never reached the state; last: " << json(pods).dump();
    return pods;
  };
  auto all_ready = [](size_t n) {
    // Makes a predicate for exactly n pods, all of them Ready. The count is needed because all_of
    // is also true of an empty list.
    return [n](const std::vector<json>& pods) {
      return pods.size() == n &&
             std::all_of(pods.begin(), pods.end(), [](const json& p) { return Ready(p); });
    };
  };

  std::vector<json> pods = wait_pods(all_ready(3));
  std::set<std::string> ips;
  for (const json& p : pods) {
    const std::string ip = p["status"]["podIP"];
    ips.insert(ip);
    EXPECT_EQ(StatusLine(ip, 8888, "/healthz"), "HTTP/1.1 200 OK") << ip;
  }
  EXPECT_EQ(ips.size(), 3u) << "each pod answers at an address of its own";

  auto patch = [&](const json& p) {
    auto r = Call([&](Context ctx) {
      return kube_->Patch(ctx, kube::resources::kDeployments, "default", "web", kube::PatchType::kJsonMerge,
                          p.dump());
    });
    ASSERT_TRUE(r.ok()) << r.error().Text();
  };
  patch({{"spec", {{"replicas", 1}}}});
  pods = wait_pods(all_ready(1));
  ASSERT_EQ(pods.size(), 1u);
  // This label is derived from the pod template. Scaling leaves it unchanged, so a different value
  // marks a pod of the new revision.
  const std::string first_hash = pods[0]["metadata"]["labels"]["pod-template-hash"];

  // A changed template: a new ReplicaSet's pod replaces the old one.
  patch({{"spec", {{"template", {{"metadata", {{"annotations", {{"revision", "2"}}}}}}}}}});
  // One ready pod is also what the list shows before the rollout begins, so the hash must differ
  // as well. all_ready comes first because it guarantees that ps[0] exists.
  pods = wait_pods([&](const std::vector<json>& ps) {
    return all_ready(1)(ps) && ps[0]["metadata"]["labels"]["pod-template-hash"] != first_hash;
  });
  ASSERT_EQ(pods.size(), 1u);
  EXPECT_EQ(pods[0]["metadata"]["annotations"]["revision"], "2");
  EXPECT_EQ(StatusLine(pods[0]["status"]["podIP"], 8888, "/healthz"), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace quarvel::tools::kubesim
