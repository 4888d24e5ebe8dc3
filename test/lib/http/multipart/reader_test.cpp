/*
 * Tests the streaming multipart reader on good, broken and oversized bodies. A fake source feeds
 * the text in pieces of a chosen size, so that boundaries and headers get cut at awkward places.
 * Helper coroutines pull part after part, draining each before asking for the next, and gather
 * contents and the first error for comparison. Further tests drive the reader directly to check
 * the byte cap, how much it buffers, the skipping of unread parts, and how the boundary is taken
 * from a Content-Type.
 */
#include "lib/http/multipart/reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace quarvel::http::multipart {
namespace {

using ::testing::HasSubstr;

// Hands out its text in pieces of at most `chunk` bytes, as a slow network would.
class ChunkedSource final : public BodySource {
 public:
  // A chunk of 0 would make each read return 0, which the tests below take as the end of the data.
  ChunkedSource(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  asio::awaitable<Result<size_t>> Read(std::span<char> buf) override {
    // The smallest of the three wins: room in the buffer, the piece size, and what is left. Once
    // pos_ reaches the end this gives 0, which is how the end of the body is signalled.
    const size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  // How much has been drawn from the source so far; the streaming test compares this with what the
  // caller has received.
  size_t pos() const { return pos_; }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

template <typename T>
T RunTask(asio::awaitable<T> task) {
  // run() drives the task on this thread and returns when it is done, so get() must come after it;
  // the other way round it would wait forever. An exception in the task is thrown again by get().
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return f.get();
}

struct GotPart {
  std::string name;
  std::string file;
  std::string content_type;
  std::string content;
  // Lets the tests compare whole lists of parts with a single EXPECT_EQ.
  bool operator==(const GotPart&) const = default;
};

// What a body yielded: the parts read to their end and, if reading stopped early, the error text.
// A part whose content breaks off isn't in the list.
struct Outcome {
  std::vector<GotPart> parts;
  std::string error;
};

// Body is held by reference and must outlive the task; the boundary and limits are copied into the
// coroutine. A null part marks the regular end and leaves the error empty.
asio::awaitable<Outcome> ReadAll(Body& body, std::string boundary, Limits limits) {
  Outcome out;
  Reader reader(body, std::move(boundary), limits);
  for (;;) {
    auto part = co_await reader.NextPart();
    if (!part.ok()) {
      out.error = part.error().Text();
      // Errors stay.
      auto again = co_await reader.NextPart();
      EXPECT_FALSE(again.ok());
      // A failed EXPECT doesn't stop the coroutine, so the error is read only after checking
      // again. ASSERT can't be used here, because it expands to a plain return, which a coroutine
      // doesn't allow.
      if (!again.ok()) {
        EXPECT_EQ(again.error().Text(), out.error);
      }
      co_return out;
    }
    if (*part == nullptr) co_return out;
    GotPart got{(*part)->FormName(), (*part)->FileName(), std::string((*part)->headers().Get("Content-Type")),
                ""};
    // Five bytes are fewer than the seven of "--b0und", so longer content takes several reads and
    // no read could return a whole delimiter at once.
    char buf[5];
    for (;;) {
      auto n = co_await (*part)->Read(std::span<char>(buf));
      if (!n.ok()) {
        out.error = n.error().Text();
        co_return out;
      }
      // Zero bytes end this part only; the outer loop then asks for the next one.
      if (*n == 0) break;
      got.content.append(buf, *n);
    }
    out.parts.push_back(std::move(got));
  }
}

// The boundary is fixed, so every body in the table has to use "b0und".
Outcome Parse(const std::string& data, size_t chunk, Limits limits = {}) {
  Body body(std::make_unique<ChunkedSource>(data, chunk), data.size());
  return RunTask(ReadAll(body, "b0und", limits));
}

TEST(MultipartReaderTest, WellFormedAndMalformedBodies) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<GotPart> want;
    std::string error;  // substring; empty: no error
    // The defaults apply unless a case sets a limit of its own.
    Limits limits = {};
  };
  // A case with an error can still list parts: those finished before the failure must be
  // delivered, as with the "x" whose closing boundary line is cut off. Among the file names,
  // filename* beats filename, ".." leaves no name at all, and a part that isn't form-data has
  // neither name nor file name. The long header takes 8 + 100 bytes against a limit of 64, and
  // without a line end it must still be reported as too large, not as a truncated body.
  const std::vector<Case> cases = {
      {"fields and a file, with preamble and epilogue",
       "ignored preamble\r\n--b0und\r\n"
       "Content-Disposition: form-data; name=\"field\"\r\n\r\nvalue\r\n"
       "--b0und\r\n"
       "Content-Disposition: form-data; name=\"uploadfile\"; filename=\"archive.zip\"\r\n"
       "Content-Type: application/zip\r\n\r\nPK\x03\x04\r\nbinary\r\n"
       "--b0und--\r\nepilogue",
       {{"field", "", "", "value"},
        {"uploadfile", "archive.zip", "application/zip", "PK\x03\x04\r\nbinary"}}},
      {"no parts", "--b0und--\r\n", {}},
      {"part without headers and empty content", "--b0und\r\n\r\n\r\n--b0und--", {{"", "", "", ""}}},
      {"boundary-like text inside content",
       "--b0und\r\n\r\na\r\n--b0undX\r\n-- b0und\n--b0und-x\r\n--b0und--",
       {{"", "", "", "a\r\n--b0undX\r\n-- b0und\n--b0und-x"}}},
      {"padding after the boundary", "--b0und \t\r\n\r\nx\r\n--b0und--", {{"", "", "", "x"}}},
      {"file names lose their directories",
       "--b0und\r\nContent-Disposition: form-data; name=a; filename=\"../../etc/passwd\"\r\n\r\n\r\n"
       "--b0und\r\nContent-Disposition: form-data; name=\"b\\\"q\"; "
       "filename=\"C:\\\\dir\\\\f.txt\"\r\n\r\n\r\n"
       "--b0und\r\nContent-Disposition: form-data; name=c; filename*=UTF-8''%e2%82%ac.txt; "
       "filename=x\r\n\r\n\r\n"
       "--b0und\r\nContent-Disposition: attachment; name=d; filename=\"..\"\r\n\r\n\r\n"
       "--b0und--",
       {{"a", "passwd", "", ""},
        {"b\"q", "f.txt", "", ""},
        {"c", "\xe2\x82\xac.txt", "", ""},
        {"", "", "", ""}}},
      {"empty body", "", {}, "multipart: body ends before the first boundary"},
      {"no boundary line", "just text\r\n", {}, "multipart: body ends before the first boundary"},
      {"body ends inside content", "--b0und\r\n\r\npartial", {}, "unexpected end of body in part content"},
      {"body ends right after a delimiter",
       "--b0und\r\n\r\nx\r\n--b0und",
       {{"", "", "", "x"}},
       "unexpected end of body in boundary line"},
      {"body ends inside headers",
       "--b0und\r\nContent-Type: text/pl",
       {},
       "unexpected end of body in part headers"},
      {"bare line feed after the boundary",
       "--b0und\n\r\nx\r\n--b0und--",
       {},
       "multipart: malformed boundary line"},
      {"junk after the boundary padding",
       "--b0und  junk\r\n\r\n--b0und--",
       {},
       "multipart: malformed boundary line"},
      {"header without colon",
       "--b0und\r\nNoColon\r\n\r\nx\r\n--b0und--",
       {},
       "multipart: malformed part header line"},
      {"folded header line",
       "--b0und\r\nA: b\r\n c\r\n\r\nx\r\n--b0und--",
       {},
       "multipart: malformed part header line"},
      {"header block over its limit",
       "--b0und\r\nX-Long: " + std::string(100, 'v') + "\r\n\r\nx\r\n--b0und--",
       {},
       "part header block larger than 64 bytes",
       Limits{.max_part_header_bytes = 64}},
      {"header block without line end over its limit",
       "--b0und\r\nX-Long: " + std::string(100, 'v'),
       {},
       "part header block larger than 64 bytes",
       Limits{.max_part_header_bytes = 64}},
      {"too many parts",
       "--b0und\r\n\r\n1\r\n--b0und\r\n\r\n2\r\n--b0und\r\n\r\n3\r\n--b0und--",
       {{"", "", "", "1"}, {"", "", "", "2"}},
       "too many parts (more than 2)",
       Limits{.max_parts = 2}},
  };
  for (const Case& c : cases) {
    // One byte at a time cuts every delimiter at every position, three at a time cuts at uneven
    // places, and the last size leaves the reader's own buffer as the limit. The outcome must not
    // depend on it.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      SCOPED_TRACE(testing::Message() << c.name << ", read " << chunk << " bytes at a time");
      const Outcome got = Parse(c.body, chunk, c.limits);
      EXPECT_EQ(got.parts, c.want);
      if (c.error.empty()) {
        EXPECT_EQ(got.error, "");
      } else {
        EXPECT_THAT(got.error, HasSubstr(c.error));
      }
    }
  }
}

TEST(MultipartReaderTest, BodySizeCapCountsEveryByte) {
  // 11 bytes of opening, 100 of content and 11 of closing make 122. A cap of 122 passes and one of
  // 121 fails, so boundary lines count as well as content.
  const std::string body = "--b0und\r\n\r\n" + std::string(100, 'x') + "\r\n--b0und--";
  const Outcome fits = Parse(body, 7, {.max_body_bytes = body.size()});
  EXPECT_EQ(fits.error, "");
  ASSERT_EQ(fits.parts.size(), 1u);

  Body over(std::make_unique<ChunkedSource>(body, 7), body.size());
  RunTask([&]() -> asio::awaitable<void> {
    // The reader is used directly here because the test needs its byte count after the failure.
    Reader reader(over, "b0und", {.max_body_bytes = body.size() - 1});
    auto part = co_await reader.NextPart();
    EXPECT_TRUE(part.ok());
    // The first part's content was never read, so this call has to run through it to find the next
    // boundary, and meets the cap on the way.
    auto rest = co_await reader.NextPart();
    EXPECT_FALSE(rest.ok());
    if (rest.ok()) co_return;
    // The error carries its own text with the limit in it, yet still has to be recognised as
    // BodyTooLarge.
    EXPECT_TRUE(Is(rest.error(), BodyTooLarge())) << rest.error().Text();
    EXPECT_EQ(rest.error().Text(), fmt::format("multipart: body larger than {} bytes", body.size() - 1));
    // The reader may go at most one byte past the cap, just enough to know that the body is too
    // long.
    EXPECT_LE(reader.BytesRead(), body.size());
  }());
}

// Reads the one part of `body` and returns its content, noting how far the reader ran ahead of the caller.
asio::awaitable<std::string> ReadOnlyPart(Body& body, const ChunkedSource& source, size_t& max_ahead) {
  Reader reader(body, "b0und");
  auto part = co_await reader.NextPart();
  EXPECT_TRUE(part.ok() && *part != nullptr);
  if (!part.ok() || *part == nullptr) co_return "";
  std::string got;
  char buf[1000];
  for (;;) {
    auto n = co_await (*part)->Read(std::span<char>(buf));
    EXPECT_TRUE(n.ok());
    if (!n.ok() || *n == 0) break;
    got.append(buf, *n);
    // The difference covers the header block as well as buffered content. It can't wrap below
    // zero, since every byte received was drawn from the source first.
    max_ahead = std::max(max_ahead, source.pos() - got.size());
  }
  // With the content drained, the closing boundary has to give a null part and not an error.
  auto end = co_await reader.NextPart();
  EXPECT_TRUE(end.ok() && *end == nullptr);
  co_return got;
}

TEST(MultipartReaderTest, StreamsLargeContentThroughASmallBuffer) {
  // A fixed seed gives the same content in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Random bytes with line ends and dashes sprinkled in, so partial delimiters straddle reads.
  std::string content(300 * 1024, '\0');
  const char alphabet[] = "\r\n-b0und";
  // The -1 leaves out the terminating NUL, so eight characters remain, all of them taken from the
  // delimiter. A full "\r\n--b0und" needs nine in the right order, about one chance in 134 million
  // at each position, so near misses abound while a real one is very unlikely.
  for (char& c : content) c = alphabet[rng() % (sizeof(alphabet) - 1)];
  const std::string body =
      "--b0und\r\nContent-Disposition: form-data; name=\"uploadfile\"; filename=\"big.zip\"\r\n\r\n" +
      content + "\r\n--b0und--\r\n";
  auto owned = std::make_unique<ChunkedSource>(body, 4096);
  // Body takes over the source, so this plain pointer is kept for reading the position; it is good
  // only while b lives.
  ChunkedSource* source = owned.get();
  Body b(std::move(owned), body.size());
  // The content is 300 KiB and the bound below 80 KiB, so a reader that gathered the whole part
  // first would fail.
  size_t max_ahead = 0;
  const std::string got = RunTask(ReadOnlyPart(b, *source, max_ahead));
  // A plain boolean check keeps a failure from printing both 300 KiB strings.
  EXPECT_TRUE(got == content) << "content differs";
  // The reader never runs far ahead of what the caller has taken.
  EXPECT_LT(max_ahead, 80u * 1024);
}

TEST(MultipartReaderTest, UnreadContentIsSkipped) {
  const std::string body =
      "--b0und\r\nContent-Disposition: form-data; name=\"skipped\"\r\n\r\n" + std::string(50000, 's') +
      "\r\n--b0und\r\nContent-Disposition: form-data; name=\"kept\"\r\n\r\nk\r\n--b0und--";
  Body b(std::make_unique<ChunkedSource>(body, 999), body.size());
  RunTask([&]() -> asio::awaitable<void> {
    Reader reader(b, "b0und");
    auto first = co_await reader.NextPart();
    EXPECT_TRUE(first.ok() && *first != nullptr && (*first)->FormName() == "skipped");
    // Asking for the next part without reading the first must discard its 50000 bytes, which
    // arrive in pieces of at most 999.
    auto second = co_await reader.NextPart();
    EXPECT_TRUE(second.ok() && *second != nullptr);
    if (!second.ok() || *second == nullptr) co_return;
    EXPECT_EQ((*second)->FormName(), "kept");
    auto content = co_await (*second)->AsBody().ReadAll();
    // An error in reading shows up as "?" and so as an ordinary mismatch.
    EXPECT_EQ(content.value_or("?"), "k");
  }());
}

TEST(MultipartReaderTest, BoundaryFromContentType) {
  struct Case {
    std::string content_type;
    std::string boundary;  // empty: an error containing `error`
    std::string error;
  };
  // The type and the parameter name ignore case, and a quoted value may contain spaces, though not
  // at its end. A value of 71 characters is one over the maximum. The escaped quote parses as part
  // of the value but isn't allowed in a boundary.
  const std::vector<Case> cases = {
      {"multipart/form-data; boundary=abc123", "abc123", ""},
      {"Multipart/Form-Data ; Boundary = \"with space:and=more?\"", "with space:and=more?", ""},
      {"multipart/mixed; charset=utf-8; boundary=x-y_z", "x-y_z", ""},
      {"text/plain; boundary=abc", "", "not multipart"},
      {"multipart/form-data", "", "no boundary parameter"},
      {"multipart/form-data; boundary=", "", "not multipart"},
      {"multipart/form-data; boundary=\"unterminated", "", "not multipart"},
      {"multipart/form-data; boundary=" + std::string(71, 'a'), "", "1 to 70 characters"},
      {"multipart/form-data; boundary=\"a\\\"b\"", "", "invalid character"},
      {"multipart/form-data; boundary=\"trailing \"", "", "invalid character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    auto got = BoundaryFromContentType(c.content_type);
    if (c.boundary.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.error().Text(), HasSubstr(c.error));
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.boundary);
    }
  }
}

// ForRequest is stricter than BoundaryFromContentType: multipart/related has a usable boundary
// here and is still refused, since only form-data will do.
TEST(MultipartReaderTest, ForRequestWantsAFormContentType) {
  Request req;
  req.headers.Set("Content-Type", "multipart/related; boundary=abc");
  auto rejected = Reader::ForRequest(req);
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error().Text(), "multipart: request Content-Type isn't multipart/form-data");

  // Set replaces the earlier value, so the same request now qualifies.
  req.headers.Set("Content-Type", "multipart/form-data; boundary=abc");
  req.body = Body::FromString("--abc\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n--abc--\r\n");
  auto reader = Reader::ForRequest(req);
  ASSERT_TRUE(reader.ok()) << reader.error().Text();
  RunTask([&]() -> asio::awaitable<void> {
    auto part = co_await (*reader)->NextPart();
    EXPECT_TRUE(part.ok() && *part != nullptr && (*part)->FormName() == "f");
  }());
}

}  // namespace
}  // namespace quarvel::http::multipart
