// Reverse proxy: serves a request by sending a copy of it upstream through a replaceable transport and
// streaming the answer back. Bodies pass through in both directions without being held whole; protocol
// upgrades (101 Switching Protocols, websockets) become a byte tunnel between the client's connection and
// the upstream's.
//
//   proxy::ReverseProxy proxy({
//       .transport = client,
//       .director = [](http::Request& out) { out.scheme = "http"; out.host = "10.0.0.7:8888"; },
//       .logger = logger,
//   });
//   co_await proxy.ServeHTTP(w, req);
//
// Per request: the outgoing request is a copy of the incoming one (method, path, query, headers, body,
// host), which the director then rewrites. The copy keeps the client's Host header field, which the
// transport sends in preference to `host` (where it connects): a director that wants the upstream to see
// another name sets or removes that field. Hop-by-hop header fields are removed after the director ran
// (see RemoveHopByHopHeaders), except that "Te: trailers" is kept and an upgrade the client asked for is
// passed on as "Connection: Upgrade" with its "Upgrade" value. The client's address is appended to
// "X-Forwarded-For". The outgoing request has the incoming one's context, so a client that leaves (or a
// server that closes) aborts the upstream exchange.
//
// Transfer codings other than chunked that either side applied to a body ("gzip, chunked") are passed on
// in front of the chunked framing the next hop gets; chunked itself is made afresh on each connection.
// "OPTIONS *" goes upstream with its asterisk target, whatever the director does to the path. CONNECT is
// answered 501: a reverse proxy tunnelling to whatever authority a client names would open the network
// behind it to that client.
//
// A 101 answer to a request that asked for that protocol is passed to the client with its Connection and
// Upgrade fields; then the client's connection is taken over and bytes flow both ways until either side
// ends its stream or fails (the end is passed on, then both connections close) or the request context
// ends.
//
// Other answers pass to the client as they arrive: whatever of the head and body has come is sent before
// the proxy waits for more of it. A body the upstream breaks off before anything went to the client is
// answered through the error handler (502 by default); once something went out, it cuts the client's
// connection, so that a truncated answer never looks complete. A request body the client breaks (bad
// chunk framing; past the server's size limit) is answered 400 (413) without the error handler: the
// fault is the client's.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "lib/core/clock.h"
#include "lib/core/result.h"
#include "lib/http/message.h"
#include "lib/http/transport.h"
#include "lib/log/logger.h"

namespace quarvel::http::proxy {

// Removes the fields that describe one connection rather than the message: every field the Connection
// fields name, then Connection, Proxy-Connection, Keep-Alive, Proxy-Authenticate, Proxy-Authorization, Te,
// Trailer, Transfer-Encoding and Upgrade.
void RemoveHopByHopHeaders(Headers& headers);

// Rewrites the outgoing request in place.
using Director = std::function<void(Request& out)>;
// Sees the upstream's answer before anything is sent to the client and may change it. An error drops the
// answer and goes to the error handler instead.
using ResponseModifier = std::function<Error(Response& res)>;
// Answers the client when there is no upstream answer to pass on: the transport failed, the modifier
// failed, or the upstream switched protocols in a way the client did not ask for. `req` is the incoming
// request. It also runs when the transport failed because the client left (req.ctx has ended), so the
// caller can record that; what it writes then reaches nobody.
using ErrorHandler = std::function<asio::awaitable<void>(ResponseWriter& w, Request& req, Error err)>;

struct ReverseProxyOptions {
  RoundTripperPtr transport;
  Director director;
  ResponseModifier modify_response;
  // Default: when the client is still there, log "proxy error" at error level and answer with an empty
  // body: 504 when the upstream timed out (its connect, its answer's head, the request's deadline), 502
  // otherwise; when the client has left (the request context ended), log at debug level only and write
  // nothing, since nobody would read it.
  ErrorHandler error_handler;
  // When the response body is pushed to the client besides before every wait for the upstream.
  // Negative: after every write (streams). Zero: after every write for answers without a declared length
  // or of type text/event-stream, otherwise as the server's buffer fills. Positive: after a write once
  // this long has passed since the last push.
  Duration flush_interval{0};
  // Size of the copy buffer, in each direction.
  size_t buffer_size = 32 * 1024;
  // Where the default error handler and the tunnel report.
  log::Logger logger;
};

// The marker a director puts in "X-Forwarded-For" to keep the client's address out of the outgoing
// request: a single empty value. The proxy then sends no "X-Forwarded-For" at all.
inline constexpr std::string_view kOmitForwardedFor = "";

class ReverseProxy final {
 public:
  explicit ReverseProxy(ReverseProxyOptions options);

  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& req) const;

  // A handler serving through `proxy`, which it keeps alive.
  static Handler AsHandler(std::shared_ptr<const ReverseProxy> proxy);

  const ReverseProxyOptions& options() const { return options_; }

 private:
  asio::awaitable<void> Upgrade(ResponseWriter& w, Request& req, Response& res) const;
  asio::awaitable<void> Fail(ResponseWriter& w, Request& req, Error err) const;

  ReverseProxyOptions options_;
};

// A director that sends every request to `target` ("http://host:port/base?query"): scheme and host (where
// to connect) are the target's, the request's path is appended to the target's path with one slash
// between them, and the queries are joined with "&". The client's Host header field goes on unchanged.
Result<Director> DirectorTo(std::string_view target);

}  // namespace quarvel::http::proxy
