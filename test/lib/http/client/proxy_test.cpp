#include "lib/http/client/proxy.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>

#include "lib/http/client/client.h"
#include "test/lib/http/client/test_util.h"

namespace quarvel::http {
namespace {

using namespace testutil;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tcp = asio::ip::tcp;

TEST(ProxyFuncTest, ChoosesTheProxyBySchemeAndNoProxy) {
  struct Case {
    const char* name;
    ProxySettings settings;
    const char* scheme;
    const char* host;
    std::string want;  // proxy address, or "" for a direct connection
  };
  const ProxySettings both{.http_proxy = "proxy:3128", .https_proxy = "http://secure-proxy:8443"};
  auto with_no_proxy = [&](const char* list) {
    ProxySettings s = both;
    s.no_proxy = list;
    return s;
  };
  const Case cases[] = {
      {"http request", both, "http", "svc.example.com", "proxy:3128"},
      {"https request", both, "https", "svc.example.com", "secure-proxy:8443"},
      {"no proxy for the scheme", {.http_proxy = "proxy:3128"}, "https", "svc.example.com", ""},
      {"nothing set", {}, "http", "svc.example.com", ""},
      {"localhost", both, "http", "localhost:8080", ""},
      {"loopback v4", both, "http", "127.0.0.53", ""},
      {"loopback v6", both, "http", "[::1]:80", ""},
      {"listed name", with_no_proxy("other.org, example.com"), "http", "example.com", ""},
      {"subdomain of a listed name", with_no_proxy("example.com"), "http", "svc.example.com:81", ""},
      {"name that only ends alike", with_no_proxy("example.com"), "http", "badexample.com", "proxy:3128"},
      {"leading dot spares the bare name", with_no_proxy(".example.com"), "http", "example.com",
       "proxy:3128"},
      {"leading dot covers subdomains", with_no_proxy(".example.com"), "http", "a.example.com", ""},
      {"star-dot form", with_no_proxy("*.example.com"), "http", "a.example.com", ""},
      {"case does not matter", with_no_proxy("EXAMPLE.com"), "http", "Svc.Example.COM", ""},
      {"port must match", with_no_proxy("example.com:8080"), "http", "example.com", "proxy:3128"},
      {"matching port", with_no_proxy("example.com:8080"), "http", "example.com:8080", ""},
      {"default port counts", with_no_proxy("example.com:443"), "https", "example.com", ""},
      {"address", with_no_proxy("10.1.2.3"), "http", "10.1.2.3:80", ""},
      {"CIDR range", with_no_proxy("10.0.0.0/8"), "http", "10.200.0.1", ""},
      {"outside the range", with_no_proxy("10.0.0.0/8"), "http", "11.0.0.1", "proxy:3128"},
      {"v6 range", with_no_proxy("fd00::/8"), "http", "[fd12::1]:8080", ""},
      {"star", with_no_proxy("*"), "https", "anything.test", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = MakeProxyFunc(tc.settings)(tc.scheme, tc.host);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->has_value() ? (*got)->Address() : "", tc.want);
  }
}

TEST(ProxyFuncTest, AnUnusableProxyIsReportedByTheRequestsItAppliesTo) {
  auto proxy = MakeProxyFunc({.http_proxy = "socks5://proxy:1080", .no_proxy = "direct.test"});
  auto used = proxy("http", "svc.test");
  ASSERT_FALSE(used.ok());
  const auto* re = As<RequestError>(used.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->kind, RequestError::Kind::kProxy);
  EXPECT_TRUE(proxy("http", "direct.test").ok());
}

TEST(ParseProxyURLTest, Forms) {
  struct Case {
    const char* text;
    std::string address;
    std::string authorization;
  };
  const Case cases[] = {
      {"proxy", "proxy:80", ""},
      {"http://proxy:3128", "proxy:3128", ""},
      {"http://user:pass@proxy:3128/", "proxy:3128", "Basic dXNlcjpwYXNz"},
      {"http://[fd00::1]:3128", "[fd00::1]:3128", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto p = ParseProxyURL(tc.text);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    EXPECT_EQ(p->Address(), tc.address);
    EXPECT_EQ(p->authorization, tc.authorization);
  }
  for (const char* bad : {"https://proxy:3128", "socks5://proxy", "http://proxy:99999", "http://:80"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseProxyURL(bad).ok());
  }
}

// Sets environment variables for one test and puts back what was there.
class ScopedEnv {
 public:
  void Set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(ProxySettingsTest, UpperCaseNamesWinOverLowerCase) {
  ScopedEnv env;
  env.Set("HTTP_PROXY", "upper:1");
  env.Set("http_proxy", "lower:1");
  env.Set("HTTPS_PROXY", "");
  env.Set("https_proxy", "lower:2");
  env.Set("NO_PROXY", nullptr);
  env.Set("no_proxy", "internal.test");
  const ProxySettings s = ProxySettingsFromEnvironment();
  EXPECT_EQ(s.http_proxy, "upper:1");
  EXPECT_EQ(s.https_proxy, "lower:2");
  EXPECT_EQ(s.no_proxy, "internal.test");
}

// A forward proxy: answers plain requests itself (recording what it got), and tunnels CONNECT requests to
// one fixed local port whatever authority they name.
class TinyProxy {
 public:
  TinyProxy(asio::io_context& io, uint16_t tunnel_port)
      : tunnel_port_(tunnel_port),
        peer_(io, [this](tcp::socket s) { return Serve(std::make_shared<tcp::socket>(std::move(s))); }) {}
  uint16_t port() const { return peer_.port(); }
  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> lock(mu_);
    return heads_;
  }

 private:
  static constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

  asio::awaitable<void> Serve(std::shared_ptr<tcp::socket> client) {
    std::string in;
    auto [ec, n] = co_await asio::async_read_until(*client, asio::dynamic_buffer(in), "\r\n\r\n", kTuple);
    if (ec) co_return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      heads_.push_back(in.substr(0, n));
    }
    if (!in.starts_with("CONNECT ")) {
      static constexpr std::string_view kAnswer =
          "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied";
      co_await asio::async_write(*client, asio::buffer(kAnswer), kTuple);
      co_return;
    }
    auto origin = std::make_shared<tcp::socket>(client->get_executor());
    auto [cec] = co_await origin->async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), tunnel_port_), kTuple);
    if (cec) co_return;
    static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(*client, asio::buffer(kEstablished), kTuple);
    asio::co_spawn(client->get_executor(), Pipe(client, origin), asio::detached);
    asio::co_spawn(client->get_executor(), Pipe(origin, client), asio::detached);
  }

  static asio::awaitable<void> Pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    char buf[16 * 1024];
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), kTuple);
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf, n), kTuple);
      if (wec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  const uint16_t tunnel_port_;
  std::mutex mu_;
  std::vector<std::string> heads_;
  RawPeer peer_;  // last, so that it stops before what its connections use goes
};

