// Shared pieces of the client tests: an io_context on a few threads, a way to run a coroutine from the test
// thread, a lib/http server on loopback, and a small PKI generated on the spot.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/server.h"
#include "test/support/eventually.h"

namespace quarvel::http::testutil {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An io_context run by `n` threads until the object goes.
class IoThreads {
 public:
  explicit IoThreads(int n = 3) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts `aw` on the io_context (no strand: any thread may resume it) and returns its future result.
  template <typename T>
  std::future<T> Start(asio::awaitable<T> aw) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(
        io_,
        [promise, aw = std::move(aw)]() mutable -> asio::awaitable<void> {
          promise->set_value(co_await std::move(aw));
        },
        asio::detached);
    return future;
  }
  // Runs `aw` to its end; a test that would hang fails instead after ten seconds.
  template <typename T>
  T Run(asio::awaitable<T> aw) {
    auto f = Start(std::move(aw));
    if (f.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish";
      std::abort();
    }
    return f.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

using ::quarvel::test_support::Eventually;

// A lib/http server on 127.0.0.1.
inline std::unique_ptr<Server> StartServer(asio::io_context& io, Handler handler,
                                           ServerOptions options = {}) {
  options.address = "127.0.0.1:0";
  options.handler = std::move(handler);
  auto s = Server::Listen(io, std::move(options));
  EXPECT_TRUE(s.ok()) << s.error().Text();
  return s.ok() ? std::move(s).value() : nullptr;
}

// Reads a body to its end.
// A bare TCP peer on loopback, for what a lib/http server would not do (answer early, hang up, tunnel,
// insist on a client certificate): accepts on a strand of its own and runs `serve` for each connection, as
// a coroutine of its own on that strand. Stops accepting when it goes.
class RawPeer {
 public:
  using Serve = std::function<asio::awaitable<void>(asio::ip::tcp::socket)>;

  RawPeer(asio::io_context& io, Serve serve)
      : acceptor_(asio::make_strand(io), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        serve_(std::move(serve)) {
    asio::co_spawn(acceptor_.get_executor(), Accept(), asio::detached);
  }
  ~RawPeer() {
    std::promise<void> closed;
    asio::post(acceptor_.get_executor(), [&] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      closed.set_value();
    });
    closed.get_future().wait();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), serve_(std::move(s)), asio::detached);
    }
  }

  asio::ip::tcp::acceptor acceptor_;
  const Serve serve_;
};

inline asio::awaitable<std::string> ReadBody(Body& body) {
  auto all = co_await body.ReadAll();
  EXPECT_TRUE(all.ok()) << all.error().Text();
  co_return all.ok() ? *all : std::string();
}

// A certificate authority and certificates it signs, as PEM files in a temporary directory.
class Pki {
 public:
  Pki() {
    dir_ = std::filesystem::temp_directory_path() /
           ("quarvel-client-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    ca_key_ = EVP_EC_gen("P-256");
    ca_ = NewCert("quarvel test CA", ca_key_, nullptr, nullptr, {});
    X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(ca_, bc, -1);
    X509_EXTENSION_free(bc);
    X509_EXTENSION* ku = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_add_ext(ca_, ku, -1);
    X509_EXTENSION_free(ku);
    X509_sign(ca_, ca_key_, EVP_sha256());
    ca_file_ = Write("ca.crt", ca_, nullptr);
  }
  ~Pki() {
    X509_free(ca_);
    EVP_PKEY_free(ca_key_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  struct Files {
    std::string cert;
    std::string key;
  };
  // A certificate for `cn`, signed by the CA, with `san` as subjectAltName ("DNS:localhost,IP:127.0.0.1").
  Files Issue(const std::string& cn, const std::string& san) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = NewCert(cn, key, ca_, ca_key_, san);
    const std::string stem = cn + std::to_string(counter_++);
    Files f{Write(stem + ".crt", cert, nullptr), Write(stem + ".key", nullptr, key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return f;
  }
  const std::string& ca_file() const { return ca_file_; }

 private:
  static X509* NewCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                       const std::string& san) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(counter_++) + 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    if (!san.empty()) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    if (issuer_key) X509_sign(x, issuer_key, EVP_sha256());
    return x;
  }

  std::string Write(const std::string& name, X509* cert, EVP_PKEY* key) {
    const std::string path = (dir_ / name).string();
    FILE* f = std::fopen(path.c_str(), "w");
    if (cert) PEM_write_X509(f, cert);
    if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    return path;
  }

  static inline std::atomic<int> counter_{0};
  std::filesystem::path dir_;
  EVP_PKEY* ca_key_ = nullptr;
  X509* ca_ = nullptr;
  std::string ca_file_;
};

}  // namespace quarvel::http::testutil
