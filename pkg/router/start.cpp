#include "pkg/router/start.h"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "lib/core/duration.h"
#include "lib/core/strconv.h"
#include "lib/http/client/client.h"
#include "pkg/crd/crd.h"
#include "pkg/executor/executortype/blocking.h"
#include "pkg/router/function_handler.h"
#include "pkg/router/ingress.h"
#include "pkg/router/route_table.h"
#include "pkg/router/trigger_set.h"
#include "pkg/utils/httpserver/httpserver.h"
#include "pkg/utils/metrics/http/serve_metrics.h"
#include "pkg/utils/metrics/metric_registry.h"
#include "pkg/utils/nsresolver/nsresolver.h"
#include "pkg/utils/otel/http.h"

namespace quarvel::router {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

template <typename T, typename Parse>
Result<T> Required(const char* name, const char* what, Parse parse) {
  const std::string text = Env(name);
  Result<T> v = parse(text);
  if (!v.ok()) return Errorf("failed to parse {} value('{}') from '{}': {}", what, text, name, v.error());
  return v;
}

Result<Duration> ParseDurationText(const std::string& s) { return ParseDuration(s); }
Result<int64_t> ParseIntText(const std::string& s) { return strconv::ParseInt(s); }
Result<bool> ParseBoolText(const std::string& s) { return strconv::ParseBool(s); }

boost::asio::awaitable<Error> WaitCRDs(Context ctx, log::Logger logger, generated::ClientsetPtr client) {
  co_return co_await crd::WaitForFunctionCRDs(std::move(ctx), std::move(logger), std::move(client));
}

// The function-call metrics are registered once per process, whichever start comes first.
Result<FunctionCallMetricsPtr> ProcessMetrics() {
  static Result<std::shared_ptr<FunctionCallMetrics>> metrics =
      FunctionCallMetrics::Register(utils::metrics::Registry());
  if (!metrics.ok()) return metrics.error();
  return FunctionCallMetricsPtr(*metrics);
}

}  // namespace

Result<RouterSettings> ReadSettings(const log::Logger& logger) {
  RouterSettings s;
  Result<Duration> timeout =
      Required<Duration>("ROUTER_ROUND_TRIP_TIMEOUT", "timeout duration", ParseDurationText);
  if (!timeout.ok()) return timeout.error();
  s.transport.timeout = *timeout;
  Result<int64_t> exponent =
      Required<int64_t>("ROUTER_ROUNDTRIP_TIMEOUT_EXPONENT", "timeout exponent", ParseIntText);
  if (!exponent.ok()) return exponent.error();
  s.transport.timeout_exponent = *exponent;
  Result<Duration> keep_alive =
      Required<Duration>("ROUTER_ROUND_TRIP_KEEP_ALIVE_TIME", "keep alive duration", ParseDurationText);
  if (!keep_alive.ok()) return keep_alive.error();
  s.transport.keep_alive_time = *keep_alive;
  Result<bool> disable =
      Required<bool>("ROUTER_ROUND_TRIP_DISABLE_KEEP_ALIVE", "enable keep alive", ParseBoolText);
  if (!disable.ok()) return disable.error();
  s.transport.disable_keep_alive = *disable;
  Result<int64_t> retries = Required<int64_t>("ROUTER_ROUND_TRIP_MAX_RETRIES", "max retries", ParseIntText);
  if (!retries.ok()) return retries.error();
  s.transport.max_retries = *retries;
  Result<bool> debug = Required<bool>("DEBUG_ENV", "debug env", ParseBoolText);
  if (!debug.ok()) return debug.error();
  s.is_debug_env = *debug;

  const std::string count_text = Env("ROUTER_SVC_ADDRESS_MAX_RETRIES");
  if (Result<int64_t> count = strconv::ParseInt(count_text); count.ok()) {
    s.transport.svc_addr_retry_count = *count;
  } else {
    s.transport.svc_addr_retry_count = 5;
    logger.Error(
        "failed to parse service address retry count from 'ROUTER_SVC_ADDRESS_MAX_RETRIES' - set to the "
        "default value",
        log::Error(count.error()), log::String("value", count_text), log::Int("default", 5));
  }
  const std::string update_text = Env("ROUTER_SVC_ADDRESS_UPDATE_TIMEOUT");
  if (Result<Duration> d = ParseDuration(update_text); d.ok()) {
    s.svc_addr_update_timeout = *d;
  } else {
    logger.Error(
        "failed to parse service address update timeout from 'ROUTER_SVC_ADDRESS_UPDATE_TIMEOUT' - set to "
        "the default value",
        log::Error(d.error()), log::String("value", update_text),
        log::Duration("default", s.svc_addr_update_timeout));
  }
  const std::string untap_text = Env("ROUTER_UNTAP_SERVICE_TIMEOUT");
  if (Result<Duration> d = ParseDuration(untap_text); d.ok()) {
    s.untap_service_timeout = *d;
  } else {
    logger.Error(
        "failed to parse unTap service timeout duration from 'ROUTER_UNTAP_SERVICE_TIMEOUT' - set to the "
        "default value",
        log::Error(d.error()), log::String("value", untap_text),
        log::Duration("default", s.untap_service_timeout));
  }
  const std::string access_text = Env("DISPLAY_ACCESS_LOG");
  if (Result<bool> b = strconv::ParseBool(access_text); b.ok()) {
    s.display_access_log = *b;
  } else {
    logger.Error("failed to parse 'DISPLAY_ACCESS_LOG' - set to the default value", log::Error(b.error()),
                 log::String("value", access_text), log::Bool("default", false));
  }
  // Read with the others, before anything starts: a router that cannot serve must not come half up.
  const std::string encoded_text = Env("USE_ENCODED_PATH");
  Result<bool> encoded = strconv::ParseBool(encoded_text);
  if (!encoded.ok()) {
    return Errorf("error making router: {}",
                  Errorf("failed to parse use encoded path value('{}') from 'USE_ENCODED_PATH': {}",
                         encoded_text, encoded.error()));
  }
  s.use_encoded_path = *encoded;
  return s;
}

