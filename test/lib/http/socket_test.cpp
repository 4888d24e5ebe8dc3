#include "lib/http/socket.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <vector>

namespace quarvel::http::internal {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Connects `s` to `ep` as a caller would: at once, or after waiting for the socket on `io`. The error of a
// failed connect; none when it is through.
error_code Connect(asio::io_context& io, Socket& s, const tcp::endpoint& ep, bool registered) {
  error_code ec = s.Open(ep.protocol(), registered);
  if (ec) return ec;
  switch (s.StartConnect(ep, ec)) {
    case Socket::ConnectState::kConnected:
      return {};
    case Socket::ConnectState::kFailed:
      EXPECT_TRUE(ec);
      return ec;
    case Socket::ConnectState::kWaiting:
      break;
  }
  bool done = false;
  s.Writable()([&](std::tuple<error_code> r) {
    ec = std::get<0>(r);
    done = true;
  });
  io.run_for(std::chrono::seconds(5));
  io.restart();
  EXPECT_TRUE(done);
  return ec ? ec : s.ConnectResult();
}

class SocketTest : public ::testing::TestWithParam<bool> {
 protected:
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

// Both ways a socket starts: out of the reactor until it waits, and in it from the start.
INSTANTIATE_TEST_SUITE_P(Registered, SocketTest, ::testing::Bool());

TEST_P(SocketTest, TriesReadsAndWritesInPlace) {
  Socket s(io_.get_executor());
  ASSERT_FALSE(Connect(io_, s, acceptor_.local_endpoint(), GetParam()));
  tcp::socket peer = acceptor_.accept();

  char buf[64];
  auto [ec, n] = s.ReadNow(asio::buffer(buf));
  EXPECT_TRUE(WouldBlock(ec)) << ec.message();
  EXPECT_EQ(n, 0u);

  asio::write(peer, asio::buffer(std::string_view("abc")));
  std::tie(ec, n) = s.ReadNow(asio::buffer(buf));
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string(buf, n), "abc");

  const std::array<asio::const_buffer, 3> parts = {
      asio::buffer(std::string_view("hello")), asio::buffer("", 0), asio::buffer(std::string_view(" world"))};
  EXPECT_EQ(s.WriteNow(parts, ec), 11u);
  EXPECT_FALSE(ec);
  std::string got(11, '\0');
  asio::read(peer, asio::buffer(got));
  EXPECT_EQ(got, "hello world");

  peer.close();
  std::tie(ec, n) = s.ReadNow(asio::buffer(buf));
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_P(SocketTest, FullSocketTakesNothingWithoutError) {
  Socket s(io_.get_executor());
  ASSERT_FALSE(Connect(io_, s, acceptor_.local_endpoint(), GetParam()));
  tcp::socket peer = acceptor_.accept();
  const std::string chunk(64 * 1024, 'x');
  error_code ec;
  size_t total = 0;
  bool full = false;
  for (int i = 0; i < 10000 && !full; ++i) {  // the kernel's buffers hold some megabytes
    const size_t n = s.WriteNow(asio::buffer(chunk), ec);
    ASSERT_FALSE(ec) << ec.message();
    full = n == 0;
    total += n;
  }
  EXPECT_TRUE(full);
  EXPECT_GT(total, 0u);
}

TEST_P(SocketTest, AsynchronousReadJoinsTheReactor) {
  Socket s(io_.get_executor());
  ASSERT_FALSE(Connect(io_, s, acceptor_.local_endpoint(), GetParam()));
  tcp::socket peer = acceptor_.accept();
  char buf[16];
  error_code got_ec = asio::error::would_block;
  size_t got = 0;
  s.async_read_some(asio::buffer(buf), [&](error_code ec, size_t n) {
    got_ec = ec;
    got = n;
  });
  asio::write(peer, asio::buffer(std::string_view("ping")));
  io_.run_for(std::chrono::seconds(5));
  ASSERT_FALSE(got_ec) << got_ec.message();
  EXPECT_EQ(std::string(buf, got), "ping");
  EXPECT_TRUE(s.Lowest().is_open());
}

TEST_P(SocketTest, RefusedConnectFails) {
  tcp::endpoint closed = acceptor_.local_endpoint();
  acceptor_.close();
  Socket s(io_.get_executor());
  EXPECT_EQ(Connect(io_, s, closed, GetParam()), asio::error::connection_refused);
}

TEST(SocketCloseTest, CloseEndsAPendingRead) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Socket s(io.get_executor());
  ASSERT_FALSE(Connect(io, s, acceptor.local_endpoint(), false));
  tcp::socket peer = acceptor.accept();
  char buf[16];
  std::vector<error_code> results;
  s.async_read_some(asio::buffer(buf), [&](error_code ec, size_t) { results.push_back(ec); });
  s.Close();
  io.run_for(std::chrono::seconds(5));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], asio::error::operation_aborted);
  EXPECT_FALSE(s.IsOpen());
}

}  // namespace
}  // namespace quarvel::http::internal
