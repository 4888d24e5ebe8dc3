/*
 * Exercises the HTTP client against servers on the loopback interface: connection reuse and
 * pooling, body framing, socket options, cancellation, time limits, retries, protocol switching
 * and request validation. The fixture holds the I/O context and one server; a test installs a
 * handler with Serve, builds a client with MakeClient, and takes the result of a coroutine through
 * io_.Run, or through io_.Start and a future when it must act while the call is pending. Handlers
 * report back through atomics, gates or a record under a mutex. Where time matters, a fake clock
 * is mostly advanced by hand, after the timer in question has been set. Raw peers replace the
 * server where the test depends on exactly when bytes are sent or the connection is closed.
 */
#include "lib/http/client/client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "lib/core/asio_context.h"
#include "lib/core/net_error.h"
#include "pkg/error/network/network.h"
#include "test/lib/http/client/test_util.h"
#include "test/support/eventually.h"

namespace quarvel::http {
namespace {

using namespace testutil;
using ::testing::HasSubstr;
using tcp = asio::ip::tcp;

using ::quarvel::test_support::Gate;

// What a handler saw, across threads.
struct Seen {
  // Held while handlers append and while DistinctPeers reads, since these run on different
  // threads.
  std::mutex mu;
  std::vector<std::string> peers;
  std::vector<std::string> connection;
  std::vector<std::string> traceparent;

  // Appends to the three vectors under one lock, so equal indexes belong to the same request. An
  // absent header is recorded as an empty string, which keeps the indexes aligned.
  void Record(const Request& req) {
    std::lock_guard<std::mutex> lock(mu);
    peers.push_back(req.remote_addr);
    connection.emplace_back(req.headers.Get("Connection"));
    traceparent.emplace_back(req.headers.Get("Traceparent"));
  }
  // The address includes the client's port, so requests over one connection share an entry: three
  // requests on one connection give 1, on three connections 3.
  size_t DistinctPeers() {
    std::lock_guard<std::mutex> lock(mu);
    return std::set<std::string>(peers.begin(), peers.end()).size();
  }
};

class ClientTest : public ::testing::Test {
 protected:
  // Overrides the proxy in `o`, whatever the caller set. A failed Make is recorded with EXPECT,
  // because ASSERT cannot be used in a function that returns a value; the caller then gets null.
  ClientPtr MakeClient(ClientOptions o = {}) {
    o.proxy = nullptr;
    auto c = Client::Make(io_.executor(), std::move(o));
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? *c : nullptr;
  }
  // A second call replaces the server: the new one starts before the assignment destroys the old
  // one, and Url gives the new port from then on.
  void Serve(Handler h, ServerOptions o = {}) { server_ = StartServer(io_.io(), std::move(h), std::move(o)); }
  // Needs a server started by Serve, and a `path` that begins with a slash.
  std::string Url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", server_->port(), path);
  }

  // Blocks the test thread until the response head is there. The body is still to be read, and
  // whether the caller reads it decides if the connection can be reused.
  Result<Response> Get(Client& c, Context ctx = Context::Background()) {
    return io_.Run(c.Get(ctx, Url("/")));
  }

