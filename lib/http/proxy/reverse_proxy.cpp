#include "lib/http/proxy/reverse_proxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/http/url.h"

namespace quarvel::http::proxy {
namespace {

// Bodies up to this size are copied through a buffer in the coroutine's frame.
constexpr size_t kSmallBody = 512;

constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
    "Trailer",    "Transfer-Encoding", "Upgrade",
};

bool IsHopByHop(std::string_view name) {
  for (std::string_view hop : kHopByHop) {
    if (EqualFold(name, hop)) return true;
  }
  return false;
}

// The protocol a header block asks to switch to: the Upgrade value when Connection lists "upgrade".
std::string UpgradeType(const Headers& h) {
  for (std::string_view conn : h.Values("Connection")) {
    if (HeaderHasToken(conn, "upgrade")) return std::string(h.Get("Upgrade"));
  }
  return {};
}

bool PrintableAscii(std::string_view s) {
  for (char c : s) {
    if (c < ' ' || c > '~') return false;
  }
  return true;
}

// The address part of "ip:port" or "[v6]:port"; empty when there is none.
std::string_view ClientIp(std::string_view remote) {
  if (remote.empty()) return {};
  if (remote.front() == '[') {
    const size_t close = remote.find(']');
    if (close == std::string_view::npos) return {};
    return remote.substr(1, close - 1);
  }
  const size_t colon = remote.rfind(':');
  if (colon == std::string_view::npos) return remote;
  if (remote.find(':') != colon) return {};  // a bare IPv6 address has no port to split off
  return remote.substr(0, colon);
}

void AppendForwardedFor(Headers& h, std::string_view client_ip) {
  const std::vector<std::string_view> prior = h.Values("X-Forwarded-For");
  if (prior.size() == 1 && prior[0] == kOmitForwardedFor) {
    h.Del("X-Forwarded-For");
    return;
  }
  if (client_ip.empty()) return;
  std::string value;
  for (std::string_view v : prior) {
    value.append(v);
    value.append(", ");
  }
  value.append(client_ip);
  h.Set("X-Forwarded-For", value);
}

// Bytes between the client's connection and the upstream's after a protocol switch, until either side
// ends its stream, fails, or the request context ends (the server closing). Everything lives in one
// shared state so the callbacks that close the connections never outlive what they touch.
struct Tunnel : std::enable_shared_from_this<Tunnel> {
  Tunnel(RawConnPtr client_conn, RawConnPtr upstream_conn, asio::any_io_executor ex)
      : client(std::move(client_conn)), upstream(std::move(upstream_conn)), executor(ex), done(ex) {}

  void CloseBoth() {
    if (closed) return;
    closed = true;
    client->Close();
    upstream->Close();
  }

  // One direction; when it ends, the end of stream is passed on and the whole tunnel closes.
  asio::awaitable<void> Pump(RawConn& from, RawConn& to, size_t buffer_size) {
    std::vector<char> buf(buffer_size);
    for (;;) {
      auto n = co_await from.ReadSome(std::span<char>(buf));
      if (!n.ok() || *n == 0 || closed) break;
      Error werr = co_await to.Write(std::string_view(buf.data(), *n));
      if (werr) break;
    }
    if (!closed) co_await to.CloseWrite();
    CloseBoth();
  }

  void Start(size_t buffer_size) {
    auto self = shared_from_this();
    auto finished = [self](std::exception_ptr) {
      if (--self->running == 0) self->done.cancel();
    };
    running = 2;
    asio::co_spawn(executor, Pump(*client, *upstream, buffer_size), finished);
    asio::co_spawn(executor, Pump(*upstream, *client, buffer_size), finished);
  }