http::ServerOptions RouterServerOptions(std::string address, http::Handler handler) {
  http::ServerOptions o;
  o.address = std::move(address);
  o.handler = std::move(handler);
  o.max_header_bytes = 1 << 20;
  o.read_header_timeout = std::chrono::seconds(10);
  o.read_body_idle_timeout = std::chrono::seconds(30);
  o.idle_timeout = std::chrono::minutes(2);
  return o;
}

Error Start(const Context& ctx, crd::ClientGeneratorInterface& clients, const log::Logger& base_logger,
            utils::manager::Interface& group, executor::client::ClientPtr executor,
            boost::asio::io_context& io, StartOptions options) {
  const log::Logger logger = base_logger;
  auto fmap = std::make_shared<FunctionServiceMap>(logger, kServiceMapExpiry, options.clock);

  Result<generated::ClientsetPtr> quarvel_client = clients.GetQuarvelClient();
  if (!quarvel_client.ok()) return Errorf("error making the quarvel client: {}", quarvel_client.error());
  Result<kube::RestClientPtr> kube_client = clients.GetKubernetesClient();
  if (!kube_client.ok()) return Errorf("error making the kube client: {}", kube_client.error());

  Error crd_err =
      executor::executortype::RunBlocking(io.get_executor(), WaitCRDs(ctx, logger, *quarvel_client));
  if (crd_err) return Errorf("error waiting for CRDs: {}", crd_err);

  Result<RouterSettings> settings = ReadSettings(logger);
  if (!settings.ok()) return settings.error();

  Result<FunctionCallMetricsPtr> metrics = ProcessMetrics();
  if (!metrics.ok()) return metrics.error();

  const log::Logger ts_logger = logger.Named("triggerset");
  throttler::ThrottlerPtr throttler =
      throttler::MakeThrottler(settings->svc_addr_update_timeout, options.clock);
  auto params = std::make_shared<TransportParams>(settings->transport);

  // One transport to functions for the whole router: pooled keep-alive connections, or a fresh connection
  // per request (closed after its response) when keep-alive is off. A pooled connection to a recycled pod
  // fails before any byte of the answer, and that request is retried on a new connection.
  http::ClientOptions transport_options;
  transport_options.connect_timeout = Duration::zero();          // set per attempt
  transport_options.response_header_timeout = Duration::zero();  // the function timeout bounds each attempt
  transport_options.tcp_keep_alive = settings->transport.keep_alive_time;
  transport_options.disable_keep_alive = settings->transport.disable_keep_alive;
  transport_options.max_idle_conns = 1000;
  transport_options.max_idle_conns_per_host = 100;
  transport_options.clock = options.clock;
  // Requests are served on threads of the router's own, one io_context per thread (as many as the cores
  // the process may use), each thread with its own client to functions: a request never changes threads
  // and takes no strand or shared scheduler lock on the way. Side by side with nginx on two cores this
  // served about a fifth more requests per second than the process's shared io_context did.
  auto serve_pool =
      std::make_shared<IoPool>(IoPool::Options{.blocking_threads = 1, .per_thread_contexts = true});
  Result<std::shared_ptr<PerThreadTransport>> transport =
      PerThreadTransport::Make(serve_pool, transport_options);
  if (!transport.ok()) return transport.error();
  if (executor == nullptr) {
    if (options.executor_url.empty()) return New("the router needs an executor client or the executor's URL");
    // A pool-manager call asks the executor for an address and releases it after the answer: two
    // exchanges per call that would otherwise cross to the shared context and back.
    Result<std::shared_ptr<PerThreadTransport>> executor_transport =
        PerThreadTransport::Make(serve_pool, executor::client::TransportOptions());
    if (!executor_transport.ok()) return executor_transport.error();
    executor = executor::client::MakeClient(
        logger, options.executor_url, {.executor = io.get_executor(), .transport = *executor_transport});
  }

  auto handler_deps = std::make_shared<HandlerDeps>();
  handler_deps->round_trip = RoundTripperDeps{
      .logger = ts_logger.Named("roundtripper"),
      .params = params,
      .lookup = std::make_shared<ServiceLookup>(ts_logger, fmap, executor, throttler,
                                                settings->untap_service_timeout),
      .transport = *transport,
      .is_debug_env = settings->is_debug_env,
  };
  handler_deps->metrics = *metrics;
  handler_deps->clock = options.clock;

  auto ingress = std::make_shared<IngressManager>(ts_logger, *kube_client, io.get_executor());
  std::vector<std::string> namespaces;
  for (const auto& [ns, unused] : utils::nsresolver::DefaultNSResolver().QuarvelResourceNS())
    namespaces.push_back(ns);
  Result<std::shared_ptr<HTTPTriggerSet>> set = HTTPTriggerSet::Make(
      {.logger = ts_logger,
       .clients = *quarvel_client,
       .table = {.logger = ts_logger, .handler_deps = handler_deps, .clock = options.clock},
       .feature_config_path = options.feature_config_path,
       .use_encoded_path = settings->use_encoded_path,
       .ingress = ingress,
       .clock = options.clock},
      namespaces);
  if (!set.ok()) return Errorf("error making HTTP trigger set: {}", set.error());

  if (options.serve_metrics) {
    group.Add(ctx, [logger, &group, &io](const Context& task_ctx) {
      Error err = utils::metrics::ServeMetrics(task_ctx, "router", logger, group, io);
      err.IgnoreError();  // ServeMetrics logs its own failures
    });
  }
  StartNSWatcher(ctx, logger, *kube_client, *set, group);

  logger.Info("starting router", log::Int("port", options.port));
  auto holder = std::make_shared<http::MutableRouter>();
  (*set)->SubscribeRouter(ctx, group, holder.get());
  http::Handler handler = utils::otel::GetHandlerWithOTEL(
      holder->AsHandler(), "quarvel-router", {utils::otel::UrlsToIgnore({std::string(kHealthPath)})});
  // The holder lives as long as the handler that serves through it.
  http::Handler keep = [holder, handler](http::ResponseWriter& w, http::Request& req) {
    return handler(w, req);
  };
  const int port = options.port;
  std::shared_ptr<HTTPTriggerSet> keep_set = *set;
  group.Add(ctx, [keep, port, logger, keep_set, serve_pool](const Context& task_ctx) {
    http::ServerOptions server_options =
        RouterServerOptions(utils::httpserver::ListenAddress(std::to_string(port)), keep);
    server_options.on_error = [logger](std::string_view text) {
      logger.Error("http server problem", log::String("error", text));
    };
    // Stopped here, on the group's thread, once nothing is served any more: whatever holds the pool last
    // (the transport, with the route table) may then let it go on any thread, its own included.
    auto stop_serving = [serve_pool] {
      serve_pool->Stop();
      serve_pool->Join();
    };
    serve_pool->Start();
    auto server = http::Server::ListenEach(serve_pool->contexts(), std::move(server_options));
    if (!server.ok()) {
      logger.Error("server error", log::Error(server.error()), log::String("service", "router"));
      stop_serving();
      return;
    }
    task_ctx.Wait();
    logger.Info("shutting down server", log::String("service", "router"));
    auto [shutdown_ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    Error err = (*server)->Shutdown(shutdown_ctx);
    err.IgnoreError();  // connections still open are cut by Close below
    (*server)->Close();
    stop_serving();
  });
  return Error();
}

}  // namespace quarvel::router
