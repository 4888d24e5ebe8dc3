// kubesim: an in-memory Kubernetes API server for tests and local runs. It speaks the REST protocol
// the system's client and kubectl speak (discovery, CRDs, list/watch with resourceVersions and selectors,
// create/update/patch/delete with propagation and garbage collection, status and scale subresources,
// Status errors, conflicts), keeps everything in memory and optionally in a state file across restarts.
//
//   IoPool pool;
//   pool.Start();
//   auto sim = kubesim::Server::Start(pool.io_context(), {});
//   ... talk to (*sim)->url() ...
//   (*sim)->Shutdown();
//
// Deliberate differences from a real cluster: objects may be created in namespaces that do not exist
// (nothing creates them); deleting a namespace or a CustomResourceDefinition removes what it held at once;
// garbage collection runs inside the write that causes it; server-side apply is not served.
// - Controllers (Options::controllers) run Deployments, ReplicaSets and HorizontalPodAutoscalers as a cluster
//   does, except that the autoscaler serves only CPU utilisation (Resource cpu with a Utilization target),
//   the ReplicaSets write no ReplicaFailure condition, and the defaults the API server would store
//   (progressDeadlineSeconds 600, spec.behavior's rules) are applied by the controllers without being
//   written into the objects.
// - Admission webhooks (apiserver/admission.h) are called before the store's own defaulting and checks (so
//   a validating webhook sees the object as the request and the mutating webhooks made it, without
//   generated name or defaults), mutating webhooks once each (no reinvocation), validating ones one after
//   another, matchConditions are not evaluated, webhook configurations are stored without being checked,
//   and every request is reviewed as kubesim's one administrator.
// - The kubelet's containers are host processes run by an image rule (no image is pulled, no file system or
//   network is isolated: a pod sees its volumes below $KUBESIM_ROOT and listens on its own loopback
//   address); a subPath mount is a link into its volume, so it sees later changes there (a bind mount
//   keeps what it found at start); volumes made of objects are rewritten on the watch event, not within
//   a sync period; a projected serviceAccountToken is the pod's own token, not a bound, rotated one;
//   sidecar init containers (restartPolicy Always), subPathExpr and resource limits are not served;
//   PodMetrics are stored as objects by kubesim itself, read-only to clients as the metrics API is.
// - Services (their Endpoints kept by a controller): cluster IPs come from 127.30.0.0/16 (loopback, so the
//   service proxy listens on them on this host; a port below 1024 only where the process may bind one);
//   only TCP ports are forwarded, by a proxy that accepts each connection and opens another to the endpoint
//   (the endpoint sees the proxy's address, not the client's; sessionAffinity is not honoured); NodePort
//   and LoadBalancer Services get a cluster IP but no node port; names resolve through a hosts file, not
//   DNS.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/clock.h"
#include "lib/core/result.h"

namespace boost::asio {
class io_context;
}