  asio::awaitable<void> Wait() {
    while (running > 0) {
      done.expires_at(asio::steady_timer::time_point::max());
      co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  RawConnPtr client;
  RawConnPtr upstream;
  asio::any_io_executor executor;
  asio::steady_timer done;
  int running = 0;
  bool closed = false;
};

asio::awaitable<void> DefaultErrorHandler(const log::Logger& logger, ResponseWriter& w, Request& req,
                                          Error err) {
  if (req.ctx.Done()) {
    logger.Debug("client went away while the upstream request was pending", log::Error(err));
    co_return;
  }
  logger.Error("proxy error", log::Error(err));
  w.WriteHeader(502);
}

}  // namespace

void RemoveHopByHopHeaders(Headers& headers) {
  // One pass over the fields: this runs twice for every proxied request.
  bool has_connection = false;
  bool has_hop = false;
  for (const Headers::Field& f : headers) {
    if (IsHopByHop(f.name)) {
      has_hop = true;
      if (EqualFold(f.name, "Connection")) has_connection = true;
    }
  }
  if (!has_hop) return;
  std::vector<std::string> named;
  if (has_connection) {
    for (std::string_view conn : headers.Values("Connection")) {
      while (!conn.empty()) {
        const size_t comma = conn.find(',');
        std::string_view item = conn.substr(0, comma);
        conn = comma == std::string_view::npos ? std::string_view() : conn.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (!item.empty()) named.emplace_back(item);
      }
    }
  }
  headers.RemoveIf([&](const Headers::Field& f) {
    if (IsHopByHop(f.name)) return true;
    for (const std::string& name : named) {
      if (EqualFold(f.name, name)) return true;
    }
    return false;
  });
}

ReverseProxy::ReverseProxy(ReverseProxyOptions options) : options_(std::move(options)) {}

Handler ReverseProxy::AsHandler(std::shared_ptr<const ReverseProxy> proxy) {
  return [proxy = std::move(proxy)](ResponseWriter& w, Request& req) { return proxy->ServeHTTP(w, req); };
}

asio::awaitable<void> ReverseProxy::Fail(ResponseWriter& w, Request& req, Error err) const {
  if (options_.error_handler) {
    co_await options_.error_handler(w, req, std::move(err));
  } else {
    co_await DefaultErrorHandler(options_.logger, w, req, std::move(err));
  }
}

asio::awaitable<void> ReverseProxy::ServeHTTP(ResponseWriter& w, Request& req) const {
  Request out;
  out.method = req.method;
  out.scheme = req.scheme;
  out.path = req.path;
  out.raw_path = req.raw_path;
  out.raw_query = req.raw_query;
  out.host = req.host;
  out.proto_major = 1;
  out.proto_minor = 1;
  out.headers = req.headers;
  if (!req.body.Empty()) out.body = std::move(req.body);
  req.body = Body();  // the source now belongs to the outgoing request alone
  out.remote_addr = req.remote_addr;
  out.tls = req.tls;
  // The request's own context (no child of it: one per request is not free): whatever the transport
  // still does for this request ends with it, when the server is done with the request.
  out.ctx = req.ctx;
  out.route = req.route;
  // Only a director may ask for the client's address to be left out; the same marker from the client
  // would hide the client from the upstream.
  if (out.headers.Has("X-Forwarded-For")) {
    std::vector<std::string> kept;
    for (std::string_view v : out.headers.Values("X-Forwarded-For")) {
      if (v != kOmitForwardedFor) kept.emplace_back(v);
    }
    out.headers.Del("X-Forwarded-For");
    for (const std::string& v : kept) out.headers.Add("X-Forwarded-For", v);
  }

  if (options_.director) options_.director(out);

  const std::string upgrade = UpgradeType(out.headers);
  if (!PrintableAscii(upgrade)) {
    co_await Fail(w, req, New(fmt::format("client tried to switch to invalid protocol {:?}", upgrade)));
    co_return;
  }
  const bool trailers = [&] {
    for (std::string_view te : out.headers.Values("Te")) {
      if (HeaderHasToken(te, "trailers")) return true;
    }
    return false;
  }();
  RemoveHopByHopHeaders(out.headers);
  if (trailers) out.headers.Set("Te", "trailers");
  if (!upgrade.empty()) {
    out.headers.Set("Connection", "Upgrade");
    out.headers.Set("Upgrade", upgrade);
  }
  AppendForwardedFor(out.headers, ClientIp(req.remote_addr));

  if (!options_.transport) {
    co_await Fail(w, req, New("reverse proxy has no transport"));
    co_return;
  }
  Result<Response> res = co_await options_.transport->RoundTrip(out);
  if (!res.ok()) {
    co_await Fail(w, req, res.error());
    co_return;
  }

  if (res->status == 101) {
    const std::string res_upgrade = UpgradeType(res->headers);
    if (upgrade.empty() || !EqualFold(upgrade, res_upgrade)) {
      co_await Fail(w, req,
                    New(fmt::format("backend tried to switch protocol {:?} when {:?} was requested",
                                    res_upgrade, upgrade)));
      co_return;
    }
    if (options_.modify_response) {
      if (Error err = options_.modify_response(*res)) {
        co_await Fail(w, req, err);
        co_return;
      }
    }
    co_await Upgrade(w, req, *res);
    co_return;
  }

  RemoveHopByHopHeaders(res->headers);
  if (options_.modify_response) {
    if (Error err = options_.modify_response(*res)) {
      co_await Fail(w, req, err);
      co_return;
    }
  }
  co_await CopyResponse(w, req, *res);
}

asio::awaitable<void> ReverseProxy::CopyResponse(ResponseWriter& w, Request& req, Response& res) const {
  Headers& out = w.Header();
  for (const Headers::Field& f : res.headers) out.Add(f.name, f.value);
  w.WriteHeader(res.status);

  const Duration interval = options_.flush_interval;
  bool flush_each = interval < Duration::zero();
  if (interval == Duration::zero()) {
    const std::string_view type = res.headers.Get("Content-Type");
    flush_each = !res.headers.Has("Content-Length") || type.substr(0, 17) == "text/event-stream";
  }
  // A stream's head goes out at once, so the client learns the status before the first event.
  if (flush_each) {
    Error ferr = co_await w.Flush();
    if (ferr) co_return;
  }

  // A body of known small length is copied through a buffer of its size; only longer ones get the full
  // copy buffer (uninitialised: it is written before it is read).
  size_t cap = options_.buffer_size > 0 ? options_.buffer_size : 32 * 1024;
  if (const std::optional<uint64_t> length = res.body.Length(); length && *length < cap) {
    cap = std::max<size_t>(static_cast<size_t>(*length), 1);
  }
  char small[kSmallBody];
  std::unique_ptr<char[]> large;
  std::span<char> buf(small, std::min(cap, kSmallBody));
  if (cap > kSmallBody) {
    large.reset(new char[cap]);
    buf = std::span<char>(large.get(), cap);
  }
  auto last_flush = std::chrono::steady_clock::now();
  for (;;) {
    auto n = co_await res.body.Read(buf);
    if (!n.ok()) {
      if (req.ctx.Done()) co_return;  // the client left; dropping the body closes the upstream side
      options_.logger.Error("error reading the upstream response body", log::Error(n.error()));
      // What was sent must not look complete: cut the client's connection instead of ending the body.
      auto hijacked = co_await w.Hijack();
      if (hijacked.ok()) hijacked->conn->Close();
      co_return;
    }
    if (*n == 0) co_return;
    Error werr = co_await w.Write(std::string_view(buf.data(), *n));
    if (werr) co_return;  // the client is gone
    bool flush = flush_each;
    if (!flush && interval > Duration::zero()) {
      const auto now = std::chrono::steady_clock::now();
      if (now - last_flush >= interval) {
        flush = true;
        last_flush = now;
      }
    }
    if (flush) {
      Error ferr = co_await w.Flush();
      if (ferr) co_return;
    }
  }
}

asio::awaitable<void> ReverseProxy::Upgrade(ResponseWriter& w, Request& req, Response& res) const {
  if (!res.upgraded) {
    co_await Fail(w, req, New("upstream switched protocols without handing over its connection"));
    co_return;
  }
  // The 101 head keeps its Connection and Upgrade fields: they are what the switch is about.
  Headers& out = w.Header();
  for (const Headers::Field& f : res.headers) out.Add(f.name, f.value);
  w.WriteHeader(101);
  if (Error err = co_await w.Flush()) {
    options_.logger.Debug("could not send the protocol switch to the client", log::Error(err));
    co_return;
  }
  auto hijacked = co_await w.Hijack();
  if (!hijacked.ok()) {
    options_.logger.Error("could not take over the client connection for the protocol switch",
                          log::Error(hijacked.error()));
    co_return;
  }
  // What the client sent right behind its request belongs to the new protocol.
  if (!hijacked->buffered.empty()) {
    if (Error err = co_await res.upgraded->Write(hijacked->buffered)) {
      options_.logger.Debug("upgraded connection closed", log::Error(err));
      co_return;
    }
  }

  auto tunnel = std::make_shared<Tunnel>(std::move(hijacked->conn), std::move(res.upgraded),
                                         co_await asio::this_coro::executor);
  // The server closing ends the request context; the tunnel follows.
  Registration on_end =
      req.ctx.OnDone([tunnel] { asio::post(tunnel->executor, [tunnel] { tunnel->CloseBoth(); }); });
  tunnel->Start(options_.buffer_size > 0 ? options_.buffer_size : 32 * 1024);
  co_await tunnel->Wait();
}

Result<Director> DirectorTo(std::string_view target) {
  auto url = ParseUrl(target);
  if (!url.ok()) return url.error();
  if (url->scheme.empty() || url->host.empty()) {
    return New(fmt::format("proxy target {:?} is not an absolute URL", target));
  }
  return Director([t = *std::move(url)](Request& out) {
    out.scheme = t.scheme;
    out.host = t.host;
    const std::string base_raw = t.raw_path.empty() ? EscapePath(t.path) : t.raw_path;
    const std::string req_raw = out.EscapedPath();
    auto join = [](std::string_view a, std::string_view b) {
      const bool a_slash = !a.empty() && a.back() == '/';
      const bool b_slash = !b.empty() && b.front() == '/';
      if (a_slash && b_slash) return std::string(a) + std::string(b.substr(1));
      if (!a_slash && !b_slash) return std::string(a) + "/" + std::string(b);
      return std::string(a) + std::string(b);
    };
    out.path = join(t.path, out.path);
    out.raw_path = join(base_raw, req_raw);
    if (t.raw_query.empty() || out.raw_query.empty()) {
      out.raw_query = t.raw_query + out.raw_query;
    } else {
      out.raw_query = t.raw_query + "&" + out.raw_query;
    }
  });
}

}  // namespace quarvel::http::proxy
