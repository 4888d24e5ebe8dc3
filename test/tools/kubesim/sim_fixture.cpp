/*
 * Drives an in-process server over loopback: a blocking client sends plain requests, a stream
 * reader turns chunked watch responses into events, and a test fixture starts and stops the
 * server. Stream bytes go from the socket to raw_, chunk by chunk into decoded_, and leave as one
 * JSON value per line. The fixture starts its I/O threads before any server and shuts the server
 * down before joining them. A client is bound to one server's port, so a restart replaces it as
 * well.
 */
#include "test/tools/kubesim/sim_fixture.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace quarvel::tools::kubesim::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Splits the wait because tv_usec has to stay below one million: 1500 ms becomes 1 s and 500000
// us.
void SetReadTimeout(tcp::socket& s, std::chrono::milliseconds wait) {
  timeval tv{};
  tv.tv_sec = wait.count() / 1000;
  tv.tv_usec = (wait.count() % 1000) * 1000;
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

tcp::socket Dial(asio::io_context& io, uint16_t port) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  SetReadTimeout(s, std::chrono::milliseconds(2000));
  return s;
}

}  // namespace

// A failed connect or write throws, while a failed read is recorded as a test failure and the
// reply is built from what was parsed until then.
Reply Client::Do(const std::string& method, const std::string& target, const std::string& body,
                 const std::string& content_type, const std::string& accept) {
  tcp::socket s = Dial(io_, port_);
  // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
  bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(method), target, 11);
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
  if (!accept.empty()) req.set(bhttp::field::accept, accept);
  req.set(bhttp::field::authorization, "Bearer anything");
  req.set(bhttp::field::connection, "close");
  if (!body.empty()) {
    req.set(bhttp::field::content_type, content_type);
    req.body() = body;
  }
  // Derives Content-Length from the body, so it has to run after the body is assigned.
  req.prepare_payload();
  bhttp::write(s, req);
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  beast::error_code ec;
  bhttp::read(s, buf, res, ec);
  EXPECT_FALSE(ec) << method << " " << target << ": " << ec.message();
  return Reply{static_cast<int>(res.result_int()), std::string(res[bhttp::field::content_type]), res.body()};
}

// Reads until the blank line that ends the head. The last read may already bring body bytes; they
// stay in raw_ for Fill to decode.
Client::Stream::Stream(asio::io_context& io, uint16_t port, const std::string& target)
    : socket_(Dial(io, port)) {
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::write(socket_, asio::buffer(req));
  while (raw_.find("\r\n\r\n") == std::string::npos) {
    char chunk[4096];
    beast::error_code ec;
    const size_t n = socket_.read_some(asio::buffer(chunk), ec);
    if (ec) {
      ADD_FAILURE() << "watch " << target << ": no response head: " << ec.message();
      ended_ = true;
      return;
    }
    raw_.append(chunk, n);
  }
  const size_t head_end = raw_.find("\r\n\r\n");
  // "HTTP/1.1 " is nine characters long, so in "HTTP/1.1 200 OK" the three from index 9 are "200".
  status_ = std::stoi(raw_.substr(9, 3));
  // Fill understands chunked framing alone, so another framing has to show up here. The search is
  // case-sensitive and depends on how the server spells the header.
  EXPECT_NE(raw_.substr(0, head_end).find("Transfer-Encoding: chunked"), std::string::npos) << raw_;
  raw_.erase(0, head_end + 4);
}

// Decodes whole chunks from raw_ into decoded_; reads more when `wait` allows. False when nothing new.
bool Client::Stream::Fill(std::chrono::milliseconds wait) {
  // With "5\r\nhello\r\n" in raw_, line_end is 1 and size is 5, so 1 + 2 + 5 + 2 = 10 bytes are
  // needed. With fewer, raw_ is left untouched until a later read completes the chunk.
  auto decode = [this] {
    bool progress = false;
    for (;;) {
      const size_t line_end = raw_.find("\r\n");
      if (line_end == std::string::npos) return progress;
      const size_t size = std::stoul(raw_.substr(0, line_end), nullptr, 16);
      // The zero-size chunk ends the body. It counts as progress although it adds no bytes, so the
      // caller looks at ended_ again.
      if (size == 0) {
        ended_ = true;
        return true;
      }
      if (raw_.size() < line_end + 2 + size + 2) return progress;
      decoded_.append(raw_, line_end + 2, size);
      raw_.erase(0, line_end + 2 + size + 2);
      progress = true;
    }
  };
  // Chunks that arrived with the head or an earlier read are used up before the socket is polled;
  // otherwise the call could wait while an event is already in memory.
  if (decode()) return true;
  if (ended_) return false;
  // Plain poll and recv: Asio's blocking reads wait on their own and ignore socket timeouts.
  pollfd pfd{socket_.native_handle(), POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(wait.count())) <= 0) return false;
  char chunk[16384];
  const ssize_t n = ::recv(socket_.native_handle(), chunk, sizeof(chunk), 0);
  // Zero means the peer closed the connection and a negative value an error; both end the stream.
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  raw_.append(chunk, static_cast<size_t>(n));
  decode();
  // True means that bytes arrived, not that an event is complete, so Next loops and looks for a
  // newline again.
  return true;
}

