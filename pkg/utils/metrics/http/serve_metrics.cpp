/*
 * Serves the process's metrics over HTTP: the shared registry is put into the framework registry,
 * a router with the single path "/metrics" is built, and the server runs it. Each request gathers
 * anew, so the answer shows the values of that moment.
 */
#include "pkg/utils/metrics/http/serve_metrics.h"

#include <cstdlib>
#include <string>

#include "lib/http/mux.h"
#include "pkg/utils/httpserver/httpserver.h"
#include "pkg/utils/metrics/collector_registry.h"
#include "pkg/utils/metrics/metric_registry.h"

namespace quarvel::utils::metrics {

Error ServeMetrics(const Context& ctx, std::string_view service_name, const log::Logger& logger,
                   manager::Interface& group, boost::asio::io_context& io) {
  const char* env = std::getenv("METRICS_ADDR");
  // The null test must come first, because the next test reads the first character.
  const std::string addr = env != nullptr && *env != '\0' ? env : "8080";

  if (Error err = FrameworkRegistry().Register(Registry().Collectable())) {
    logger.Error("failed to register metrics", log::Error(err));
  }

  http::RouterBuilder builder;
  builder.Handle(
      {.path = "/metrics",
       .handler = [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
         Result<std::string> text = FrameworkRegistry().Gather();
         // Gather yields the whole text or an error before anything is written, so the status can
         // still be chosen here.
         if (!text.ok()) {
           (co_await http::WriteError(w, 500, "error gathering metrics: " + text.error().Text() + "\n"))
               .IgnoreError();
           co_return;
         }
         w.Header().Set("Content-Type", kTextContentType);
         (co_await w.Write(*text)).IgnoreError();
       }});
  auto built = std::move(builder).Build();
  return httpserver::StartServer(ctx, logger, group, std::string(service_name) + "/metrics", addr,
                                 http::AsHandler(built.router), io);
}

}  // namespace quarvel::utils::metrics
