// Shared state of a server and its connections. Internal to the HTTP library.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "lib/core/thread_annotations.h"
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

  // Starts watching for the client hanging up while the handler runs (see unwatched_since).
  virtual void WatchClient() = 0;

  // Steady-clock deadline of the current phase in ns; 0: none.
  std::atomic<int64_t> deadline{0};
  // Steady-clock ns since when a handler has been running with no read on the connection to notice the
  // client leave; 0 when a read watches (or no handler runs). The sweeper starts the watch for these.
  std::atomic<int64_t> unwatched_since{0};
  // Index of the listener whose context serves it, whose list it is on.
  size_t listener = 0;
};

}  // namespace internal

struct Server::State : std::enable_shared_from_this<Server::State> {
  explicit State(ServerOptions options);

  void ReportError(std::string_view text) const;
  void Register(internal::ConnectionBase* conn);
  // Idempotent; wakes Shutdown waiters when the last connection goes.
  void Unregister(internal::ConnectionBase* conn);
  void StartSweeper(size_t listener);
  void Sweep(size_t listener);
  // Closes every acceptor on its own executor; `closed` (if set) runs after each close.
  void StopAccepting(std::function<void()> closed = nullptr);
  // The listener whose context is to serve a connection listener `own` accepted: its own, unless that
  // serves at least two connections more than another.
  size_t ServingContext(size_t own) const;
  // Every connection still alive.
  std::vector<std::shared_ptr<internal::ConnectionBase>> Live() const;

  // A listening socket and the connections served on its io_context (accepted by any listener). With one
  // listener per single-threaded io_context nothing here is shared between threads on the request path.
  struct Listener {
    Listener(boost::asio::io_context& io, bool strands);
    boost::asio::io_context& io;
    // The io_context may be run by several threads: every connection (and the acceptor and sweeper) gets
    // a strand. Otherwise their handlers are serialised already.
    const bool strands;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer sweeper;
    mutable Mutex mu;
    std::unordered_set<internal::ConnectionBase*> conns GUARDED_BY(mu);
    std::atomic<size_t> count{0};  // conns.size(), read without mu
  };

  ServerOptions options;
  std::vector<std::unique_ptr<Listener>> listeners;
  boost::asio::ip::tcp::endpoint bound;
  std::unique_ptr<boost::asio::ssl::context> ssl;
  Context base_ctx;
  CancelFunc cancel_base;
  std::chrono::nanoseconds sweep_period{};

  std::atomic<bool> shutting_down{false};
  std::atomic<bool> closed{false};

  std::atomic<size_t> live{0};  // registered connections, over all listeners
  Mutex drain_mu;
  std::vector<std::function<void()>> drained GUARDED_BY(drain_mu);  // run once `live` drops to 0
};

namespace internal {
// Starts serving an accepted plain or TLS connection; the connection keeps itself alive.
void StartPlainConnection(std::shared_ptr<Server::State> server, size_t listener,
                          boost::asio::ip::tcp::socket socket);
void StartTlsConnection(std::shared_ptr<Server::State> server, size_t listener,
                        boost::asio::ip::tcp::socket socket);
}  // namespace internal

}  // namespace quarvel::http
