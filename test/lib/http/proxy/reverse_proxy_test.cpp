/*
 * Checks how the proxy rewrites requests and answers, how it reports failures, and how it streams,
 * tunnels and cancels. Most tests replace the transport with a coroutine that notes what it was
 * given and returns a prepared answer, then run a single request through Serve() and inspect a
 * RecordingWriter. Where timing or raw bytes matter, the proxy stands behind a loopback server and
 * a blocking client socket talks to it, with gates and atomics fixing the order of events. The
 * tests near the end cover resending a request body, first on its own and then inside a retrying
 * transport.
 */
#include "lib/http/proxy/reverse_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <cctype>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/core/asio_context.h"
#include "lib/core/net_error.h"
#include "lib/http/proxy/replayable_body.h"
#include "test/lib/http/proxy/proxy_test_support.h"
#include "test/lib/http/recording_writer.h"

namespace quarvel::http::proxy {
namespace {

using ::quarvel::http::test_support::Connect;
using ::quarvel::http::test_support::Eventually;
using ::quarvel::http::test_support::Gate;
using ::quarvel::http::test_support::Logged;
using ::quarvel::http::test_support::MakeRequest;
using ::quarvel::http::test_support::MemoryLogger;
using ::quarvel::http::test_support::ReadToEnd;
using ::quarvel::http::test_support::ReadUntil;
using ::quarvel::http::test_support::RecordingWriter;
using ::quarvel::http::test_support::Send;
using ::quarvel::http::test_support::Serve;
using ::quarvel::http::test_support::ServerPool;
using ::testing::HasSubstr;
using ::testing::Not;
using Fields = std::vector<std::pair<std::string, std::string>>;
using tcp = asio::ip::tcp;

// A transport whose every round trip is the given coroutine.
class FakeTransport final : public RoundTripper {
 public:
  using Fn = std::function<asio::awaitable<Result<Response>>(Request&)>;
  explicit FakeTransport(Fn fn) : fn_(std::move(fn)) {}
  // The closure stays in fn_ for the transport's lifetime, so a coroutine started from it can use
  // its captures after a suspension.
  asio::awaitable<Result<Response>> RoundTrip(Request& req) override { co_return co_await fn_(req); }