// The deadline is fixed once, so an event that arrives in several pieces shares a single wait.
// Buffered lines are returned before ended_ is checked, which still delivers events that came
// together with the last chunk.
std::optional<json> Client::Stream::Next(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const size_t nl = decoded_.find('\n');
    if (nl != std::string::npos) {
      // Parsing without exceptions yields a discarded value for bad JSON, which the check below
      // reports as a test failure.
      json event = json::parse(decoded_.substr(0, nl), nullptr, false);
      decoded_.erase(0, nl + 1);
      EXPECT_FALSE(event.is_discarded());
      return event;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (ended_ || left.count() <= 0) return std::nullopt;
    Fill(std::max(left, std::chrono::milliseconds(1)));
  }
}

// An event still waiting in decoded_ makes this false, so read the expected events with Next
// first.
bool Client::Stream::Ended(std::chrono::milliseconds wait) {
  if (!ended_) Fill(wait);
  return ended_ && decoded_.empty();
}

SimTest::SimTest() { pool_.Start(); }

// The server shuts down while the pool's threads still run, and only then are they stopped and
// joined.
SimTest::~SimTest() {
  StopSim();
  pool_.Stop();
  pool_.Join();
}

// Replaces whatever clock and log the caller set. The old server is stopped first, so a state file
// it saves is complete before the new one reads it. On a failed start the ASSERT leaves just this
// function, with sim_ and client_ still null.
void SimTest::StartSim(Options options) {
  StopSim();
  options.clock = clock_;
  options.log = [](std::string_view) {};
  auto s = Server::Start(pool_.io_context(), std::move(options));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  sim_ = std::move(s).value();
  client_ = std::make_unique<Client>(sim_->port());
}

// Does nothing without a server, so a derived destructor may call it before the base destructor
// does.
void SimTest::StopSim() {
  if (!sim_) return;
  Error err = sim_->Shutdown();
  EXPECT_FALSE(err) << err.Text();
  sim_.reset();
  client_.reset();
}

// A status other than 201 fails the test but does not stop it; the parsed reply is returned either
// way.
json SimTest::MustCreate(const std::string& collection, const json& obj) {
  Reply r = client().Post(collection, obj);
  EXPECT_EQ(r.status, 201) << collection << ": " << r.body;
  return r.Json();
}

json SimTest::WidgetCrd(bool status, bool scale) {
  json subresources = json::object();
  if (status) subresources["status"] = json::object();
  if (scale) {
    subresources["scale"] = {{"specReplicasPath", ".spec.size"},
                             {"statusReplicasPath", ".status.size"},
                             {"labelSelectorPath", ".status.selector"}};
  }
  // v1 is the stored version and the one that gets the subresources, yet v1beta1 comes first in
  // the list below, so tests can tell whether the server goes by list order.
  json v1 = {{"name", "v1"}, {"served", true}, {"storage", true}, {"subresources", subresources}};
  json v1beta1 = {{"name", "v1beta1"}, {"served", true}, {"storage", false}};
  return {{"apiVersion", "apiextensions.k8s.io/v1"},
          {"kind", "CustomResourceDefinition"},
          {"metadata", {{"name", "widgets.example.com"}}},
          {"spec",
           {{"group", "example.com"},
            {"scope", "Namespaced"},
            {"names",
             {{"plural", "widgets"}, {"singular", "widget"}, {"kind", "Widget"}, {"shortNames", {"wd"}}}},
            {"versions", {v1beta1, v1}}}}};
}

}  // namespace quarvel::tools::kubesim::testing
