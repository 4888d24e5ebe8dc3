// The metrics endpoint of a service process.
#pragma once

#include <string_view>

#include "lib/core/context.h"
#include "lib/core/error.h"
#include "lib/log/logger.h"
#include "pkg/utils/manager/manager.h"

namespace boost::asio {
class io_context;
}

namespace quarvel::utils::metrics {

// Serves every metric of the process at "/metrics" in the Prometheus text format until `ctx` ends; blocks
// like httpserver::StartServer, under the service name "<service_name>/metrics". The address is
// METRICS_ADDR, "8080" (every interface) when it is empty. First the shared Registry() is registered in
// FrameworkRegistry(), which the endpoint serves; a failure ("failed to register metrics", error level,
// with "error"), such as a second call in one process, is logged and serving goes on. A failed gathering
// is answered with 500. Returns what StartServer returns; `io` as there.
Error ServeMetrics(const Context& ctx, std::string_view service_name, const log::Logger& logger,
                   manager::Interface& group, boost::asio::io_context& io);

}  // namespace quarvel::utils::metrics
