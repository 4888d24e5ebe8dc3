// The transport the function request handler gives the reverse proxy for one request. It obtains the
// function's address (ServiceLookup), points the request at it, rewrites the path and sends it through the
// shared function transport. Only failed connection attempts are retried: attempt k connects within
// timeout × exponent^k and a pause as long follows each failure; repeated connect timeouts on a cached
// address drop it, so the next attempt asks the executor again. Each attempt runs under the function's
// timeout. Pool-manager addresses are released (untapped) in the background once the round trip returns.
//
//   RetryingRoundTripper rt(deps, fn, trigger.get(), std::chrono::seconds(60));
//   proxy options: .transport = shared_ptr aliasing &rt
//   ...
//   rt.CloseContext();   // once the proxy has copied the response
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/clock.h"
#include "lib/core/context.h"
#include "lib/core/io_pool.h"
#include "lib/http/client/client.h"
#include "lib/http/proxy/replayable_body.h"
#include "lib/http/transport.h"
#include "lib/http/url.h"
#include "lib/log/logger.h"
#include "pkg/router/function_reference_resolver.h"
#include "pkg/router/service_lookup.h"

namespace quarvel::router {

// The router's transport settings, read once at start and shared read-only by every route.
struct TransportParams {
  // Connect limit of the first attempt, and the first pause.
  Duration timeout = std::chrono::milliseconds(50);
  // Factor applied to the limit and the pause after every attempt. Values below 1 keep them at `timeout`
  // (a factor of 0 would turn the limit into "no limit" and the pauses into none).
  int64_t timeout_exponent = 2;
  // Every request to a function on a connection of its own, closed after the response (otherwise pooled
  // keep-alive connections are reused).
  bool disable_keep_alive = false;
  // TCP keep-alive probe period of connections to functions.
  Duration keep_alive_time = std::chrono::seconds(30);
  // Attempts per request, the first included.
  int64_t max_retries = 10;
  // Connect timeouts on one address after which a cached address is dropped.
  int64_t svc_addr_retry_count = 5;
};

// What every round tripper of the router shares.
struct RoundTripperDeps {
  log::Logger logger;
  std::shared_ptr<const TransportParams> params;
  ServiceLookupPtr lookup;
  // Sends one attempt; its connect limit comes from the attempt's context (http::WithConnectTimeout).
  http::RoundTripperPtr transport;
  bool is_debug_env = false;
};

// The error text of an attempt cut off by the function timeout.
std::string RoundTripTimeoutText(Duration function_timeout);

// Adds "Forwarded" ("host=<Host>;", the Host quoted for an IPv6 literal) and "X-Forwarded-Host" unless the
// request carries a non-empty one of them already.
void AddForwardedHostHeader(http::Request& req, const log::Logger& logger);

// The path a function sees: the trigger's prefix (or the function's internal route) taken off the front of
// `path` unless the trigger keeps it; "/" when there is no prefix to go by.
std::string TargetPath(const std::string& path, const v1::Function& fn, const v1::HTTPTrigger* trigger);

// The transport to functions of a router that serves requests on threads of its own, each with an
// io_context of its own (IoPool::Options::per_thread_contexts): one client per context, and each request
// goes through the client of the thread serving it. Its connections to functions then live on that thread
// as the client's connection does: no hand-over between threads and no strand on the way, where one
// client shared by every thread would pass its connections' I/O between them. A call from any other
// thread uses the first context's client.
class PerThreadTransport final : public http::RoundTripper {
 public:
  // A client with `options` on each context of `pool`, which the transport keeps, and outlives them.
  static Result<std::shared_ptr<PerThreadTransport>> Make(std::shared_ptr<IoPool> pool,
                                                          const http::ClientOptions& options);

  boost::asio::awaitable<Result<http::Response>> RoundTrip(http::Request& req) override;

 private:
  PerThreadTransport() = default;

  // First, so that it goes last: the clients' connections belong to its contexts.
  std::shared_ptr<IoPool> pool_;
  std::vector<std::shared_ptr<http::Client>> clients_;
};

class RetryingRoundTripper final : public http::RoundTripper {
 public:
  // `deps` and `trigger` (null on a function's internal route) are the caller's, kept alive by it as long
  // as the round tripper: a route's handler holds both for every request it serves.
  RetryingRoundTripper(const RoundTripperDeps& deps, FunctionPtr fn, const v1::HTTPTrigger* trigger,
                       Duration function_timeout);
  ~RetryingRoundTripper() override;

  boost::asio::awaitable<Result<http::Response>> RoundTrip(http::Request& req) override;
  // Ends the deadline of the last attempt, if one was made.
  void CloseContext();

  // Read by the metrics once RoundTrip has returned.
  const ServiceUrlPtr& service_url() const { return service_url_; }
  bool url_from_cache() const { return url_from_cache_; }
  int64_t total_retry() const { return total_retry_; }

 private:
  const RoundTripperDeps& deps_;
  FunctionPtr fn_;
  const v1::HTTPTrigger* trigger_;
  Duration function_timeout_;
  CancelFunc close_context_;
  ServiceUrlPtr service_url_;
  bool url_from_cache_ = false;
  int64_t total_retry_ = 0;
  std::unique_ptr<http::proxy::ReplayableBody> body_;
};

}  // namespace quarvel::router
