// Turning an answer back into the coded error the peer sent, so that a 404 or a 429 keeps its kind on
// this side of the hop.
#pragma once

#include <cstddef>

#include "lib/http/transport.h"
#include "pkg/error/error.h"

namespace quarvel::http {

// Bodies of error answers are read up to this many bytes.
inline constexpr size_t kErrorBodyLimit = 1 << 20;

// What MakeErrorFromHTTP looks at: status, status text, and a body reader. That reader is synchronous, so
// for any status but 200 the body is read here first (up to `body_limit` bytes) and closed; a 200 answer's
// body is left for the caller.
asio::awaitable<error::HTTPResponseView> MakeHTTPResponseView(Response& resp,
                                                              size_t body_limit = kErrorBodyLimit);

// The coded error of an answer: none for 200; otherwise a code following the status and the trimmed body
// (or the status text) as message.
asio::awaitable<quarvel::Error> MakeErrorFromResponse(Response& resp, size_t body_limit = kErrorBodyLimit);

}  // namespace quarvel::http