  // Declared before the server so that it is destroyed after it: the server runs on this context.
  IoThreads io_;
  std::unique_ptr<Server> server_;
};

// With a null `seen` nothing is recorded. Recording comes before the write, so once a client has
// the answer, its request is in the record.
Handler Hello(Seen* seen) {
  return [seen](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
    if (seen) seen->Record(req);
    (co_await w.Write("hello")).IgnoreError();
  };
}

TEST_F(ClientTest, ConnectionsAreReusedOnlyWhenKeptAliveAndReadToTheEnd) {
  // The expected values hold after three requests made one after another. A body read to its end
  // gives the connection back to the pool (1 connection, 1 idle); a body dropped unread costs the
  // connection, so each request opens its own (3 and 0), as it does with keep-alive off.
  struct Case {
    const char* name;
    bool disable_keep_alive;
    bool read_body;
    size_t want_connections;
    size_t want_idle;
  };
  const Case cases[] = {
      {"keep-alive, bodies read", false, true, 1, 1},
      {"keep-alive, bodies dropped unread", false, false, 3, 0},
      {"fresh connection per request", true, true, 3, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Seen seen;
    Serve(Hello(&seen));
    int n = 0;
    // The hook numbers the requests in a header. Seeing exactly 1, 2, 3 on the server shows that
    // it ran once per request, in order, and before the headers were sent.
    auto client = MakeClient({.disable_keep_alive = tc.disable_keep_alive, .on_request = [&n](Request& r) {
                                r.headers.Set("Traceparent", std::to_string(++n));
                              }});
    for (int i = 0; i < 3; ++i) {
      auto resp = Get(*client);
      ASSERT_TRUE(resp.ok()) << resp.error().Text();
      EXPECT_EQ(resp->status, 200);
      EXPECT_EQ(resp->status_text, "200 OK");
      // When the body is not read here, it is dropped with `resp` at the end of the iteration,
      // before the next request starts.
      if (tc.read_body) {
        EXPECT_EQ(io_.Run(ReadBody(resp->body)), "hello");
      }
    }
    EXPECT_EQ(seen.DistinctPeers(), tc.want_connections);
    EXPECT_EQ(client->IdleConnections(), tc.want_idle);
    // Read without the mutex: the three answers have arrived, and each was written after its
    // request had been recorded.
    EXPECT_THAT(seen.traceparent, ::testing::ElementsAre("1", "2", "3"));
    // With keep-alive off the client has to announce the close to the server; otherwise it sends
    // no Connection header, which was recorded as empty.
    for (const std::string& c : seen.connection) EXPECT_EQ(c, tc.disable_keep_alive ? "close" : "");
  }
}

TEST_F(ClientTest, IdleConnectionsAreCappedPerHost) {
  // Holds the three handlers until all are entered, which forces three connections to be open at
  // once. Without it an early finisher's connection could serve a later request and the cap might
  // not be reached.
  Gate gate;
  std::atomic<int> in{0};
  Serve([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    ++in;
    co_await gate.Wait();
    (co_await w.Write("x")).IgnoreError();
  });
  auto client = MakeClient({.max_idle_conns_per_host = 2});
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 3; ++i) {
    // The lambda captures nothing and takes its inputs as parameters: the closure is a temporary
    // that is gone while the coroutine still runs, whereas parameters live in the coroutine's
    // frame.
    calls.push_back(io_.Start([](Client& c, std::string url) -> asio::awaitable<std::string> {
      auto resp = co_await c.Get(Context::Background(), url);
      if (!resp.ok()) co_return resp.error().Text();
      co_return co_await ReadBody(resp->body);
    }(*client, Url("/"))));
  }
  ASSERT_TRUE(Eventually([&] { return in == 3; }));
  gate.Open();
  for (auto& f : calls) EXPECT_EQ(f.get(), "x");
  // Three connections became free and the cap is 2, so one was closed instead of being kept.
  EXPECT_EQ(client->IdleConnections(), 2u);
}

TEST_F(ClientTest, IdleConnectionsCloseAfterTheIdleTimeout) {
  Serve(Hello(nullptr));
  auto clock = std::make_shared<FakeClock>();
  auto client = MakeClient({.connect_timeout = Duration::zero(), .idle_conn_timeout = 30s, .clock = clock});
  auto resp = Get(*client);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  io_.Run(ReadBody(resp->body));
  EXPECT_EQ(client->IdleConnections(), 1u);
  // Checks both sides of the 30s limit: at 29s the connection is still pooled, and one second
  // later, at exactly 30s, it is gone.
  clock->Advance(29s);
  EXPECT_EQ(client->IdleConnections(), 1u);
  clock->Advance(1s);
  EXPECT_EQ(client->IdleConnections(), 0u);
  // The server noticing the close shows that the socket was really closed, not just dropped from
  // the count. It learns of it a little later, hence the polling.
  EXPECT_TRUE(Eventually([&] { return server_->ActiveConnections() == 0; }));
}

// Hands out the given parts one read at a time, with no declared length.
class PartsSource final : public BodySource {
 public:
  // With a `gate`, the last part waits until it is open.
  explicit PartsSource(std::vector<std::string> parts, Gate* gate = nullptr)
      : parts_(std::move(parts)), gate_(gate) {}
  // Returns bytes of one part at a time, at most the size of `buf`: with a buffer of 4, a part of
  // 6 bytes comes as 4 and then 2. Zero means the end, so the parts must not be empty, or an empty
  // one would be taken for the end.
  asio::awaitable<Result<size_t>> Read(std::span<char> buf) override {
    if (next_ == parts_.size()) co_return size_t{0};
    // For three parts this waits when next_ is 2, after the first two have been handed out in
    // full.
    if (gate_ && next_ + 1 == parts_.size()) co_await gate_->Wait();
    std::string& p = parts_[next_];
    const size_t n = std::min(buf.size(), p.size() - pos_);
    std::memcpy(buf.data(), p.data() + pos_, n);
    pos_ += n;
    // Moves on as soon as a part is used up, so the next call either starts the following part at
    // offset 0 or finds the end.
    if (pos_ == p.size()) {
      ++next_;
      pos_ = 0;
    }
    co_return n;
  }

 private:
  std::vector<std::string> parts_;
  // Not owned, and must outlive this source. Null means that no part waits.
  Gate* gate_;
  size_t next_ = 0;
  // Offset into the current part of the first byte not yet handed out.
  size_t pos_ = 0;
};

TEST_F(ClientTest, RequestBodiesAreSentWithTheirLengthOrChunked) {
  // Echoes the body and reports in X-Framing how it was framed: a body with a declared length
  // gives "length", one without gives the value of Transfer-Encoding.
  Serve([](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
    w.Header().Set("X-Framing",
                   req.body.Length() ? "length" : std::string(req.headers.Get("Transfer-Encoding")));
    auto body = co_await req.body.ReadAll();
    const std::string answer = body.ok() ? *body : body.error().Text();
    (co_await w.Write(answer)).IgnoreError();
  });
  // 1 MiB of letters repeating every 26 bytes. The 10000-byte pieces below are no multiple of 26
  // (the remainder is 16), so neighbouring pieces differ and a swapped pair would show.
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::vector<std::string> pieces;
  // Gives 104 pieces of 10000 bytes and a last one of 8576, as substr stops at the end of the
  // string.
  for (size_t i = 0; i < big.size(); i += 10000) pieces.push_back(big.substr(i, 10000));

  struct Case {
    const char* name;
    // A factory and not a body, since the cases are const and a request takes over the body it
    // sends.
    std::function<Body()> body;
    std::string want;
    std::string framing;
  };
  const Case cases[] = {
      {"small, known length", [] { return Body::FromString("payload"); }, "payload", "length"},
      {"large, known length", [&] { return Body::FromString(big); }, big, "length"},
      {"parts, unknown length",
       [] {
         return Body(std::make_unique<PartsSource>(std::vector<std::string>{"ab", "cd", "ef"}), std::nullopt);
       },
       "abcdef", "chunked"},
      {"large, unknown length", [&] { return Body(std::make_unique<PartsSource>(pieces), std::nullopt); },
       big, "chunked"},
  };
  // Shared by the cases, so a connection left in a bad state by one exchange would disturb the
  // next.
  auto client = MakeClient();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto resp =
        io_.Run(client->Post(Context::Background(), Url("/echo"), "application/octet-stream", tc.body()));
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    EXPECT_EQ(resp->headers.Get("X-Framing"), tc.framing);
    const std::string got = io_.Run(ReadBody(resp->body));
    // The size is compared on its own, and the content through EXPECT_TRUE, so that a mismatch
    // does not print a megabyte of text.
    EXPECT_EQ(got.size(), tc.want.size());
    EXPECT_TRUE(got == tc.want);
  }
  // Every exchange left the connection reusable.
  EXPECT_EQ(client->IdleConnections(), 1u);
}

