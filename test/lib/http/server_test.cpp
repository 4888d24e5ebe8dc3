#include "lib/http/server.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "lib/core/asio_context.h"
#include "lib/core/net_error.h"
#include "test/support/eventually.h"
#include "test/support/sanitizers.h"

namespace quarvel::http {
namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::HasSubstr;

using ::quarvel::test_support::Gate;

using ::quarvel::test_support::Eventually;

// An io_context whose handlers can be destroyed ahead of the context itself: with a listener per context, a
// handler left in one context holds the server, and so the other context's timers, which must not outlive
// that other context's services.
class TestContext : public asio::io_context {
 public:
  using asio::execution_context::shutdown;
  using asio::io_context::io_context;
};

// Every behaviour holds for both ways of running a server: one io_context shared by two threads, and one
// listener per single-threaded io_context (two here; the kernel spreads the connections).
class ServerTest : public ::testing::TestWithParam<bool> {
 protected:
  ~ServerTest() override {
    server_.reset();
    work_.reset();
    work2_.reset();
    io_.stop();
    io2_.stop();
    for (auto& t : threads_) t.join();
    io_.shutdown();
    io2_.shutdown();
  }

  void Start(ServerOptions options) {
    options.address = "127.0.0.1:0";
    options.on_error = [this](std::string_view e) {
      std::lock_guard<std::mutex> lock(mu_);
      errors_.emplace_back(e);
    };
    const bool per_thread = GetParam();
    auto s = per_thread ? Server::ListenEach({&io_, &io2_}, std::move(options))
                        : Server::Listen(io_, std::move(options));
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server_ = std::move(s).value();
    // Once per test: a test that starts a second server keeps the threads, and io2_ (made for one thread)
    // must never run on two.
    if (!threads_.empty()) return;
    threads_.emplace_back([this] { io_.run(); });
    threads_.emplace_back([this, per_thread] { per_thread ? io2_.run() : io_.run(); });
  }

