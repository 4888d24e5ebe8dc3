/*
 * Exercises the client's TLS handling against live loopback servers: which server certificates it
 * accepts, how it reports one it refuses, and how it presents its own. The fixture issues
 * certificates from a test CA and turns a set of TLS options into a client; requests then run
 * through the fixture's I/O threads and come back as plain results. Server verification is tested
 * against the library's own server, client certificates against a small hand-written one whose
 * handshake demands them. In both, the response body is the evidence of what happened on the
 * connection.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lib/http/client/client.h"
#include "lib/http/client/retrying_client.h"
#include "test/lib/http/client/test_util.h"

namespace quarvel::http {
namespace {

using namespace testutil;
using ::testing::HasSubstr;
using tcp = asio::ip::tcp;
namespace ssl = asio::ssl;

class TlsClientTest : public ::testing::Test {
 protected:
  // Bad TLS files show up as an error in this Result, so callers check ok() before they
  // dereference the client.
  Result<ClientPtr> MakeClient(TlsClientOptions tls) {
    return Client::Make(io_.executor(), {.tls = std::move(tls), .proxy = nullptr});
  }

  Pki pki_;
  IoThreads io_;
};

TEST_F(TlsClientTest, VerifiesTheServerAgainstTheConfiguredRoots) {
  const auto leaf = pki_.Issue("server", "DNS:localhost,IP:127.0.0.1");
  // The body depends on req.tls, so reading "secure" proves that the request arrived over TLS and
  // not merely that it succeeded.
  auto server = StartServer(io_.io(),
                            [](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
                              (co_await w.Write(req.tls ? "secure" : "plain")).IgnoreError();
                            },
                            {.tls_cert_file = leaf.cert, .tls_key_file = leaf.key});
  ASSERT_NE(server, nullptr);

  struct Case {
    const char* name;
    TlsClientOptions tls;
    std::string host;
    bool ok;
  };
  const Case cases[] = {
      {"our CA, by address", {.ca_file = pki_.ca_file()}, "127.0.0.1", true},
      {"our CA, by name", {.ca_file = pki_.ca_file()}, "localhost", true},
      {"system roots only", {}, "127.0.0.1", false},
      {"a name the certificate lacks",
       {.ca_file = pki_.ca_file(), .server_name = "other.test"},
       "127.0.0.1",
       false},
      {"verification off", {.insecure_skip_verify = true}, "127.0.0.1", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto client = MakeClient(tc.tls);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    const std::string url = fmt::format("https://{}:{}/", tc.host, server->port());
    auto resp = io_.Run((*client)->Get(Context::Background(), url));
    if (tc.ok) {
      ASSERT_TRUE(resp.ok()) << resp.error().Text();
      EXPECT_EQ(io_.Run(ReadBody(resp->body)), "secure");
      continue;
    }
    ASSERT_FALSE(resp.ok());
    // The refusal must be recognisable by type as well as by text: the kind says that the
    // certificate was at fault, and the retry decision below is made from the same error.
    const auto* re = As<RequestError>(resp.error());
    ASSERT_NE(re, nullptr) << resp.error().Text();
    EXPECT_EQ(re->kind, RequestError::Kind::kCertificate);
    EXPECT_THAT(resp.error().Text(), HasSubstr("tls: failed to verify certificate"));
    // Asking again cannot help.
    EXPECT_FALSE(DefaultShouldRetry(Context::Background(), nullptr, resp.error()));
  }
}

// Unusable files must fail when the client is made, not at the first request. In the second case
// the certificate itself exists, so what fails it is that no key file goes with it.
TEST_F(TlsClientTest, UnreadableFilesFailTheClient) {
  const auto leaf = pki_.Issue("client", "");
  EXPECT_FALSE(MakeClient({.ca_file = "/nonexistent/ca.pem"}).ok());
  EXPECT_FALSE(MakeClient({.cert_file = leaf.cert}).ok());
  EXPECT_FALSE(MakeClient({.cert_file = leaf.cert, .key_file = "/nonexistent/key.pem"}).ok());
}

// A TLS server that insists on a client certificate from our CA and answers with its common name.
class MutualTlsServer {
 public:
  // The accept callback captures this, so the server has to stay where it was built for as long as
  // connections can arrive.
  MutualTlsServer(asio::io_context& io, const Pki& pki, const Pki::Files& cert)
      : ctx_(ServerContext(pki, cert)), peer_(io, [this](tcp::socket s) {
          return Serve(std::make_unique<ssl::stream<tcp::socket>>(std::move(s), ctx_));
        }) {}
  uint16_t port() const { return peer_.port(); }

 private:
  static ssl::context ServerContext(const Pki& pki, const Pki::Files& cert) {
    ssl::context ctx(ssl::context::tls_server);
    ctx.use_certificate_chain_file(cert.cert);
    ctx.use_private_key_file(cert.key, ssl::context::pem);
    // The CA is what client certificates are checked against. verify_peer alone would let a client
    // without a certificate through; the second flag makes that a handshake failure.
    ctx.load_verify_file(pki.ca_file());
    ctx.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    return ctx;
  }
  // Static, with the stream passed by value: the coroutine frame owns the connection until the
  // exchange ends.
  static asio::awaitable<void> Serve(std::unique_ptr<ssl::stream<tcp::socket>> s) {
    // as_tuple hands errors back as values, so a refused handshake ends the coroutine quietly and
    // doesn't throw.
    constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
    auto [hec] = co_await s->async_handshake(ssl::stream_base::server, kTuple);
    if (hec) co_return;
    std::string in;
    // A GET has no body, so the blank line ends the whole request.
    auto [rec, n] = co_await asio::async_read_until(*s, asio::dynamic_buffer(in), "\r\n\r\n", kTuple);
    if (rec) co_return;
    std::string cn = "none";
    // The get1 call returns a reference that this code owns, hence the X509_free below.
    if (X509* peer = SSL_get1_peer_certificate(s->native_handle())) {
      char buf[256];
      // The result is negative when the subject has no common name; cn then stays "none".
      if (X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof(buf)) > 0)
        cn = buf;
      X509_free(peer);
    }
    // For "client-one" the length sent is 10.
    const std::string resp =
        fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", cn.size(), cn);
    co_await asio::async_write(*s, asio::buffer(resp), kTuple);
    co_await s->async_shutdown(kTuple);
  }

  // Declared before peer_, so the context exists before the first connection can use it and is
  // destroyed after the peer.
  ssl::context ctx_;
  RawPeer peer_;
};

TEST_F(TlsClientTest, PresentsTheClientCertificate) {
  const auto server_cert = pki_.Issue("server", "IP:127.0.0.1");
  const auto client_cert = pki_.Issue("client-one", "");
  MutualTlsServer server(io_.io(), pki_, server_cert);
  const std::string url = fmt::format("https://127.0.0.1:{}/", server.port());

  auto with_cert =
      MakeClient({.ca_file = pki_.ca_file(), .cert_file = client_cert.cert, .key_file = client_cert.key});
  ASSERT_TRUE(with_cert.ok()) << with_cert.error().Text();
  auto resp = io_.Run((*with_cert)->Get(Context::Background(), url));
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(io_.Run(ReadBody(resp->body)), "client-one");

  auto without = MakeClient({.ca_file = pki_.ca_file()});
  ASSERT_TRUE(without.ok());
  // Under TLS 1.3 a client may finish its side of the handshake before the server turns it down,
  // so the failure can surface as late as the read. The test therefore asks only that the request
  // fails.
  auto refused = io_.Run((*without)->Get(Context::Background(), url));
  EXPECT_FALSE(refused.ok());
}

}  // namespace
}  // namespace quarvel::http
