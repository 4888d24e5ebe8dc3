// The router's route table, built whole from all HTTP triggers and functions of the watched namespaces,
// and the fixed routes. Routes in order (the first that matches serves): trigger routes; "/" (GET) unless
// a trigger took it; the internal route of every function ("/quarvel-function/[<ns>/]<name>" and below);
// the login route (POST) when authentication is on; "/router-healthz" and "/_version" (GET).
//
// With authentication on, every route but the login route and "/router-healthz" needs a token. The
// exemption belongs to those two routes, not to their paths: a trigger route that matches the login or
// health path is checked like any other trigger route.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/core/clock.h"
#include "lib/core/result.h"
#include "lib/http/mux.h"
#include "lib/log/logger.h"
#include "pkg/featureconfig/featureconfig.h"
#include "pkg/router/function_handler.h"
#include "pkg/router/function_reference_resolver.h"

namespace quarvel::router {

inline constexpr char kHealthPath[] = "/router-healthz";
inline constexpr char kVersionPath[] = "/_version";

struct RouteTableInput {
  std::vector<TriggerPtr> triggers;
  std::vector<FunctionPtr> functions;
  featureconfig::FeatureConfig config;
  bool use_encoded_path = false;
};

struct RouteTableDeps {
  log::Logger logger;
  std::shared_ptr<const HandlerDeps> handler_deps;
  ClockPtr clock = RealClock();
};

// A new table. Triggers whose function reference does not resolve are left out.
http::RouterPtr BuildRouteTable(const RouteTableDeps& deps, const RouteTableInput& input,
                                FunctionReferenceResolver& resolver);

// The handlers of the fixed routes.
http::Handler DefaultHomeHandler();
http::Handler RouterHealthHandler();
http::Handler VersionHandler(ClockPtr clock);

}  // namespace quarvel::router
