/*
 * Pins the exact bytes that EncodeHead and AppendBodyPart append to a string, and the framing
 * decision EncodeHead returns, with no connection involved. Heads are compared whole, so field
 * order, spelling and the closing blank line all count. A generated Date varies from run to run,
 * so WithoutDate cuts it out first; a Date supplied among the fields is compared as it stands.
 */
#include "lib/http/response_encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel::http::internal {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The head without its Date line, which must be there once.
std::string WithoutDate(const std::string& head) {
  // The leading CRLF ties the match to a line start, so a field such as X-Date does not count.
  const size_t at = head.find("\r\nDate: ");
  EXPECT_NE(at, std::string::npos) << head;
  // EXPECT_NE does not stop the function. Going on with npos would wrap at + 2 to 1 and return the
  // head with its tail repeated.
  if (at == std::string::npos) return head;
  EXPECT_EQ(head.find("\r\nDate: ", at + 1), std::string::npos) << head;
  // Skips the CRLF before Date to find the one ending that line, so one of the two stays:
  // "A\r\nDate: x\r\nB" becomes "A\r\nB".
  const size_t end = head.find("\r\n", at + 2);
  return head.substr(0, at) + head.substr(end);
}

TEST(ResponseEncoderTest, HeadAndFraming) {
  struct Case {
    std::string name;
    Fields fields;
    HeadParams params;
    std::string head;  // without the Date line
    bool chunked;
    // Set only when the handler's own Content-Length is used; a length taken from a finished body
    // leaves it empty.
    std::optional<uint64_t> declared;
    // Stays false when only keep_alive = false brings "Connection: close", since the caller passed
    // that in itself.
    bool close;
  };
  // A complete body of 5 bytes, which lets the encoder state a length; without final, the body
  // counts as streamed.
  const HeadParams done{.final = true, .written = 5};
  const std::vector<Case> cases = {
      {"finished body: its length",
       {{"X-A", "1"}},
       done,
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 5\r\n\r\n",
       false,
       std::nullopt,
       false},
      {"streamed body: chunked",
       {},
       {},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       true,
       std::nullopt,
       false},
      {"streamed to HTTP/1.0: ends with the connection",
       {},
       {.proto_minor = 0},
       "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n",
       false,
       std::nullopt,
       true},
      {"HTTP/1.0 kept alive",
       {},
       {.proto_minor = 0, .final = true, .written = 2},
       "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\n",
       false,
       std::nullopt,
       false},
      {"declared length",
       {{"content-length", "10"}},
       {},
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
       false,
       10,
       false},
      {"codings before chunked, no length beside them",
       {{"Transfer-Encoding", "gzip"}, {"Content-Length", "5"}},
       done,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       true,
       std::nullopt,
       false},
      {"codings to HTTP/1.0",
       {{"Transfer-Encoding", "gzip"}},
       {.proto_minor = 0, .final = true, .written = 5},
       "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n",
       false,
       std::nullopt,
       true},
      {"handler asks to close",
       {{"Connection", "close"}},
       done,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n",
       false,
       std::nullopt,
       true},
      {"client does not keep alive",
       {},
       {.final = true, .written = 5, .keep_alive = false},
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n",
       false,
       std::nullopt,
       false},
      {"no body for 204",
       {{"Content-Length", "3"}},
       {.status = 204, .final = true},
       "HTTP/1.1 204 No Content\r\n\r\n",
       false,
       std::nullopt,
       false},
      {"HEAD with nothing written declares nothing",
       {},
       {.is_head = true, .final = true},
       "HTTP/1.1 200 OK\r\n\r\n",
       false,
       std::nullopt,
       false},
      {"101 keeps its Connection field",
       {{"Connection", "Upgrade"}, {"Upgrade", "ws"}},
       {.status = 101},
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: ws\r\n\r\n",
       false,
       std::nullopt,
       false},
      {"fields that cannot be sent",
       {{"Bad Name", "x"}, {"X-Split", "a\r\nInjected: 1"}},
       {.status = 599, .final = true},
       "HTTP/1.1 599 status code 599\r\nX-Split: a  Injected: 1\r\nContent-Length: 0\r\n\r\n",
       false,
       std::nullopt,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Headers fields;
    for (const auto& [n, v] : c.fields) fields.Add(n, v);
    // The prefix shows that EncodeHead appends and leaves earlier output alone.
    std::string out = "kept:";
    const HeadFraming f = EncodeHead(fields, c.params, out);
    EXPECT_EQ(WithoutDate(out), "kept:" + c.head);
    EXPECT_EQ(f.chunked, c.chunked);
    EXPECT_EQ(f.declared, c.declared);
    EXPECT_EQ(f.close, c.close);
  }

  // A supplied Date must suppress the generated one, so the whole head is compared.
  Headers dated;
  dated.Add("Date", "Thu, 01 Jan 1970 00:00:00 GMT");
  std::string out;
  EncodeHead(dated, done, out);
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\nContent-Length: 5\r\n\r\n");
}

// Names are checked several bytes at a time: a byte that cannot stand in a name leaves the field out
// wherever it sits, in names of every length; any other byte keeps it.
TEST(ResponseEncoderTest, FieldNamesWithEveryByteAnywhere) {
  // Length 17 leaves one byte over after blocks of 8 or 16, so the leftover path is covered too.
  for (size_t len = 1; len <= 17; ++len) {
    for (size_t at = 0; at < len; ++at) {
      for (int b = 0; b < 256; ++b) {
        std::string name(len, 'x');
        name[at] = static_cast<char>(b);
        // Compared as int: in a signed char, bytes from 0x80 up would be negative and wrongly
        // count as bad.
        const bool bad = b <= ' ' || b == ':' || b == 0x7f;
        Headers fields;
        fields.Add(name, "v");
        std::string out;
        EncodeHead(fields, {.status = 204}, out);
        ASSERT_EQ(out.find("\r\n" + name + ": v\r\n") == std::string::npos, bad)
            << "byte " << b << " at " << at << " of " << len;
      }
    }
  }
}

TEST(ResponseEncoderTest, BodyParts) {
  std::string out;
  // An empty part must add nothing, because a chunk of size 0 would end the body.
  AppendBodyPart(out, "", true);
  EXPECT_EQ(out, "");
  // Chunk sizes are hexadecimal: 26 bytes give "1a".
  AppendBodyPart(out, std::string(26, 'a'), true);
  AppendBodyPart(out, "bc", false);
  EXPECT_EQ(out, "1a\r\n" + std::string(26, 'a') + "\r\nbc");
}

}  // namespace
}  // namespace quarvel::http::internal
