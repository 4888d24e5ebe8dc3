// A read from a plain TCP socket that does not wait: for callers that have let other work go first so
// that the bytes are likely there, and want them handed over in place rather than through another pass of
// the I/O queue. Internal to the HTTP library.
#pragma once

#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstddef>
#include <utility>

namespace quarvel::http::internal {

// What a read of `buf` (not empty) finds now: bytes, eof once the peer has closed, would_block when
// nothing is there yet, or the socket's error; as the socket's asynchronous read reports them.
inline std::pair<boost::system::error_code, size_t> ReadNow(boost::asio::ip::tcp::socket& socket,
                                                            boost::asio::mutable_buffer buf) {
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return {boost::system::error_code(), static_cast<size_t>(n)};
    if (n == 0) return {boost::asio::error::eof, 0};
    if (errno != EINTR)
      return {boost::system::error_code(errno, boost::asio::error::get_system_category()), 0};
  }
}

inline bool WouldBlock(const boost::system::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

}  // namespace quarvel::http::internal
