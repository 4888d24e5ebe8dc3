// Turning an answer back into the coded error the peer sent, so that a 404 or a 429 keeps its kind on
// this side of the hop, and the retry policy of the clients that talk to our own services with it.
#pragma once

#include <cstddef>

#include "lib/http/client/retrying_client.h"
#include "lib/http/transport.h"
#include "pkg/error/error.h"

namespace quarvel::error::httpclient {

// Bodies of error answers are read up to this many bytes.
inline constexpr size_t kErrorBodyLimit = 1 << 20;

// What MakeErrorFromHTTP looks at: status, status text, and a body reader. That reader is synchronous, so
// for any status but 200 the body is read here first (up to `body_limit` bytes) and closed; a 200 answer's
// body is left for the caller.
boost::asio::awaitable<HTTPResponseView> MakeHTTPResponseView(http::Response& resp,
                                                              size_t body_limit = kErrorBodyLimit);

// The coded error of an answer: none for 200; otherwise a code following the status and the trimmed body
// (or the status text) as message. Fits `http::RetryPolicy::answer_error`.
boost::asio::awaitable<quarvel::Error> MakeErrorFromResponse(http::Response& resp,
                                                             size_t body_limit = kErrorBodyLimit);

// The settings of the executor's client: 4 retries (5 attempts), 1 s × 2^n up to 30 s or what Retry-After
// says after a 429 or 503, the default retry rules, retries logged to standard error, and the last
// answer's coded error in the giving-up error, so GetHTTPError still finds the peer's status and message.
http::RetryPolicy ExecutorClientRetryPolicy();

}  // namespace quarvel::error::httpclient
