// kubesim's controller manager: the Deployment, ReplicaSet and HorizontalPodAutoscaler controllers, run
// against an API server's URL as a cluster runs its own: watching and writing over HTTP.
//
//   controllers::ManagerOptions o;
//   o.log = [](std::string_view line) { ... };
//   auto m = controllers::ControllerManager::Start(pool.io_context().get_executor(), rest_config, o);
//   ...
//   (*m)->Stop();  // before the io_context stops
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "lib/core/result.h"
#include "lib/kube/config/config.h"
#include "tools/kubesim/controllers/controller.h"
#include "tools/kubesim/controllers/hpa.h"

namespace quarvel::tools::kubesim::controllers {

struct ManagerOptions {
  bool deployments = true;
  bool replicasets = true;
  bool hpa = true;
  // Stamps the Deployments' conditions and times minReadySeconds and progress deadlines; the HPA runs on
  // it too unless hpa_options has a clock of its own. Default: the real clock.
  ClockPtr clock;
  // The HPA's period and window.
  HpaOptions hpa_options;
  // Worker threads per controller.
  int workers = 2;
  // How long Start waits for the first lists.
  Duration sync_timeout = std::chrono::seconds(30);
  // Log lines (no newline); default: none.
  LogFunc log;
};

class ControllerManager final {
 public:
  // Lists and watches through a client on `executor` (which must be running), and starts the workers once
  // the caches have synced.
  static Result<std::unique_ptr<ControllerManager>> Start(boost::asio::any_io_executor executor,
                                                          kube::RestConfig config, ManagerOptions options);
  // Stop().
  ~ControllerManager();
  ControllerManager(const ControllerManager&) = delete;
  ControllerManager& operator=(const ControllerManager&) = delete;

  // Ends the watches and the syncs in progress, and joins every thread. The executor must still run.
  void Stop();

  struct State;

 private:
  explicit ControllerManager(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quarvel::tools::kubesim::controllers
