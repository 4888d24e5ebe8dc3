// HTTP/1.1 server: one coroutine per connection on the process io_context, keep-alive with requests handled
// one after the other, request bodies streamed to the handler on demand, responses streamed back
// (Content-Length when known, chunked otherwise), optional TLS, size limits and time limits on every phase.
//
//   auto server = http::Server::Listen(pool.io_context(), {.address = ":8888", .handler = mux});
//   if (!server.ok()) return server.error();
//   ...
//   Error err = (*server)->Shutdown(ctx);   // graceful: in-flight requests finish while ctx lasts
//   (*server)->Close();                     // the rest is cut off
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/clock.h"
#include "lib/core/context.h"
#include "lib/core/result.h"
#include "lib/http/message.h"

namespace boost::asio {
class io_context;
}

namespace quarvel::http {

struct ServerOptions {
  // "host:port", "[v6]:port", ":port" (every interface) or a bare port; port 0 picks a free one.
  std::string address = ":0";
  Handler handler;

  // Largest request head (request line and header fields); a larger one gets 431 and the connection
  // is closed.
  size_t max_header_bytes = 1 << 20;
  // Largest request body; 0 means no limit. A declared larger body gets 413 before the handler runs; a
  // chunked one that grows past it makes the body read fail with BodyTooLarge() (413 unless the handler
  // answered already).
  uint64_t max_body_bytes = 0;

  // From the first byte of a request (or the connection's start) until its head is complete. A client
  // trickling its head is cut off when this runs out.
  Duration read_header_timeout = std::chrono::seconds(10);
  // Longest wait for more of a request body while it is read: the handler reading it, or the server
  // dropping what the handler left; 0: none. A client that stops sending is cut off when it runs out.
  Duration read_body_idle_timeout = std::chrono::seconds(30);
  // Whole request, body included, from the first byte; 0: no limit beyond read_header_timeout.
  Duration read_timeout{0};
  // From the end of the request head until the response is sent; 0: none.
  Duration write_timeout{0};
  // How long a keep-alive connection may wait for its next request; 0: read_header_timeout.
  Duration idle_timeout = std::chrono::seconds(120);

  // TLS from PEM files (certificate chain, private key); both empty: plain HTTP.
  std::string tls_cert_file;
  std::string tls_key_file;
  // Reread both files when either changes (checked at each handshake; serving certificates are rotated in
  // place). New handshakes get the new pair, connections already made keep theirs; a pair that does not
  // load (say, the certificate written but not yet its key) is reported through on_error and the previous
  // one stays in use.
  bool tls_reload = false;

  // Request contexts derive from this one (its values and its end); Close() also ends them.
  Context base_context;
  // Reports problems that have no request to answer (accept failures, handler exceptions).
  std::function<void(std::string_view)> on_error;
};

class Server final {
 public:
  // Binds and starts accepting on `io`; the io_context is run by its owner's threads (any number).
  static Result<std::unique_ptr<Server>> Listen(boost::asio::io_context& io, ServerOptions options);
  // One listening socket per io_context, all bound to the address (SO_REUSEPORT when there are several,
  // so the kernel spreads new connections over them); a connection, its handler and what the handler
  // starts on the connection's executor stay on the context that accepted it. Each context must be run by
  // exactly one thread (IoPool with per_thread_contexts): connections then need no strands. (As with any
  // SO_REUSEPORT socket, another process of the same user could bind the address too.)
  static Result<std::unique_ptr<Server>> ListenEach(const std::vector<boost::asio::io_context*>& contexts,
                                                    ServerOptions options);
  // Close(); connections still running drop their reference to the server's state on their own.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (useful with port 0), and the bound address as "ip:port" (the loopback address for a
  // wildcard bind, so it can be dialled as it is).
  uint16_t port() const;
  std::string address() const;

  // Graceful shutdown: stops accepting, closes idle connections at once and lets the connections serving
  // a request finish that request (they close afterwards). Returns when no connection is left (no error)
  // or when `ctx` ends (its error; the remaining connections are left to finish on their own, or to a
  // later Close()). Blocks the calling thread: call it from outside the io_context's threads.
  Error Shutdown(const Context& ctx);
  // As Shutdown, for coroutines and callbacks: `done` runs once, on some thread, with the result.
  void ShutdownAsync(const Context& ctx, std::function<void(Error)> done);
  // Stops accepting and cuts every connection now; request contexts end.
  void Close();
  // Number of connections being served (hijacked ones are no longer counted).
  size_t ActiveConnections() const;

  struct State;

 private:
  explicit Server(std::shared_ptr<State> state);
  static Result<std::unique_ptr<Server>> Listen(const std::vector<boost::asio::io_context*>& contexts,
                                                ServerOptions options, bool strands);
  std::shared_ptr<State> state_;
};

}  // namespace quarvel::http
