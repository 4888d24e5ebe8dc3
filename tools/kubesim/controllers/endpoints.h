// The Endpoints controller: for every Service with a selector, an Endpoints object of the same name that
// lists the pods the selector picks, the way the cluster's own controller keeps it, so that the service
// proxy (and any client that reads Endpoints) sees the same thing it would see in a cluster.
//
//  - a pod is listed once it has status.podIP; under `addresses` when its Ready condition is True (or the
//    Service sets publishNotReadyAddresses), under `notReadyAddresses` otherwise; each address carries the
//    pod's IP, its nodeName and a targetRef to the pod;
//  - pods that are going (metadata.deletionTimestamp set) or done (phase Succeeded or Failed) are left
//    out, unless publishNotReadyAddresses keeps the deleting ones;
//  - every Service port becomes an Endpoints port of the same name and protocol; a named targetPort is
//    looked up among the pod's container ports (a pod without it is left out of that port);
//  - addresses with the same ports share a subset; a Service without ports (headless) lists its pods
//    without ports;
//  - the Endpoints carries the Service's labels; it is deleted with the Service, and written back when
//    deleted under a Service that remains. A Service without a selector is left alone (its Endpoints
//    belong to whoever writes them).
//
// It talks to the API server as any client does (informers on Services, Pods and Endpoints; writes through
// the REST client), so it runs against any server.
//
//   auto c = EndpointsController::Start(client, {});
//   ...
//   c->Stop();
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "lib/core/clock.h"
#include "lib/kube/rest/client.h"

namespace quarvel::tools::kubesim {

struct EndpointsControllerOptions {
  // Threads that write Endpoints.
  int workers = 2;
  // Drives the retry back-off of a failed write. Default: the real clock.
  ClockPtr clock;
  // Log lines (no newline); default: none.
  std::function<void(std::string_view)> log;
};

class EndpointsController final {
 public:
  // Starts the informers and workers; I/O runs on the client's executor.
  static std::unique_ptr<EndpointsController> Start(kube::RestClientPtr client,
                                                    EndpointsControllerOptions options);
  // Stop().
  ~EndpointsController();
  EndpointsController(const EndpointsController&) = delete;
  EndpointsController& operator=(const EndpointsController&) = delete;

  // True once the informers' first lists are in.
  bool HasSynced() const;
  // Ends the informers and workers and waits for them. Not from a thread of the client's executor.
  void Stop();

  struct State;

 private:
  explicit EndpointsController(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// The subsets of the Endpoints of `service` given the pods of its namespace that its selector picks.
nlohmann::json EndpointsSubsets(const nlohmann::json& service, const std::vector<nlohmann::json>& pods);

}  // namespace quarvel::tools::kubesim
