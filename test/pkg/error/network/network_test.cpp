/*
 * Tests the network error type: the text of a failed operation, how Adapter finds such an error in
 * a chain, and its answers on dial failures and time-outs. Errors are built from errno values,
 * with no socket involved.
 */
#include "pkg/error/network/network.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace quarvel::error::network {
namespace {

std::error_code Errno(int e) { return std::error_code(e, std::system_category()); }

// The system call name stands between address and cause when given. An empty address is left out
// together with its space.
TEST(NetworkErrorTest, OperationErrorText) {
  EXPECT_EQ(MakeNetOpError("dial", "tcp", "10.0.0.1:80", Errno(ECONNREFUSED), false, "connect").Text(),
            "dial tcp 10.0.0.1:80: connect: connection refused");
  EXPECT_EQ(MakeNetOpError("read", "tcp", "", Errno(ECONNRESET)).Text(),
            "read tcp: connection reset by peer");
}

TEST(NetworkErrorTest, AdapterFindsTheNetworkErrorInTheChain) {
  EXPECT_FALSE(Adapter(quarvel::Error()));
  // The text reads like a dial failure, but Adapter goes by the type of the error, not by its
  // words.
  EXPECT_FALSE(Adapter(Errorf("proxy: {}", New("dial tcp: refused"))));

  quarvel::Error op = MakeNetOpError("dial", "tcp", "10.0.0.1:80", Errno(ECONNREFUSED));
  std::optional<Error> found = Adapter(Errorf("error proxying request: {}", op));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Text(), op.Text());
}

TEST(NetworkErrorTest, DialAndTimeoutQuestions) {
  struct Case {
    std::string name;
    quarvel::Error err;
    bool dial;
    bool timeout;
  };
  // The two questions are independent: a dial may time out or not, and so may a read. A time-out
  // shows either through the flag passed last, as with EAGAIN, or through the errno alone, as with
  // ETIMEDOUT. Wrapping changes neither answer.
  const Case cases[] = {
      {"refused dial", MakeNetOpError("dial", "tcp", "10.0.0.1:80", Errno(ECONNREFUSED)), true, false},
      // The kernel gave up on the connect: a time-out although the error does not say so itself.
      {"dial ETIMEDOUT", MakeNetOpError("dial", "tcp", "10.0.0.1:80", Errno(110)), true, true},
      {"read past deadline", MakeNetOpError("read", "tcp", "10.0.0.1:80", Errno(EAGAIN), true), false, true},
      {"write EPIPE", MakeNetOpError("write", "tcp", "10.0.0.1:80", Errno(EPIPE)), false, false},
      {"read ETIMEDOUT", MakeNetOpError("read", "tcp", "10.0.0.1:80", Errno(ETIMEDOUT)), false, true},
      {"i/o timeout", MakeTimeoutError(), false, true},
      {"wrapped dial", Errorf("round trip: {}", MakeNetOpError("dial", "tcp", "a:1", Errno(EHOSTUNREACH))),
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Error> net = Adapter(c.err);
    ASSERT_TRUE(net);
    EXPECT_EQ(net->IsDialError(), c.dial);
    EXPECT_EQ(net->IsTimeoutError(), c.timeout);
  }
}

}  // namespace
}  // namespace quarvel::error::network
