// A RoundTripper that sends a request again after failures worth retrying, waiting longer each time.
//
//   auto executor = std::make_shared<http::RetryingClient>(client, http::ExecutorClientRetryPolicy());
//   auto resp = co_await http::Do(*executor, req);
//   // after the last attempt failed: "POST http://x/v2/getServiceForFunction giving up after 5 attempt(s):
//   // Internal error - <the last answer's body>", with the last answer's coded error in the chain
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "lib/core/clock.h"
#include "lib/core/context.h"
#include "lib/http/transport.h"

namespace quarvel::http {

// One retry about to happen, for logs.
struct RetryEvent {
  std::string_view method;
  std::string_view url;
  int attempt = 0;    // the attempt that failed, from 1
  int remaining = 0;  // retries left, this one included
  Duration wait{0};   // before the next attempt
  int status = 0;     // of the answer; 0 after an error
  Error error;        // the error, when there was no answer
};

struct RetryPolicy {
  // Attempts after the first one.
  int max_retries = 4;
  // Bounds of the waits between attempts, for `backoff`.
  Duration wait_min = std::chrono::seconds(1);
  Duration wait_max = std::chrono::seconds(30);
  // The wait before retry `retry` (0 for the first); null: ExponentialBackoff.
  std::function<Duration(Duration min, Duration max, int retry)> backoff;
  // After a 429 or 503 with a valid Retry-After (delta-seconds or an HTTP-date), wait what it says instead.
  bool honor_retry_after = true;
  // Whether an attempt's outcome (an answer, or an error) is worth another; null: DefaultShouldRetry.
  std::function<bool(const Context& ctx, const Response* resp, const Error& err)> should_retry;
  // A request body is kept in memory to be sent again, up to this size; a larger one is sent once, without
  // retries.
  size_t max_buffered_body = 8 << 20;
  // Bytes of the last answer's body read for the giving-up error.
  size_t error_body_limit = 1 << 20;
  // The error the last answer stands for when the attempts run out, given the answer and
  // `error_body_limit`; it reads and closes the body. A peer's own error vocabulary (coded errors) plugs in
  // here. Null: PlainAnswerError.
  std::function<asio::awaitable<Error>(Response& resp, size_t body_limit)> answer_error;
  // Drives the waits; null: the real clock.
  ClockPtr clock;
  // Called before each wait; StderrRetryLog() writes a line to standard error.
  std::function<void(const RetryEvent&)> on_retry;
};

// min × 2^retry, at most max.
Duration ExponentialBackoff(Duration min, Duration max, int retry);

// Retries errors reaching the peer (not RequestError: an unsupported scheme, an invalid header, an
// untrusted certificate, a request that cannot be sent), 429, and statuses of 500 and above except 501;
// never once the context has ended.
bool DefaultShouldRetry(const Context& ctx, const Response* resp, const Error& err);

// The wait a Retry-After value asks for: delta-seconds, or an HTTP-date relative to `now` (a past date
// gives 0). nullopt when the value is neither.
std::optional<Duration> ParseRetryAfter(std::string_view value, WallTime now);

// Logs each retry as one unstructured line on standard error.
std::function<void(const RetryEvent&)> StderrRetryLog();

// An answer as an error: "<status text>: <trimmed body>", or the status text alone when the body is empty
// or cannot be read (up to `body_limit` bytes); the body is closed.
asio::awaitable<Error> PlainAnswerError(Response& resp, size_t body_limit);

// Thread-safe as its transport is. Each attempt goes through the transport with the request's context;
// an answer that is retried has its body drained (a little) and closed first. When the attempts run out
// the caller gets an error "<METHOD> <URL> giving up after <n> attempt(s): <last error>" that wraps the
// last error: for an answer, what `answer_error` makes of it. An outcome that is not retried comes back as it
// is. When the context ends during a wait the result is ContextEndedError.
class RetryingClient final : public RoundTripper {
 public:
  explicit RetryingClient(RoundTripperPtr transport, RetryPolicy policy = {});

  asio::awaitable<Result<Response>> RoundTrip(Request& req) override;

  const RetryPolicy& policy() const { return policy_; }

 private:
  RoundTripperPtr transport_;
  RetryPolicy policy_;
};

}  // namespace quarvel::http
