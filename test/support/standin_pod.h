// A pod played by the test: the stand-in pod programs (fetcher, runtime) started as child processes with
// a pod's environment (KUBESIM_ROOT, KUBESIM_POD_IP, the API server and a service-account token), all on
// one loopback address 127.21.x.y of their own so that they keep their usual ports (outside the
// 127.20.0.0/16 that kubesim's kubelet hands to the pods it runs). kubesim must serve
// TLS (`o.tls = true`): the programs use their in-cluster configuration as they would in a cluster.
//
//   test_support::Kubesim sim_{[](tools::kubesim::Options& o) { o.tls = true; }};
//   test_support::StandinPod pod_{sim_.server(), "pod-1"};
//   pod_.Start(STANDIN_RUNTIME, {}, 8888);
//   pod_.Start(STANDIN_FETCHER, {"-secret-dir", "/secrets", "-cfgmap-dir", "/configs", "/userfunc"}, 8000);
//
// The programs are stopped (SIGTERM, then waited for) and the pod's directory removed when it goes.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/io_pool.h"
#include "lib/http/client/client.h"
#include "tools/kubesim/kubesim.h"

namespace quarvel::test_support {

class StandinPod {
 public:
  StandinPod(tools::kubesim::Server& sim, std::string name, std::string ns = "default")
      : sim_(sim), name_(std::move(name)), ns_(std::move(ns)) {
    static std::atomic<int> serial{0};
    const int n = serial++;
    ip_ = fmt::format("127.21.{}.{}", ::getpid() % 250, 1 + n % 250);
    root_ = std::filesystem::temp_directory_path() / fmt::format("standin-pod-{}-{}", ::getpid(), n);
    const auto account = root_ / "var/run/secrets/kubernetes.io/serviceaccount";
    std::filesystem::create_directories(account);
    std::filesystem::create_directories(root_ / "userfunc");
    std::ofstream(account / "token") << "standin-token";
    std::ofstream(account / "ca.crt") << sim_.ca_pem();
    std::ofstream(account / "namespace") << ns_;
    pool_.Start();
    client_ =
        http::Client::Make(pool_.io_context().get_executor(), {.connect_timeout = std::chrono::seconds(2)})
            .value();
  }
  ~StandinPod() {
    Stop();
    client_.reset();
    pool_.Stop();
    pool_.Join();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  StandinPod(const StandinPod&) = delete;
  StandinPod& operator=(const StandinPod&) = delete;

  const std::string& ip() const { return ip_; }
  const std::filesystem::path& root() const { return root_; }

  // Starts a program as a container of the pod and waits (at most 5 s) until its /healthz answers 200.
  void Start(const char* binary, std::vector<std::string> args, int port) {
    std::vector<std::string> env = {"KUBESIM_ROOT=" + root_.string(),
                                    "KUBESIM_POD_IP=" + ip_,
                                    "KUBESIM_POD_NAME=" + name_,
                                    "KUBESIM_POD_NAMESPACE=" + ns_,
                                    "KUBERNETES_SERVICE_HOST=127.0.0.1",
                                    fmt::format("KUBERNETES_SERVICE_PORT={}", sim_.port()),
                                    "PATH=/usr/bin:/bin"};
    args.insert(args.begin(), binary);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execve(binary, argv.data(), envp.data());
      ::_exit(127);
    }
    children_.push_back(pid);
    const std::string url = fmt::format("http://{}:{}/healthz", ip_, port);
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         std::chrono::steady_clock::now() < end;) {
      if (Status("GET", url) == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << binary << " did not come up at " << url;
  }

  // Stops every program of the pod.
  void Stop() {
    for (pid_t pid : children_) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    children_.clear();
  }

  // The status of one request to the pod (0 when it could not be sent), with the body in `body`.
  int Status(const std::string& method, const std::string& url, std::string* body = nullptr) {
    auto fut = boost::asio::co_spawn(
        pool_.io_context(),
        [&]() -> boost::asio::awaitable<std::pair<int, std::string>> {
          auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
          auto req = http::NewRequest(ctx, method, url, http::Body::FromString(""));
          if (!req.ok()) co_return std::pair{0, req.error().Text()};
          auto resp = co_await client_->Do(*req);
          if (!resp.ok()) co_return std::pair{0, resp.error().Text()};
          auto text = co_await resp->body.ReadAll(1 << 20);
          co_return std::pair{resp->status, text.value_or("")};
        },
        boost::asio::use_future);
    auto [status, text] = fut.get();
    if (body) *body = std::move(text);
    return status;
  }

 private:
  tools::kubesim::Server& sim_;
  std::string name_;
  std::string ns_;
  std::string ip_;
  std::filesystem::path root_;
  IoPool pool_{IoPool::Options{.io_threads = 1}};
  http::ClientPtr client_;
  std::vector<pid_t> children_;
};

}  // namespace quarvel::test_support
