// The proxy with the real HTTP client as its transport, between real sockets: client -> front server ->
// proxy -> client transport -> upstream server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <string>

#include "lib/core/asio_context.h"
#include "lib/http/client/client.h"
#include "lib/http/proxy/reverse_proxy.h"
#include "test/lib/http/proxy/proxy_test_support.h"

namespace quarvel::http::proxy {
namespace {

using ::quarvel::http::test_support::Connect;
using ::quarvel::http::test_support::Eventually;
using ::quarvel::http::test_support::Gate;
using ::quarvel::http::test_support::ReadToEnd;
using ::quarvel::http::test_support::ReadUntil;
using ::quarvel::http::test_support::Send;
using ::quarvel::http::test_support::ServerPool;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tcp = asio::ip::tcp;

// Gives each test a front server whose proxy uses the real client, with one pool running both it
// and the upstream that the test starts. Tests start their upstream first, because Front() needs
// its address for the director.
class ProxyThroughClientTest : public ::testing::Test {
 protected:
  // Serves a proxy to `upstream` on a front server and returns the front server.
  Server& Front(Server& upstream) {
    auto client = Client::Make(pool_.io().get_executor(), {.proxy = nullptr});
    EXPECT_TRUE(client.ok()) << client.error().Text();
    auto director = DirectorTo("http://" + upstream.address() + "/base");
    EXPECT_TRUE(director.ok());
    proxy_ = std::make_shared<ReverseProxy>(
        ReverseProxyOptions{.transport = *client, .director = *director, .flush_interval = Duration(-1)});
    return pool_.Start(ReverseProxy::AsHandler(proxy_));
  }

  ServerPool pool_;
  std::shared_ptr<const ReverseProxy> proxy_;
  asio::io_context client_io_;
};

// Follows one POST through both servers. "/items?id=7" gains the "/base" prefix, the client's Host
// survives, the loopback address becomes X-Forwarded-For, and X-Drop is gone because the
// Connection field names it.
TEST_F(ProxyThroughClientTest, ForwardsRequestAndAnswerWithBodies) {
  std::string seen;
  Server& upstream = pool_.Start([&](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
    auto body = co_await req.body.ReadAll();
    // Written before the answer is sent and compared only after "created" has arrived, so the
    // handler is done with it by then.
    seen = req.method + " " + req.RequestURI() + " host=" + std::string(req.headers.Get("Host")) +
           " xff=" + std::string(req.headers.Get("X-Forwarded-For")) +
           " drop=" + std::string(req.headers.Get("X-Drop")) + " body=" + body.value_or("<error>");
    w.Header().Set("X-Answer", "yes");
    w.WriteHeader(201);
    (co_await w.Write("created")).IgnoreError();
  });
  Server& front = Front(upstream);
  tcp::socket s = Connect(client_io_, front.port());
  Send(s,
       "POST /items?id=7 HTTP/1.1\r\nHost: front.example\r\nConnection: X-Drop\r\nX-Drop: 1\r\n"
       "Content-Length: 11\r\n\r\nhello world");
  std::string got;
  ASSERT_TRUE(ReadUntil(s, got, "created"));
  EXPECT_THAT(got, StartsWith("HTTP/1.1 201 Created\r\n"));
  EXPECT_THAT(got, HasSubstr("X-Answer: yes\r\n"));
  EXPECT_EQ(seen, "POST /base/items?id=7 host=front.example xff=127.0.0.1 drop= body=hello world");
}

TEST_F(ProxyThroughClientTest, StreamsTheAnswerAsTheUpstreamWritesIt) {
  Gate gate;
  Server& upstream = pool_.Start([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    (co_await w.Write("first;")).IgnoreError();
    (co_await w.Flush()).IgnoreError();
    co_await gate.Wait();
    (co_await w.Write("second;")).IgnoreError();
  });
  Server& front = Front(upstream);
  tcp::socket s = Connect(client_io_, front.port());
  Send(s, "GET /events HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string got;
  EXPECT_TRUE(ReadUntil(s, got, "first;"));
  // The gate is still shut, so "first;" came through before the upstream handler could finish its
  // answer.
  EXPECT_FALSE(gate.IsOpen());
  gate.Open();
  EXPECT_TRUE(ReadUntil(s, got, "second;"));
}

TEST_F(ProxyThroughClientTest, TunnelsAnUpgradedConnection) {
  Server& upstream = pool_.Start([](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
    // If the proxy dropped the Upgrade field, the handler would return here without a 101 and the
    // check of the status line below would fail.
    if (req.headers.Get("Upgrade") != "echo") co_return;
    w.Header().Set("Connection", "Upgrade");
    w.Header().Set("Upgrade", "echo");
    w.WriteHeader(101);
    (co_await w.Flush()).IgnoreError();
    // The 101 is flushed before the connection is taken over, since after that the handler writes
    // raw bytes only. The client sends "ping" only once it has read the 101.
    auto h = co_await w.Hijack();
    if (!h.ok()) co_return;
    char buf[256];
    for (;;) {
      auto n = co_await h->conn->ReadSome(std::span<char>(buf));
      // Zero bytes mean that the peer has ended its side. This is how the client's shutdown,
      // passed on through the tunnel, ends the handler.
      if (!n.ok() || *n == 0) break;
      std::string out(buf, *n);
      // The cast to unsigned char is needed because toupper() is undefined for negative values
      // other than EOF.
      for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      Error werr = co_await h->conn->Write(out);
      if (werr) break;
    }
  });
  Server& front = Front(upstream);
  tcp::socket s = Connect(client_io_, front.port());
  Send(s, "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n");
  std::string got;
  ASSERT_TRUE(ReadUntil(s, got, "\r\n\r\n"));
  EXPECT_THAT(got, StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
  Send(s, "ping");
  EXPECT_TRUE(ReadUntil(s, got, "PING"));
  Send(s, "pong");
  EXPECT_TRUE(ReadUntil(s, got, "PONG"));
  // Closes only the sending side, so the client can still read. ReadToEnd() then checks that no
  // stray bytes follow the echo.
  s.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(ReadToEnd(s), "");
}

// Checks that a closed client connection travels through the proxy and the client transport to the
// upstream, whose request context must end.
TEST_F(ProxyThroughClientTest, ClientLeavingCancelsTheUpstreamRequest) {
  std::atomic<bool> upstream_started{false};
  std::atomic<bool> upstream_saw_cancel{false};
  Server& upstream = pool_.Start([&](ResponseWriter&, Request& req) -> asio::awaitable<void> {
    upstream_started = true;
    (co_await WaitDone(req.ctx)).IgnoreError();
    upstream_saw_cancel = true;
  });
  Server& front = Front(upstream);
  {
    tcp::socket s = Connect(client_io_, front.port());
    Send(s, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
    // The client may leave only after the upstream handler has started. Otherwise the request
    // might be dropped before it got there, and no cancellation would be seen. Leaving the block
    // destroys the socket and so closes the connection.
    ASSERT_TRUE(Eventually([&] { return upstream_started.load(); }));
  }
  EXPECT_TRUE(Eventually([&] { return upstream_saw_cancel.load(); }));
}

}  // namespace
}  // namespace quarvel::http::proxy
