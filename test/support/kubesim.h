// An in-process kubesim for the tests of clients: its own I/O threads, the system's CRDs (deploy/crds)
// loaded, a fake clock, its log dropped, and a kubeconfig for it in a temporary file. It is shut down
// (the shutdown checked) and the file removed when it goes; declare it before the clients that use it.
//
//   test_support::Kubesim sim_{[](tools::kubesim::Options& o) { o.event_window = 4; }};
//   auto cfg = kube::LoadRestConfig({.kubeconfig = sim_.kubeconfig()});
//
// The test target is given QUARVEL_SOURCE_DIR (quarvel_test_paths) and links quarvel_tools_kubesim_lib.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "lib/core/clock.h"
#include "lib/core/io_pool.h"
#include "test/support/test_paths.h"
#include "tools/kubesim/kubesim.h"

namespace quarvel::test_support {

class Kubesim {
 public:
  explicit Kubesim(const std::function<void(tools::kubesim::Options&)>& adjust = nullptr) {
    pool_.Start();
    tools::kubesim::Options o;
    o.clock = clock_;
    o.load_dirs = {std::string(QUARVEL_SOURCE_DIR) + "/deploy/crds"};
    o.log = [](std::string_view) {};
    if (adjust) adjust(o);
    auto s = tools::kubesim::Server::Start(pool_.io_context(), o);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    if (!s.ok()) return;
    server_ = std::move(*s);
    static std::atomic<int> serial{0};
    kubeconfig_ = (std::filesystem::temp_directory_path() /
                   ("kubesim-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".yaml"))
                      .string();
    EXPECT_FALSE(server_->WriteKubeconfig(kubeconfig_));
  }
  ~Kubesim() {
    if (server_) {
      EXPECT_FALSE(server_->Shutdown());
    }
    pool_.Stop();
    pool_.Join();
    if (!kubeconfig_.empty()) std::filesystem::remove(kubeconfig_);
  }
  Kubesim(const Kubesim&) = delete;
  Kubesim& operator=(const Kubesim&) = delete;

  tools::kubesim::Server& server() { return *server_; }
  const std::string& kubeconfig() const { return kubeconfig_; }
  const std::shared_ptr<FakeClock>& clock() const { return clock_; }
  // The pool serving kubesim, for clients that may share it.
  IoPool& pool() { return pool_; }

 private:
  IoPool pool_{IoPool::Options{.io_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::unique_ptr<tools::kubesim::Server> server_;
  std::string kubeconfig_;
};

}  // namespace quarvel::test_support
