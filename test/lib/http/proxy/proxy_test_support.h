// Pieces the reverse proxy tests share: servers on loopback run by a small thread pool, blocking client
// sockets that give up instead of hanging, a latch for coroutines, and a logger that keeps its entries.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/server.h"
#include "lib/log/logger.h"
#include "test/support/eventually.h"

namespace quarvel::http::test_support {

using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

using ::quarvel::test_support::Eventually;

using ::quarvel::test_support::Gate;

// An io_context run by two threads, and the servers started on it.
class ServerPool {
 public:
  ServerPool() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ServerPool() {
    servers_.clear();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  boost::asio::io_context& io() { return io_; }

  // Serves `handler` on a free loopback port.
  Server& Start(Handler handler) {
    ServerOptions o;
    o.handler = std::move(handler);
    return Start(std::move(o));
  }
  // Serves with `o` on a free loopback port.
  Server& Start(ServerOptions o) {
    o.address = "127.0.0.1:0";
    auto s = Server::Listen(io_, std::move(o));
    EXPECT_TRUE(s.ok()) << s.error().Text();
    servers_.push_back(std::move(s).value());
    return *servers_.back();
  }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<Server>> servers_;
};

// A blocking client socket whose reads give up after two seconds instead of hanging the test.
inline tcp::socket Connect(boost::asio::io_context& io, uint16_t port) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  timeval tv{2, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return s;
}

inline void Send(tcp::socket& s, std::string_view data) {
  boost::asio::write(s, boost::asio::buffer(data.data(), data.size()));
}

// One read from a socket made by Connect/Dial: the bytes read, 0 at the peer's end, -1 on an error or
// after two seconds without data. (The socket's own blocking reads would wait for ever: they poll again
// when the receive time-out fires.)
inline ssize_t RecvWithTimeout(tcp::socket& s, char* buf, size_t size) {
  return ::recv(s.native_handle(), buf, size, 0);
}

// Reads until `want` has arrived (true) or the peer stops sending (false); `got` keeps everything read.
inline bool ReadUntil(tcp::socket& s, std::string& got, std::string_view want) {
  char chunk[4096];
  while (got.find(want) == std::string::npos) {
    const ssize_t n = RecvWithTimeout(s, chunk, sizeof(chunk));
    if (n <= 0) return false;
    got.append(chunk, static_cast<size_t>(n));
  }
  return true;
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

// A debug-level JSON logger writing into `sink`.
inline log::Logger MemoryLogger(std::shared_ptr<log::MemorySink> sink) {
  log::Config config = log::ProductionConfig();
  config.level = log::Level::kDebug;
  config.sampling.reset();
  config.stacktrace_level = log::Level::kFatal;
  config.sink = std::move(sink);
  return log::New(config);
}

// True when some entry holds every one of `parts`.
inline bool Logged(const log::MemorySink& sink, std::initializer_list<std::string_view> parts) {
  for (const std::string& e : sink.Entries()) {
    bool all = true;
    for (std::string_view p : parts) all = all && e.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

}  // namespace quarvel::http::test_support
