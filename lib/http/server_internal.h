// Shared state of a server and its connections. Internal to the HTTP library.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "lib/http/server.h"

namespace quarvel::http {

namespace internal {

// Steady-clock nanoseconds; deadlines are stored as such so the sweeper reads them without locks.
inline int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What the server needs from a connection, whatever its stream type. Every call posts to the connection's
// strand, so callers may be on any thread.
class ConnectionBase : public std::enable_shared_from_this<ConnectionBase> {
 public:
  virtual ~ConnectionBase() = default;
  // Closes the connection when its deadline has passed (checked again on its strand).
  virtual void Expire() = 0;
  // Closes the connection when it is waiting for a request; a busy one closes after its response.
  virtual void CloseIfIdle() = 0;
  // Ends the request context and closes the connection now.
  virtual void ForceClose() = 0;

  // Steady-clock deadline of the current phase in ns; 0: none.
  std::atomic<int64_t> deadline{0};
};

}  // namespace internal

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(boost::asio::io_context& io, ServerOptions options);

  void ReportError(std::string_view text) const;
  void Register(internal::ConnectionBase* conn);
  // Idempotent; wakes Shutdown waiters when the last connection goes.
  void Unregister(internal::ConnectionBase* conn);
  void StartSweeper();
  void Sweep();
  void StopAccepting();

  boost::asio::io_context& io;
  ServerOptions options;
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::ip::tcp::endpoint bound;
  std::unique_ptr<boost::asio::ssl::context> ssl;
  Context base_ctx;
  CancelFunc cancel_base;
  std::chrono::nanoseconds sweep_period{};
  boost::asio::steady_timer sweeper;

  std::atomic<bool> shutting_down{false};
  std::atomic<bool> closed{false};

  mutable std::mutex mu;
  std::unordered_set<internal::ConnectionBase*> conns;
  std::vector<std::function<void()>> drained;  // run once `conns` is empty
};

namespace internal {
// Starts serving an accepted plain or TLS connection; the connection keeps itself alive.
void StartPlainConnection(std::shared_ptr<Server::State> server, boost::asio::ip::tcp::socket socket);
void StartTlsConnection(std::shared_ptr<Server::State> server, boost::asio::ip::tcp::socket socket);
}  // namespace internal

}  // namespace quarvel::http
