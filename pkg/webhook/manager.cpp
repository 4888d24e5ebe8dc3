#include "pkg/webhook/manager.h"

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "lib/http/message.h"
#include "lib/http/mux.h"
#include "lib/http/server.h"
#include "pkg/utils/metrics/collector_registry.h"
#include "pkg/utils/metrics/metric_registry.h"

namespace quarvel::webhook {
namespace {

namespace asio = boost::asio;

// The API server gives a hook at most 30 s; a request still being read or answered after that is useless.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// How long requests in flight may take to finish once the context ends.
constexpr auto kShutdownGrace = std::chrono::seconds(30);

// What an operator watches of the hooks: requests by path and verdict, their latency, and those in flight.
struct AdmissionMetrics {
  // "webhook_admission_requests_total" {path, verdict}: verdict "allowed" or "denied" by the review, or
  // "error" when no review could be made (a body cut short; one declared too large is refused by the
  // server before it reaches the hook).
  utils::metrics::CounterVec requests;
  // "webhook_admission_duration_seconds" {path}: from the request's head to the review's last byte.
  utils::metrics::HistogramVec duration;
  // "webhook_admission_requests_in_flight" {path}.
  utils::metrics::GaugeVec in_flight;
};

const AdmissionMetrics& Admission() {
  static const AdmissionMetrics* const metrics = [] {
    utils::metrics::MetricRegistry& r = utils::metrics::Registry();
    return new AdmissionMetrics{
        utils::metrics::Must(r.NewCounterVec("webhook_admission_requests_total",
                                             "Admission requests answered, by hook path and verdict.",
                                             {"path", "verdict"})),
        utils::metrics::Must(r.NewHistogramVec(
            "webhook_admission_duration_seconds", "Time taken to answer an admission request, by hook path.",
            {"path"}, {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10})),
        utils::metrics::Must(r.NewGaugeVec("webhook_admission_requests_in_flight",
                                           "Admission requests being answered, by hook path.", {"path"})),
    };
  }();
  return *metrics;
}

// Counts one request from construction to destruction, however the handler ends (a client that goes away
// mid-answer ends the coroutine early).
class AdmissionRecord {
 public:
  explicit AdmissionRecord(const std::string& path)
      : path_(path), in_flight_(Admission().in_flight.WithLabelValues(path)) {
    in_flight_.Inc();
  }
  ~AdmissionRecord() {
    in_flight_.Dec();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
    Admission().duration.WithLabelValues(path_).Observe(took.count());
    Admission().requests.WithLabelValues(path_, verdict_).Inc();
  }
  AdmissionRecord(const AdmissionRecord&) = delete;
  AdmissionRecord& operator=(const AdmissionRecord&) = delete;

  void SetVerdict(const char* verdict) { verdict_ = verdict; }

 private:
  const std::string& path_;
  utils::metrics::Gauge in_flight_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  const char* verdict_ = "error";
};

bool Allowed(const std::string& review) {
  const nlohmann::json j = nlohmann::json::parse(review, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return false;
  const auto response = j.find("response");
  if (response == j.end() || !response->is_object()) return false;
  const auto allowed = response->find("allowed");
  return allowed != response->end() && allowed->is_boolean() && allowed->get<bool>();
}

http::Handler ServeHook(std::string path, AdmissionHandler handler) {
  return [path = std::move(path), handler = std::move(handler)](http::ResponseWriter& w,
                                                                http::Request& req) -> asio::awaitable<void> {
    AdmissionRecord record(path);
    Result<std::string> body = co_await req.body.ReadAll(kMaxAdmissionBodyBytes);
    if (!body.ok()) {
      // Too large, or the client went away: nothing to review.
      const int status = Is(body.error(), http::BodyTooLarge()) ? 413 : 400;
      // A failed write means the client is gone: nothing left to tell it.
      (co_await http::WriteError(w, status, body.error().Text() + "\n")).IgnoreError();
      co_return;
    }
    std::string review = ServeAdmission(req.ctx, handler, req.headers.Get("Content-Type"), *body);
    record.SetVerdict(Allowed(review) ? "allowed" : "denied");
    w.Header().Set("Content-Type", "application/json");
    (co_await w.Write(review)).IgnoreError();
  };
}

asio::awaitable<void> ServeMetrics(http::ResponseWriter& w, http::Request&) {
  Result<std::string> text = utils::metrics::FrameworkRegistry().Gather();
  if (!text.ok()) {
    (co_await http::WriteError(w, 500, "error gathering metrics: " + text.error().Text() + "\n"))
        .IgnoreError();
    co_return;
  }
  w.Header().Set("Content-Type", utils::metrics::kTextContentType);
  (co_await w.Write(*text)).IgnoreError();
}

void ShutDown(http::Server& server) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kShutdownGrace);
  // Past the grace period the connections left are closed below; nothing else to do about it.
  server.Shutdown(ctx).IgnoreError();
  cancel();
  server.Close();
}

}  // namespace

Result<std::unique_ptr<Manager>> Manager::New(ManagerOptions options) {
  if (options.port < 0 || options.port > 65535) return Errorf("invalid webhook port {}", options.port);
  if (options.cert_dir.empty()) return quarvel::New("no certificate directory for the webhook server");
  if (options.metrics_address.empty()) return quarvel::New("no metrics address");
  Admission();  // the hooks' metrics exist (and are served) from the start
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
    hooks.Handle(
        {.path = path, .methods = std::vector<std::string>{"POST"}, .handler = ServeHook(path, handler)});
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
  webhook_options.tls_reload = true;  // clusters rotate serving certificates in place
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