  // A blocking client socket whose reads give up after two seconds instead of hanging the test.
  tcp::socket Connect() {
    tcp::socket s(client_io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    timeval tv{2, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return s;
  }

  static void Send(tcp::socket& s, std::string_view data) {
    asio::write(s, asio::buffer(data.data(), data.size()));
  }

  // Reads through recv, which gives up after the socket's two-second receive time-out: the socket's own
  // blocking reads poll again when it fires and would wait for the server's idle limit instead, so a
  // server that wrongly keeps a connection open would hold the test for minutes.
  struct BoundedReader {
    tcp::socket& s;
    template <class Buffers>
    size_t read_some(const Buffers& buffers, beast::error_code& ec) {
      const asio::mutable_buffer b = *asio::buffer_sequence_begin(buffers);
      const ssize_t n = ::recv(s.native_handle(), b.data(), b.size(), 0);
      ec = {};
      if (n > 0) return static_cast<size_t>(n);
      ec = n == 0 ? beast::error_code(asio::error::eof)
                  : beast::error_code(errno, asio::error::get_system_category());
      return 0;
    }
    template <class Buffers>
    size_t read_some(const Buffers& buffers) {
      beast::error_code ec;
      const size_t n = read_some(buffers, ec);
      if (ec) throw boost::system::system_error(ec);
      return n;
    }
  };

  using Response = beast::http::response<beast::http::string_body>;
  static Response ReadResponse(tcp::socket& s, beast::flat_buffer& buf) {
    Response res;
    beast::error_code ec;
    BoundedReader reader{s};
    beast::http::read(reader, buf, res, ec);
    EXPECT_FALSE(ec) << ec.message();
    return res;
  }
  // True when the server closed the connection (EOF or reset) with nothing more to read.
  static bool ClosedByServer(tcp::socket& s, beast::flat_buffer& buf) {
    if (buf.size() > 0) return false;
    char c;
    beast::error_code ec;
    BoundedReader{s}.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  // Everything the server sends until it closes (or stops sending for two seconds).
  static std::string ReadToEnd(tcp::socket& s) {
    std::string all;
    char chunk[4096];
    for (;;) {
      beast::error_code ec;
      size_t n = BoundedReader{s}.read_some(asio::buffer(chunk), ec);
      all.append(chunk, n);
      if (ec) return all;
    }
  }

  TestContext io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  TestContext io2_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work2_{io2_.get_executor()};
  std::vector<std::thread> threads_;
  asio::io_context client_io_;
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::vector<std::string> errors_;
};

TEST_P(ServerTest, KeepAliveServesPipelinedRequestsInOrder) {
  std::mutex mu;
  std::vector<std::string> seen;
  ServerOptions o;
  o.handler = [&](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(req.method + " " + req.path + " raw=" + req.raw_path + " q=" + req.raw_query +
                     " host=" + req.host + " ua=" + std::string(req.headers.Get("user-agent")));
    }
    EXPECT_THAT(req.remote_addr, testing::StartsWith("127.0.0.1:"));
    w.Header().Set("Content-Type", "text/plain");
    (co_await w.Write("path=" + req.path)).IgnoreError();
  };
  Start(std::move(o));

  tcp::socket s = Connect();
  Send(s,
       "GET /a%20b?x=1 HTTP/1.1\r\nHost: svc:8888\r\nUser-Agent: t\r\n\r\n"
       // The handler leaves this body unread; the server drops it before the next request.
       "POST /second HTTP/1.1\r\nHost: svc\r\nContent-Length: 5\r\n\r\nhello");
  beast::flat_buffer buf;
  Response r1 = ReadResponse(s, buf);
  EXPECT_EQ(r1.result_int(), 200);
  EXPECT_EQ(r1.body(), "path=/a b");
  EXPECT_EQ(r1[beast::http::field::content_length], "9");
  EXPECT_TRUE(r1.keep_alive());
  Response r2 = ReadResponse(s, buf);
  EXPECT_EQ(r2.body(), "path=/second");

  // Still open: a third request on the same connection.
  Send(s, "GET /third HTTP/1.1\r\nHost: svc\r\n\r\n");
  EXPECT_EQ(ReadResponse(s, buf).body(), "path=/third");
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_THAT(seen, testing::ElementsAre(
                        "GET /a b raw=/a%20b q=x=1 host=svc:8888 ua=t",
                        "POST /second raw=/second q= host=svc ua=", "GET /third raw=/third q= host=svc ua="));
}

TEST_P(ServerTest, StreamsChunkedRequestAndResponseBodies) {
  ServerOptions o;
  o.handler = [](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
    EXPECT_FALSE(req.body.Length().has_value());
    // Echo through a small buffer, so the body arrives in many reads and leaves in many writes.
    char buf[1000];
    size_t total = 0;
    for (;;) {
      auto n = co_await req.body.Read(std::span<char>(buf));
      if (!n.ok()) {
        ADD_FAILURE() << n.error().Text();
        co_return;
      }
      if (*n == 0) break;
      total += *n;
      Error err = co_await w.Write(std::string_view(buf, *n));
      EXPECT_FALSE(err) << err.Text();
    }
    (co_await w.Write(" total=" + std::to_string(total))).IgnoreError();
  };
  Start(std::move(o));

  std::string body;
  for (int i = 0; i < 4000; ++i) body += "line " + std::to_string(i) + "\n";
  std::string req = "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t pos = 0; pos < body.size(); pos += 777) {
    const std::string part = body.substr(pos, 777);
    char size[16];
    std::snprintf(size, sizeof(size), "%zx", part.size());
    req += std::string(size) + "\r\n" + part + "\r\n";
  }
  req += "0\r\n\r\n";
  tcp::socket s = Connect();
  Send(s, req);
  beast::flat_buffer buf;
  Response r = ReadResponse(s, buf);
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r[beast::http::field::transfer_encoding], "chunked");
  EXPECT_EQ(r.body(), body + " total=" + std::to_string(body.size()));
}

// Small writes gather in the connection's buffer and go out when it is full; with the client not reading
// for a while, the socket (and the client's receive buffer) fills up after a few MB and the rest of the
// send waits for room.
TEST_P(ServerTest, AnswerLargerThanTheSocketTakesReachesASlowReaderWhole) {
  constexpr int kLines = 1000000;
  auto line = [](int i) { return "line " + std::to_string(i) + "\n"; };
  ServerOptions o;
  o.handler = [line](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    for (int i = 0; i < kLines; ++i) {
      Error err = co_await w.Write(line(i));
      if (err) co_return;
    }
  };
  Start(std::move(o));
  std::string want;
  for (int i = 0; i < kLines; ++i) want += line(i);

  tcp::socket s = Connect();
  beast::flat_buffer buf;
  for (int round = 0; round < 2; ++round) {  // the connection serves on after a send that waited
    Send(s, "GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
    std::this_thread::sleep_for(300ms);
    beast::http::response_parser<beast::http::string_body> p;
    p.body_limit(boost::none);
    beast::error_code ec;
    BoundedReader reader{s};
    beast::http::read(reader, buf, p, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(p.get().result_int(), 200);
    EXPECT_TRUE(p.get().body() == want) << "got " << p.get().body().size() << " bytes of " << want.size();
  }
}

TEST_P(ServerTest, FlushReachesTheClientBeforeTheHandlerEnds) {
  Gate gate;
  ServerOptions o;
  o.handler = [&gate](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    (co_await w.Write("first|")).IgnoreError();
    EXPECT_FALSE(co_await w.Flush());
    EXPECT_TRUE(w.HeadSent());
    co_await gate.Wait();
    (co_await w.Write("second")).IgnoreError();
  };
  Start(std::move(o));

  tcp::socket s = Connect();
  Send(s, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string got;
  char chunk[1024];
  while (got.find("first|") == std::string::npos) {
    beast::error_code ec;
    size_t n = BoundedReader{s}.read_some(asio::buffer(chunk), ec);
    ASSERT_FALSE(ec) << ec.message() << " after " << got;
    got.append(chunk, n);
  }
  EXPECT_THAT(got, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(got, testing::Not(HasSubstr("second")));
  gate.Open();
  beast::flat_buffer buf;
  std::string rest;
  while (rest.find("0\r\n\r\n") == std::string::npos) {
    beast::error_code ec;
    size_t n = BoundedReader{s}.read_some(asio::buffer(chunk), ec);
    ASSERT_FALSE(ec) << ec.message();
    rest.append(chunk, n);
  }
  EXPECT_EQ(rest, "6\r\nsecond\r\n0\r\n\r\n");
}

TEST_P(ServerTest, ResponseFraming) {
  ServerOptions o;
  o.handler = [](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
    if (req.path == "/declared") {
      w.Header().Set("Content-Length", "10");
      (co_await w.Write("01234")).IgnoreError();
      (co_await w.Flush()).IgnoreError();
      (co_await w.Write("56789")).IgnoreError();
      EXPECT_EQ((co_await w.Write("x")).Text(), "http: wrote more than the declared Content-Length");
    } else if (req.path == "/stream") {
      (co_await w.Write("ab")).IgnoreError();
      (co_await w.Flush()).IgnoreError();
      (co_await w.Write("cd")).IgnoreError();
    } else if (req.path == "/nocontent") {
      w.WriteHeader(204);
      EXPECT_TRUE(co_await w.Write("x"));
    } else if (req.path == "/large") {
      (co_await w.Write(std::string(100000, 'z'))).IgnoreError();
    } else if (req.path == "/odd-fields") {
      w.Header().Set("X-Split", "long enough to be scanned in words\r\nInjected: 1");
      w.Header().Set("X-Short", "a\nB: 2");
      w.Header().Set("Bad Name", "dropped");
      w.Header().Set("Bad:Name", "dropped");
      (co_await w.Write("ok")).IgnoreError();
    } else if (req.path == "/coded") {
      w.Header().Set("Transfer-Encoding", "gzip");
      w.Header().Set("Content-Length", "2");
      (co_await w.Write("zz")).IgnoreError();
    } else if (req.path == "/unknown-status") {
      w.WriteHeader(599);
      (co_await w.Write("odd")).IgnoreError();
    } else {
      (co_await w.Write("small")).IgnoreError();
    }
  };
  Start(std::move(o));

  struct Case {
    std::string request;
    std::vector<std::string> want;
    std::vector<std::string> not_want;
  };
  const std::vector<Case> cases = {
      {"GET /small HTTP/1.1\r\nHost: h\r\n\r\n",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "\r\n\r\nsmall", "Date: "},
       {"chunked"}},
      {"HEAD /small HTTP/1.1\r\nHost: h\r\n\r\n", {"Content-Length: 5\r\n"}, {"small"}},
      // A HEAD answer whose head went out early is chunked, but has no body, not even the last chunk.
      {"HEAD /stream HTTP/1.1\r\nHost: h\r\n\r\n", {"Transfer-Encoding: chunked\r\n"}, {"\r\n\r\n0\r\n"}},
      // Codings the handler applied go before the chunked framing, which then frames even a finished body.
      {"GET /coded HTTP/1.1\r\nHost: h\r\n\r\n",
       {"Transfer-Encoding: gzip, chunked\r\n", "\r\n\r\n2\r\nzz\r\n0\r\n\r\n"},
       {"Content-Length"}},
      {"GET /coded HTTP/1.0\r\n\r\n", {"\r\n\r\nzz"}, {"Transfer-Encoding", "Content-Length"}},
      {"GET /declared HTTP/1.1\r\nHost: h\r\n\r\n",
       {"Content-Length: 10\r\n", "\r\n\r\n0123456789"},
       {"chunked"}},
      {"GET /stream HTTP/1.1\r\nHost: h\r\n\r\n",
       {"Transfer-Encoding: chunked\r\n", "2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n"},
       {"Content-Length"}},
      {"GET /large HTTP/1.1\r\nHost: h\r\n\r\n",
       {"Transfer-Encoding: chunked\r\n", std::string(100000 - 16 * 1024, 'z')},
       {"Content-Length"}},
      // HTTP/1.0 has no chunked encoding: the body ends with the connection.
      {"GET /stream HTTP/1.0\r\n\r\n",
       {"HTTP/1.0 200 OK\r\n", "Connection: close\r\n", "\r\n\r\nabcd"},
       {"chunked", "Content-Length"}},
      {"GET /nocontent HTTP/1.1\r\nHost: h\r\n\r\n",
       {"HTTP/1.1 204 No Content\r\n"},
       {"Content-Length", "chunked", "x"}},
      // Line breaks in values cannot start fields of their own; names that cannot be sent are left out.
      {"GET /odd-fields HTTP/1.1\r\nHost: h\r\n\r\n",
       {"X-Split: long enough to be scanned in words  Injected: 1\r\n", "X-Short: a B: 2\r\n", "\r\n\r\nok"},
       {"\nInjected", "\nB: 2", "dropped"}},
      // A status without a reason phrase gets a made-up one.
      {"GET /unknown-status HTTP/1.1\r\nHost: h\r\n\r\n",
       {"HTTP/1.1 599 status code 599\r\n", "\r\n\r\nodd"},
       {}},
      {"GET /nocontent HTTP/1.0\r\n\r\n", {"HTTP/1.0 204 No Content\r\n"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    tcp::socket s = Connect();
    Send(s, c.request.substr(0, c.request.size() - 2) + "Connection: close\r\n\r\n");
    const std::string got = ReadToEnd(s);
    for (const std::string& w : c.want) EXPECT_THAT(got, HasSubstr(w));
    for (const std::string& w : c.not_want) EXPECT_THAT(got, testing::Not(HasSubstr(w)));
  }
}

TEST_P(ServerTest, LimitsAndMalformedRequestsAnswerAndClose) {
  std::atomic<int> calls{0};
  ServerOptions o;
  o.max_header_bytes = 1024;
  o.max_body_bytes = 100;
  o.handler = [&calls](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
    ++calls;
    auto body = co_await req.body.ReadAll();
    if (!body.ok()) co_return;  // the server answers 413 for an oversized body
    (co_await w.Write("ok")).IgnoreError();
  };
  Start(std::move(o));

  struct Case {
    std::string request;
    int status;
    bool handler_runs;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", 431, false},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 101\r\n\r\n", 413, false},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" + std::string(100, 'b') +
           "\r\n1\r\nc\r\n0\r\n\r\n",
       413, true},
      {"GET / HTTP/1.1\r\n\r\n", 400, false},                            // no Host
      {"GET /x HTTP/1.1\r\nHost: h\r\nBad Header\r\n\r\n", 400, false},  // no colon
      {"G(T / HTTP/1.1\r\nHost: h\r\n\r\n", 400, false},                 // bad method token
      {"GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400, false},             // bad escape
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400, false},
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", 400, false},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, false},
      {"GET * HTTP/1.1\r\nHost: h\r\n\r\n", 400, false},  // the asterisk form is for OPTIONS
      // Transfer codings that do not end in chunked leave the length unknown: what follows could pass
      // for a second request. Content-Length beside them changes nothing.
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\nContent-Length: 5\r\n\r\nhello", 400,
       false},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\nContent-Length: 5\r\n\r\nhello", 400,
       false},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: gzip\r\n\r\nhello", 400, false},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", 400, false},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", 400,
       false},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400, false},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip;x=1, chunked\r\n\r\n0\r\n\r\n", 400, false},
      {"POST / HTTP/1.0\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, false},
      // Broken chunk framing in the body: 400 at once, also for bare LFs the parser would wait behind.
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", 400, true},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n", 400, true},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXY0\r\n\r\n", 400, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    const int before = calls.load();
    tcp::socket s = Connect();
    Send(s, c.request);
    beast::flat_buffer buf;
    Response r = ReadResponse(s, buf);
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_FALSE(r.keep_alive());
    EXPECT_TRUE(ClosedByServer(s, buf));
    EXPECT_EQ(calls.load() - before, c.handler_runs ? 1 : 0);
  }
}