namespace quarvel::tools::kubesim {

struct Options {
  // "127.0.0.1:0" picks a free port.
  std::string address = "127.0.0.1:0";
  // HTTPS with a freshly generated self-signed certificate.
  bool tls = false;
  // Directories of manifests applied at start, definitions first.
  std::vector<std::string> load_dirs;
  // The snapshot, loaded at start when it exists, and beside it the journal "<state_file>.journal": every
  // write is acknowledged once its change is synced there. The journal is replayed at start and folded
  // into the snapshot at start, on shutdown, by SaveState, and while running once a change is older than
  // `state_save_interval`. resourceVersions never go back across a restart, even after a crash.
  std::string state_file;
  std::chrono::milliseconds state_save_interval{1000};
  // Rules for SubjectAccessReviews: "SUBJECT:VERB:GROUP/RESOURCE", "*" matching anything in a part, ""
  // or "core" as the core group ("core/pods", "/pods").
  std::vector<std::string> allow;
  // Drives watch timeouts, bookmarks and timestamps. Default: the real clock.
  ClockPtr clock;
  // Events kept for watches that resume from a resourceVersion; an older one gets 410 Gone.
  size_t event_window = 1000;
  // Events a watcher may have waiting before it is dropped (with an error event) as too slow.
  size_t watcher_queue_limit = 10000;
  Duration bookmark_interval = std::chrono::seconds(60);
  // Log lines (no newline); default: standard error.
  std::function<void(std::string_view)> log;
  bool log_requests = true;
  // How long Shutdown lets requests in progress finish before it closes their connections (a client
  // that stalls in the middle of its body does not hold the shutdown longer).
  Duration shutdown_grace = std::chrono::seconds(2);
  // The Deployment, ReplicaSet and HorizontalPodAutoscaler controllers, talking to this server over HTTP.
  // Off by default in process (tests that play a cluster's parts by hand keep their objects to
  // themselves); on in the kubesim binary. The autoscaler syncs every `hpa_sync_period` and scales down
  // to the highest recommendation of the last `hpa_downscale_stabilization` (the scale-down window of an
  // autoscaler whose spec.behavior names none); these, minReadySeconds and rollouts' progress deadlines
  // run on `clock`.
  bool controllers = false;
  Duration hpa_sync_period = std::chrono::seconds(15);
  Duration hpa_downscale_stabilization = std::chrono::minutes(5);
  // Calls the webhooks that stored Mutating/ValidatingWebhookConfigurations register before a write is
  // stored (see apiserver/admission.h); without such configurations it calls nothing.
  bool admission = true;
  // The node agent (kubelet/kubelet.h): binds pods to the node "kubesim" and runs them as local processes.
  // Off by default in process, where tests keep pods as plain objects; the binary turns it on.
  struct Kubelet {
    bool enabled = false;
    // "PATTERN=COMMAND" rules: how a container's image is run.
    std::vector<std::string> images;
    int max_pods = 110;
    // Where pods' directories go; empty: a temporary directory.
    std::string pods_dir;
    Duration backoff_base = std::chrono::seconds(10);
    Duration metrics_interval = std::chrono::seconds(15);
  } kubelet;
  // Services at work, each part a client of this server like any other: the Endpoints controller, and
  // the service proxy (listens on each Service's cluster IP, forwards to its ready endpoints) with the
  // hosts file of Service names it keeps when `hosts_file` is set (read by clients through
  // QUARVEL_HOSTS_FILE). Off here so that a test of the API alone sees only its own writes; the kubesim
  // binary turns both on (--endpoints-controller, --service-proxy, --hosts-file).
  bool endpoints_controller = false;
  bool service_proxy = false;
  std::string hosts_file;
};

class Server final {
 public:
  // Loads the state and manifests, then listens. The io_context is run by the caller's threads.
  static Result<std::unique_ptr<Server>> Start(boost::asio::io_context& io, Options options);
  // Shutdown().
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:PORT" or "https://...".
  std::string url() const;
  // The PEM certificate clients trust (empty without TLS).
  const std::string& ca_pem() const;
  // A kubeconfig for this server: cluster, a user with a bearer token (any token is accepted), context.
  std::string Kubeconfig() const;
  Error WriteKubeconfig(const std::string& path) const;

  // Creates (or replaces) the objects of a YAML or JSON manifest, status included.
  Error Apply(std::string_view manifest);
  // Adds an access rule (see Options::allow).
  Error Allow(std::string_view rule);
  uint64_t ResourceVersion() const;
  // Folds the journal into the state file now (no-op without one).
  Error SaveState();

  // Ends the watches, stops serving and saves the state. Call from outside the io_context's threads.
  Error Shutdown();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Parses the command line (`--port N [--tls] --kubeconfig FILE [--load DIR]... [--state FILE]
// [--allow RULE]... [--controllers=BOOL] [--hpa-sync-period D] [--hpa-downscale-stabilization D]
// [--admission=BOOL] [--kubelet=BOOL] [--image PATTERN=COMMAND]... [--max-pods N] [--pods-dir DIR]
// [--endpoints-controller=BOOL] [--service-proxy=BOOL] [--hosts-file FILE]`;
// (controllers, admission, the kubelet, the Endpoints controller and the service proxy on unless turned
// off), runs until SIGTERM or SIGINT, and returns the exit status.
int Main(int argc, char** argv);

}  // namespace quarvel::tools::kubesim
