/*
 * Keeps a TCP descriptor with one of two owners, raw_fd_ or socket_, and moves it from the first
 * to the second once Asio is needed. Open picks the owner, RegisterRaw makes the move, and Close
 * releases whichever holds it. A connect left waiting by StartConnect is settled by ConnectResult
 * after the socket turns writable.
 */
#include "lib/http/socket.h"

#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

namespace quarvel::http::internal {

using boost::system::error_code;

error_code Socket::Open(const tcp& protocol, bool registered) {
  Close();
  error_code ec;
  if (registered) {
    socket_.open(protocol, ec);
    if (!ec) socket_.non_blocking(true, ec);
    return ec;
  }
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return error_code(errno, boost::asio::error::get_system_category());
  raw_fd_ = fd;
  raw_protocol_ = protocol;
  return ec;
}

void Socket::Close() {
  if (raw_fd_ >= 0) {
    ::close(std::exchange(raw_fd_, -1));
    return;
  }
  error_code ignored;
  socket_.close(ignored);
}

void Socket::RegisterRaw() {
  // Clearing raw_fd_ first keeps a single owner: socket_ takes the descriptor or, if assign fails,
  // it is closed here.
  const int fd = std::exchange(raw_fd_, -1);
  error_code ec;
  socket_.assign(raw_protocol_, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  socket_.non_blocking(true, ec);
}

Socket::ConnectState Socket::StartConnect(const tcp::endpoint& ep, error_code& ec) {
  ec = {};
  const int fd = Fd();
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) return ConnectState::kConnected;
  if (errno != EINPROGRESS) {
    ec = error_code(errno, boost::asio::error::get_system_category());
    return ConnectState::kFailed;
  }
  pollfd p{};
  p.fd = fd;
  p.events = POLLOUT;
  // Writable with no error or hang-up reported: established. With nothing reported the connect is still
  // under way; anything else, the socket's error tells.
  if (::poll(&p, 1, 0) == 1 && p.revents == POLLOUT) return ConnectState::kConnected;
  // revents starts at 0, so a failed poll() also counts as still waiting.
  if (p.revents == 0) return ConnectState::kWaiting;
  ec = ConnectResult();
  return ec ? ConnectState::kFailed : ConnectState::kConnected;
}

// Reading SO_ERROR clears it, so ask once per connect: a second call could report success after a
// failure.
error_code Socket::ConnectResult() {
  int err = 0;
  socklen_t len = sizeof(err);
  if (::getsockopt(Fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err == 0 ? error_code() : error_code(err, boost::asio::error::get_system_category());
}

}  // namespace quarvel::http::internal
