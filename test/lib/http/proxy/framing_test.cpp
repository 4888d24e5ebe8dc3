// The proxy between raw sockets, with the real client as its transport: request bytes as a hostile or
// sloppy client sends them, and what the client gets back, what reaches the upstream, and how long the
// connection is held. Time limits are short here, so that every case ends within a second or two.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/asio_context.h"
#include "lib/http/client/client.h"
#include "lib/http/proxy/reverse_proxy.h"
#include "test/lib/http/proxy/proxy_test_support.h"

namespace quarvel::http::proxy {
namespace {

using ::quarvel::http::test_support::Connect;
using ::quarvel::http::test_support::Gate;
using ::quarvel::http::test_support::ReadToEnd;
using ::quarvel::http::test_support::ReadUntil;
using ::quarvel::http::test_support::RecvWithTimeout;
using ::quarvel::http::test_support::Send;
using ::quarvel::http::test_support::ServerPool;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

// Front() passes this to the front server as the longest pause between body bytes. It has to stay
// well below the two seconds after which a Connect() socket gives up reading, or a case could not
// tell the server's cut from the client's own time-out.
constexpr auto kBodyIdle = std::chrono::milliseconds(300);
constexpr auto kHeadLimit = std::chrono::milliseconds(300);

// One answer read off a socket: the head and a body of the declared length (the proxy declares one for
// every answer it makes itself), or whatever came before the connection ended.
struct Answer {
  std::string head;
  std::string body;
  // Stays false when no Content-Length was found, when the connection ended early, and also when
  // more bytes arrived than were declared.
  bool complete = false;
};

// Builds the answer in two steps: ReadUntil() collects bytes up to the blank line and may run past
// it, so whatever follows the head becomes the start of the body. The loop then reads only what
// the declared length still lacks.
Answer ReadAnswer(tcp::socket& s) {
  Answer a;
  std::string got;
  if (!ReadUntil(s, got, "\r\n\r\n")) {
    a.head = got;
    return a;
  }
  // Adding 4 steps over the blank line. For "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" the
  // search finds offset 34, so `end` is 38 and the body starts with "ok".
  const size_t end = got.find("\r\n\r\n") + 4;
  a.head = got.substr(0, end);
  a.body = got.substr(end);
  const size_t cl = a.head.find("Content-Length: ");
  if (cl == std::string::npos) return a;
  // "Content-Length: " is 16 characters long, and stoul() stops at the CR after the digits.
  const size_t want = std::stoul(a.head.substr(cl + 16));
  char chunk[4096];
  while (a.body.size() < want) {
    const ssize_t n = RecvWithTimeout(s, chunk, sizeof(chunk));
    if (n <= 0) return a;
    a.body.append(chunk, static_cast<size_t>(n));
  }
  // The loop may take in more than `want`, since a read is not capped at the declared length.
  // Surplus bytes, such as a second answer, therefore make the answer incomplete instead of
  // passing unnoticed.
  a.complete = a.body.size() == want;
  return a;
}

class ProxyFramingTest : public ::testing::Test {
 protected:
  ProxyFramingTest() {
    // The pool owns the server through a unique_ptr, so this pointer stays good when later Start()
    // calls grow the pool's list. The handler picks its behaviour by path, and the paths carry the
    // "/base" prefix that the director in Front() puts before them.
    upstream_ = &pool_.Start([this](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
      if (req.path == "/base/hang") {
        (co_await WaitDone(req.ctx)).IgnoreError();
        co_return;
      }
      if (req.path == "/base/slow") {
        // The length covers both halves, 5 + 5. The flush sends the head and "01234" out before
        // the handler waits on the gate.
        w.Header().Set("Content-Length", "10");
        (co_await w.Write("01234")).IgnoreError();
        (co_await w.Flush()).IgnoreError();
        co_await gate_.Wait();
        (co_await w.Write("56789")).IgnoreError();
        co_return;
      }
      // A body that fails to read is recorded as its error text in angle brackets, so a cut or
      // broken body shows up in the comparison rather than as an empty one.
      auto body = co_await req.body.ReadAll();
      const std::string text = body.ok() ? *body : "<" + body.error().Text() + ">";
      const std::string seen =
          fmt::format("{} {} Host={} te={} body={}", req.method, req.target, req.headers.Get("Host"),
                      req.headers.Get("Transfer-Encoding"), text);
      {
        // Handlers run on the pool's threads while the test reads the list through Seen(). The
        // block ends the lock before the next co_await, so the mutex is never held while the
        // coroutine is suspended. The entry is stored before "ok" is written, so a client holding
        // the answer finds it there.
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(seen);
      }
      if (req.path == "/base/coded") {
        w.Header().Set("Transfer-Encoding", "gzip");
        (co_await w.Flush()).IgnoreError();
      }
      (co_await w.Write("ok")).IgnoreError();
    });
  }

