#include "lib/http/client/response_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quarvel::http::client_internal {
namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;
using namespace std::string_literals;

// What one feeding of a response gave.
struct ParseOutcome {
  error_code err;  // the first framing error, or put_eof's verdict; none when the message completed
  int status = 0;
  std::string line;     // "HTTP/1.1 200 OK" as rebuilt from the parsed version and status text
  std::string headers;  // "Name: value|Name: value"
  std::string body;
  bool keep_alive = false;
  bool need_eof = false;
  std::string rest;  // bytes left unconsumed after the message
};

bool Fatal(const error_code& ec) {
  return ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer;
}

// Feeds `input` the way the client does: the bytes up to each of `cuts` arrive as one more read and join
// what is still pending; body bytes are taken into a 3-byte target, emptied after every put. When the input
// is all in and the message is not complete, the connection ends (put_eof).
ParseOutcome Feed(std::string_view input, const std::vector<size_t>& cuts, bool head, size_t limit) {
  Response resp;
  ResponseParser parser(&resp);
  parser.header_limit(limit);
  parser.skip(head);
  ParseOutcome out;
  std::string pending;
  char target[3];
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(input.size());
  for (size_t to : ends) {
    pending.append(input.substr(from, to - from));
    from = to;
    while (!parser.is_done()) {
      parser.SetBodyTarget(std::span<char>(target, sizeof(target)));
      error_code ec;
      const size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
      EXPECT_LE(used, pending.size());
      pending.erase(0, used);
      out.body.append(target, parser.filled());
      EXPECT_TRUE(!parser.is_done() || parser.is_header_done());
      if (Fatal(ec)) {
        out.err = ec;
        // A bad message stays bad: what is left is refused too, and nothing of it taken.
        parser.SetBodyTarget(std::span<char>(target, sizeof(target)));
        error_code again;
        const size_t more = parser.put(boost::asio::buffer(pending.data(), pending.size()), again);
        EXPECT_TRUE(Fatal(again)) << again.message();
        EXPECT_EQ(more, 0u);
        EXPECT_EQ(parser.filled(), 0u);
        return out;
      }
      if (ec == bhttp::error::need_more || (used == 0 && parser.filled() == 0)) break;
    }
  }
  out.need_eof = parser.need_eof();
  if (!parser.is_done()) {
    parser.put_eof(out.err);
    if (out.err) return out;
    EXPECT_TRUE(parser.is_done());
  }
  out.status = resp.status;
  out.line = "HTTP/" + std::to_string(resp.proto_major) + "." + std::to_string(resp.proto_minor) + " " +
             resp.status_text;
  for (const auto& f : resp.headers) {
    if (!out.headers.empty()) out.headers += "|";
    out.headers += f.name + ": " + f.value;
  }
  out.keep_alive = parser.keep_alive();
  out.rest = pending + std::string(input.substr(from));
  return out;
}

struct Case {
  const char* name;
  std::string input;
  bool head = false;  // the answer to a HEAD request
  size_t limit = 8192;
  // Expected: an error (nothing else is compared then), or the parsed message.
  bhttp::error err{};
  int status = 0;
  std::string line;
  std::string headers;
  std::string body;
  bool keep_alive = false;
  bool need_eof = false;
  std::string rest;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Feeds the case's input whole, split in two at every byte, and one byte per read; all must agree.
void Check(const Case& c) {
  std::vector<std::vector<size_t>> feeds;
  std::vector<size_t> bytewise;
  for (size_t i = 0; i <= c.input.size(); ++i) {
    feeds.push_back({i});
    bytewise.push_back(i);
  }
  feeds.push_back(bytewise);
  for (const auto& cuts : feeds) {
    SCOPED_TRACE(cuts.size() == 1 ? "split at " + std::to_string(cuts[0]) : "one byte per read"s);
    const ParseOutcome out = Feed(c.input, cuts, c.head, c.limit);
    if (c.err != bhttp::error{}) {
      EXPECT_EQ(out.err, bhttp::make_error_code(c.err)) << out.err.message();
      continue;
    }
    ASSERT_FALSE(out.err) << out.err.message();
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.line, c.line);
    EXPECT_EQ(out.headers, c.headers);
    EXPECT_EQ(out.body, c.body);
    EXPECT_EQ(out.keep_alive, c.keep_alive);
    EXPECT_EQ(out.need_eof, c.need_eof);
    EXPECT_EQ(out.rest, c.rest);
  }
}

