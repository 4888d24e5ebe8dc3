// A plain TCP socket that server and client connections drive partly by hand. Asio's operations try the
// socket at once and, when it is not ready, wait for it through the reactor; each result then comes back
// through another pass of the I/O queue. Where a caller has reason to expect the socket ready (bytes that
// had time to arrive, a socket with room to write), it asks here instead and gets the result in place.
// A socket that may never have to wait can also stay out of the reactor until it first does: an exchange
// done at once then costs no registration, and neither its answer nor the peer's hang-up wakes the
// reactor. The socket is always non-blocking. Internal to the HTTP library.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstddef>
#include <span>
#include <utility>

namespace quarvel::http::internal {

inline bool WouldBlock(const boost::system::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

class Socket {
 public:
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;
  using executor_type = tcp::socket::executor_type;

  // Buffers a write tried at once gathers at most.
  static constexpr size_t kMaxParts = 16;

  // Not open yet: see Open.
  explicit Socket(const executor_type& ex) : socket_(ex) {}
  // A connected socket (an accepted one), registered with the reactor.
  explicit Socket(tcp::socket s) : socket_(std::move(s)) {
    error_code ignored;
    socket_.non_blocking(true, ignored);
  }
  ~Socket() { Close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }

  // Opens a socket for `protocol`. Unless `registered`, its descriptor stays out of the reactor until an
  // asynchronous operation (or Register) needs it there.
  error_code Open(const tcp& protocol, bool registered);
  bool IsOpen() const { return raw_fd_ >= 0 || socket_.is_open(); }
  int Fd() { return raw_fd_ >= 0 ? raw_fd_ : socket_.native_handle(); }
  // Closes the socket: pending operations end with an error.
  void Close();
  // Puts the descriptor in the reactor, before the first asynchronous operation. Should the reactor refuse
  // it, the descriptor is closed, and that operation fails on the closed socket.
  void Register() {
    if (raw_fd_ >= 0) RegisterRaw();
  }
  // The registered socket, for what only Asio's socket offers (its endpoint, cancel, shutdown, TLS).
  tcp::socket& Lowest() {
    Register();
    return socket_;
  }
  // Hands the (registered) socket over, to a TLS stream; this one is left closed.
  tcp::socket Release() {
    Register();
    return std::move(socket_);
  }

  // Connecting, without waiting where that can be helped: a peer on this host has mostly answered before
  // connect() returns, so one look at the socket comes first; it saves waiting for the reactor (and
  // registering with it) and reading the socket's error.
  enum class ConnectState { kConnected, kFailed, kWaiting };
  // Starts connecting the open socket to `ep`; `ec` says why when it failed. kWaiting: the connect is under
  // way; await Writable(), then ConnectResult() tells how it went.
  ConnectState StartConnect(const tcp::endpoint& ep, error_code& ec);
  // The outcome of a connect once the socket has turned writable: no error when it is through.
  error_code ConnectResult();
  // Waits for the socket to turn writable; awaited in place (no coroutine of its own).
  auto Writable() {
    Register();
    return socket_.async_wait(tcp::socket::wait_write, boost::asio::as_tuple(boost::asio::deferred));
  }

  // What a read of `buf` (not empty) finds now: bytes, eof once the peer has closed, would_block when
  // nothing is there yet, or the socket's error; as the asynchronous read reports them.
  std::pair<error_code, size_t> ReadNow(boost::asio::mutable_buffer buf) {
    for (;;) {
      const ssize_t n = ::recv(Fd(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) return {error_code(), static_cast<size_t>(n)};
      if (n == 0) return {boost::asio::error::eof, 0};
      if (errno != EINTR) return {error_code(errno, boost::asio::error::get_system_category()), 0};
    }
  }

  // Writes what the socket takes of `out` now (its first kMaxParts buffers at most): the bytes written,
  // none when it is full; `ec` is set only when the write failed. A single buffer goes out by a plain send
  // rather than a gathering one.
  size_t WriteNow(std::span<const boost::asio::const_buffer> out, error_code& ec) {
    ec = {};
    for (;;) {
      ssize_t n;
      if (out.size() == 1) {
        n = ::send(Fd(), out.front().data(), out.front().size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      } else {
        std::array<iovec, kMaxParts> iov;
        const size_t parts = std::min(out.size(), kMaxParts);
        for (size_t i = 0; i < parts; ++i) {
          iov[i].iov_base = const_cast<void*>(out[i].data());
          iov[i].iov_len = out[i].size();
        }
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = parts;
        n = ::sendmsg(Fd(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      ec = error_code(errno, boost::asio::error::get_system_category());
      if (WouldBlock(ec)) ec = {};
      return 0;
    }
  }
  size_t WriteNow(boost::asio::const_buffer out, error_code& ec) {
    return WriteNow(std::span<const boost::asio::const_buffer>(&out, 1), ec);
  }

  // Asio's stream operations (for async_write, TLS-less streams, handed-over connections); they register
  // the socket first.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    Register();
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    Register();
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  void RegisterRaw();

  tcp::socket socket_;
  int raw_fd_ = -1;  // open and not registered yet; -1 once socket_ has it, or closed
  tcp raw_protocol_ = tcp::v4();
};

}  // namespace quarvel::http::internal
