/*
 * Checks that a request parses to the same result whether its bytes come all at once or in small
 * pieces. Drive plays the connection: it asks ParseHead, and then ParseBody, for a step, and adds
 * more of the wire only when that step can't go on. One parser and one buffer serve both loops, so
 * body bytes that arrived along with the head are still there for the body loop. The table test
 * runs each wire at several piece sizes against a single expected Outcome.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/http/request_parser.h"

namespace quarvel::http::internal {
namespace {

// What the parser made of a request: the head's outcome and the body as read through a small target.
struct Outcome {
  std::string head;  // "GET /x" once the head is done, "fail 400" when refused, "more" when incomplete
  std::string body;
  std::string end;  // "end", "more", "too large", "malformed", or "" when the head did not finish
  bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show both outcomes when
// EXPECT_EQ fails.
void PrintTo(const Outcome& o, std::ostream* os) { *os << o.head << " | " << o.body << " | " << o.end; }

// Feeds `wire` in pieces of `step` bytes (0: whole), as reads from a socket would bring it.
Outcome Drive(const std::string& wire, size_t step) {
  Request req;
  RequestParser parser(&req);
  parser.header_limit(256);
  // With a limit of 16, "hello world" (11 bytes) fits. A Content-Length of 17 is refused with the
  // head as 413, while a chunk of hex 11, also 17 bytes, is only found too large in the body loop.
  parser.body_limit(uint64_t{16});
  beast::flat_buffer in;
  size_t fed = 0;
  auto feed = [&] {
    if (fed == wire.size()) return false;
    // The last piece may be short: 5 bytes at step 2 go in as 2, 2 and 1.
    const size_t n = step == 0 ? wire.size() - fed : std::min(step, wire.size() - fed);
    auto buf = in.prepare(n);
    std::memcpy(buf.data(), wire.data() + fed, n);
    in.commit(n);
    fed += n;
    return true;
  };
  Outcome out;
  for (;;) {
    const HeadStep h = ParseHead(parser, in);
    if (h.kind == HeadStep::Kind::kFail) {
      out.head = "fail " + std::to_string(h.status);
      return out;
    }
    if (h.kind == HeadStep::Kind::kDone) break;
    if (!feed()) {
      out.head = "more";
      return out;
    }
  }
  out.head = req.method + " " + req.target;
  parser.eager(true);
  // Smaller than the test bodies, so "hello world" needs at least four reads and has to be put
  // together in out.body.
  char target[3];
  for (;;) {
    const BodyStep b = ParseBody(parser, in, std::span<char>(target), 64);
    switch (b.kind) {
      case BodyStep::Kind::kBytes:
        out.body.append(target, b.n);
        // Zero bytes must end the loop, or it could spin without feeding. If the parser isn't done
        // by then, the odd end text matches no expected outcome and the case fails.
        if (b.n == 0 || parser.is_done()) {
          out.end = parser.is_done() ? "end" : "zero bytes before the end";
          return out;
        }
        break;
      case BodyStep::Kind::kTooLarge:
        out.end = "too large";
        return out;
      case BodyStep::Kind::kMalformed:
        out.end = "malformed";
        return out;
      case BodyStep::Kind::kMore:
        if (!feed()) {
          out.end = "more";
          return out;
        }
        break;
    }
  }
}

TEST(RequestReaderTest, SameOutcomeHoweverTheBytesArrive) {
  const std::string post = "POST /p HTTP/1.1\r\nHost: h\r\n";
  struct Case {
    std::string wire;
    Outcome want;
  };
  const std::vector<Case> cases = {
      {"GET /a HTTP/1.1\r\nHost: h\r\n\r\n", {"GET /a", "", "end"}},
      {"\r\n\r\nGET /a HTTP/1.1\r\nHost: h\r\n\r\n", {"GET /a", "", "end"}},
      {post + "Content-Length: 11\r\n\r\nhello world", {"POST /p", "hello world", "end"}},
      {post + "Content-Length: 11\r\n\r\nhello", {"POST /p", "hello", "more"}},
      {post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=y\r\n world\r\n0\r\nT: 1\r\n\r\n",
       {"POST /p", "hello world", "end"}},
      {post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", {"POST /p", "hello", "more"}},
      {post + "Transfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n", {"POST /p", "", "malformed"}},
      {post + "Transfer-Encoding: chunked\r\n\r\n" + std::string(80, '1'), {"POST /p", "", "malformed"}},
      {post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", {"POST /p", "", "malformed"}},
      {post + "Transfer-Encoding: chunked\r\n\r\n11\r\n" + std::string(17, 'a') + "\r\n0\r\n\r\n",
       {"POST /p", "", "too large"}},
      {post + "Content-Length: 17\r\n\r\n", {"fail 413", "", ""}},
      {"GET / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n", {"fail 431", "", ""}},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", {"fail 400", "", ""}},
      {"\r", {"more", "", ""}},
  };
  for (const Case& c : cases) {
    // Step 1 splits every CRLF and chunk size line.
    for (size_t step : {size_t{0}, size_t{1}, size_t{2}, size_t{7}}) {
      SCOPED_TRACE(testing::Message() << c.wire << " in pieces of " << step);
      EXPECT_EQ(Drive(c.wire, step), c.want);
    }
  }
}

}  // namespace
}  // namespace quarvel::http::internal
