// Reads and writes on a plain TCP socket that do not wait: for callers that have let other work go first
// so that the bytes are likely there (or that expect the socket to take them), and want the result in
// place rather than through another pass of the I/O queue. Internal to the HTTP library.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstddef>
#include <span>
#include <utility>

namespace quarvel::http::internal {

// What a read of `buf` (not empty) finds now: bytes, eof once the peer has closed, would_block when
// nothing is there yet, or the socket's error; as the socket's asynchronous read reports them.
inline std::pair<boost::system::error_code, size_t> ReadNow(int fd, boost::asio::mutable_buffer buf) {
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return {boost::system::error_code(), static_cast<size_t>(n)};
    if (n == 0) return {boost::asio::error::eof, 0};
    if (errno != EINTR)
      return {boost::system::error_code(errno, boost::asio::error::get_system_category()), 0};
  }
}
inline std::pair<boost::system::error_code, size_t> ReadNow(boost::asio::ip::tcp::socket& socket,
                                                            boost::asio::mutable_buffer buf) {
  return ReadNow(socket.native_handle(), buf);
}

// Writes what the socket `fd` takes of `out` now (its first 16 buffers at most); returns the bytes
// written, with `ec` set to would_block when it took none, or to the socket's error. A single buffer goes
// out by a plain send rather than a gathering one.
inline size_t SendSome(int fd, std::span<const boost::asio::const_buffer> out,
                       boost::system::error_code& ec) {
  ec = {};
  constexpr size_t kMaxParts = 16;
  for (;;) {
    ssize_t n;
    if (out.size() == 1) {
      n = ::send(fd, out.front().data(), out.front().size(), MSG_NOSIGNAL | MSG_DONTWAIT);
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
      n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    ec = boost::system::error_code(errno, boost::asio::error::get_system_category());
    return 0;
  }
}

inline bool WouldBlock(const boost::system::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

}  // namespace quarvel::http::internal
