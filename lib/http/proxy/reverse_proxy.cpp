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

#include "lib/core/net_error.h"
#include "lib/http/url.h"

namespace quarvel::http::proxy {
namespace {

// Bodies up to this size are copied through a buffer in the coroutine's frame.
constexpr size_t kSmallBody = 512;

// Whether `name` is one of the fixed hop-by-hop names, told apart by length first.
bool HopByHopName(std::string_view name) {
  switch (name.size()) {
    case 2:
      return EqualFold(name, "Te");
    case 7:
      return EqualFold(name, "Trailer") || EqualFold(name, "Upgrade");
    case 10:
      return EqualFold(name, "Connection") || EqualFold(name, "Keep-Alive");
    case 16:
      return EqualFold(name, "Proxy-Connection");
    case 17:
      return EqualFold(name, "Transfer-Encoding");
    case 18:
      return EqualFold(name, "Proxy-Authenticate");
    case 19:
      return EqualFold(name, "Proxy-Authorization");
    default:
      return false;
  }
}

// The first letters (in lower case, as bits from 'a') of the hop-by-hop names of length `n`; 0 when none
// has that length.
constexpr uint32_t HopByHopInitials(size_t n) {
  constexpr auto bit = [](char c) { return 1u << (c - 'a'); };
  switch (n) {
    case 2:
    case 17:
      return bit('t');
    case 7:
      return bit('t') | bit('u');
    case 10:
      return bit('c') | bit('k');
    case 16:
    case 18:
    case 19:
      return bit('p');
    default:
      return 0;
  }
}

// HopByHopName with its most frequent answer in place: most names have no hop-by-hop name's length and
// first letter ("X-Forwarded-Host" has the length of "Proxy-Connection", "User-Agent" that of
// "Connection"), and this runs for every field of every request and answer.
inline bool IsHopByHop(std::string_view name) {
  const uint32_t initials = HopByHopInitials(name.size());
  if (initials == 0) return false;
  // Not empty: no hop-by-hop length is 0. Bytes other than letters land outside 0..25.
  const unsigned initial = static_cast<unsigned char>(name[0] | 0x20) - 'a';
  return initial < 26 && (initials >> initial & 1) != 0 && HopByHopName(name);
}

// The protocol a header block asks to switch to: the Upgrade value when Connection lists "upgrade".
std::string UpgradeType(const Headers& h) {
  for (const Headers::Field& f : h) {
    if (EqualFold(f.name, "Connection") && HeaderHasToken(f.value, "upgrade")) {
      return std::string(h.Get("Upgrade"));
    }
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
  // The earlier values, usually none or one.
  size_t count = 0;
  const std::string* first = nullptr;
  for (const Headers::Field& f : h) {
    if (EqualFold(f.name, "X-Forwarded-For")) {
      if (count++ == 0) first = &f.value;
    }
  }
  if (count == 1 && *first == kOmitForwardedFor) {
    h.Del("X-Forwarded-For");
    return;
  }
  if (client_ip.empty()) return;
  if (count == 0) {
    h.Add("X-Forwarded-For", client_ip);
    return;
  }
  std::string value;
  for (const Headers::Field& f : h) {
    if (EqualFold(f.name, "X-Forwarded-For")) {
      value.append(f.value);
      value.append(", ");
    }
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
    // Both ends are closed next: a failed half-close changes nothing.
    if (!closed) (co_await to.CloseWrite()).IgnoreError();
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

// An upstream that did not answer in time (its connect, its answer's head, or the request's deadline).
bool TimedOut(const Error& err) {
  const auto* net = As<NetError>(err);
  return (net != nullptr && net->Timeout()) || Is(err, DeadlineExceeded());
}

asio::awaitable<void> DefaultErrorHandler(const log::Logger& logger, ResponseWriter& w, Request& req,
                                          Error err) {
  if (req.ctx.Done()) {
    logger.Debug("client went away while the upstream request was pending", log::Error(err));
    co_return;
  }
  logger.Error("proxy error", log::Error(err));
  w.WriteHeader(TimedOut(err) ? 504 : 502);
}

// `base` and then `path` with one slash between them, into `path`. A base without a path (the usual
// target "http://host:port") leaves a path that starts with a slash as it is.
void JoinPath(std::string_view base, std::string& path) {
  const bool base_slash = !base.empty() && base.back() == '/';
  const bool path_slash = !path.empty() && path.front() == '/';
  if (base.empty() && path_slash) return;
  std::string joined;
  joined.reserve(base.size() + path.size() + 1);
  joined.append(base);
  if (!base_slash && !path_slash) joined.push_back('/');
  joined.append(base_slash && path_slash ? std::string_view(path).substr(1) : std::string_view(path));
  path = std::move(joined);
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
  // The field names the Connection fields list, joined by commas (none of them holds one); a short list,
  // like the usual "close", needs no allocation.
  std::string named;
  if (has_connection) {
    for (const Headers::Field& f : headers) {
      if (!EqualFold(f.name, "Connection")) continue;
      std::string_view conn = f.value;
      while (!conn.empty()) {
        const size_t comma = conn.find(',');
        std::string_view item = conn.substr(0, comma);
        conn = comma == std::string_view::npos ? std::string_view() : conn.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (!item.empty()) {
          if (!named.empty()) named.push_back(',');
          named.append(item);
        }
      }
    }
  }
  headers.RemoveIf([&](const Headers::Field& f) {
    if (IsHopByHop(f.name)) return true;
    for (std::string_view rest = named; !rest.empty();) {
      const size_t comma = rest.find(',');
      if (EqualFold(f.name, rest.substr(0, comma))) return true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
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
  if (req.method == "CONNECT") {
    // A tunnel to wherever the client names would open the network behind the proxy to it.
    // A client that is gone by now has nothing to be told.
    (co_await WriteError(w, 501, "CONNECT is not supported")).IgnoreError();
    co_return;
  }
  // Built by copy construction (cheaper than assigning into default members).
  Request out{.method = req.method,
              .scheme = req.scheme,
              .path = req.path,
              .raw_path = req.raw_path,
              .raw_query = req.raw_query,
              .host = req.host,
              .proto_major = 1,
              .proto_minor = 1,
              .remote_addr = req.remote_addr,
              .tls = req.tls,
              // The request's own context (no child of it: one per request is not free): whatever the
              // transport still does for this request ends with it, when the server is done with the request.
              .ctx = req.ctx,
              .route = req.route};
  // A request about the upstream server as a whole stays one, whatever the director does to the path.
  if (req.target == "*") out.target = "*";
  // Field by field into room for what the proxy adds (X-Forwarded-For, Te, Connection and Upgrade), so
  // that adding them later does not move the block.
  bool client_forwarded_for = false;
  out.headers.Reserve(req.headers.size() + 4);
  for (const Headers::Field& f : req.headers) {
    out.headers.Add(f.name, f.value);
    if (EqualFold(f.name, "X-Forwarded-For")) client_forwarded_for = true;
  }
  if (!req.body.Empty()) out.body = std::move(req.body);
  req.body = Body();  // the source now belongs to the outgoing request alone
  // Only a director may ask for the client's address to be left out; the same marker from the client
  // would hide the client from the upstream.
  if (client_forwarded_for) {
    std::vector<std::string> kept;
    for (std::string_view v : out.headers.Values("X-Forwarded-For")) {
      if (v != kOmitForwardedFor) kept.emplace_back(v);
    }
    out.headers.Del("X-Forwarded-For");
    for (const std::string& v : kept) out.headers.Add("X-Forwarded-For", v);
  }

  if (options_.director) options_.director(out);

  // One pass for what the hop-by-hop fields ask for: a protocol switch (Connection lists "upgrade"; the
  // first Upgrade value names the protocol) and trailers (Te lists "trailers"); without any of them (no
  // Connection either) there is nothing to remove.
  bool wants_upgrade = false;
  bool trailers = false;
  bool hop_by_hop = false;
  bool has_codings = false;
  const std::string* upgrade_value = nullptr;
  for (const Headers::Field& f : out.headers) {
    hop_by_hop = hop_by_hop || IsHopByHop(f.name);
    switch (f.name.size()) {
      case 2:
        if (!trailers && EqualFold(f.name, "Te")) trailers = HeaderHasToken(f.value, "trailers");
        break;
      case 7:
        if (upgrade_value == nullptr && EqualFold(f.name, "Upgrade")) upgrade_value = &f.value;
        break;
      case 10:
        if (!wants_upgrade && EqualFold(f.name, "Connection")) {
          wants_upgrade = HeaderHasToken(f.value, "upgrade");
        }
        break;
      case 17:
        has_codings = has_codings || EqualFold(f.name, "Transfer-Encoding");
        break;
      default:
        break;
    }
  }
  std::string upgrade;
  if (wants_upgrade && upgrade_value != nullptr) upgrade = *upgrade_value;
  if (!PrintableAscii(upgrade)) {
    co_await Fail(w, req, New(fmt::format("client tried to switch to invalid protocol {:?}", upgrade)));
    co_return;
  }
  // The codings the body carries besides its chunked framing go on with it (the transport frames it
  // afresh).
  const std::string codings = has_codings ? BodyTransferCodings(out.headers) : std::string();
  if (hop_by_hop) RemoveHopByHopHeaders(out.headers);
  // Every Te, Connection, Upgrade and Transfer-Encoding field is gone now: adding is setting.
  if (!codings.empty()) out.headers.Add("Transfer-Encoding", codings);
  if (trailers) out.headers.Add("Te", "trailers");
  if (!upgrade.empty()) {
    out.headers.Add("Connection", "Upgrade");
    out.headers.Add("Upgrade", upgrade);
  }
  AppendForwardedFor(out.headers, ClientIp(req.remote_addr));

  if (!options_.transport) {
    co_await Fail(w, req, New("reverse proxy has no transport"));
    co_return;
  }
  Result<Response> res = co_await options_.transport->RoundTrip(out);
  if (!res.ok()) {
    // The client's own body broke off the exchange: its fault, not the upstream's.
    const int client_fault = Is(res.error(), MalformedRequestBody()) ? 400
                             : Is(res.error(), BodyTooLarge())       ? 413
                                                                     : 0;
    if (client_fault != 0 && !req.ctx.Done()) {
      options_.logger.Debug("request body could not be passed on", log::Error(res.error()));
      w.WriteHeader(client_fault);
      co_return;
    }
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

  const std::string res_codings = BodyTransferCodings(res->headers);
  RemoveHopByHopHeaders(res->headers);
  if (!res_codings.empty()) res->headers.Add("Transfer-Encoding", res_codings);
  if (options_.modify_response) {
    if (Error err = options_.modify_response(*res)) {
      co_await Fail(w, req, err);
      co_return;
    }
  }

  // The answer goes to the client from here on, in this frame (a coroutine of its own would cost a
  // frame and a resumption for every request).
  Response& r = *res;
  const Duration interval = options_.flush_interval;
  bool flush_each = interval < Duration::zero();
  if (interval == Duration::zero()) {
    // Streams: no declared length, or events.
    bool has_length = false;
    const std::string* type = nullptr;
    for (const Headers::Field& f : r.headers) {
      if (EqualFold(f.name, "Content-Length")) {
        has_length = true;
      } else if (type == nullptr && EqualFold(f.name, "Content-Type")) {
        type = &f.value;
      }
    }
    flush_each =
        !has_length || (type != nullptr && std::string_view(*type).substr(0, 17) == "text/event-stream");
  }
  // The upstream's fields become the answer's: handed over whole when the writer has none yet (the
  // response is not needed afterwards), else appended.
  Headers& answer = w.Header();
  if (answer.empty()) {
    answer = std::move(r.headers);
  } else {
    for (const Headers::Field& f : r.headers) answer.Add(f.name, f.value);
  }
  w.WriteHeader(r.status);

  // A stream's head goes out at once, so the client learns the status before the first event.
  if (flush_each) {
    Error ferr = co_await w.Flush();
    if (ferr) co_return;
  }

  // A body of known small length is copied through a buffer of its size; only longer ones get the full
  // copy buffer (uninitialised: it is written before it is read).
  size_t cap = options_.buffer_size > 0 ? options_.buffer_size : 32 * 1024;
  if (const std::optional<uint64_t> length = r.body.Length(); length && *length < cap) {
    cap = std::max<size_t>(static_cast<size_t>(*length), 1);
  }
  char small[kSmallBody];
  std::unique_ptr<char[]> large;
  std::span<char> buf(small, std::min(cap, kSmallBody));
  if (cap > kSmallBody) {
    large.reset(new char[cap]);
    buf = std::span<char>(large.get(), cap);
  }
  // Only a positive interval needs the time.
  auto last_flush = interval > Duration::zero() ? std::chrono::steady_clock::now()
                                                : std::chrono::steady_clock::time_point();
  std::optional<uint64_t> left = r.body.Length();
  bool unflushed = false;  // written since the last push
  for (;;) {
    // What has arrived is taken without waiting; before a wait for more, what the client has not got
    // yet (the head included) goes out, so nothing sits here while the upstream is slow.
    std::optional<Result<size_t>> got = r.body.TryRead(buf);
    if (!got) {
      if (unflushed || !w.HeadSent()) {
        Error ferr = co_await w.Flush();
        if (ferr) co_return;
        unflushed = false;
      }
      Result<size_t> more = co_await r.body.Read(buf);
      got.emplace(std::move(more));
    }
    Result<size_t>& n = *got;
    if (!n.ok()) {
      if (req.ctx.Done()) co_return;  // the client left; dropping the body closes the upstream side
      // Nothing went out yet: the client gets an answer of its own instead of a part of the upstream's.
      if (w.DiscardUnsent()) {
        co_await Fail(w, req, Errorf("reading the upstream response body: {}", n.error()));
        co_return;
      }
      options_.logger.Error("error reading the upstream response body", log::Error(n.error()));
      // What was sent must not look complete: cut the client's connection instead of ending the body.
      auto hijacked = co_await w.Hijack();
      if (hijacked.ok()) hijacked->conn->Close();
      co_return;
    }
    if (*n == 0) co_return;
    Error werr = co_await w.Write(std::string_view(buf.data(), *n));
    if (werr) co_return;  // the client is gone
    unflushed = true;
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
      unflushed = false;
    }
    // A body of declared length ends with its last byte: no further read is needed to learn that.
    if (left) {
      if (*n >= *left) co_return;
      *left -= *n;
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
  std::string base_raw = url->raw_path.empty() ? EscapePath(url->path) : url->raw_path;
  return Director([t = *std::move(url), base_raw = std::move(base_raw)](Request& out) {
    out.scheme = t.scheme;
    out.host = t.host;
    // The escaped path is joined from the request's own before `path` changes.
    if (out.raw_path.empty()) out.raw_path = EscapePath(out.path);
    JoinPath(base_raw, out.raw_path);
    JoinPath(t.path, out.path);
    if (t.raw_query.empty()) return;
    if (out.raw_query.empty()) {
      out.raw_query = t.raw_query;
      return;
    }
    std::string query;
    query.reserve(t.raw_query.size() + 1 + out.raw_query.size());
    query.append(t.raw_query);
    query.push_back('&');
    query.append(out.raw_query);
    out.raw_query = std::move(query);
  });
}

}  // namespace quarvel::http::proxy
