// kubesim's node agent. Like a node's kubelet it works through the API server alone: it watches pods,
// binds unbound ones to its node (there is one node, so scheduling is binding), runs each container as
// local processes, probes them, writes the pods' status and events, finishes graceful deletions and
// reports the processes' CPU and memory as PodMetrics.
//
// A container is a process group started as `/bin/sh -c 'COMMAND "$@"' <name> <command...> <args...>`,
// COMMAND being the rule whose image pattern matches the container's image; the container's command and
// arguments reach it only as positional arguments, never as shell text. Each pod gets its own loopback
// address (127.20.x.y) and directory (KUBESIM_ROOT): a volume mounted at /p is the directory
// $KUBESIM_ROOT/p.
//
//   KubeletOptions o;
//   o.api.host = server_url;
//   o.images = {*ParseImageRule("quarvel/runtime*=/usr/local/bin/runtime")};
//   auto kubelet = Kubelet::Start(pool.io_context().get_executor(), std::move(o));
//   ...
//   (*kubelet)->Stop();  // kills every container; nothing it started outlives it
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/clock.h"
#include "lib/core/result.h"
#include "lib/kube/config/config.h"

namespace quarvel::tools::kubesim::kubelet {

// "PATTERN=COMMAND": PATTERN is an image name, or a prefix ending in "*".
struct ImageRule {
  std::string pattern;
  std::string command;
  bool Matches(std::string_view image) const;
};
Result<ImageRule> ParseImageRule(std::string_view text);

struct KubeletOptions {
  std::string node_name = "kubesim";
  // How the kubelet reaches the API server.
  kube::RestConfig api;
  // What containers get as KUBERNETES_SERVICE_HOST/PORT, and the CA they trust (ca.crt of the service
  // account; empty without TLS).
  std::string service_host = "127.0.0.1";
  std::string service_port;
  std::string ca_pem;
  // The first rule that matches a container's image runs it; no match leaves the pod Pending.
  std::vector<ImageRule> images;
  // Where pods' directories go; empty: a fresh directory under $TMPDIR, removed by Stop.
  std::string pods_dir;
  // Given to every container as QUARVEL_HOSTS_FILE when set.
  std::string hosts_file;
  // Pods past this many (not finished) stay unbound and Pending.
  int max_pods = 110;
  // Restart back-off: none before the first restart, then `backoff_base` doubling up to `backoff_max`.
  Duration backoff_base = std::chrono::seconds(10);
  Duration backoff_max = std::chrono::minutes(5);
  // How often PodMetrics are taken (the window each covers).
  Duration metrics_interval = std::chrono::seconds(15);
  // Where PodMetrics objects go (the API serves them read-only, so kubesim stores them itself), and
  // where they are removed when the pod goes. Unset: no metrics.
  std::function<void(nlohmann::json pod_metrics)> publish_metrics;
  std::function<void(const std::string& ns, const std::string& name)> drop_metrics;
  // Log lines (no newline); default: standard error.
  std::function<void(std::string_view)> log;
};

class Kubelet final {
 public:
  // Registers the Node and starts watching pods. The API's I/O runs on `executor`.
  static Result<std::unique_ptr<Kubelet>> Start(boost::asio::any_io_executor executor,
                                                KubeletOptions options);
  // Stop().
  ~Kubelet();
  Kubelet(const Kubelet&) = delete;
  Kubelet& operator=(const Kubelet&) = delete;

  // Kills every container (SIGKILL to each process group), stops watching and removes a pods directory
  // of its own. Not from the executor's threads.
  void Stop();

  struct State;

 private:
  explicit Kubelet(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace quarvel::tools::kubesim::kubelet
