// The executor client: the router's handle on the executor's HTTP API. Address requests and untaps go out
// at once; taps are kept, one per service URL (the last one wins), and sent as one batch every 5 s.
//
//   auto executor = client::MakeClient(logger, "http://executor.quarvel", {.executor = io.get_executor()});
//   Result<std::string> address = co_await executor->GetServiceForFunction(ctx, fn);
//
// Every call goes through a retrying HTTP client (5 attempts, 1 s × 2^n up to 30 s between them, or what a
// Retry-After says after a 429 or 503; connection failures, 429 and 5xx but 501 are retried). When the
// attempts run out the caller gets the executor's own coded error in the chain: a 429 stays a 429 with the
// executor's message.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "lib/core/clock.h"
#include "lib/core/context.h"
#include "lib/core/result.h"
#include "lib/http/client/client.h"
#include "lib/http/client/retrying_client.h"
#include "lib/http/transport.h"
#include "lib/log/logger.h"
#include "pkg/apis/core/v1/types.h"

namespace quarvel::executor::client {

class ClientInterface {
 public:
  virtual ~ClientInterface() = default;
  // POST /v2/getServiceForFunction: the function's service address (the answer's body, unchanged), or the
  // coded error the executor answered with.
  virtual boost::asio::awaitable<Result<std::string>> GetServiceForFunction(
      Context ctx, std::shared_ptr<const v1::Function> fn) = 0;
  // Notes that the address was used; sent with the next batch. No I/O on the caller's task.
  virtual void TapService(const v1::ObjectMeta& fn_meta, const std::string& executor_type,
                          const std::string& service_url) = 0;
  // POST /v2/unTapService: releases a pool-manager address (sent without a leading "http://").
  virtual boost::asio::awaitable<Error> UnTapService(Context ctx, v1::ObjectMeta fn_meta,
                                                     std::string executor_type, std::string service_url) = 0;
};
using ClientPtr = std::shared_ptr<ClientInterface>;

struct ClientOptions {
  // Where batches are sent from and the default transport's connections live.
  boost::asio::any_io_executor executor;
  // The HTTP transport under the retries and tracing; null: a new lib/http client on `executor` with
  // TransportOptions().
  http::RoundTripperPtr transport;
  // Drives the tap ticker and the retry waits; null: the real clock.
  ClockPtr clock;
  // The retry settings; null: error::httpclient::ExecutorClientRetryPolicy() (its clock replaced by `clock`).
  std::shared_ptr<const http::RetryPolicy> retry_policy;
};

// The lib/http settings of a transport to the executor: up to 1,024 idle connections to its one host. A
// caller that brings its own transport (ClientOptions::transport) makes it with these.
http::ClientOptions TransportOptions();

inline constexpr Duration kTapBatchInterval = std::chrono::seconds(5);

// Removes one trailing "/" from the URL; the tap ticker runs until the client is destroyed.
ClientPtr MakeClient(const log::Logger& logger, std::string executor_url, ClientOptions options);

}  // namespace quarvel::executor::client