// Framings the server accepts, and what the handler then sees.
TEST_P(ServerTest, AcceptedRequestFramings) {
  ServerOptions o;
  o.handler = [](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
    auto body = co_await req.body.ReadAll();
    const std::string text = body.ok() ? *body : body.error().Text();
    const std::string seen =
        fmt::format("{} {} host={} Host={} te={} body={}", req.method, req.path, req.host,
                    req.headers.Get("Host"), req.headers.Get("Transfer-Encoding"), text);
    (co_await w.Write(seen)).IgnoreError();
  };
  Start(std::move(o));

  struct Case {
    std::string request;
    std::string seen;
  };
  const std::vector<Case> cases = {
      // Coding names compare without case.
      {"POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       "POST /a host=h Host=h te=Chunked body=hi"},
      {"POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: CHUNKED\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       "POST /a host=h Host=h te=CHUNKED body=hi"},
      // Codings before chunked are the handler's to undo.
      {"POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       "POST /a host=h Host=h te=gzip, chunked body=hi"},
      // Empty lines before the request line are skipped.
      {"\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n", "GET /b host=h Host=h te= body="},
      // An absolute-form target's authority overrides the Host field.
      {"GET http://target.example:81/c?q HTTP/1.1\r\nHost: other\r\n\r\n",
       "GET /c host=target.example:81 Host=target.example:81 te= body="},
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "OPTIONS * host=h Host=h te= body="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    tcp::socket s = Connect();
    Send(s, c.request);
    beast::flat_buffer buf;
    Response r = ReadResponse(s, buf);
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body(), c.seen);
    EXPECT_TRUE(r.keep_alive());
  }
}

TEST_P(ServerTest, BodyIdleLimitCutsOffAClientThatStopsSending) {
  std::promise<Error> body_error;
  ServerOptions o;
  o.read_body_idle_timeout = 200ms;
  o.handler = [&body_error](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
    auto body = co_await req.body.ReadAll();
    body_error.set_value(body.ok() ? Error() : body.error());
    (co_await w.Write("late")).IgnoreError();
  };
  Start(std::move(o));

  struct Case {
    std::string name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"declared length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"},
      {"chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    body_error = {};
    tcp::socket s = Connect();
    const auto start = std::chrono::steady_clock::now();
    Send(s, c.request);
    EXPECT_EQ(ReadToEnd(s), "");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 200ms);
    EXPECT_LT(elapsed, 1s);
    auto f = body_error.get_future();
    ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
    const Error err = f.get();
    ASSERT_TRUE(err);
    const auto* net = As<NetError>(err);
    ASSERT_NE(net, nullptr) << err.Text();
    EXPECT_TRUE(net->Timeout()) << err.Text();
  }
}

TEST_P(ServerTest, SlowHeaderClientIsCutOffByTheHeaderDeadline) {
  ServerOptions o;
  o.read_header_timeout = 200ms;
  o.handler = [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    (co_await w.Write("never")).IgnoreError();
  };
  Start(std::move(o));

  tcp::socket s = Connect();
  const auto start = std::chrono::steady_clock::now();
  // The reader sees what the server does; the writer trickles the head one byte every 20 ms, which would
  // take two seconds in all.
  auto reader = std::async(std::launch::async, [&] {
    std::string got = ReadToEnd(s);
    return std::make_pair(got, std::chrono::steady_clock::now() - start);
  });
  const std::string request = "GET / HTTP/1.1\r\nHost: h\r\nX-Slow: " + std::string(100, 'a') + "\r\n\r\n";
  for (char c : request) {
    if (reader.wait_for(20ms) == std::future_status::ready) break;
    beast::error_code ec;
    asio::write(s, asio::buffer(&c, 1), ec);
    if (ec) break;
  }
  auto [got, elapsed] = reader.get();
  EXPECT_EQ(got, "");
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, 600ms);
}

