// One blocking HTTP/1.1 exchange over a connection of its own, for tests and benchmarks that talk to a
// service from outside, as a client on another machine would: no client library between them and the
// bytes. A chunked answer is decoded; anything unreadable is status 0.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <exception>
#include <string>

namespace quarvel::test_support {

struct RawAnswer {
  int status = 0;  // 0: no connection, or no readable answer
  std::string body;
};

// `method` `path` to host:port with `body` as JSON; waits at most `timeout_s` for each read.
inline RawAnswer RawExchange(const std::string& host, int port, const std::string& method,
                             const std::string& path, const std::string& body = "", int timeout_s = 30) {
  try {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address(host), static_cast<uint16_t>(port)});
    timeval tv{timeout_s, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const std::string req =
        method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body;
    boost::asio::write(s, boost::asio::buffer(req));
    std::string raw;
    boost::system::error_code ec;
    boost::asio::read(s, boost::asio::dynamic_buffer(raw), ec);
    const size_t head_end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || head_end == std::string::npos) return RawAnswer{};
    std::string payload = raw.substr(head_end + 4);
    if (raw.find("Transfer-Encoding: chunked") < head_end) {
      std::string plain;
      for (size_t at = 0;;) {
        const size_t eol = payload.find("\r\n", at);
        if (eol == std::string::npos) break;
        const size_t n = std::stoul(payload.substr(at, eol - at), nullptr, 16);
        if (n == 0) break;
        plain += payload.substr(eol + 2, n);
        at = eol + 2 + n + 2;
      }
      payload = std::move(plain);
    }
    return RawAnswer{std::stoi(raw.substr(9, 3)), std::move(payload)};
  } catch (const std::exception&) {
    return RawAnswer{};
  }
}

}  // namespace quarvel::test_support