constexpr std::string_view kSmallHead = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
const std::string kNext = "HTTP/1.1 200 OK\r\n";  // the start of a following response
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

std::vector<Case> Cases() {
  using E = bhttp::error;
  return {
      // Status lines.
      {.name = "StatusWithReason",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       .status = 200,
       .line = "HTTP/1.1 200 OK",
       .headers = "Content-Length: 0",
       .keep_alive = true},
      {.name = "StatusWithoutReason",
       .input = "HTTP/1.1 404\r\nContent-Length: 2\r\n\r\nno",
       .status = 404,
       .line = "HTTP/1.1 404",
       .headers = "Content-Length: 2",
       .body = "no",
       .keep_alive = true},
      {.name = "StatusReasonWithSpacesAndObsText",
       .input = "HTTP/1.0 503 Service \xc3\xa9 Unavailable\r\nContent-Length: 0\r\n\r\n",
       .status = 503,
       .line = "HTTP/1.0 503 Service \xc3\xa9 Unavailable",
       .headers = "Content-Length: 0"},
      {.name = "VersionTwo", .input = "HTTP/2.0 200 OK\r\n\r\n", .err = E::bad_version},
      {.name = "VersionZeroNine", .input = "HTTP/0.9 200 OK\r\n\r\n", .err = E::bad_version},
      {.name = "VersionLowerCase", .input = "http/1.1 200 OK\r\n\r\n", .err = E::bad_version},
      {.name = "NoSpaceAfterVersion", .input = "HTTP/1.1200 OK\r\n\r\n", .err = E::bad_version},
      {.name = "FourDigitStatus", .input = "HTTP/1.1 2000 OK\r\n\r\n", .err = E::bad_status},
      {.name = "TwoDigitStatus", .input = "HTTP/1.1 20 OK\r\n\r\n", .err = E::bad_status},
      {.name = "ControlInReason", .input = "HTTP/1.1 200 O\x01K\r\n\r\n", .err = E::bad_reason},
      {.name = "BareLfStatusLine",
       .input = "HTTP/1.1 200 OK\nContent-Length: 0\n\n",
       .err = E::bad_line_ending},
      {.name = "BareLfField",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: 0\n\r\n",
       .err = E::bad_line_ending},
      {.name = "BareLfEndOfHead",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\nok",
       .err = E::bad_field},
      {.name = "CrWithoutLfEndOfHead",
       .input = "HTTP/1.1 200 OK\r\n\rX: y\r\n\r\n",
       .err = E::bad_line_ending},

      // Content-Length.
      {.name = "ContentLengthStopsAtTheBodyEnd",
       .input = "HTTP/1.1 200 OK\r\ncontent-length: 11\r\n\r\nhello world" + kNext,
       .status = 200,
       .line = "HTTP/1.1 200 OK",
       .headers = "content-length: 11",
       .body = "hello world",
       .keep_alive = true,
       .rest = kNext},
      {.name = "ContentLengthListOfEqualValues",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: 3 , 3\r\nContent-Length: 3\r\n\r\nabc",
       .status = 200,
       .line = "HTTP/1.1 200 OK",
       .headers = "Content-Length: 3 , 3|Content-Length: 3",
       .body = "abc",
       .keep_alive = true},
      {.name = "ContentLengthListDiffers",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: 3, 4\r\n\r\nabcd",
       .err = E::multiple_content_length},
      {.name = "ContentLengthFieldsDiffer",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       .err = E::multiple_content_length},
      {.name = "ContentLengthNotANumber",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: 3x\r\n\r\nabc",
       .err = E::bad_content_length},
      {.name = "ContentLengthEmptyListItem",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: 3,,3\r\n\r\nabc",
       .err = E::bad_content_length},
      {.name = "ContentLengthSigned",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: +3\r\n\r\nabc",
       .err = E::bad_content_length},
      {.name = "ContentLengthOverflow",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n",
       .err = E::bad_content_length},
      {.name = "ContentLengthThenChunked",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       .err = E::bad_transfer_encoding},
      {.name = "ChunkedThenContentLength",
       .input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
       .err = E::bad_content_length},

      // Chunked bodies.
      {.name = "ChunkedWithExtensionsAndTrailers",
       .input = kChunkedHead + "5;name=\"v\"\r\nhello\r\n1 ;x\r\n \r\nA\r\n0123456789\r\n" +
                "0\r\nX-Trailer: t\r\nX-Other: u\r\n\r\n" + kNext,
       .status = 200,
       .line = "HTTP/1.1 200 OK",
       .headers = "Transfer-Encoding: chunked",
       .body = "hello 0123456789",
       .keep_alive = true,
       .rest = kNext},
      {.name = "ChunkedLastInList",
       .input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, CHUNKED\r\n\r\n2\r\nzz\r\n0\r\n\r\n",
       .status = 200,
       .line = "HTTP/1.1 200 OK",
       .headers = "Transfer-Encoding: gzip, CHUNKED",
       .body = "zz",
       .keep_alive = true},
      {.name = "ChunkedNotLastRunsToEof",
       .input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n2\r\nzz",
       .status = 200,
       .line = "HTTP/1.1 200 OK",
       .headers = "Transfer-Encoding: chunked, gzip",
       .body = "2\r\nzz",
       .need_eof = true},
      {.name = "ChunkSizeOverflow",
       .input = kChunkedHead + "10000000000000000\r\nx\r\n0\r\n\r\n",
       .err = E::bad_chunk},
      {.name = "ChunkSizeNotHex", .input = kChunkedHead + "5g\r\nhello\r\n0\r\n\r\n", .err = E::bad_chunk},
      {.name = "ChunkSizeMissing", .input = kChunkedHead + ";x\r\nhello\r\n0\r\n\r\n", .err = E::bad_chunk},
      {.name = "ChunkSizeBareLf", .input = kChunkedHead + "5\nhello\r\n0\r\n\r\n", .err = E::bad_chunk},
      {.name = "ChunkDataTooLong", .input = kChunkedHead + "3\r\nhello\r\n0\r\n\r\n", .err = E::bad_chunk},
      {.name = "TrailerBareLf", .input = kChunkedHead + "0\r\nX: y\n\r\n", .err = E::bad_chunk},

      // Bodies that end with the connection, and messages cut short.
      {.name = "BodyToEof",
       .input = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\nuntil the end",
       .status = 200,
       .line = "HTTP/1.1 200 OK",
       .headers = "Connection: keep-alive",
       .body = "until the end",
       .need_eof = true},
      {.name = "ContentLengthBodyCut",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       .err = E::partial_message},
      {.name = "ChunkedBodyCut", .input = kChunkedHead + "3\r\nabc\r\n0\r\n", .err = E::partial_message},
      {.name = "HeadCut", .input = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", .err = E::partial_message},

      // Answers without a body, whatever their head says.
      {.name = "AnswerToHead",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" + kNext,
       .head = true,
       .status = 200,
       .line = "HTTP/1.1 200 OK",
       .headers = "Content-Length: 5",
       .keep_alive = true,
       .rest = kNext},
      {.name = "Continue",
       .input = "HTTP/1.1 100 Continue\r\n\r\n" + kNext,
       .status = 100,
       .line = "HTTP/1.1 100 Continue",
       .keep_alive = true,
       .rest = kNext},
      {.name = "NoContent",
       .input = "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n" + kNext,
       .status = 204,
       .line = "HTTP/1.1 204 No Content",
       .headers = "Content-Length: 5",
       .keep_alive = true,
       .rest = kNext},
      {.name = "NotModified",
       .input = "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n" + kNext,
       .status = 304,
       .line = "HTTP/1.1 304 Not Modified",
       .headers = "Transfer-Encoding: chunked",
       .keep_alive = true,
       .rest = kNext},

      // Field lines.
      {.name = "ObsFoldJoinedWithSingleSpaces",
       .input = "HTTP/1.1 200 OK\r\nX-Folded:  a  \r\n  b c\r\n\t\r\n\td\r\nX-Tab: e\tf \r\nContent-Length: "
                "0\r\n\r\n",
       .status = 200,
       .line = "HTTP/1.1 200 OK",
       .headers = "X-Folded: a b c d|X-Tab: e\tf|Content-Length: 0",
       .keep_alive = true},
      {.name = "FoldedContentLength",
       .input = "HTTP/1.1 200 OK\r\nContent-Length:\r\n 2\r\n\r\nok",
       .status = 200,
       .line = "HTTP/1.1 200 OK",
       .headers = "Content-Length: 2",
       .body = "ok",
       .keep_alive = true},
      {.name = "FieldNameWithSpace", .input = "HTTP/1.1 200 OK\r\nX Y: z\r\n\r\n", .err = E::bad_field},
      {.name = "FieldNameSpaceBeforeColon", .input = "HTTP/1.1 200 OK\r\nX : z\r\n\r\n", .err = E::bad_field},
      {.name = "FieldNameEmpty", .input = "HTTP/1.1 200 OK\r\n: z\r\n\r\n", .err = E::bad_field},
      {.name = "FieldWithoutColon", .input = "HTTP/1.1 200 OK\r\nX-Y\r\n\r\n", .err = E::bad_field},
      {.name = "FoldBeforeFirstField", .input = "HTTP/1.1 200 OK\r\n X: y\r\n\r\n", .err = E::bad_field},
      {.name = "NulInValue", .input = "HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n"s, .err = E::bad_value},
      {.name = "DelInValue", .input = "HTTP/1.1 200 OK\r\nX: a\x7f\r\n\r\n", .err = E::bad_value},
      {.name = "ControlAtEndOfLongValue",
       .input = "HTTP/1.1 200 OK\r\nX: 0123456789abcdef\x1f\r\n\r\n",
       .err = E::bad_value},
      {.name = "BareCrInValue", .input = "HTTP/1.1 200 OK\r\nX: a\rb\r\n\r\n", .err = E::bad_value},
      {.name = "ControlInFoldedValue",
       .input = "HTTP/1.1 200 OK\r\nX: a\r\n b\x01\r\n\r\n",
       .err = E::bad_value},

      // Whether the connection may be used again.
      {.name = "Http10WithoutKeepAlive",
       .input = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi",
       .status = 200,
       .line = "HTTP/1.0 200 OK",
       .headers = "Content-Length: 2",
       .body = "hi"},
      {.name = "Http10KeepAlive",
       .input = "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nhi",
       .status = 200,
       .line = "HTTP/1.0 200 OK",
       .headers = "Connection: Keep-Alive|Content-Length: 2",
       .body = "hi",
       .keep_alive = true},
      {.name = "Http10KeepAliveBodyToEof",
       .input = "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\nhi",
       .status = 200,
       .line = "HTTP/1.0 200 OK",
       .headers = "Connection: keep-alive",
       .body = "hi",
       .need_eof = true},
      {.name = "Http11Close",
       .input = "HTTP/1.1 200 OK\r\nConnection: upgrade, CLOSE\r\nContent-Length: 0\r\n\r\n",
       .status = 200,
       .line = "HTTP/1.1 200 OK",
       .headers = "Connection: upgrade, CLOSE|Content-Length: 0"},
      {.name = "Http11CloseInProxyConnection",
       .input = "HTTP/1.1 200 OK\r\nProxy-Connection: close\r\nContent-Length: 0\r\n\r\n",
       .status = 200,
       .line = "HTTP/1.1 200 OK",
       .headers = "Proxy-Connection: close|Content-Length: 0"},
      {.name = "Http10KeepAliveInProxyConnection",
       .input = "HTTP/1.0 200 OK\r\nproxy-connection: keep-alive\r\nContent-Length: 0\r\n\r\n",
       .status = 200,
       .line = "HTTP/1.0 200 OK",
       .headers = "proxy-connection: keep-alive|Content-Length: 0",
       .keep_alive = true},

      // Limits: the head, and lines of a chunked body that could otherwise be waited for forever.
      {.name = "HeadAtTheLimit",
       .input = std::string(kSmallHead) + kNext,
       .limit = kSmallHead.size(),
       .status = 200,
       .line = "HTTP/1.1 200 OK",
       .headers = "Content-Length: 0",
       .keep_alive = true,
       .rest = kNext},
      {.name = "HeadOverTheLimit",
       .input = std::string(kSmallHead),
       .limit = kSmallHead.size() - 1,
       .err = E::header_limit},
      {.name = "EndlessStatusLine",
       .input = "HTTP/1.1 200 " + std::string(300, 'r'),
       .limit = 64,
       .err = E::header_limit},
      {.name = "EndlessFieldLine",
       .input = "HTTP/1.1 200 OK\r\nX: " + std::string(300, 'v'),
       .limit = 64,
       .err = E::header_limit},
      {.name = "EndlessFold",
       .input = "HTTP/1.1 200 OK\r\nX: v\r\n" + std::string(300, ' '),
       .limit = 64,
       .err = E::header_limit},
      {.name = "EndlessChunkSizeLine",
       .input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(300, 'e'),
       .limit = 96,
       .err = E::bad_chunk},
      {.name = "ChunkSizeLineOverTheLimit",
       .input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(100, 'e') +
                "\r\nx\r\n0\r\n\r\n",
       .limit = 96,
       .err = E::bad_chunk},
      {.name = "EndlessTrailerLine",
       .input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: " + std::string(300, 't'),
       .limit = 96,
       .err = E::bad_chunk},
      {.name = "EndlessTrailers",
       .input =
           [] {
             std::string s = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n";
             for (int i = 0; i < 40; ++i) s += "T: v\r\n";
             return s;
           }(),
       .limit = 96,
       .err = E::bad_chunk},
      // A Transfer-Encoding of any kind, then a Content-Length: refused like the other order.
      {.name = "TransferEncodingThenContentLength",
       .input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nhi",
       .err = E::bad_content_length},
      // A refused message stays refused when the rest is offered again.
      {.name = "ContentLengthListAfterDifferentLength",
       .input = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 3, 3\r\n\r\nabc",
       .err = E::multiple_content_length},
      // "close" ends an HTTP/1.0 connection even next to "keep-alive", as it does for HTTP/1.1.
      {.name = "Http10KeepAliveAndClose",
       .input = "HTTP/1.0 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 0\r\n\r\n",
       .status = 200,
       .line = "HTTP/1.0 200 OK",
       .headers = "Connection: keep-alive, close|Content-Length: 0"},
      {.name = "StatusBelow100", .input = "HTTP/1.1 099 Odd\r\n\r\n", .err = E::bad_status},
      {.name = "ChunkSizeWithTrailingText",
       .input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5 x\r\nhello\r\n0\r\n\r\n",
       .err = E::bad_chunk},
      {.name = "ChunkedTwice",
       .input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
       .err = E::bad_transfer_encoding},
  };
}

class ResponseParserTest : public testing::TestWithParam<Case> {};

TEST_P(ResponseParserTest, ParsesAtEverySplit) { Check(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cases, ResponseParserTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// The word-at-a-time checks against the byte tables: every byte value at every place of texts of every
// length that takes the short, the word and the overlapping paths, among bytes that keep to the word path
// ('a') and bytes that leave it for the byte loop while valid ('_' in a name, a tab in a value).
TEST(TextChecksTest, AgreeWithTheByteTables) {
  for (const char filler : {'a', '_', '\t'}) {
    for (size_t len = 1; len <= 19; ++len) {
      for (size_t at = 0; at < len; ++at) {
        for (int b = 0; b < 256; ++b) {
          std::string text(len, filler);
          text[at] = static_cast<char>(b);
          bool token = true;
          bool field = true;
          for (const char ch : text) {
            const auto c = static_cast<unsigned char>(ch);
            token = token && kTokenChars[c];
            field = field && (c >= 0x20 || c == '\t') && c != 0x7f;
          }
          const char* end = text.data() + text.size();
          ASSERT_EQ(ValidTokenText(text.data(), end), token) << "byte " << b << " at " << at << " of " << len;
          ASSERT_EQ(ValidFieldText(text.data(), end), field) << "byte " << b << " at " << at << " of " << len;
        }
      }
    }
  }
  EXPECT_FALSE(ValidTokenText(nullptr, nullptr));
  EXPECT_TRUE(ValidFieldText(nullptr, nullptr));
}

}  // namespace
}  // namespace quarvel::http::client_internal