class ProxyClientTest : public ::testing::Test {
 protected:
  Pki pki_;
  IoThreads io_;
};

TEST_F(ProxyClientTest, PlainRequestsGoToTheProxyInAbsoluteForm) {
  TinyProxy proxy(io_.io(), 0);
  auto client = Client::Make(
      io_.executor(),
      {.proxy = MakeProxyFunc({.http_proxy = fmt::format("http://user:pass@127.0.0.1:{}", proxy.port()),
                               .no_proxy = "direct.test"})});
  ASSERT_TRUE(client.ok());
  // The name does not resolve here: only the proxy can make sense of it.
  auto resp = io_.Run((*client)->Get(Context::Background(), "http://backend.test/path?q=1"));
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(io_.Run(ReadBody(resp->body)), "proxied");
  const auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_THAT(heads[0],
              ::testing::StartsWith("GET http://backend.test/path?q=1 HTTP/1.1\r\nHost: backend.test\r\n"));
  EXPECT_THAT(heads[0], HasSubstr("\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n"));
}

TEST_F(ProxyClientTest, HttpsGoesThroughAConnectTunnel) {
  const auto leaf = pki_.Issue("backend", "DNS:backend.test");
  auto origin = StartServer(
      io_.io(),
      [](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
        (co_await w.Write(fmt::format("{} {} over tls={}", req.headers.Get("Host"), req.path, req.tls)))
            .IgnoreError();
      },
      {.tls_cert_file = leaf.cert, .tls_key_file = leaf.key});
  ASSERT_NE(origin, nullptr);
  TinyProxy proxy(io_.io(), origin->port());
  auto client = Client::Make(
      io_.executor(), {.tls = {.ca_file = pki_.ca_file()},
                       .proxy = MakeProxyFunc({.https_proxy = fmt::format("127.0.0.1:{}", proxy.port())})});
  ASSERT_TRUE(client.ok());
  for (int i = 0; i < 2; ++i) {
    auto resp = io_.Run((*client)->Get(Context::Background(), "https://backend.test/secure"));
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    EXPECT_EQ(io_.Run(ReadBody(resp->body)), "backend.test /secure over tls=true");
  }
  // One tunnel, kept alive for the second request.
  EXPECT_THAT(proxy.heads(),
              ElementsAre("CONNECT backend.test:443 HTTP/1.1\r\nHost: backend.test:443\r\n\r\n"));
}

}  // namespace
}  // namespace quarvel::http