 private:
  Fn fn_;
};

RoundTripperPtr Transport(FakeTransport::Fn fn) { return std::make_shared<FakeTransport>(std::move(fn)); }

// Keeps order and repeated names, so comparing two lists also checks the order of the fields and
// that none was merged.
Fields FieldsOf(const Headers& h) {
  Fields out;
  for (const auto& f : h) out.emplace_back(f.name, f.value);
  return out;
}

Response Answer(int status, Fields headers, std::string body) {
  Response res;
  res.status = status;
  // Add() rather than Set(), so that repeated names such as two Set-Cookie fields stay separate.
  for (auto& [n, v] : headers) res.headers.Add(n, v);
  res.body = Body::FromString(std::move(body));
  return res;
}

// Holds the proxy by reference only: the proxy has to outlive the handler and any request still
// running through it.
Handler Through(const ReverseProxy& proxy) {
  return [&proxy](ResponseWriter& w, Request& req) { return proxy.ServeHTTP(w, req); };
}

// Each case sends its fields through a new proxy and compares the complete list that reaches the
// transport, so a field too many fails as well as one missing.
TEST(ReverseProxyTest, HopByHopRequestFieldsAreNotForwarded) {
  struct Case {
    const char* name;
    Fields in;
    Fields want;  // besides X-Forwarded-For, which always comes last
  };
  // In the second case two Connection fields together name X-Drop and X-Also. Both go, although
  // the first was sent as "x-drop", because names compare without case. In the last case
  // Connection and Upgrade are taken out like any other hop-by-hop field and then added again for
  // the switch, which is why they come after X-A and why "keep-alive" is no longer in the value.
  const std::vector<Case> cases = {
      {"end-to-end fields pass unchanged",
       {{"Accept", "x/y"}, {"X-Custom", "1"}, {"X-Custom", "2"}},
       {{"Accept", "x/y"}, {"X-Custom", "1"}, {"X-Custom", "2"}}},
      {"fields the Connection field names",
       {{"Connection", "close, X-Drop"},
        {"x-drop", "1"},
        {"Connection", "X-Also"},
        {"X-Also", "2"},
        {"X-Keep", "3"}},
       {{"X-Keep", "3"}}},
      {"the fixed list",
       {{"Keep-Alive", "timeout=5"},
        {"Proxy-Connection", "keep-alive"},
        {"Proxy-Authorization", "Basic c2VjcmV0"},
        {"Proxy-Authenticate", "Basic"},
        {"Trailer", "X-T"},
        {"Transfer-Encoding", "chunked"},
        {"Upgrade", "websocket"},
        {"X-Keep", "1"}},
       {{"X-Keep", "1"}}},
      {"the fixed list in any case, beside names of the same lengths",
       {{"KEEP-ALIVE", "timeout=5"},
        {"upgrade", "h2c"},
        {"proxy-CONNECTION", "keep-alive"},
        {"X-Forwarded-Host", "h"},
        {"User-Agent", "u"},
        {"Xrailer", "1"}},
       {{"X-Forwarded-Host", "h"}, {"User-Agent", "u"}, {"Xrailer", "1"}}},
      {"Te keeps only trailers", {{"Te", "deflate, trailers"}}, {{"Te", "trailers"}}},
      {"Te without trailers goes", {{"Te", "deflate"}}, {}},
      {"an upgrade is passed on",
       {{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "websocket"}, {"X-A", "1"}},
       {{"X-A", "1"}, {"Connection", "Upgrade"}, {"Upgrade", "websocket"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fields seen;
    ReverseProxy proxy({.transport = Transport([&](Request& out) -> asio::awaitable<Result<Response>> {
                          // Copied inside the transport, because the outgoing request is only at
                          // hand during the round trip.
                          seen = FieldsOf(out.headers);
                          co_return Answer(204, {}, "");
                        })});
    Request req = MakeRequest("GET", "/x");
    // Carries a port, which must not appear in X-Forwarded-For: the expected value below is the
    // bare address.
    req.remote_addr = "192.0.2.1:5555";
    for (const auto& [n, v] : c.in) req.headers.Add(n, v);
    RecordingWriter w;
    Serve(Through(proxy), w, req);
    Fields want = c.want;
    want.emplace_back("X-Forwarded-For", "192.0.2.1");
    EXPECT_EQ(seen, want);
    EXPECT_EQ(w.status, 204);
  }
}

// The answer's Connection field names X-Resp-Drop, so that field goes together with the fixed
// hop-by-hop ones. What is left keeps its order, and the two Set-Cookie values stay two fields
// instead of being joined.
TEST(ReverseProxyTest, HopByHopResponseFieldsAreNotCopied) {
  ReverseProxy proxy({.transport = Transport([](Request&) -> asio::awaitable<Result<Response>> {
                        co_return Answer(203,
                                         {{"Connection", "X-Resp-Drop"},
                                          {"X-Resp-Drop", "1"},
                                          {"Keep-Alive", "timeout=5"},
                                          {"Proxy-Authenticate", "Basic"},
                                          {"Trailer", "X-T"},
                                          {"Transfer-Encoding", "chunked"},
                                          {"Upgrade", "h2c"},
                                          {"Content-Type", "text/plain"},
                                          {"Set-Cookie", "a=1"},
                                          {"Set-Cookie", "b=2"}},
                                         "upstream body");
                      })});
  Request req = MakeRequest("GET", "/");
  RecordingWriter w;
  Serve(Through(proxy), w, req);
  EXPECT_EQ(w.status, 203);
  EXPECT_EQ(FieldsOf(w.headers),
            (Fields{{"Content-Type", "text/plain"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}));
  EXPECT_EQ(w.body, "upstream body");
}

TEST(ReverseProxyTest, ClientAddressIsAppendedToForwardedFor) {
  struct Case {
    const char* name;
    std::string remote;
    // Each element is sent as an X-Forwarded-For field of its own.
    std::vector<std::string> client_values;
    // When nullopt, the director in the test leaves the field alone.
    std::optional<std::string> director_sets;
    std::optional<std::string> want;  // nullopt: no X-Forwarded-For at all
  };
  const std::vector<Case> cases = {
      {"first hop", "192.0.2.1:5555", {}, std::nullopt, "192.0.2.1"},
      {"earlier hops are kept", "192.0.2.1:5555", {"203.0.113.9"}, std::nullopt, "203.0.113.9, 192.0.2.1"},
      {"several fields join", "192.0.2.1:5555", {"a", "b, c"}, std::nullopt, "a, b, c, 192.0.2.1"},
      {"IPv6 client", "[2001:db8::1]:443", {}, std::nullopt, "2001:db8::1"},
      {"director replaces the chain", "192.0.2.1:5555", {"spoofed"}, "10.1.1.1", "10.1.1.1, 192.0.2.1"},
      {"director asks for none",
       "192.0.2.1:5555",
       {"203.0.113.9"},
       std::string(kOmitForwardedFor),
       std::nullopt},
      {"an empty value from the client hides nothing", "192.0.2.1:5555", {""}, std::nullopt, "192.0.2.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> values;
    ReverseProxy proxy({.transport = Transport([&](Request& out) -> asio::awaitable<Result<Response>> {
                          for (auto v : out.headers.Values("X-Forwarded-For")) values.emplace_back(v);
                          co_return Answer(200, {}, "");
                        }),
                        .director = [&](Request& out) {
                          if (c.director_sets) out.headers.Set("X-Forwarded-For", *c.director_sets);
                        }});
    Request req = MakeRequest("GET", "/");
    req.remote_addr = c.remote;
    for (const std::string& v : c.client_values) req.headers.Add("X-Forwarded-For", v);
    RecordingWriter w;
    Serve(Through(proxy), w, req);
    if (c.want) {
      // Comparing with a list of one element also shows that the chain leaves as a single field,
      // however many came in.
      EXPECT_EQ(values, std::vector<std::string>{*c.want});
    } else {
      EXPECT_TRUE(values.empty());
    }
  }
}

TEST(ReverseProxyTest, DirectorToJoinsPathsAndQueries) {
  struct Case {
    std::string target;
    std::string request;
    std::string want_host;
    std::string want_uri;
  };
  // Paths meet with exactly one slash, whether or not the target ends in one: "/base/" and "/x/"
  // give "/base/x/". The target's query comes first, so "t=1" and "a=1" become "t=1&a=1", and an
  // empty request query leaves no trailing "&". An escaped slash such as "%2F" stays escaped.
  const std::vector<Case> cases = {
      {"http://up:8081", "/x?a=1", "up:8081", "/x?a=1"}, {"http://up/base", "/x", "up", "/base/x"},
      {"http://up/base/", "/x/", "up", "/base/x/"},      {"http://up/b?t=1", "/x?a=1", "up", "/b/x?t=1&a=1"},
      {"http://up/b?t=1", "/", "up", "/b/?t=1"},         {"http://up/", "/a%2Fb", "up", "/a%2Fb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " + " + c.request);
    auto director = DirectorTo(c.target);
    ASSERT_TRUE(director.ok()) << director.error().Text();
    std::string host, uri, scheme, method, body;
    ReverseProxy proxy({.transport = Transport([&](Request& out) -> asio::awaitable<Result<Response>> {
                          host = out.host;
                          scheme = out.scheme;
                          uri = out.RequestURI();
                          method = out.method;
                          // Read inside the round trip to show that the director's changes leave
                          // the body, like the method, as the client sent it.
                          body = (co_await out.body.ReadAll()).value_or("<error>");
                          co_return Answer(200, {}, "");
                        }),
                        .director = *director});
    Request req = MakeRequest("PUT", c.request, "front.example");
    req.body = Body::FromString("payload");
    RecordingWriter w;
    Serve(Through(proxy), w, req);
    EXPECT_EQ(scheme, "http");
    EXPECT_EQ(host, c.want_host);
    EXPECT_EQ(uri, c.want_uri);
    EXPECT_EQ(method, "PUT");
    EXPECT_EQ(body, "payload");
  }
  // A target without scheme and host is refused when the director is made, not at the first
  // request.
  EXPECT_FALSE(DirectorTo("/relative").ok());
}

// Both ways to fail, in the transport and in the response modifier, must end in the same handler
// with the original error. The handler gets the incoming request, not the rewritten one.
TEST(ReverseProxyTest, FailuresGoToTheErrorHandler) {
  const Error refused =
      MakeNetOpError("dial", "tcp", "10.0.0.1:80", std::make_error_code(std::errc::connection_refused));
  const Error rejected = New("response rejected");
  struct Case {
    const char* name;
    bool transport_fails;
    bool modifier_fails;
    Error want;
  };
  for (const Case& c :
       std::vector<Case>{{"transport", true, false, refused}, {"response modifier", false, true, rejected}}) {
    SCOPED_TRACE(c.name);
    Error handled;
    ReverseProxy proxy(
        {.transport = Transport([&](Request&) -> asio::awaitable<Result<Response>> {
           if (c.transport_fails) co_return refused;
           co_return Answer(200, {{"X-Upstream", "1"}}, "secret upstream body");
         }),
         .modify_response = [&](Response&) -> Error { return c.modifier_fails ? rejected : Error(); },
         .error_handler = [&](ResponseWriter& w, Request& req, Error err) -> asio::awaitable<void> {
           handled = err;
           EXPECT_EQ(req.path, "/in");  // the incoming request
           (co_await WriteError(w, 499, "custom")).IgnoreError();
         }});
    Request req = MakeRequest("GET", "/in");
    RecordingWriter w;
    Serve(Through(proxy), w, req);
    EXPECT_TRUE(handled == c.want) << handled.Text();
    // Status 499 and "custom" come from the handler alone, so the upstream's 200 and its body
    // never reached the writer.
    EXPECT_EQ(w.status, 499);
    EXPECT_EQ(w.body, "custom");
    // This matters in the modifier case, where the upstream did answer: its fields must not be
    // copied to the client before the modifier has accepted the answer.
    EXPECT_FALSE(w.headers.Has("X-Upstream"));
  }
}

TEST(ReverseProxyTest, DefaultErrorHandlerAnswers502AndLogs) {
  auto sink = std::make_shared<log::MemorySink>();
  ReverseProxy proxy({.transport = Transport([](Request&) -> asio::awaitable<Result<Response>> {
                        co_return MakeNetOpError("dial", "tcp", "10.0.0.1:80",
                                                 std::make_error_code(std::errc::connection_refused));
                      }),
                      .logger = MemoryLogger(sink)});
  Request req = MakeRequest("GET", "/");
  RecordingWriter w;
  Serve(Through(proxy), w, req);
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(w.body, "");
  EXPECT_TRUE(
      Logged(*sink, {"\"level\":\"error\"", "proxy error", "dial tcp 10.0.0.1:80: connection refused"}))
      << testing::PrintToString(sink->Entries());
}

TEST(ReverseProxyTest, ResponseModifierMayChangeTheAnswer) {
  ReverseProxy proxy({.transport = Transport([](Request&) -> asio::awaitable<Result<Response>> {
                        co_return Answer(200, {{"X-Upstream", "1"}}, "body");
                      }),
                      .modify_response = [](Response& res) {
                        // The modifier changes the answer in place before it is copied to the
                        // client, and an empty Error lets it through. Fields it does not touch,
                        // here X-Upstream, go on as they were.
                        res.status = 201;
                        res.headers.Set("X-Modified", "yes");
                        return Error();
                      }});
  Request req = MakeRequest("GET", "/");
  RecordingWriter w;
  Serve(Through(proxy), w, req);
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.headers.Get("X-Modified"), "yes");
  EXPECT_EQ(w.headers.Get("X-Upstream"), "1");
  EXPECT_EQ(w.body, "body");
}

// A response body that hands out "first", then waits for the gate before "second".
class GatedSource final : public BodySource {
 public:
  explicit GatedSource(Gate& gate) : gate_(gate) {}
  // Each call moves one step on. From the third call `piece` stays empty and the result is 0,
  // which marks the end of the body.
  asio::awaitable<Result<size_t>> Read(std::span<char> buf) override {
    std::string_view piece;
    if (step_ == 0) {
      piece = "first";
    } else if (step_ == 1) {
      co_await gate_.Wait();
      piece = "second";
    }
    ++step_;
    // `buf` has to hold at least six bytes, the length of "second".
    piece.copy(buf.data(), piece.size());
    co_return piece.size();
  }

 private:
  // A reference, so the gate must outlive the body that reads through this source.
  Gate& gate_;
  int step_ = 0;
};

TEST(ReverseProxySocketTest, StreamedAnswerReachesTheClientBeforeTheUpstreamFinishes) {
  ServerPool pool;
  Gate gate;
  ReverseProxy proxy({.transport = Transport([&](Request&) -> asio::awaitable<Result<Response>> {
                        Response res;
                        res.status = 200;
                        res.headers.Set("Content-Type", "text/plain");
                        // With nullopt the body has no known length, so the front server has to
                        // send it in chunks, as the last check confirms.
                        res.body = Body(std::make_unique<GatedSource>(gate), std::nullopt);
                        co_return res;
                      })});
  Server& front = pool.Start(Through(proxy));
  asio::io_context client_io;
  tcp::socket s = Connect(client_io, front.port());
  Send(s, "GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string got;
  EXPECT_TRUE(ReadUntil(s, got, "first"));
  // The test alone opens the gate, so "first" reached the client while the body was still
  // unfinished.
  EXPECT_FALSE(gate.IsOpen());
  gate.Open();
  EXPECT_TRUE(ReadUntil(s, got, "0\r\n\r\n"));
  EXPECT_THAT(got, HasSubstr("second"));
  EXPECT_THAT(got, HasSubstr("Transfer-Encoding: chunked"));
}

// The client holds back the second chunk until the transport has seen the first. A proxy that
// collected the whole body before calling the transport would never set the flag, and the test
// would fail at the Eventually().
TEST(ReverseProxySocketTest, RequestBodyReachesTheUpstreamWhileTheClientIsStillSending) {
  ServerPool pool;
  // Set on a pool thread and polled by the test, hence atomic. `upstream_got` needs no such care,
  // as only the transport's coroutine touches it.
  std::atomic<bool> first_part_seen{false};
  std::string upstream_got;
  ReverseProxy proxy({.transport = Transport([&](Request& out) -> asio::awaitable<Result<Response>> {
                        char buf[64];
                        for (;;) {
                          auto n = co_await out.body.Read(std::span<char>(buf));
                          if (!n.ok() || *n == 0) break;
                          upstream_got.append(buf, *n);
                          // Searches all that has arrived so far, because one chunk may come in
                          // through several reads.
                          if (upstream_got.find("part-one") != std::string::npos) first_part_seen = true;
                        }
                        co_return Answer(200, {}, "got " + upstream_got);
                      })});
  Server& front = pool.Start(Through(proxy));
  asio::io_context client_io;
  tcp::socket s = Connect(client_io, front.port());
  // One complete chunk of eight bytes without the closing zero chunk, so the request stays open.
  Send(s, "POST /upload HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n8\r\npart-one\r\n");
  EXPECT_TRUE(Eventually([&] { return first_part_seen.load(); }));
  Send(s, "8\r\npart-two\r\n0\r\n\r\n");
  std::string got;
  EXPECT_TRUE(ReadUntil(s, got, "got part-onepart-two"));
}

// A bare-bones transport for protocol switches: it sends the request head over a fresh loopback
// connection and hands the connection over with a 101 answer.
class SocketConn final : public RawConn {
 public:
  // `leftover` holds bytes that were read from the socket together with the response head but
  // belong to the switched protocol.
  SocketConn(tcp::socket s, std::string leftover) : s_(std::move(s)), leftover_(std::move(leftover)) {}
  asio::awaitable<Result<size_t>> ReadSome(std::span<char> buf) override {
    // These bytes came before anything still in the socket, so they must be handed out first. A
    // small buffer takes them in pieces, and erase() keeps the rest for the next call.
    if (!leftover_.empty()) {
      const size_t n = std::min(buf.size(), leftover_.size());
      std::memcpy(buf.data(), leftover_.data(), n);
      leftover_.erase(0, n);
      co_return n;
    }
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                               asio::as_tuple(asio::use_awaitable));
    // The end of the stream is reported as zero bytes and not as an error, which is what the read
    // loops in these tests take as the end.
    if (ec == asio::error::eof) co_return size_t{0};
    if (ec) co_return MakeNetOpError("read", "tcp", "", ec);
    co_return n;
  }
  asio::awaitable<Error> Write(std::string_view data) override {
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(data.data(), data.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return MakeNetOpError("write", "tcp", "", ec);
    co_return Error();
  }
  // Ends only the sending direction: the peer sees the end of the stream while its own bytes can
  // still be read. A shutdown error is ignored, as the peer may already be gone.
  asio::awaitable<Error> CloseWrite() override {
    boost::system::error_code ignored;
    s_.shutdown(tcp::socket::shutdown_send, ignored);
    co_return Error();
  }
  void Close() override {
    boost::system::error_code ignored;
    s_.close(ignored);
  }
  asio::any_io_executor executor() const override { return s_.get_executor(); }

 private:
  // Mutable because executor() is const, while the socket's get_executor() is not a const member.
  mutable tcp::socket s_;
  std::string leftover_;
};

class UpgradeTransport final : public RoundTripper {
 public:
  // Makes one exchange on a connection of its own: connect, write the head, read up to the blank
  // line, parse status and fields, then pass the socket on inside the answer. No request body is
  // sent, and each I/O failure returns as an error naming the step that failed.
  asio::awaitable<Result<Response>> RoundTrip(Request& req) override {
    tcp::socket s(co_await asio::this_coro::executor);
    // Splits at the last colon. The host part must be a literal IP address, since make_address()
    // does no name lookup and throws on anything else.
    const size_t colon = req.host.rfind(':');
    const tcp::endpoint ep(asio::ip::make_address(req.host.substr(0, colon)),
                           static_cast<uint16_t>(std::stoi(req.host.substr(colon + 1))));
    auto [cec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return MakeNetOpError("dial", "tcp", req.host, cec);
    // As the real client does, the request's Host field wins over where it connects.
    std::string head = req.method + " " + req.RequestURI() + " HTTP/1.1\r\n";
    if (!req.headers.Has("Host")) head += "Host: " + req.host + "\r\n";
    for (const auto& f : req.headers) head += f.name + ": " + f.value + "\r\n";
    head += "\r\n";
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return MakeNetOpError("write", "tcp", req.host, wec);
    std::string in;
    // `rn` counts the bytes up to and including the blank line, but `in` may hold more, because
    // the read takes whatever the socket delivers.
    auto [rec, rn] = co_await asio::async_read_until(s, asio::dynamic_buffer(in), "\r\n\r\n",
                                                     asio::as_tuple(asio::use_awaitable));
    if (rec) co_return MakeNetOpError("read", "tcp", req.host, rec);
    Response res;
    // "HTTP/1.1 " takes nine characters, so the three digits of the status start at offset 9.
    res.status = std::stoi(in.substr(9, 3));
    std::string_view lines = std::string_view(in).substr(0, rn);
    lines.remove_prefix(lines.find("\r\n") + 2);
    // Each round removes one field line, until only the two bytes of the blank line remain.
    while (lines.size() > 2) {
      const size_t eol = lines.find("\r\n");
      const std::string_view line = lines.substr(0, eol);
      const size_t colon_at = line.find(':');
      // Skips the colon and one space: in "Upgrade: echo" the colon is at 7 and the value starts
      // at 9.
      res.headers.Add(line.substr(0, colon_at), line.substr(colon_at + 2));
      lines.remove_prefix(eol + 2);
    }
    if (res.status != 101) co_return New("this test transport only switches protocols");
    // What follows the head is already out of the socket and would be lost if it were not passed
    // along with it.
    res.upgraded = std::make_unique<SocketConn>(std::move(s), in.substr(rn));
    co_return res;
  }
};

// Covers the whole life of a tunnel: the switch itself, bytes sent before it was confirmed,
// traffic both ways, and the close that starts at the client and has to reach the upstream and
// free the front connection.
TEST(ReverseProxySocketTest, UpgradeTunnelsBytesBothWays) {
  ServerPool pool;
  std::atomic<bool> upstream_done{false};
  std::string upstream_saw_upgrade;
  // Upstream: switches to "echo" and sends back everything it gets, upper-cased, until the client ends.
  Server& upstream = pool.Start([&](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
    upstream_saw_upgrade =
        std::string(req.headers.Get("Upgrade")) + "|" + std::string(req.headers.Get("Connection"));
    w.Header().Set("Connection", "Upgrade");
    w.Header().Set("Upgrade", "echo");
    w.WriteHeader(101);
    (co_await w.Flush()).IgnoreError();
    auto h = co_await w.Hijack();
    if (!h.ok()) co_return;
    // Bytes that the server read along with the request head are no longer in the connection.
    // Starting with them keeps "early," from being lost, and the loop writes them back before its
    // first read.
    std::string pending = h->buffered;
    char buf[256];
    for (;;) {
      for (char& c : pending) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (!pending.empty()) {
        Error werr = co_await h->conn->Write(pending);
        if (werr) break;
      }
      pending.clear();
      auto n = co_await h->conn->ReadSome(std::span<char>(buf));
      if (!n.ok() || *n == 0) break;
      pending.assign(buf, *n);
    }
    (co_await h->conn->CloseWrite()).IgnoreError();
    upstream_done = true;
  });
  const std::string upstream_addr = upstream.address();
  ReverseProxy proxy({.transport = std::make_shared<UpgradeTransport>(),
                      .director = [&](Request& out) { out.host = upstream_addr; },
                      .error_handler = [](ResponseWriter& w, Request&, Error err) -> asio::awaitable<void> {
                        // The exchange is meant to succeed, so an error reported by the proxy
                        // fails the test with its text, not just through a missing echo.
                        ADD_FAILURE() << err.Text();
                        w.WriteHeader(502);
                        co_return;
                      }});
  Server& front = pool.Start(Through(proxy));

  asio::io_context client_io;
  tcp::socket s = Connect(client_io, front.port());
  // The client talks first: "early" travels in the same packet as the request.
  Send(s, "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nearly,");
  std::string got;
  ASSERT_TRUE(ReadUntil(s, got, "\r\n\r\n"));
  EXPECT_THAT(got, testing::StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
  EXPECT_THAT(got, HasSubstr("Upgrade: echo\r\n"));
  EXPECT_THAT(got, HasSubstr("Connection: Upgrade\r\n"));
  EXPECT_TRUE(ReadUntil(s, got, "EARLY,"));
  Send(s, "ping");
  EXPECT_TRUE(ReadUntil(s, got, "EARLY,PING"));
  // The upstream stored this before it sent the 101, which the client has already read. It shows
  // that the proxy passed both fields on.
  EXPECT_EQ(upstream_saw_upgrade, "echo|Upgrade");
  // The client ends its side: the upstream sees the end, and the tunnel closes the client's connection.
  s.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(ReadToEnd(s), "");
  EXPECT_TRUE(Eventually([&] { return upstream_done.load(); }));
  // The front server must let go of the connection as well: after a switch it no longer ends with
  // an ordinary answer.
  EXPECT_TRUE(Eventually([&] { return front.ActiveConnections() == 0; }));
}

// The protocol in the upstream's 101 has to be the one the client asked for. Otherwise no tunnel
// starts and the error handler gets the mismatch.
TEST(ReverseProxyTest, UnrequestedProtocolSwitchIsAnError) {
  struct Case {
    const char* name;
    std::string asked;     // the client's Upgrade value; empty: no upgrade asked for
    Fields answer_fields;  // of the upstream's 101
    std::string want;
  };
  // In the second case both names are empty and so equal, yet the switch is still an error,
  // because a client that asked for nothing cannot take part in one.
  const std::vector<Case> cases = {
      {"another protocol",
       "websocket",
       {{"Connection", "Upgrade"}, {"Upgrade", "h2c"}},
       "backend tried to switch protocol \"h2c\" when \"websocket\" was requested"},
      {"no upgrade asked for", "", {}, "backend tried to switch protocol \"\" when \"\" was requested"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error handled;
    ReverseProxy proxy(
        {.transport = Transport([&](Request&) -> asio::awaitable<Result<Response>> {
           co_return Answer(101, c.answer_fields, "");
         }),
         .error_handler = [&](ResponseWriter& w, Request&, Error err) -> asio::awaitable<void> {
           handled = err;
           w.WriteHeader(502);
           co_return;
         }});
    Request req = MakeRequest("GET", "/");
    if (!c.asked.empty()) {
      req.headers.Set("Connection", "Upgrade");
      req.headers.Set("Upgrade", c.asked);
    }
    RecordingWriter w;
    Serve(Through(proxy), w, req);
    EXPECT_EQ(handled.Text(), c.want);
    EXPECT_EQ(w.status, 502);
  }
}

// A client that hangs up is no fault of the upstream, so the proxy notes it at debug level and
// writes no "proxy error" entry.
TEST(ReverseProxySocketTest, ClientLeavingWhileTheUpstreamIsPendingEndsTheExchangeQuietly) {
  ServerPool pool;
  auto sink = std::make_shared<log::MemorySink>();
  std::atomic<bool> started{false};
  std::atomic<bool> transport_ctx_ended{false};
  ReverseProxy proxy({.transport = Transport([&](Request& out) -> asio::awaitable<Result<Response>> {
                        started = true;
                        // Stands for an upstream that does not answer: only the end of the
                        // request's context gets the coroutine going again, and it then fails with
                        // that error.
                        Error err = co_await WaitDone(out.ctx);
                        transport_ctx_ended = out.ctx.Done();
                        co_return err;
                      }),
                      .logger = MemoryLogger(sink)});
  Server& front = pool.Start(Through(proxy));
  {
    asio::io_context client_io;
    tcp::socket s = Connect(client_io, front.port());
    Send(s, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
    // Waiting for the transport to start makes sure that the hang-up meets a pending upstream
    // request.
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
  }  // the client hangs up
  EXPECT_TRUE(Eventually([&] { return transport_ctx_ended.load(); }));
  EXPECT_TRUE(Eventually([&] {
    return Logged(*sink, {"\"level\":\"debug\"", "client went away while the upstream request was pending"});
  }));
  // Checked last, once the debug entry shows that the proxy has dealt with the hang-up. Any
  // earlier, a missing entry would prove nothing.
  EXPECT_FALSE(Logged(*sink, {"proxy error"}));
}

TEST(ReplayableBodyTest, ResendsWhatWasKeptAndRefusesWhatWasNot) {
  struct Case {
    const char* name;
    size_t limit;
    size_t first_attempt_reads;  // bytes the failed attempt took before failing
    bool replayable;
  };
  const std::string payload = "0123456789abcdef";
  // What counts is whether the bytes already taken fit the limit: 16 of 16 can be sent again, 5
  // with a limit of 4 cannot. An untouched body needs no memory, so it can be resent even with a
  // limit of 0.
  for (const Case& c : std::vector<Case>{{"untouched body, no memory", 0, 0, true},
                                         {"partly sent, within the limit", 16, 5, true},
                                         {"wholly sent, within the limit", 16, 16, true},
                                         {"partly sent, past the limit", 4, 5, false}}) {
    SCOPED_TRACE(c.name);
    ReplayableBody replay(Body::FromString(payload), c.limit);
    Body first = replay.Borrow();
    EXPECT_EQ(first.Length(), payload.size());
    // Kept in a named variable because the coroutine reaches its captures through the closure,
    // which must live until io.run() returns.
    auto attempts = [&]() -> asio::awaitable<std::string> {
      std::string taken(c.first_attempt_reads, '\0');
      // A read may return less than asked for, so the loop goes on until the attempt has taken
      // exactly its share.
      for (size_t got = 0; got < taken.size();) {
        auto n = co_await first.Read(std::span<char>(taken.data() + got, taken.size() - got));
        if (!n.ok() || *n == 0) break;
        got += *n;
      }
      EXPECT_EQ(taken, payload.substr(0, c.first_attempt_reads));
      // Rewind() reports whether the body can start over, and it has to succeed before the second
      // Borrow().
      if (!replay.Rewind()) co_return "<not replayable>";
      Body second = replay.Borrow();
      co_return (co_await second.ReadAll()).value_or("<error>");
    };
    asio::io_context io;
    // The coroutine runs inside io.run() on this same thread, so the future is ready before get()
    // is called.
    auto done = asio::co_spawn(io, attempts(), asio::use_future);
    io.run();
    EXPECT_EQ(done.get(), c.replayable ? payload : "<not replayable>");
  }
}

TEST(ReverseProxyTest, RetryingTransportResendsTheWholeBodyAfterAFailedConnect) {
  // A retrying transport in the manner of the router's: the first attempt reads part of the body and
  // then fails to connect; the second gets the body from its first byte.
  std::vector<std::string> attempts;
  ReverseProxy proxy({.transport = Transport([&](Request& out) -> asio::awaitable<Result<Response>> {
                        // Takes the body out of the request, so all attempts have to borrow it
                        // from `replay`. The limit of 1024 is far above the 18 bytes sent here.
                        ReplayableBody replay(std::move(out.body), 1024);
                        for (int attempt = 0;; ++attempt) {
                          // The first attempt has nothing to rewind. From the second on, a body
                          // that cannot be replayed ends the round trip with an error instead of
                          // sending only its rest.
                          if (attempt > 0 && !replay.Rewind()) co_return New("cannot resend");
                          Body body = replay.Borrow();
                          if (attempt == 0) {
                            char buf[4];
                            auto n = co_await body.Read(std::span<char>(buf));
                            // Four bytes are taken, so the first entry is "whol". The second
                            // attempt must still get the full text, not just what follows those
                            // four.
                            attempts.emplace_back(buf, n.value_or(0));
                            continue;  // a dial error after part of the body went out
                          }
                          attempts.push_back((co_await body.ReadAll()).value_or("<error>"));
                          co_return Answer(200, {}, "ok");
                        }
                      })});
  Request req = MakeRequest("POST", "/");
  req.body = Body::FromString("whole request body");
  RecordingWriter w;
  Serve(Through(proxy), w, req);
  EXPECT_EQ(attempts, (std::vector<std::string>{"whol", "whole request body"}));
  EXPECT_EQ(w.body, "ok");
}

}  // namespace
}  // namespace quarvel::http::proxy
