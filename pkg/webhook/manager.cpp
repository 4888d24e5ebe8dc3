#include "pkg/webhook/manager.h"

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <utility>

#include "lib/http/message.h"
#include "lib/http/mux.h"
#include "lib/http/server.h"
#include "pkg/utils/metrics/collector_registry.h"

namespace quarvel::webhook {
namespace {

namespace asio = boost::asio;

// The API server gives a hook at most 30 s; a request still being read or answered after that is useless.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// How long requests in flight may take to finish once the context ends.
constexpr auto kShutdownGrace = std::chrono::seconds(30);

http::Handler ServeHook(AdmissionHandler handler) {
  return
      [handler = std::move(handler)](http::ResponseWriter& w, http::Request& req) -> asio::awaitable<void> {
        Result<std::string> body = co_await req.body.ReadAll(kMaxAdmissionBodyBytes);
        if (!body.ok()) {
          // Too large, or the client went away: nothing to review.
          const int status = Is(body.error(), http::BodyTooLarge()) ? 413 : 400;
          co_await http::WriteError(w, status, body.error().Text() + "\n");
          co_return;
        }
        std::string review = ServeAdmission(req.ctx, handler, req.headers.Get("Content-Type"), *body);
        w.Header().Set("Content-Type", "application/json");
        co_await w.Write(review);
      };
}

asio::awaitable<void> ServeMetrics(http::ResponseWriter& w, http::Request&) {
  Result<std::string> text = utils::metrics::FrameworkRegistry().Gather();
  if (!text.ok()) {
    co_await http::WriteError(w, 500, "error gathering metrics: " + text.error().Text() + "\n");
    co_return;
  }
  w.Header().Set("Content-Type", utils::metrics::kTextContentType);
  co_await w.Write(*text);
}

void ShutDown(http::Server& server) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kShutdownGrace);
  (void)server.Shutdown(ctx);
  cancel();
  server.Close();
}

}  // namespace

Result<std::unique_ptr<Manager>> Manager::New(ManagerOptions options) {
  if (options.port < 0 || options.port > 65535) return Errorf("invalid webhook port {}", options.port);
  if (options.cert_dir.empty()) return quarvel::New("no certificate directory for the webhook server");
  if (options.metrics_address.empty()) return quarvel::New("no metrics address");
  return std::unique_ptr<Manager>(new Manager(std::move(options)));
}

Error Manager::Register(std::string path, AdmissionHandler handler) {
  if (hooks_.contains(path)) return Errorf("can't register duplicate path: {}", path);
  hooks_.emplace(std::move(path), std::move(handler));
  return Error();
}

Error Manager::Run(const Context& ctx, asio::io_context& io) {
  http::RouterBuilder hooks;
  for (const auto& [path, handler] : hooks_) {
    hooks.Handle({.path = path, .methods = std::vector<std::string>{"POST"}, .handler = ServeHook(handler)});
  }
  http::RouterBuilder::Built hook_routes = std::move(hooks).Build();
  if (!hook_routes.errors.empty()) return hook_routes.errors.front();

  http::RouterBuilder metrics;
  metrics.Handle(
      {.path = "/metrics", .methods = std::vector<std::string>{"GET", "HEAD"}, .handler = ServeMetrics});
  http::RouterBuilder::Built metrics_routes = std::move(metrics).Build();

  auto on_error = [logger = options_.logger](std::string_view text) { logger.Error(text); };

  http::ServerOptions webhook_options;
  webhook_options.address = fmt::format(":{}", options_.port);
  webhook_options.handler = http::AsHandler(hook_routes.router);
  webhook_options.max_body_bytes = kMaxAdmissionBodyBytes;
  webhook_options.read_timeout = kRequestTimeout;
  webhook_options.write_timeout = kRequestTimeout;
  webhook_options.tls_cert_file = options_.cert_dir + "/tls.crt";
  webhook_options.tls_key_file = options_.cert_dir + "/tls.key";
  webhook_options.on_error = on_error;
  Result<std::unique_ptr<http::Server>> webhook = http::Server::Listen(io, std::move(webhook_options));
  if (!webhook.ok()) return webhook.error();

  http::ServerOptions metrics_options;
  metrics_options.address = options_.metrics_address;
  metrics_options.handler = http::AsHandler(metrics_routes.router);
  metrics_options.max_body_bytes = 1 << 20;
  metrics_options.read_timeout = kRequestTimeout;
  metrics_options.on_error = on_error;
  Result<std::unique_ptr<http::Server>> metrics_server = http::Server::Listen(io, std::move(metrics_options));
  if (!metrics_server.ok()) {
    (*webhook)->Close();
    return metrics_server.error();
  }

  if (options_.on_listening) options_.on_listening({(*webhook)->port(), (*metrics_server)->address()});
  ctx.Wait();
  ShutDown(**webhook);
  ShutDown(**metrics_server);
  return Error();
}

Error RegisterKindWebhooks(Manager& manager, std::string_view kind,
                           std::shared_ptr<const CustomDefaulter> defaulter,
                           std::shared_ptr<const CustomValidator> validator) {
  if (Error err = manager.Register(MutatePath(kind), DefaultingHandler(std::move(defaulter)))) return err;
  return manager.Register(ValidatePath(kind), ValidatingHandler(std::move(validator)));
}

}  // namespace quarvel::webhook
