// Outgoing requests: the response a client hands back and the transport interface that clients, the
// retrying client and the reverse proxy share, so each can be replaced by another (or a test fake).
#pragma once

#include <memory>
#include <string>

#include "lib/http/message.h"

namespace quarvel::http {

struct Response {
  int status = 0;
  // The status code and its reason phrase as received: "200 OK", "404 Not Found".
  std::string status_text;
  int proto_major = 1;
  int proto_minor = 1;
  Headers headers;
  // Streamed from the connection. Reading it to the end hands a keep-alive connection back to its pool;
  // dropping it earlier closes the connection.
  Body body;
  // For 101 Switching Protocols: the connection, now the caller's.
  RawConnPtr upgraded;
};

// Sends one request and returns the response head with its body still to be read. The request's `ctx`
// bounds the whole exchange (connect, send, response head) and cancels it when it ends; the body of the
// request is consumed. Failures to reach the peer are errors (`NetOpError` nodes in the chain); any
// answer, whatever its status, is a response.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual asio::awaitable<Result<Response>> RoundTrip(Request& req) = 0;
};
using RoundTripperPtr = std::shared_ptr<RoundTripper>;

}  // namespace quarvel::http