// The options of this process's TCP socket bound to local `port` (the client's end of a connection).
struct SocketOptions {
  bool found = false;
  // -1 stands for an option that could not be read, which matches none of the expected values.
  int no_delay = -1;
  int keep_alive = -1;
  int keep_idle = -1;
  int keep_interval = -1;
  bool operator==(const SocketOptions&) const = default;
};
// The process's open descriptors.
std::vector<int> OpenFds() {
  // The listing also contains the descriptor that the iteration itself has open, which is closed
  // again on return. Callers therefore have to cope with numbers that no longer refer to anything.
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    try {
      fds.push_back(std::stoi(entry.path().filename().string()));
    } catch (...) {
    }
  }
  return fds;
}
// The client's end of the connection from local `port` (-1 when there is none).
int ClientSocketFd(uint16_t port) {
  // Both ends of a loopback connection belong to this process. The server's end has the server's
  // port as its local port, so comparing the local port picks out the client's end.
  for (int fd : OpenFds()) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    // getsockname fails for descriptors that are not sockets, which filters out files, pipes and
    // epoll sets. The family is checked before the port is read as an IPv4 field.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET &&
        ntohs(addr.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}
SocketOptions ClientSocketOptions(uint16_t port) {
  const int fd = ClientSocketFd(port);
  // The default has `found` false, so a missing socket does not compare equal to expected options.
  if (fd < 0) return {};
  auto get = [fd](int level, int name) {
    int v = -1;
    socklen_t l = sizeof(v);
    return ::getsockopt(fd, level, name, &v, &l) == 0 ? v : -1;
  };
  // In the order of the struct's fields, as this is aggregate initialisation.
  return {true, get(IPPROTO_TCP, TCP_NODELAY), get(SOL_SOCKET, SO_KEEPALIVE), get(IPPROTO_TCP, TCP_KEEPIDLE),
          get(IPPROTO_TCP, TCP_KEEPINTVL)};
}
// Whether one of the process's epoll sets (an I/O reactor) watches `fd`.
bool Watched(int fd) {
  for (int ep : OpenFds()) {
    // The descriptor may have been closed since the listing. With the error code read_symlink then
    // returns an empty path instead of throwing, and the entry is skipped.
    std::error_code ec;
    if (std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", ep), ec).string() !=
        "anon_inode:[eventpoll]") {
      continue;
    }
    // For an epoll set the kernel lists one line per watched descriptor here, starting with "tfd:"
    // and its number. The blank in the scan format accepts any run of spaces before the number.
    std::ifstream info(fmt::format("/proc/self/fdinfo/{}", ep));
    for (std::string line; std::getline(info, line);) {
      int target = -1;
      if (std::sscanf(line.c_str(), "tfd: %d", &target) == 1 && target == fd) return true;
    }
  }
  return false;
}
// Takes what follows the last colon, so an IPv6 address works too: "[::1]:8080" gives 8080. The
// part after the colon has to start with a number, or stoi throws.
uint16_t PortOf(std::string_view addr) {
  return static_cast<uint16_t>(std::stoi(std::string(addr.substr(addr.rfind(':') + 1))));
}

// A connection gets no delay and the TCP keep-alive probes (with the configured period) whenever it waits
// on its peer: for an answer that is not there at once, before a second write, idle in the pool.
TEST_F(ClientTest, ConnectionsThatWaitGetNoDelayAndKeepAliveProbes) {
  // Socket found, no delay on, keep-alive on, and 7 seconds for both the idle time and the
  // interval, which come from the single tcp_keep_alive = 7s below.
  const SocketOptions want{true, 1, 1, 7, 7};
  // Set by the handler for each request, so it names the client's end of the latest connection.
  std::atomic<uint16_t> port{0};
  std::atomic<bool> options_while_waiting{false};
  Gate last_part;
  Serve([&](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
    port = PortOf(req.remote_addr);
    // The check is a blocking poll and not awaited, so it occupies the handler's thread while the
    // client gets to its wait. The answer is written only after it, which keeps the client waiting
    // throughout.
    if (req.path == "/slow") {
      // The client waits for this answer meanwhile.
      options_while_waiting = Eventually([&] { return ClientSocketOptions(port) == want; });
    } else if (req.path == "/parts") {
      // The first two parts are here, and the client waits for its last one: it wrote its second part
      // and has not read yet.
      std::string got;
      char buf[16];
      // Four bytes are "ab" and "cd". Reading the whole body here would hang, since "ef" is held
      // back until last_part opens below; the loop is needed because the two parts may arrive
      // separately.
      while (got.size() < 4) {
        auto n = co_await req.body.Read(std::span<char>(buf));
        if (!n.ok() || *n == 0) break;
        got.append(buf, *n);
      }
      EXPECT_EQ(got, "abcd");
      // Looked at once, without polling: the second part has arrived, so no delay must have been
      // set before it was written. The keep-alive options are not checked here, as the client has
      // not yet waited for an answer.
      options_while_waiting = ClientSocketOptions(port).no_delay == 1;
      last_part.Open();
      auto rest = co_await req.body.ReadAll();
      EXPECT_EQ(rest.ok() ? *rest : rest.error().Text(), "ef");
    }
    (co_await w.Write("ok")).IgnoreError();
  });
  struct Case {
    const char* name;
    const char* path;
    std::function<Body()> body;
  };
  const Case cases[] = {
      {"a slow answer", "/slow", [] { return Body(); }},
      {"a streamed body", "/parts",
       [&] {
         return Body(std::make_unique<PartsSource>(std::vector<std::string>{"ab", "cd", "ef"}, &last_part),
                     std::nullopt);
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Cleared so that a case whose handler does not get to its check cannot pass on the result of
    // the one before.
    options_while_waiting = false;
    auto client = MakeClient({.tcp_keep_alive = 7s, .disable_keep_alive = true});
    auto req = NewRequest(Context::Background(), "POST", Url(tc.path), tc.body());
    ASSERT_TRUE(req.ok());
    auto resp = io_.Run(client->Do(*req));
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    EXPECT_EQ(io_.Run(ReadBody(resp->body)), "ok");
    EXPECT_TRUE(options_while_waiting);
  }
  // Idle in the pool, after an answer that was there at once.
  auto client = MakeClient({.tcp_keep_alive = 7s});
  // Asks for "/", which takes neither branch of the handler: it stores the port and answers at
  // once.
  auto resp = Get(*client);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(io_.Run(ReadBody(resp->body)), "ok");
  ASSERT_EQ(client->IdleConnections(), 1u);
  EXPECT_EQ(ClientSocketOptions(port), want);
}

// A plain connection joins the I/O reactor only when it has to wait on its peer: not for an answer that is
// there when the client first reads (the usual exchange under load), but for one that is not.
TEST_F(ClientTest, OnlyAConnectionThatWaitsJoinsTheReactor) {
  std::atomic<uint16_t> port{0};
  // Fulfilled once, by the single "/now" request; a second set_value would throw.
  std::promise<void> answered;
  Serve([&](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
    port = PortOf(req.remote_addr);
    if (req.path == "/late") {
      // Delays the answer well past the client's first read, so that this read finds nothing and
      // has to wait.
      asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // With the length declared, no closing chunk follows the body, so the whole answer has been
    // written when Flush returns and `answered` is set.
    w.Header().Set("Content-Length", "2");
    (co_await w.Write("ok")).IgnoreError();
    (co_await w.Flush()).IgnoreError();
    if (req.path == "/now") answered.set_value();
  });
  // The client runs on a context of one thread, where an exchange runs in place; for "/now" that thread
  // is held, by a task queued before the request goes out, until the whole answer is in its socket.
  asio::io_context client_io;
  // Keeps run() from returning while the context has nothing to do, such as between the two cases.
  auto work = asio::make_work_guard(client_io);
  std::thread runner([&] {
    MarkOneThreadContext(&client_io);
    client_io.run();
  });
  struct Case {
    const char* name;
    const char* path;
    bool watched;
  };
  const Case cases[] = {
      {"answered before the first read", "/now", false},
      {"answered after the first read", "/late", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClientOptions o;
    if (std::string_view(tc.path) == "/now") {
      // get_future may be called only once, hence only in the case that uses it. It is shared
      // because the hook is stored as a copyable function and the posted task needs a copy of its
      // own.
      o.on_request = [&, answer = answered.get_future().share()](Request&) {
        // Posted, not run in place: the task gets the thread when the exchange next gives it up.
        // The 5s bound keeps a missing answer from blocking the thread for good.
        asio::post(client_io, [answer] { answer.wait_for(5s); });
      };
    }
    auto client = Client::Make(client_io.get_executor(), std::move(o));
    ASSERT_TRUE(client.ok());
    std::promise<std::string> body;
    asio::co_spawn(
        client_io,
        [&]() -> asio::awaitable<void> {
          auto resp = co_await (*client)->Get(Context::Background(), Url(tc.path));
          if (!resp.ok()) {
            body.set_value(resp.error().Text());
            co_return;
          }
          body.set_value(co_await ReadBody(resp->body));
        },
        asio::detached);
    auto got = body.get_future();
    // The bound turns a stuck exchange into a failure instead of a hanging test.
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(got.get(), "ok");
    // Idle in the pool now, still open.
    ASSERT_EQ((*client)->IdleConnections(), 1u);
    // Must be looked up while the connection is still pooled: once closed, its descriptor is gone
    // from both /proc and the epoll set.
    const int fd = ClientSocketFd(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Watched(fd), tc.watched);
    (*client)->CloseIdleConnections();
  }
  // The guard has to go before the join, or run() would not return and the join would wait
  // forever.
  work.reset();
  runner.join();
}

TEST_F(ClientTest, ResponseBodyStreamsAsTheServerWritesIt) {
  Gate gate;
  // The flush pushes out the head and "part1" without a declared length, which is why the response
  // arrives chunked. The gate then holds "part2" until the client has been seen to read the first
  // part.
  Serve([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    (co_await w.Write("part1")).IgnoreError();
    (co_await w.Flush()).IgnoreError();
    co_await gate.Wait();
    (co_await w.Write("part2")).IgnoreError();
  });
  auto client = MakeClient();
  // The head comes back while the server still holds the rest.
  auto resp = Get(*client);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(resp->body.Length(), std::nullopt);
  char buf[64];
  // A read returns what has arrived and does not wait to fill the buffer: 5 bytes here, although
  // there is room for 64.
  auto n = io_.Run(resp->body.Read(std::span<char>(buf)));
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(std::string(buf, *n), "part1");
  gate.Open();
  EXPECT_EQ(io_.Run(ReadBody(resp->body)), "part2");
  // Reading to the end of the chunked body makes the connection reusable.
  EXPECT_EQ(client->IdleConnections(), 1u);
}

TEST_F(ClientTest, ContextEndAbortsAPendingResponsePromptly) {
  // Counts across both blocks below, so the second one waits for the value 2.
  std::atomic<int> entered{0};
  Serve([&](ResponseWriter&, Request& req) -> asio::awaitable<void> {
    ++entered;
    (co_await WaitDone(req.ctx)).IgnoreError();  // answers only once the client has gone
  });
  auto client = MakeClient();

  {
    SCOPED_TRACE("cancelled");
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto f = io_.Start(client->Get(ctx, Url("/")));
    // Waits until the request is in the handler, so that the cancellation hits a pending response
    // and not the connect.
    ASSERT_TRUE(Eventually([&] { return entered == 1; }));
    cancel();
    ASSERT_EQ(f.wait_for(1s), std::future_status::ready);
    auto resp = f.get();
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(Is(resp.error(), Canceled()));
  }
  {
    SCOPED_TRACE("deadline with a cause");
    auto clock = std::make_shared<FakeClock>();
    // The deadline runs on the fake clock, so it passes exactly when the clock is advanced by
    // 100ms and not through a slow test machine.
    auto [ctx, cancel] =
        WithTimeout(BackgroundWithClock(clock), 100ms, New("roundtripper timeout (0.100000)s exceeded"));
    auto f = io_.Start(client->Get(ctx, Url("/")));
    ASSERT_TRUE(Eventually([&] { return entered == 2; }));
    clock->Advance(100ms);
    ASSERT_EQ(f.wait_for(1s), std::future_status::ready);
    auto resp = f.get();
    ASSERT_FALSE(resp.ok());
    // The error carries the text of the cause given to WithTimeout, yet must still match
    // DeadlineExceeded, which callers test for.
    EXPECT_THAT(resp.error().Text(), HasSubstr(": roundtripper timeout (0.100000)s exceeded"));
    EXPECT_TRUE(Is(resp.error(), DeadlineExceeded()));
    cancel();
  }
  // The server saw both clients go.
  EXPECT_TRUE(Eventually([&] { return server_->ActiveConnections() == 0; }));
}

TEST_F(ClientTest, ContextEndAbortsABodyRead) {
  Serve([](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
    (co_await w.Write("first")).IgnoreError();
    (co_await w.Flush()).IgnoreError();
    (co_await WaitDone(req.ctx)).IgnoreError();
  });
  auto client = MakeClient();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context passed here goes on governing the body after the call has returned, which is what
  // this test relies on.
  auto resp = Get(*client, ctx);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  char buf[64];
  auto n = io_.Run(resp->body.Read(std::span<char>(buf)));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "first");
  auto pending = io_.Start(resp->body.Read(std::span<char>(buf)));
  // Still pending after 50ms of real time, so the cancellation below meets a read that is really
  // waiting.
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(pending.wait_for(1s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), Canceled()));
  // The body was not read to its end, so the connection must not go back to the pool.
  EXPECT_EQ(client->IdleConnections(), 0u);
}

TEST_F(ClientTest, TimeLimitsOfConnectAndResponseHead) {
  // A listener whose accept queue is full drops further connection attempts, so a connect to it hangs.
  tcp::acceptor blackhole(io_.io());
  blackhole.open(tcp::v4());
  blackhole.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // On Linux a backlog of 0 still leaves room for one connection that has not been accepted, and
  // `filler` takes that place.
  blackhole.listen(0);
  tcp::socket filler(io_.io());
  filler.connect(blackhole.local_endpoint());
  const std::string blackhole_url = fmt::format("http://127.0.0.1:{}/", blackhole.local_endpoint().port());

  Serve([](ResponseWriter&, Request& req) -> asio::awaitable<void> {
    (co_await WaitDone(req.ctx)).IgnoreError();
  });

  struct Case {
    const char* name;
    ClientOptions options;
    std::string url;
    Context ctx;
    // How far the clock must advance before the call fails; `dial` says whether the failure counts
    // as one of connecting.
    Duration limit;
    std::string want_text;
    bool dial;
  };
  // In the second case the client allows 1h, so a failure at 250ms can come only from the limit in
  // the context, which must win over the client's.
  const Case cases[] = {
      {"connect limit of the client",
       {.connect_timeout = 3s},
       blackhole_url,
       Context::Background(),
       3s,
       "dial tcp 127.0.0.1:",
       true},
      {"connect limit of the request's context",
       {.connect_timeout = 1h},
       blackhole_url,
       WithConnectTimeout(Context::Background(), 250ms),
       250ms,
       "dial tcp 127.0.0.1:",
       true},
      {"response head limit",
       {.connect_timeout = Duration::zero(), .response_header_timeout = 5s},
       Url("/"),
       Context::Background(),
       5s,
       "http: timeout awaiting response headers",
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto clock = std::make_shared<FakeClock>();
    ClientOptions o = tc.options;
    o.clock = clock;
    auto client = MakeClient(o);
    auto f = io_.Start(client->Get(tc.ctx, tc.url));
    // The timer must exist before the clock moves. If the clock were advanced first, the limit
    // would count from the later time and not be reached.
    ASSERT_TRUE(clock->WaitForTimers(1));
    // For a limit of 3s this stops at 2.999s, where the call must still be pending; the last
    // millisecond then ends it.
    clock->Advance(tc.limit - 1ms);
    EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);  // still waiting: nothing else ends it
    clock->Advance(1ms);
    ASSERT_EQ(f.wait_for(1s), std::future_status::ready);
    auto resp = f.get();
    ASSERT_FALSE(resp.ok());
    EXPECT_THAT(resp.error().Text(), HasSubstr(tc.want_text));
    // The adapter sorts errors by kind: each of these is a timeout, but only those from connecting
    // are dial errors.
    auto net = error::network::Adapter(resp.error());
    ASSERT_TRUE(net.has_value());
    EXPECT_TRUE(net->IsTimeoutError());
    EXPECT_EQ(net->IsDialError(), tc.dial);
  }
}

TEST_F(ClientTest, ConnectLimitEndsWithTheConnect) {
  // A slow answer on a new connection outlasts the connect limit: only the response head limit applies.
  std::atomic<bool> reached{false};
  Serve([&](ResponseWriter&, Request& req) -> asio::awaitable<void> {
    reached = true;
    (co_await WaitDone(req.ctx)).IgnoreError();
  });
  auto clock = std::make_shared<FakeClock>();
  auto client = MakeClient({.connect_timeout = 3s, .response_header_timeout = 5s, .clock = clock});
  auto f = io_.Start(client->Get(Context::Background(), Url("/")));
  // Once the handler has run, the connect is over. Advancing the clock earlier could let the
  // connect limit expire first.
  ASSERT_TRUE(Eventually([&] { return reached.load(); }));
  // The server may see the request before the client, which sent it, has set its head limit.
  ASSERT_TRUE(clock->WaitForTimers(1));
  // 4s is past the connect limit of 3s but short of the head limit of 5s, so a connect timer left
  // running would end the call here. One more second reaches the head limit.
  clock->Advance(4s);
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  clock->Advance(1s);
  ASSERT_EQ(f.wait_for(1s), std::future_status::ready);
  auto resp = f.get();
  ASSERT_FALSE(resp.ok());
  EXPECT_THAT(resp.error().Text(), HasSubstr("http: timeout awaiting response headers"));
}

TEST_F(ClientTest, RefusedConnectionIsADialErrorAndLeavesTheBodyUnread) {
  // A port bound but not listening refuses connections, and stays ours meanwhile: a port let go of could
  // be taken by whatever else runs on the machine.
  tcp::socket closed(io_.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = closed.local_endpoint().port();
  auto client = MakeClient();
  const std::string url = fmt::format("http://127.0.0.1:{}/x", port);
  auto req = NewRequest(Context::Background(), "POST", url, Body::FromString("payload"));
  ASSERT_TRUE(req.ok());
  auto resp = io_.Run(client->Do(*req));
  ASSERT_FALSE(resp.ok());
  // The whole text is compared: the method as "Post", the quoted URL, and then the failed connect
  // with its address.
  EXPECT_EQ(resp.error().Text(),
            fmt::format("Post \"{}\": dial tcp 127.0.0.1:{}: connect: connection refused", url, port));
  auto net = error::network::Adapter(resp.error());
  ASSERT_TRUE(net.has_value());
  EXPECT_TRUE(net->IsDialError());
  EXPECT_FALSE(net->IsTimeoutError());
  // Whoever tries again still has the whole body to send.
  auto body = io_.Run(req->body.ReadAll());
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "payload");
}

TEST_F(ClientTest, ResponseHeadsOverTheLimitAreRefused) {
  Serve([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    w.Header().Set("X-Big", std::string(2048, 'b'));
    (co_await w.Write("x")).IgnoreError();
  });
  auto client = MakeClient({.max_response_header_bytes = 1024});
  auto resp = Get(*client);
  ASSERT_FALSE(resp.ok());
  EXPECT_THAT(resp.error().Text(), HasSubstr("http: server response headers exceeded 1024 bytes"));
  // The same header of 2048 bytes passes under a limit of 4096, so it was the limit of 1024 that
  // refused it.
  auto roomy = MakeClient({.max_response_header_bytes = 4096});
  EXPECT_TRUE(Get(*roomy).ok());
}

// A server that answers the first request of each connection and hangs up on the second one without a
// word, as a server closing an idle connection just as the client reuses it looks from the client.
class HangUpOnSecondRequest {
 public:
  explicit HangUpOnSecondRequest(asio::io_context& io)
      : peer_(io, [this](tcp::socket s) {
          // Counted on accept, before a request is read, so a connection opened for a retry shows
          // up even if nothing more happens on it.
          ++connections_;
          return Serve(std::move(s));
        }) {}
  uint16_t port() const { return peer_.port(); }
  int connections() const { return connections_; }

 private:
  // Static, with the socket held in the coroutine's frame: returning destroys the socket and so
  // closes the connection.
  static asio::awaitable<void> Serve(tcp::socket s) {
    std::string in;
    for (int i = 0;; ++i) {
      auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(in), "\r\n\r\n",
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // read_until may have read beyond the blank line. Removing just the `n` bytes of this head
      // keeps the start of a following request.
      in.erase(0, n);
      // The second request (i is 1) has been read in full but gets no byte in reply, so the client
      // finds the connection closed when it reads.
      if (i == 1) co_return;  // closes
      static constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      co_await asio::async_write(s, asio::buffer(kOk), asio::as_tuple(asio::use_awaitable));
    }
  }

  std::atomic<int> connections_{0};
  RawPeer peer_;  // last, so that it stops before what it counts into goes
};

TEST_F(ClientTest, ReusedConnectionClosedByTheServerIsReplacedWhenSafe) {
  struct Case {
    const char* method;
    bool retried;
  };
  // GET and HEAD are sent again on a new connection, giving 2 connections in all. DELETE is not
  // repeated: the peer still counts 1 and the caller gets the read error.
  for (const Case& tc : {Case{"GET", true}, Case{"HEAD", true}, Case{"DELETE", false}}) {
    SCOPED_TRACE(tc.method);
    HangUpOnSecondRequest peer(io_.io());
    auto client = MakeClient();
    const std::string url = fmt::format("http://127.0.0.1:{}/", peer.port());
    auto first = io_.Run(client->Get(Context::Background(), url));
    ASSERT_TRUE(first.ok()) << first.error().Text();
    EXPECT_EQ(io_.Run(ReadBody(first->body)), "ok");
    // The premise of the test: without a pooled connection the second request would open a new one
    // and get an answer.
    ASSERT_EQ(client->IdleConnections(), 1u);

    auto req = NewRequest(Context::Background(), tc.method, url);
    ASSERT_TRUE(req.ok());
    auto second = io_.Run(client->RoundTrip(*req));
    EXPECT_EQ(second.ok(), tc.retried) << (second.ok() ? "" : second.error().Text());
    EXPECT_EQ(peer.connections(), tc.retried ? 2 : 1);
    if (!second.ok()) {
      EXPECT_THAT(second.error().Text(), HasSubstr("read tcp 127.0.0.1:"));
    }
  }
}

TEST_F(ClientTest, ConnectionTheServerClosedWhileIdleIsNotUsed) {
  Seen seen;
  // The 20ms run in real time on the server, which closes the connection while it sits in the
  // client's pool.
  Serve(Hello(&seen), {.idle_timeout = 20ms});
  auto client = MakeClient();
  auto first = Get(*client);
  ASSERT_TRUE(first.ok());
  io_.Run(ReadBody(first->body));
  // The server's close has to come before the second request, otherwise that request could still
  // be served on the old connection.
  ASSERT_TRUE(Eventually([&] { return server_->ActiveConnections() == 0; }));
  // Not idempotent, so it could not be sent again: it must go out on a new connection in the first place.
  auto second = io_.Run(client->Post(Context::Background(), Url("/"), "text/plain", Body::FromString("x")));
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ(io_.Run(ReadBody(second->body)), "hello");
  // Two peers for two requests show that the POST did not use the pooled connection.
  EXPECT_EQ(seen.DistinctPeers(), 2u);
}

// A peer that writes `answer` on each connection as soon as it has accepted it, before it reads the
// request, then reads the request and closes. With no answer it closes without one.
class AnswerOnAccept {
 public:
  AnswerOnAccept(asio::io_context& io, std::string answer)
      : answer_(std::move(answer)),
        peer_(io, [this](tcp::socket s) { return Serve(std::move(s), answer_); }) {}
  std::string url() const { return fmt::format("http://127.0.0.1:{}/", peer_.port()); }

 private:
  // Takes the answer by value, so the bytes being written belong to the coroutine's frame and not
  // to the object.
  static asio::awaitable<void> Serve(tcp::socket s, std::string answer) {
    if (!answer.empty())
      co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    std::string in;
    // The request is read before the socket closes, because closing with unread input makes TCP
    // send a reset, which could cost the client the answer.
    co_await asio::async_read_until(s, asio::dynamic_buffer(in), "\r\n\r\n",
                                    asio::as_tuple(asio::use_awaitable));
  }

  // Declared before the peer, whose callback reads it: it is set before the peer can accept and is
  // destroyed after it.
  const std::string answer_;
  RawPeer peer_;
};

// The first read of a response is tried in place once the request is out: an answer already waiting there
// and a peer that hung up must come out as they do when the read has to wait.
TEST_F(ClientTest, FirstReadOfTheResponseFindsAWaitingAnswerOrTheHangUp) {
  struct Case {
    const char* name;
    std::string answer;
    const char* body;  // null: the exchange fails
  };
  for (const Case& tc : {Case{"waiting", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nearly", "early"},
                         Case{"hung up", "", nullptr}}) {
    SCOPED_TRACE(tc.name);
    AnswerOnAccept peer(io_.io(), tc.answer);
    // Each outcome must be the same whether the connection may be pooled or is meant for a single
    // request.
    for (bool keep_alive : {true, false}) {
      SCOPED_TRACE(keep_alive ? "pooled" : "fresh");
      auto client = MakeClient({.disable_keep_alive = !keep_alive});
      auto resp = io_.Run(client->Get(Context::Background(), peer.url()));
      if (tc.body == nullptr) {
        ASSERT_FALSE(resp.ok());
        EXPECT_THAT(resp.error().Text(), HasSubstr("read tcp 127.0.0.1:"));
        continue;
      }
      ASSERT_TRUE(resp.ok()) << resp.error().Text();
      EXPECT_EQ(resp->status, 200);
      EXPECT_EQ(io_.Run(ReadBody(resp->body)), tc.body);
    }
  }
}

TEST_F(ClientTest, SwitchingProtocolsHandsOverTheConnection) {
  Serve([](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
    // Without the header the handler returns at once, and the status check in the test fails
    // instead of an echo hanging.
    if (req.headers.Get("Upgrade") != "echo") co_return;
    w.Header().Set("Connection", "Upgrade");
    w.Header().Set("Upgrade", "echo");
    w.WriteHeader(101);
    (co_await w.Flush()).IgnoreError();
    // Comes after the flush, so the 101 head is on its way before the handler takes the connection
    // over and writes raw bytes to it.
    auto h = co_await w.Hijack();
    if (!h.ok()) co_return;
    // Bytes the server had already read past the request head belong to the new protocol, so they
    // are echoed before anything read later.
    if (!h->buffered.empty()) (co_await h->conn->Write(h->buffered)).IgnoreError();
    char buf[256];
    for (;;) {
      auto n = co_await h->conn->ReadSome(std::span<char>(buf));
      // An error or a read of 0 bytes, the client's end of the connection, stops the echo.
      if (!n.ok() || *n == 0) break;
      (co_await h->conn->Write(std::string_view(buf, *n))).IgnoreError();
    }
  });
  auto client = MakeClient();
  auto req = NewRequest(Context::Background(), "GET", Url("/ws"));
  ASSERT_TRUE(req.ok());
  req->headers.Set("Connection", "Upgrade");
  req->headers.Set("Upgrade", "echo");
  auto resp = io_.Run(client->RoundTrip(*req));
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->status, 101);
  ASSERT_NE(resp->upgraded, nullptr);
  RawConn& conn = *resp->upgraded;
  std::string echoed = io_.Run([](RawConn& c) -> asio::awaitable<std::string> {
    if (Error e = co_await c.Write("ping")) co_return e.Text();
    std::string got;
    char buf[16];
    // One read may return less than the 4 bytes of "ping", so it goes on until they are there, or
    // until an error or the end; what was received by then is returned.
    while (got.size() < 4) {
      auto n = co_await c.ReadSome(std::span<char>(buf));
      if (!n.ok() || *n == 0) break;
      got.append(buf, *n);
    }
    co_return got;
  }(conn));
  EXPECT_EQ(echoed, "ping");
  // The connection now belongs to the response and speaks another protocol, so it must not be
  // pooled.
  EXPECT_EQ(client->IdleConnections(), 0u);
}

TEST_F(ClientTest, RequestsThatCannotBeSentAreRequestErrors) {
  struct Case {
    const char* name;
    // Breaks one thing in a request that is otherwise valid, so the error can be put down to that
    // change.
    std::function<void(Request&)> spoil;
    RequestError::Kind kind;
    std::string text;
  };
  // The value case contains a line break: written out as it is, the rest would reach the server as
  // a header of its own, "Injected: 1".
  const Case cases[] = {
      {"scheme", [](Request& r) { r.scheme = "ftp"; }, RequestError::Kind::kUnsupportedScheme,
       "unsupported protocol scheme \"ftp\""},
      {"header name", [](Request& r) { r.headers.Add("Bad Name", "v"); }, RequestError::Kind::kInvalidHeader,
       "http: invalid header field name \"Bad Name\""},
      {"header value", [](Request& r) { r.headers.Add("X-Split", "a\r\nInjected: 1"); },
       RequestError::Kind::kInvalidHeader, "http: invalid header field value for \"X-Split\""},
      {"no host", [](Request& r) { r.host.clear(); }, RequestError::Kind::kInvalidRequest,
       "http: no Host in request URL"},
      {"method", [](Request& r) { r.method = "GE T"; }, RequestError::Kind::kInvalidRequest,
       "http: invalid method \"GE T\""},
  };
  Seen seen;
  Serve(Hello(&seen));
  auto client = MakeClient();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto req = NewRequest(Context::Background(), "GET", Url("/"));
    ASSERT_TRUE(req.ok());
    tc.spoil(*req);
    auto resp = io_.Run(client->RoundTrip(*req));
    ASSERT_FALSE(resp.ok());
    const auto* re = As<RequestError>(resp.error());
    ASSERT_NE(re, nullptr) << resp.error().Text();
    EXPECT_EQ(re->kind, tc.kind);
    // Compared whole, so the error from RoundTrip must come without a method and URL in front.
    EXPECT_EQ(resp.error().Text(), tc.text);
  }
  // No handler ran, so the requests were refused before one reached the server.
  EXPECT_EQ(seen.DistinctPeers(), 0u);
}

TEST(NewRequestTest, SplitsTheUrl) {
  // The scheme comes back in lower case, while the host keeps its brackets and port. "%20" is
  // decoded in `path` but kept in `raw_path`, and the query is left encoded, so "%2F" stays as it
  // is.
  auto req = NewRequest(Context::Background(), "POST", "HTTP://[::1]:8080/a%20b/c?x=1&y=%2F");
  ASSERT_TRUE(req.ok()) << req.error().Text();
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->scheme, "http");
  EXPECT_EQ(req->host, "[::1]:8080");
  EXPECT_EQ(req->path, "/a b/c");
  EXPECT_EQ(req->raw_path, "/a%20b/c");
  EXPECT_EQ(req->raw_query, "x=1&y=%2F");
  // Built from the raw forms, so the escapes survive; apart from the lower-case scheme it equals
  // the input.
  EXPECT_EQ(RequestURL(*req), "http://[::1]:8080/a%20b/c?x=1&y=%2F");

  auto bare = NewRequest(Context::Background(), "GET", "http://svc");
  ASSERT_TRUE(bare.ok());
  // A URL without a path is given "/".
  EXPECT_EQ(RequestURL(*bare), "http://svc/");

  EXPECT_FALSE(NewRequest(Context::Background(), "GET", "not a url").ok());
}

}  // namespace
}  // namespace quarvel::http
