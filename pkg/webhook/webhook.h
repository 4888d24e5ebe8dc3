// The admission webhook service: the Kubernetes API server calls it over TLS before it stores a created or
// changed resource of our kinds. It refuses resources that break the kinds' rules and fills in the build
// status of new Packages.
//
// It serves, on every interface at the given port, HTTPS only, with "tls.crt" and "tls.key" from the
// certificate directory, the paths "/mutate-quarvel-io-v1-<kind>" and "/validate-quarvel-io-v1-<kind>" for
// each of the eight kinds (kind in lower case), and the process's metrics at "/metrics" over HTTP on
// METRICS_ADDR (":8080" when unset): the hooks' requests by path and verdict, their latency and those in
// flight, the process's CPU time, memory, descriptors and start time, and the shared registry's metrics.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/core/context.h"
#include "lib/core/error.h"
#include "lib/log/logger.h"
#include "pkg/webhook/manager.h"

namespace boost::asio {
class io_context;
}

namespace quarvel::crd {
class ClientGeneratorInterface;
}

namespace quarvel::webhook {

struct Options {
  // The hooks' port (the process's webhookPort); 0 picks a free one.
  int port = 0;
  // Where "tls.crt" and "tls.key" are read from; empty: DefaultCertDir().
  std::string cert_dir;
  // Called once the hooks and the metrics are served, with where (tests learn their ports from it).
  std::function<void(const Listening&)> on_listening;
};

// "<TMPDIR, or /tmp when unset or empty>/k8s-webhook-server/serving-certs".
std::string DefaultCertDir();

// The metrics listen address for METRICS_ADDR's value: ":8080" when empty; the value with ":" put in front
// when it does not begin with one (the variable holds a port, with or without the colon).
std::string MetricsAddress(std::string_view env_value);

// Asks `clients` for the REST configuration, registers the hook types and serves them until `ctx` ends;
// blocks until then, on a thread that is not one of `io`'s (the process's I/O context, run by its own
// threads). The hooks make no API calls themselves. Logs through the child "webhook" of
// `logger`: "unable to get rest config", "unable to set up overall controller manager", "unable to create
// webhook", "starting manager", "unable to run manager" (with the cause under "error"), and returns the
// cause of such a failure. No error when it ends because `ctx` ended.
Error Start(const Context& ctx, crd::ClientGeneratorInterface& clients, const log::Logger& logger,
            const Options& options, boost::asio::io_context& io);

}  // namespace quarvel::webhook
