// The controllers against an API-server-only kubesim in process, and a client for the test to play the
// rest of the cluster with (the kubelet's pod statuses, the metrics).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "lib/kube/config/config.h"
#include "lib/kube/rest/client.h"
#include "test/lib/kube/rest/run.h"
#include "test/support/kubesim.h"
#include "tools/kubesim/controllers/manager.h"

namespace quarvel::tools::kubesim::controllers::testing {

using nlohmann::json;
using namespace std::chrono_literals;

// Polls `pred` until it holds, for at most `limit` of real time.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

class ControllersTest : public ::testing::Test {
 protected:
  ~ControllersTest() override {
    if (manager_) manager_->Stop();
  }

  void StartControllers(ManagerOptions o) {
    o.sync_timeout = 5s;
    auto m = ControllerManager::Start(sim_.pool().io_context().get_executor(), config_, std::move(o));
    ASSERT_TRUE(m.ok()) << m.error().Text();
    manager_ = std::move(m).value();
  }

  json Must(Result<json> r) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Text());
    return r.ok() ? *r : json();
  }
  Result<json> Get(const kube::Resource& r, const std::string& name) {
    return io_.Run(client_->Get(Context::Background(), r, "default", name));
  }
  json Create(const kube::Resource& r, json obj) {
    return Must(io_.Run(client_->Create(Context::Background(), r, "default", std::move(obj))));
  }
  // The items of a list, by label selector.
  std::vector<json> List(const kube::Resource& r, const std::string& selector = "") {
    kube::ListOptions lo;
    lo.label_selector = selector;
    json list = Must(io_.Run(client_->List(Context::Background(), r, "default", lo)));
    return list.value("items", std::vector<json>());
  }
  // Reads, edits and writes an object (or its status) until no conflict is in the way.
  void Edit(const kube::Resource& r, const std::string& name, const std::function<void(json&)>& edit,
            bool status = false) {
    for (int i = 0; i < 50; ++i) {
      json obj = Must(Get(r, name));
      edit(obj);
      auto w = status ? io_.Run(client_->UpdateStatus(Context::Background(), r, "default", obj))
                      : io_.Run(client_->Update(Context::Background(), r, "default", obj));
      if (w.ok()) return;
      ASSERT_TRUE(kube::IsConflict(w.error())) << w.error().Text();
    }
    FAIL() << "kept conflicting: " << name;
  }
  // What a kubelet writes when a pod's containers are up and its readiness probe passes (`since`: the
  // conditions' lastTransitionTime).
  void MarkReady(const std::string& pod, const std::string& since = "2024-01-01T00:00:00Z") {
    static int next_ip = 1;
    const std::string ip = "127.20.0." + std::to_string(next_ip++);
    Edit(
        kube::resources::kPods, pod,
        [&](json& p) {
          json conds = json::array();
          for (const char* t : {"PodScheduled", "Initialized", "ContainersReady", "Ready"}) {
            conds.push_back({{"type", t}, {"status", "True"}, {"lastTransitionTime", since}});
          }
          p["status"] = {{"phase", "Running"},
                         {"podIP", ip},
                         {"podIPs", {{{"ip", ip}}}},
                         {"conditions", conds},
                         {"startTime", "2024-01-01T00:00:00Z"}};
        },
        true);
  }

  test_support::Kubesim sim_;
  kube::RestConfig config_ = [this] {
    auto c = kube::LoadRestConfig({.kubeconfig = sim_.kubeconfig()});
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : kube::RestConfig();
  }();
  kube::testing::IoThread io_;
  kube::RestClientPtr client_ = [this] {
    auto c = kube::RestClient::Make(io_.executor(), config_);
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : nullptr;
  }();
  std::unique_ptr<ControllerManager> manager_;
};

}  // namespace quarvel::tools::kubesim::controllers::testing