TEST_P(ServerTest, IdleKeepAliveConnectionIsClosed) {
  ServerOptions o;
  o.idle_timeout = 150ms;
  o.handler = [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    (co_await w.Write("ok")).IgnoreError();
  };
  Start(std::move(o));
  tcp::socket s = Connect();
  Send(s, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  beast::flat_buffer buf;
  EXPECT_EQ(ReadResponse(s, buf).body(), "ok");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ClosedByServer(s, buf));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_P(ServerTest, WriteTimeoutCutsOffAClientThatDoesNotRead) {
  std::promise<std::pair<Error, bool>> result;
  ServerOptions o;
  o.write_timeout = 200ms;
  o.handler = [&result](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
    const std::string block(1 << 20, 'x');
    Error err;
    for (int i = 0; i < 256 && !err; ++i) err = co_await w.Write(block);
    result.set_value({err, req.ctx.Done()});
  };
  Start(std::move(o));
  tcp::socket s = Connect();
  Send(s, "GET /big HTTP/1.1\r\nHost: h\r\n\r\n");  // and never read
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  auto [err, ctx_done] = f.get();
  EXPECT_THAT(err.Text(), testing::StartsWith("write tcp"));
  EXPECT_TRUE(ctx_done);
}

TEST_P(ServerTest, RequestContextEndsWhenTheClientGoes) {
  std::promise<Error> ended;
  ServerOptions o;
  o.handler = [&ended](ResponseWriter&, Request& req) -> asio::awaitable<void> {
    ended.set_value(co_await WaitDone(req.ctx));
  };
  Start(std::move(o));
  {
    tcp::socket s = Connect();
    Send(s, "GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
    std::this_thread::sleep_for(20ms);
  }  // the client hangs up while the handler waits
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(f.get(), Canceled());
}

TEST_P(ServerTest, RequestContextEndsWhenTheClientGoesAfterSendingTheBody) {
  std::promise<std::string> ended;
  ServerOptions o;
  o.handler = [&ended](ResponseWriter&, Request& req) -> asio::awaitable<void> {
    auto body = co_await req.body.ReadAll();
    (co_await WaitDone(req.ctx)).IgnoreError();
    ended.set_value(body.value_or("error"));
  };
  Start(std::move(o));
  {
    tcp::socket s = Connect();
    Send(s, "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\ndata");
    std::this_thread::sleep_for(20ms);
  }
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(f.get(), "data");
}

TEST_P(ServerTest, GracefulShutdownFinishesInFlightRequestsAndRefusesNewOnes) {
  Gate gate;
  std::atomic<bool> started{false};
  ServerOptions o;
  o.handler = [&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    started = true;
    co_await gate.Wait();
    (co_await w.Write("finished")).IgnoreError();
  };
  Start(std::move(o));
  const uint16_t port = server_->port();

  tcp::socket busy = Connect();
  Send(busy, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  tcp::socket idle = Connect();
  ASSERT_TRUE(Eventually([&] { return started.load() && server_->ActiveConnections() == 2; }));

  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  auto shutdown = std::async(std::launch::async, [&, c = ctx] { return server_->Shutdown(c); });

  // The idle connection is closed at once, and nobody new gets in.
  beast::flat_buffer idle_buf;
  EXPECT_TRUE(ClosedByServer(idle, idle_buf));
  ASSERT_TRUE(Eventually([&] {
    tcp::socket probe(client_io_);
    beast::error_code ec;
    probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    return ec == asio::error::connection_refused;
  }));
  EXPECT_EQ(shutdown.wait_for(50ms), std::future_status::timeout);

  gate.Open();
  beast::flat_buffer buf;
  Response r = ReadResponse(busy, buf);
  EXPECT_EQ(r.body(), "finished");
  EXPECT_FALSE(r.keep_alive());
  EXPECT_TRUE(ClosedByServer(busy, buf));
  busy.close();
  EXPECT_FALSE(shutdown.get());
  cancel();
}

TEST_P(ServerTest, ShutdownIsDoneOnlyOnceNothingIsAcceptedAnyMore) {
  ServerOptions o;
  o.handler = [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    (co_await w.Write("hello")).IgnoreError();
  };
  Start(std::move(o));
  const uint16_t port = server_->port();
  // Both I/O threads busy: the acceptors cannot be closed yet, so the shutdown cannot be done.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> parked{0};
  for (asio::io_context* io : {&io_, &io2_}) {
    asio::post(*io, [released, &parked] {
      ++parked;
      released.wait();
    });
  }
  if (!GetParam())
    asio::post(io_, [released, &parked] {  // one context, two threads
      ++parked;
      released.wait();
    });
  ASSERT_TRUE(Eventually([&] { return parked.load() == 2; }));

  std::promise<Error> done;
  auto result = done.get_future();
  server_->ShutdownAsync(Context::Background(), [&done](Error err) { done.set_value(std::move(err)); });
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout) << "done while still listening";

  release.set_value();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(result.get());
  tcp::socket probe(client_io_);
  beast::error_code ec;
  probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST_P(ServerTest, ShutdownBoundExpiresThenCloseEndsRequests) {
  std::promise<Error> ended;
  std::atomic<bool> started{false};
  ServerOptions o;
  o.handler = [&](ResponseWriter&, Request& req) -> asio::awaitable<void> {
    started = true;
    ended.set_value(co_await WaitDone(req.ctx));
  };
  Start(std::move(o));
  tcp::socket s = Connect();
  Send(s, "GET /stuck HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return started.load(); }));

  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  EXPECT_EQ(server_->Shutdown(ctx), DeadlineExceeded());
  auto f = ended.get_future();
  EXPECT_EQ(f.wait_for(10ms), std::future_status::timeout);  // left running by the bounded shutdown

  server_->Close();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(f.get(), Canceled());
  beast::flat_buffer buf;
  EXPECT_TRUE(ClosedByServer(s, buf));
  cancel();
}

// Close() from a handler, so nothing else can run on the connection before the handler goes on: what it
// writes afterwards, and the response that would end it, never reach the client.
TEST_P(ServerTest, AfterCloseTheConnectionSendsNothingMore) {
  for (bool flush : {false, true}) {
    SCOPED_TRACE(flush ? "the handler flushes" : "the handler returns");
    std::promise<Error> flushed;
    ServerOptions o;
    o.handler = [&](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
      server_->Close();
      EXPECT_TRUE(req.ctx.Done());
      (co_await w.Write("too late")).IgnoreError();
      if (flush) flushed.set_value(co_await w.Flush());
    };
    Start(std::move(o));
    tcp::socket s = Connect();
    Send(s, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    beast::flat_buffer buf;
    EXPECT_TRUE(ClosedByServer(s, buf));
    if (flush) {
      auto f = flushed.get_future();
      ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
      EXPECT_TRUE(f.get());
    }
  }
}

TEST_P(ServerTest, HandlerExceptionAnswers500) {
  ServerOptions o;
  o.handler = [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    w.Header().Set("X-Partial", "1");
    (co_await w.Write("partial")).IgnoreError();
    throw std::runtime_error("boom");
  };
  Start(std::move(o));
  tcp::socket s = Connect();
  Send(s, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  beast::flat_buffer buf;
  Response r = ReadResponse(s, buf);
  EXPECT_EQ(r.result_int(), 500);
  EXPECT_EQ(r["X-Partial"], "");
  std::lock_guard<std::mutex> lock(mu_);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_THAT(errors_[0], HasSubstr("boom"));
}

TEST_P(ServerTest, HijackHandsOverTheStreamAndBufferedBytes) {
  ServerOptions o;
  o.handler = [](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
    EXPECT_EQ(req.headers.Get("Upgrade"), "echo");
    w.Header().Set("Connection", "Upgrade");
    w.Header().Set("Upgrade", "echo");
    w.WriteHeader(101);
    EXPECT_FALSE(co_await w.Flush());
    auto h = co_await w.Hijack();
    if (!h.ok()) {
      ADD_FAILURE() << h.error().Text();
      co_return;
    }
    // Echo what the client sent early, then one more read, upper-cased.
    std::string got = h->buffered;
    char buf[64];
    while (got.size() < 10) {
      auto n = co_await h->conn->ReadSome(std::span<char>(buf));
      if (!n.ok() || *n == 0) break;
      got.append(buf, *n);
    }
    for (char& c : got) c = static_cast<char>(std::toupper(c));
    (co_await h->conn->Write(got)).IgnoreError();
    (co_await h->conn->CloseWrite()).IgnoreError();
  };
  Start(std::move(o));
  tcp::socket s = Connect();
  Send(s, "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nearly");
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    asio::read(s, asio::buffer(&c, 1));
    head.push_back(c);
  }
  EXPECT_THAT(head, testing::StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
  EXPECT_THAT(head, HasSubstr("Upgrade: echo\r\n"));
  EXPECT_THAT(head, testing::Not(HasSubstr("Content-Length")));
  Send(s, "-late");
  EXPECT_EQ(ReadToEnd(s), "EARLY-LATE");
  EXPECT_TRUE(Eventually([&] { return server_->ActiveConnections() == 0; }));
}

TEST_P(ServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  ServerOptions o;
  o.handler = [](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
    auto body = co_await req.body.ReadAll();
    (co_await w.Write("got " + body.value_or("?"))).IgnoreError();
  };
  Start(std::move(o));
  tcp::socket s = Connect();
  Send(s, "PUT /x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  std::string interim(25, '\0');
  asio::read(s, asio::buffer(interim));
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  Send(s, "abc");
  beast::flat_buffer buf;
  EXPECT_EQ(ReadResponse(s, buf).body(), "got abc");
}

// A throwaway self-signed certificate for localhost, written as PEM files.
struct TempCert {
  TempCert() {
    const auto dir = std::filesystem::temp_directory_path();
    const std::string stem = "quarvel-http-test-" + std::to_string(::getpid());
    cert = (dir / (stem + ".crt")).string();
    key = (dir / (stem + ".key")).string();
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                               -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_sign(x, pkey, EVP_sha256());
    FILE* f = std::fopen(cert.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key.c_str(), "w");
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(pkey);
  }
  ~TempCert() {
    std::filesystem::remove(cert);
    std::filesystem::remove(key);
  }
  std::string cert, key;
};

TEST_P(ServerTest, ServesTls) {
  TempCert tc;
  ServerOptions o;
  o.tls_cert_file = tc.cert;
  o.tls_key_file = tc.key;
  o.handler = [](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
    const std::string answer = req.tls ? "secure " + req.path : std::string("plain");
    (co_await w.Write(answer)).IgnoreError();
  };
  Start(std::move(o));

  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(tc.cert);
  asio::ssl::stream<tcp::socket> s(Connect(), ctx);
  s.set_verify_mode(asio::ssl::verify_peer);
  SSL_set_tlsext_host_name(s.native_handle(), "localhost");
  s.handshake(asio::ssl::stream_base::client);
  for (const char* path : {"/one", "/two"}) {  // two requests on one TLS connection
    const std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    asio::write(s, asio::buffer(req));
    beast::flat_buffer buf;
    Response r;
    beast::http::read(s, buf, r);
    EXPECT_EQ(r.body(), std::string("secure ") + path);
  }

  ServerOptions bad;
  bad.tls_cert_file = tc.cert + ".missing";
  bad.tls_key_file = tc.key;
  bad.handler = [](ResponseWriter&, Request&) -> asio::awaitable<void> { co_return; };
  auto failed = Server::Listen(io_, std::move(bad));
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().Text(), HasSubstr("tls: loading certificate"));
}

INSTANTIATE_TEST_SUITE_P(Modes, ServerTest, testing::Bool(), [](const testing::TestParamInfo<bool>& p) {
  return p.param ? "ListenerPerContext" : "SharedContext";
});

TEST(ServerListenTest, ListenEachKeepsItsContextsEvenlyLoaded) {
  asio::io_context a(1), b(1);
  std::mutex mu;
  std::map<std::thread::id, int> served_on;
  auto server = Server::ListenEach(
      {&a, &b},
      {.address = "127.0.0.1:0", .handler = [&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
         {
           std::lock_guard<std::mutex> lock(mu);
           ++served_on[std::this_thread::get_id()];
         }
         (co_await w.Write("ok")).IgnoreError();
       }});
  ASSERT_TRUE(server.ok()) << server.error().Text();
  ASSERT_NE((*server)->port(), 0);
  auto wa = asio::make_work_guard(a);
  auto wb = asio::make_work_guard(b);
  std::thread ta([&] { a.run(); }), tb([&] { b.run(); });
  // The kernel hands connections to the two listening sockets by a hash of their source ports; left
  // there, 100 kept connections split within 2 of even about one time in four. Whichever socket takes
  // them, the contexts end up serving numbers that differ by at most 2.
  asio::io_context client_io;
  std::vector<tcp::socket> kept;
  for (int i = 0; i < 100; ++i) {
    tcp::socket& s = kept.emplace_back(client_io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), (*server)->port()));
    asio::write(s, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    beast::flat_buffer buf;
    beast::http::response<beast::http::string_body> r;
    beast::http::read(s, buf, r);
    EXPECT_EQ(r.body(), "ok");
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(served_on.size(), 2u);
    EXPECT_LE(std::abs(served_on.begin()->second - served_on.rbegin()->second), 2)
        << served_on.begin()->second << " against " << served_on.rbegin()->second;
  }
  kept.clear();
  // A plain listener cannot take the port meanwhile.
  EXPECT_FALSE(
      Server::Listen(a, {.address = "127.0.0.1:" + std::to_string((*server)->port()),
                         .handler = [](ResponseWriter&, Request&) -> asio::awaitable<void> { co_return; }})
          .ok());
  EXPECT_TRUE(Eventually([&] { return (*server)->ActiveConnections() == 0; }));
  (*server)->Close();
  // Both contexts run until the server's last handlers are done: a handler left queued in one context
  // would keep the server's state, and with it the other context's timer, alive past that context.
  wa.reset();
  wb.reset();
  ta.join();
  tb.join();
}

TEST(ServerListenTest, AcceptErrorsAreReportedAndServingResumesAfterThem) {
#if defined(QUARVEL_TEST_ASAN)
  // The test leaves the process no free descriptor; the sanitizers' runtime then cannot read the memory map
  // it checks a virtual call against, and reports calls in Asio and fmt as invalid (seen 2 runs in 12). The
  // uninstrumented build runs this test.
  GTEST_SKIP() << "no descriptor left for the sanitizer runtime";
#endif
  asio::io_context io(1);
  std::mutex mu;
  std::vector<std::string> errors;
  auto server = Server::Listen(io, {.address = "127.0.0.1:0",
                                    .handler = [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
                                      (co_await w.Write("ok")).IgnoreError();
                                    },
                                    .on_error =
                                        [&](std::string_view text) {
                                          std::lock_guard<std::mutex> lock(mu);
                                          errors.emplace_back(text);
                                        }});
  ASSERT_TRUE(server.ok()) << server.error().Text();
  auto work = asio::make_work_guard(io);
  std::thread t([&] { io.run(); });
  struct Stop {
    std::unique_ptr<Server>& server;
    decltype(work)& guard;
    std::thread& t;
    ~Stop() {
      server->Close();
      guard.reset();
      t.join();
    }
  } stop{*server, work, t};
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), (*server)->port());

  // No descriptor left for the server to accept a connection with: the limit is set to the lowest free
  // one, once the client's socket is open.
  asio::io_context client_io;
  tcp::socket s(client_io);
  s.open(tcp::v4());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  s.connect(ep);  // the kernel completes the handshake whether or not the server accepts
  const bool reported = Eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    return !errors.empty();
  });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(reported);
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_THAT(errors.front(), HasSubstr("http: accept error"));
  }

  // With descriptors back, the waiting connection is taken and served.
  ASSERT_TRUE(Eventually([&] { return (*server)->ActiveConnections() == 1; }));
  asio::write(s, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  beast::flat_buffer buf;
  beast::http::response<beast::http::string_body> r;
  beast::http::read(s, buf, r);
  EXPECT_EQ(r.body(), "ok");
}

TEST(ServerListenTest, ListenAddresses) {
  asio::io_context io;
  auto any = Server::Listen(
      io,
      {.address = ":0", .handler = [](ResponseWriter&, Request&) -> asio::awaitable<void> { co_return; }});
  ASSERT_TRUE(any.ok()) << any.error().Text();
  EXPECT_NE((*any)->port(), 0);
  // The port is taken now.
  auto taken =
      Server::Listen(io, {.address = "127.0.0.1:" + std::to_string((*any)->port()),
                          .handler = [](ResponseWriter&, Request&) -> asio::awaitable<void> { co_return; }});
  EXPECT_FALSE(taken.ok());
  EXPECT_FALSE(
      Server::Listen(io, {.address = "127.0.0.1:http",
                          .handler = [](ResponseWriter&, Request&) -> asio::awaitable<void> { co_return; }})
          .ok());
}

}  // namespace
}  // namespace quarvel::http
