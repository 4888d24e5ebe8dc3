// Blocking HTTP probes of servers on loopback addresses, for tests of the service runners: each request
// has a connection of its own and gives up after two seconds instead of hanging.
#pragma once

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "lib/log/logger.h"
#include "lib/log/sink.h"
#include "test/support/eventually.h"

namespace quarvel::test_support {

using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

using ::quarvel::test_support::Eventually;

// A port nothing listens on at the moment, on every interface.
inline uint16_t FreePort() {
  boost::asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(tcp::v4(), 0));
  return a.local_endpoint().port();
}

// A connected socket, or nullopt when the connection is refused.
inline std::optional<tcp::socket> Dial(boost::asio::io_context& io, std::string_view ip, uint16_t port) {
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(boost::asio::ip::make_address(std::string(ip)), port), ec);
  if (ec) return std::nullopt;
  timeval tv{2, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return s;
}

// One read from a socket made by Connect/Dial: the bytes read, 0 at the peer's end, -1 on an error or
// after two seconds without data. (The socket's own blocking reads would wait for ever: they poll again
// when the receive time-out fires.)
inline ssize_t RecvWithTimeout(tcp::socket& s, char* buf, size_t size) {
  return ::recv(s.native_handle(), buf, size, 0);
}

// Everything the peer sends until it closes (or stops sending for two seconds).
inline std::string ReadToEnd(tcp::socket& s) {
  std::string all;
  char chunk[4096];
  for (;;) {
    const ssize_t n = RecvWithTimeout(s, chunk, sizeof(chunk));
    if (n <= 0) return all;
    all.append(chunk, static_cast<size_t>(n));
  }
}

// The whole response to "GET <path>" (head and body), or nullopt when nothing listens there.
inline std::optional<std::string> Get(std::string_view ip, uint16_t port, std::string_view path) {
  boost::asio::io_context io;
  auto s = Dial(io, ip, port);
  if (!s) return std::nullopt;
  const std::string req =
      "GET " + std::string(path) + " HTTP/1.1\r\nHost: probe\r\nConnection: close\r\n\r\n";
  boost::system::error_code ec;
  boost::asio::write(*s, boost::asio::buffer(req), ec);
  if (ec) return std::nullopt;
  return ReadToEnd(*s);
}

// A debug-level JSON logger writing into `sink`, without stack traces.
inline log::Logger MemoryLogger(std::shared_ptr<log::MemorySink> sink) {
  log::Config config = log::ProductionConfig();
  config.level = log::Level::kDebug;
  config.sampling.reset();
  config.stacktrace_level = log::Level::kFatal;
  config.sink = std::move(sink);
  return log::New(config);
}

// The entries holding every one of `parts`.
inline size_t CountLogged(const log::MemorySink& sink, std::initializer_list<std::string_view> parts) {
  size_t n = 0;
  for (const std::string& e : sink.Entries()) {
    bool all = true;
    for (std::string_view p : parts) all = all && e.find(p) != std::string::npos;
    if (all) ++n;
  }
  return n;
}

}  // namespace quarvel::test_support
