// HTTP/1.1 client: a RoundTripper over pooled keep-alive connections (or a fresh connection per request),
// plain or TLS, direct or through a proxy, with request and response bodies streamed.
//
//   auto client = http::Client::Make(pool.io_context().get_executor(), {.connect_timeout = 5s});
//   if (!client.ok()) return client.error();
//   auto resp = co_await (*client)->Get(ctx, "http://svc:8888/healthz");
//   if (!resp.ok()) return resp.error();
//   auto body = co_await resp->body.ReadAll(1 << 20);   // reading to the end frees the connection
//
// Every call takes its deadline and cancellation from the request's context: when it ends, the pending
// connect, write or read (the response body's included) stops at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/core/clock.h"
#include "lib/core/context.h"
#include "lib/core/result.h"
#include "lib/http/client/errors.h"
#include "lib/http/client/proxy.h"
#include "lib/http/transport.h"

namespace quarvel::http {

struct TlsClientOptions {
  // Trusted roots: a PEM bundle and/or a directory of hashed certificates; both empty: the system's.
  std::string ca_file;
  std::string ca_dir;
  // Trusted roots given as PEM text (one or more certificates), besides ca_file and ca_dir; for callers
  // that hold a CA bundle in memory rather than in a file.
  std::string ca_pem;
  // A client certificate chain and its key (PEM), for servers that ask for one.
  std::string cert_file;
  std::string key_file;
  // Accepts any server certificate. For tests and trusted networks only.
  bool insecure_skip_verify = false;
  // Name sent as SNI and checked against the certificate instead of the request's host.
  std::string server_name;
};

struct ClientOptions {
  // Limit of each connection attempt: name lookup, TCP connect and, through a proxy, the CONNECT
  // exchange. 0: none (the request's context still applies). WithConnectTimeout overrides it per request.
  Duration connect_timeout = std::chrono::seconds(30);
  // Limit of the TLS handshake; 0: none.
  Duration tls_handshake_timeout = std::chrono::seconds(10);
  // From the end of sending the request until its response head is in; 0: none. A peer that accepts the
  // request and never answers is given up on after this long (a TimeoutError). Callers whose peers take
  // longer before they answer (long-running functions, builds) set it to what they allow.
  Duration response_header_timeout = std::chrono::minutes(2);
  // TCP keep-alive probe period of new connections; 0: keep-alive probes off.
  Duration tcp_keep_alive = std::chrono::seconds(30);

  // Every request on a fresh connection, sent with "Connection: close" and closed after its response.
  bool disable_keep_alive = false;
  // Idle connections kept, in all and per scheme, host and port (and proxy). The oldest go first.
  size_t max_idle_conns = 100;
  size_t max_idle_conns_per_host = 16;
  // An idle connection is closed after this long unused; 0: kept until the server closes it.
  Duration idle_conn_timeout = std::chrono::seconds(90);

  // Largest response head accepted.
  size_t max_response_header_bytes = 1 << 20;

  TlsClientOptions tls;
  // Null: every request goes directly.
  ProxyFunc proxy = ProxyFromEnvironment();
  // Runs on each request just before it is sent (once per attempt of a retrying caller), e.g. to add
  // trace context headers. Must not block.
  std::function<void(Request&)> on_request;
  // Drives the connect, handshake, header and idle time limits.
  ClockPtr clock = RealClock();
};

// Outgoing requests are described by `Request`: `method`, `scheme` ("http"/"https"), `host` (where to
// connect, "name[:port]"), `path`/`raw_path` and `raw_query` (or a ready `target`), `headers`, `body` and
// `ctx`. The Host header sent is the request's "Host" header when present, else `host`. Content-Length and
// Transfer-Encoding are set from the body: its length when known, chunked otherwise. Codings other than
// chunked that a "Transfer-Encoding" field of the request names are taken as applied to the body already
// (a proxy passing a request on): they are sent in front of chunked, which the body then always uses.
class Client final : public RoundTripper {
 public:
  // Fails when the TLS files cannot be loaded.
  static Result<std::shared_ptr<Client>> Make(boost::asio::any_io_executor executor,
                                              ClientOptions options = {});
  // Closes the idle connections; responses still being read keep theirs until they are done.
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `req` and returns the response head; see RoundTripper. A response whose body is read to the end
  // (or has none) hands its connection back to the pool when both sides allow keep-alive. A reused idle
  // connection that turns out closed by the server is replaced once, transparently, when nothing was
  // written yet or the request is idempotent with a body sent whole. Errors: NetOpError ("dial", "read",
  // "write") for the network, TimeoutError for the handshake and header limits, RequestError for requests
  // that cannot be sent or untrusted certificates, ContextEndedError when the context ended (during the
  // connect too: that is no dial failure). The request body is read only once a connection is there, so
  // a request whose connect failed still has its whole body for another try; reading it runs where the
  // caller runs and is bounded by its source, not by `ctx`. A 101 Switching Protocols answer comes with
  // `upgraded`, the connection, now the caller's.
  asio::awaitable<Result<Response>> RoundTrip(Request& req) override;

  // RoundTrip, with errors carrying the method and URL: `Get "http://h/p": dial tcp ...`.
  asio::awaitable<Result<Response>> Do(Request& req);
  // (The texts are taken by value: a coroutine outlives the caller's temporaries.)
  asio::awaitable<Result<Response>> Get(Context ctx, std::string url);
  asio::awaitable<Result<Response>> Post(Context ctx, std::string url, std::string content_type, Body body);

  // Closes every idle connection now.
  void CloseIdleConnections();
  // Number of idle connections in the pool.
  size_t IdleConnections() const;

  struct State;

 private:
  explicit Client(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};
using ClientPtr = std::shared_ptr<Client>;

// A request for `url` ("http://host[:port]/path?query"); the body's length is sent when known.
Result<Request> NewRequest(Context ctx, std::string method, std::string_view url, Body body = {});

// `rt.RoundTrip(req)`, with errors carrying the method and URL as Client::Do does.
asio::awaitable<Result<Response>> Do(RoundTripper& rt, Request& req);

// The request's URL for messages and logs: "http://host/path?query".
std::string RequestURL(const Request& req);

// A context whose requests use `timeout` as their connect limit instead of the client's (0: none); for
// callers that change it per attempt.
Context WithConnectTimeout(const Context& ctx, Duration timeout);
std::optional<Duration> ConnectTimeoutFrom(const Context& ctx);

}  // namespace quarvel::http
