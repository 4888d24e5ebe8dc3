// The kubesim binary as a child process, the way scripts run it: TLS, the system's CRDs, every part on
// (controllers, kubelet, Endpoints, service proxy), a hosts file, and the image rules given. It is killed
// (SIGTERM, then waited for) and its directory removed when it goes.
//
//   test_support::KubesimBinary sim({std::string("runtime*=exec ") + STANDIN_RUNTIME});
//   auto cfg = kube::LoadKubeconfigFiles(sim.kubeconfig());
//   setenv(http::kHostsFileEnv, sim.hosts_file().c_str(), 1);  // Service names resolve for lib/http
//
// The test target is given KUBESIM_BINARY and QUARVEL_SOURCE_DIR (quarvel_test_paths).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/support/test_paths.h"

namespace quarvel::test_support {

class KubesimBinary {
 public:
  explicit KubesimBinary(const std::vector<std::string>& image_rules) {
    static std::atomic<int> serial{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("kubesim-bin-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::vector<std::string> args = {"kubesim",
                                     "--port",
                                     "0",
                                     "--tls",
                                     "--kubeconfig",
                                     kubeconfig(),
                                     "--hosts-file",
                                     hosts_file(),
                                     "--load",
                                     std::string(QUARVEL_SOURCE_DIR) + "/deploy/crds"};
    for (const std::string& rule : image_rules) {
      args.push_back("--image");
      args.push_back(rule);
    }
    const std::string log = (dir_ / "kubesim.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
      ::dup2(fd, 1);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(KUBESIM_BINARY, argv.data());
      ::_exit(127);
    }
    EXPECT_GT(pid_, 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(kubeconfig()) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(std::filesystem::exists(kubeconfig())) << Log();
  }
  ~KubesimBinary() {
    if (pid_ > 0) {
      // kubesim stops its pods first: given a bounded time, a kubesim that does not end fails the test
      // instead of hanging it.
      ::kill(pid_, SIGTERM);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      pid_t got = 0;
      while ((got = ::waitpid(pid_, nullptr, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (got == 0) {
        ADD_FAILURE() << "kubesim did not stop within 20 s of SIGTERM\n" << Log();
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  KubesimBinary(const KubesimBinary&) = delete;
  KubesimBinary& operator=(const KubesimBinary&) = delete;

  std::string kubeconfig() const { return (dir_ / "kubeconfig").string(); }
  std::string hosts_file() const { return (dir_ / "hosts").string(); }
  // What kubesim wrote so far (for failure messages).
  std::string Log() const {
    std::ifstream in(dir_ / "kubesim.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace quarvel::test_support
