// The service proxy: makes each Service reachable at its cluster IP, and under its names, on this host.
//
//  - For every port (TCP) of every Service with a cluster IP it listens on clusterIP:port and forwards each
//    connection it accepts to one of the Service's ready endpoints (the Endpoints object's `addresses`,
//    port matched by name), taken in turn. Bytes go both ways as they come, through a fixed buffer per
//    direction; when one side ends its writing the other side's writing is ended too (half-close), and
//    the connection closes once both have. An endpoint that refuses is skipped for the next one.
//  - A Service with no ready endpoint (or whose endpoints all refuse) has its connections reset at once,
//    as a cluster refuses them.
//  - Endpoints changes apply to new connections; established ones run on. A Service that goes (or loses a
//    port, or changes its address) stops being listened on; its established connections run on.
//  - An idle connection is kept as long as both sides keep it; Stop closes everything.
//  - With a hosts file, it keeps there the names a cluster's DNS would answer for each Service with a
//    cluster IP ("svc.ns", "svc.ns.svc", "svc.ns.svc.cluster.local"), rewritten whole (a temporary file
//    renamed over it) whenever they change, so a reader never sees half a file. Clients of lib/http read
//    it when QUARVEL_HOSTS_FILE names it (lib/http/hosts_file.h).
//
// Services and Endpoints come from the API server through informers, as any client reads them.
//
//   auto proxy = ServiceProxy::Start(pool.io_context(), client, {.hosts_file = "/tmp/sim/hosts"});
//   ...
//   (*proxy)->Stop();
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/core/result.h"
#include "lib/kube/rest/client.h"

namespace boost::asio {
class io_context;
}

namespace quarvel::tools::kubesim {

struct ServiceProxyOptions {
  // The hosts file to keep; empty: none.
  std::string hosts_file;
  // The buffer of each direction of each connection.
  size_t buffer_bytes = 64 << 10;
  // Log lines (no newline); default: none.
  std::function<void(std::string_view)> log;
};

class ServiceProxy final {
 public:
  // Writes the (empty) hosts file, then starts following Services and Endpoints through `client`. The
  // listeners and connections run on `io`.
  static Result<std::unique_ptr<ServiceProxy>> Start(boost::asio::io_context& io, kube::RestClientPtr client,
                                                     ServiceProxyOptions options);
  // Stop().
  ~ServiceProxy();
  ServiceProxy(const ServiceProxy&) = delete;
  ServiceProxy& operator=(const ServiceProxy&) = delete;

  // True once the informers' first lists are in.
  bool HasSynced() const;
  // Stops following, closes every listener and connection and waits until they are gone. Not from a
  // thread that runs `io`.
  void Stop();

  struct State;

 private:
  explicit ServiceProxy(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace quarvel::tools::kubesim