  // A proxy to `upstream_address` ("host:port") on a front server with short limits.
  Server& Front(const std::string& upstream_address) {
    // The client's header limit is what ends a request to /hang, where the upstream handler writes
    // nothing.
    auto client =
        Client::Make(pool_.io().get_executor(), {.response_header_timeout = kHeadLimit, .proxy = nullptr});
    EXPECT_TRUE(client.ok()) << client.error().Text();
    auto director = DirectorTo("http://" + upstream_address + "/base");
    EXPECT_TRUE(director.ok());
    proxy_ = std::make_shared<ReverseProxy>(ReverseProxyOptions{.transport = *client, .director = *director});
    ServerOptions o;
    o.handler = ReverseProxy::AsHandler(proxy_);
    o.read_body_idle_timeout = kBodyIdle;
    return pool_.Start(std::move(o));
  }

  // Takes the entries and leaves the list empty, so that each case compares only the requests it
  // caused itself.
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(seen_, {});
  }

  ServerPool pool_;
  Server* upstream_ = nullptr;
  Gate gate_;
  std::shared_ptr<const ReverseProxy> proxy_;
  // Never run: the client sockets made on it are used with blocking calls only.
  asio::io_context client_io_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// Sends each request on its own connection and checks three sides of the outcome: the answer's
// status line, whether the proxy keeps the connection, and what the upstream recorded. A fresh
// connection per case keeps unread bytes of one request from being parsed as part of the next.
TEST_F(ProxyFramingTest, RequestFraming) {
  Server& front = Front(upstream_->address());
  const std::string post = "POST /p HTTP/1.1\r\nHost: h\r\n";
  struct Case {
    std::string request;
    std::string status_line;
    bool closed;
    // Entries in the format the upstream handler writes: method, target, Host, Transfer-Encoding
    // and body. Empty means that no request may have been recorded.
    std::vector<std::string> upstream_saw;
  };
  const std::vector<Case> cases = {
      // Codings that do not end in chunked: refused before anything reaches the upstream, so the bytes
      // after the head (here a second request) cannot pass for anything.
      {post + "Transfer-Encoding: xchunked\r\nContent-Length: 45\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: "
              "h\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       true,
       {}},
      {post + "Transfer-Encoding: identity\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 400 Bad Request",
       true,
       {}},
      {post + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 400 Bad Request",
       true,
       {}},
      {post + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request", true, {}},
      // Coding names compare without case; codings before chunked go on as they came.
      {post + "Transfer-Encoding: Chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK",
       false,
       {"POST /base/p Host=h te=chunked body=hi"}},
      {post + "Transfer-Encoding: CHUNKED\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK",
       false,
       {"POST /base/p Host=h te=chunked body=hi"}},
      {post + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK",
       false,
       {"POST /base/p Host=h te=gzip, chunked body=hi"}},
      // Broken chunk framing is the client's fault: 400, and the upstream gets nothing of it.
      {post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       true,
       {}},
      {post + "Transfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n", "HTTP/1.1 400 Bad Request", true, {}},
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK", false, {"OPTIONS * Host=h te= body="}},
      // The proxy tunnels nowhere.
      {"CONNECT internal.example:443 HTTP/1.1\r\nHost: internal.example:443\r\n\r\n",
       "HTTP/1.1 501 Not Implemented",
       false,
       {}},
      {"GET http://abs.example:8080/x?q=1 HTTP/1.1\r\nHost: other.example\r\n\r\n",
       "HTTP/1.1 200 OK",
       false,
       {"GET /base/x?q=1 Host=abs.example:8080 te= body="}},
      {"\r\nGET /after-blank HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 200 OK",
       false,
       {"GET /base/after-blank Host=h te= body="}},
      {"GET / HTTP/1.1\r\nHost: a.example\r\nHost: b.example\r\n\r\n", "HTTP/1.1 400 Bad Request", true, {}},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    tcp::socket s = Connect(client_io_, front.port());
    Send(s, c.request);
    const Answer a = ReadAnswer(s);
    EXPECT_THAT(a.head, StartsWith(c.status_line + "\r\n"));
    EXPECT_TRUE(a.complete);
    if (c.closed) {
      EXPECT_THAT(a.head, HasSubstr("Connection: close\r\n"));
      // Nothing may follow the refusal. An answer to the bytes behind the refused head would turn
      // up here.
      EXPECT_EQ(ReadToEnd(s), "");
    } else {
      EXPECT_THAT(a.head, Not(HasSubstr("Connection: close")));
    }
    // This has to come after ReadAnswer(): the upstream records a request before it answers, so by
    // now the entry of a forwarded request is in the list.
    EXPECT_EQ(Seen(), c.upstream_saw);
  }
}

TEST_F(ProxyFramingTest, CodingsOfTheAnswerGoOnBeforeItsChunking) {
  Server& front = Front(upstream_->address());
  tcp::socket s = Connect(client_io_, front.port());
  Send(s, "GET /coded HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string got;
  // The zero-length chunk ends the body, so `got` then holds the whole answer. The last check ties
  // the blank line directly to the chunk of two bytes, which shows that "ok" went through
  // unchanged although the head calls it gzip.
  ASSERT_TRUE(ReadUntil(s, got, "0\r\n\r\n"));
  EXPECT_THAT(got, HasSubstr("Transfer-Encoding: gzip, chunked\r\n"));
  EXPECT_THAT(got, HasSubstr("\r\n\r\n2\r\nok\r\n0\r\n\r\n"));
}

// An upstream of raw sockets: for each connection, reads the request head and then runs `script` on the
// descriptor.
class ScriptedUpstream {
 public:
  // Binding with port 0 lets the kernel choose a free port, and getsockname() reads it back. The
  // socket listens before the thread starts, so address() can be used at once and early
  // connections wait in the backlog.
  explicit ScriptedUpstream(std::function<void(int fd)> script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    // Serves one connection at a time: the next is accepted only after the script has returned.
    // The thread closes the descriptor itself, so a script may shut it down but must not close it.
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        // Read byte by byte, so that nothing after the request head is taken from the socket
        // before the script runs.
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
        script_(fd);
        ::close(fd);
      }
    });
  }
  // The shutdown makes the blocked accept() fail, which ends the thread's loop. The listener is
  // closed only after the join, because until then the thread may still use the descriptor. A
  // script that is still running delays the join until it returns.
  ~ScriptedUpstream() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  std::function<void(int fd)> script_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer into
// an error instead of a SIGPIPE that would kill the test process, and such an error simply ends
// the sending.
void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

TEST_F(ProxyFramingTest, TimeLimitsAndBrokenAnswers) {
  // Declares ten bytes, sends three and ends the connection: with the end in the same segment as the
  // bytes (corked), or after the client has seen the three bytes.
  Gate seen_partial;
  // Picks the script's branch: the first connection gets the corked answer for the 502 case in the
  // table, later ones the answer held open for the final part of the test. The order of the two
  // parts therefore matters.
  std::atomic<int> round{0};
  ScriptedUpstream dying([&](int fd) {
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
    int one = 1;
    if (round++ == 0) {
      ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &one, sizeof(one));
      // While corked, the short segment is held back. The shutdown that follows releases it, so
      // the end of the stream travels with the bytes.
      SendAll(fd, answer);
      ::shutdown(fd, SHUT_WR);
      return;
    }
    SendAll(fd, answer);
    // The wait is bounded, so that a test failing before it opens the gate does not leave the join
    // in ~ScriptedUpstream hanging. When the script returns the descriptor is closed, seven bytes
    // short of the declared ten.
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (!seen_partial.IsOpen() && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  Server& front = Front(upstream_->address());
  Server& front_dying = Front(dying.address());

  struct Case {
    std::string name;
    Server* server;
    std::string request;
    std::string want;  // the answer's start; empty: none at all
    bool closed_after;
    std::chrono::milliseconds at_least;
    // Kept under the two-second receive time-out, so a server that never closes the connection
    // fails the case instead of passing through the client's own time-out.
    std::chrono::milliseconds below;
  };
  using std::chrono::milliseconds;
  // The lower bounds show that a limit really ran out, the upper ones that nothing waited longer.
  // The bare-LF case turns this round: its answer must come before kBodyIdle, which proves that
  // the line ending was refused and not that the body stalled.
  const std::vector<Case> cases = {
      {"body declared 10, 3 sent", &front, "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc", "",
       true, kBodyIdle, milliseconds(1500)},
      {"chunked body that stops", &front,
       "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "", true, kBodyIdle,
       milliseconds(1500)},
      {"bare-LF chunk lines", &front,
       "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\n",
       "HTTP/1.1 400 Bad Request\r\n", true, milliseconds(0), kBodyIdle},
      {"upstream never answers", &front, "GET /hang HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 504 Gateway Timeout\r\n", false, kHeadLimit, milliseconds(1500)},
      {"upstream dies before anything went out", &front_dying, "GET /d HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway\r\n", false, milliseconds(0), milliseconds(1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket s = Connect(client_io_, c.server->port());
    const auto start = Clock::now();
    Send(s, c.request);
    std::string got;
    if (!c.want.empty()) {
      const Answer a = ReadAnswer(s);
      got = a.head + a.body;
      EXPECT_TRUE(a.complete) << got;
    }
    // Reading to the end makes `elapsed` cover the time until the connection closes, not just
    // until the answer is complete.
    if (c.closed_after) got += ReadToEnd(s);
    const auto elapsed = Clock::now() - start;
    EXPECT_THAT(got, StartsWith(c.want));
    // StartsWith("") matches any text, so the cases that expect silence need this check of their
    // own.
    if (c.want.empty()) {
      EXPECT_EQ(got, "");
    }
    EXPECT_GE(elapsed, c.at_least);
    EXPECT_LT(elapsed, c.below);
  }

  // Once the head and part of the body went out, a broken-off answer cuts the connection: the client
  // never takes the part for the whole.
  tcp::socket s = Connect(client_io_, front_dying.port());
  Send(s, "GET /d HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string got;
  ASSERT_TRUE(ReadUntil(s, got, "abc"));
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(got, HasSubstr("Content-Length: 10\r\n"));
  // Opened only now that the client holds "abc", which places the upstream's end after the part
  // that was already passed on.
  seen_partial.Open();
  const auto start = Clock::now();
  got += ReadToEnd(s);
  // The received body is still the three bytes, with nothing such as an error page appended to
  // fill the declared ten.
  EXPECT_THAT(got, testing::EndsWith("\r\n\r\nabc"));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
}

TEST_F(ProxyFramingTest, HeadAndBodyPassOnAsTheyArrive) {
  Server& front = Front(upstream_->address());
  tcp::socket s = Connect(client_io_, front.port());
  Send(s, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string got;
  ASSERT_TRUE(ReadUntil(s, got, "01234"));
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(got, HasSubstr("Content-Length: 10\r\n"));
  // Only this test opens the gate, so "01234" arrived while the upstream handler was still waiting
  // to write the rest.
  EXPECT_FALSE(gate_.IsOpen());
  gate_.Open();
  // `got` still holds the first half, and with a declared length no chunk lines come between the
  // halves, so all ten digits stand together.
  EXPECT_TRUE(ReadUntil(s, got, "0123456789"));
}

}  // namespace
}  // namespace quarvel::http::proxy
