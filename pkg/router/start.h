// The router service's entry: reads the router's settings from the environment, builds the watch of HTTP
// triggers and functions that keeps the route table, and registers the metrics server, the managed-namespace
// watcher and the HTTP server with the group manager. It does not block.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <string>

#include "lib/core/clock.h"
#include "lib/core/context.h"
#include "lib/core/result.h"
#include "lib/http/server.h"
#include "lib/log/logger.h"
#include "pkg/crd/client_generator.h"
#include "pkg/executor/client/client.h"
#include "pkg/featureconfig/featureconfig.h"
#include "pkg/router/round_tripper.h"
#include "pkg/utils/manager/manager.h"

namespace quarvel::router {

// The settings the router reads from its environment at start.
struct RouterSettings {
  TransportParams transport;
  bool is_debug_env = false;
  Duration svc_addr_update_timeout = std::chrono::seconds(30);
  Duration untap_service_timeout = std::chrono::hours(1);
  bool display_access_log = false;
  bool use_encoded_path = false;
};

// Reads every setting before anything starts: a required one that is unset or does not parse fails the
// start with its message; a defaulted one logs an error entry and takes its default.
Result<RouterSettings> ReadSettings(const log::Logger& logger);

struct StartOptions {
  int port = 0;
  // Connections to functions: pooled keep-alive connections, unless ROUTER_ROUND_TRIP_DISABLE_KEEP_ALIVE
  // asks for a connection per request.
  bool serve_metrics = true;
  // Where the feature configuration is read at every rebuild.
  std::string feature_config_path = std::string(featureconfig::kFeatureConfigPath);
  ClockPtr clock = RealClock();
  // The executor's URL, for a router given no executor client: Start then makes one whose address
  // requests and releases go out from the serving thread that needs them, over connections of that
  // thread's own, as requests to functions do.
  std::string executor_url;
};

// The limits of the router's HTTP server: every request is outside input. A head larger than 1 MiB gets
// 431; a client that takes more than 10 s to send its head, or stalls for 30 s within its body, is cut
// off; an idle keep-alive connection is closed after 2 minutes. Bodies stream to the function and have no
// size limit of their own.
http::ServerOptions RouterServerOptions(std::string address, http::Handler handler);

// `executor` may be null when `options.executor_url` is set.
Error Start(const Context& ctx, crd::ClientGeneratorInterface& clients, const log::Logger& logger,
            utils::manager::Interface& group, executor::client::ClientPtr executor,
            boost::asio::io_context& io, StartOptions options);

}  // namespace quarvel::router
