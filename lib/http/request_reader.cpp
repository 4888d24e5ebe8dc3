#include <boost/beast/http/error.hpp>
#include <string_view>

#include "lib/http/request_parser.h"

namespace quarvel::http::internal {
namespace {

namespace bhttp = beast::http;

std::string_view Text(const beast::flat_buffer& in) {
  return std::string_view(static_cast<const char*>(in.data().data()), in.size());
}

}  // namespace

HeadStep ParseHead(RequestParser& parser, beast::flat_buffer& in) {
  for (;;) {
    // Empty lines before the request line are ignored (some clients send one after a body); a lone CR
    // waits for what follows it.
    const bool at_start = !parser.got_some();
    if (at_start && in.size() > 0) {
      const std::string_view text = Text(in);
      size_t skip = 0;
      while (skip + 1 < text.size() && text[skip] == '\r' && text[skip + 1] == '\n') skip += 2;
      in.consume(skip);
    }
    if (in.size() == 0 || (at_start && in.size() == 1 && Text(in)[0] == '\r')) return {};
    beast::error_code ec;
    const size_t used = parser.put(in.data(), ec);
    in.consume(used);
    if (!ec && parser.is_header_done()) return {.kind = HeadStep::Kind::kDone};
    if (ec && ec != bhttp::error::need_more) {
      const int status = ec == bhttp::error::header_limit ? 431 : ec == bhttp::error::body_limit ? 413 : 400;
      return {.kind = HeadStep::Kind::kFail, .status = status};
    }
    if (ec || used == 0) return {};
  }
}

BodyStep ParseBody(RequestParser& parser, beast::flat_buffer& in, std::span<char> dst, size_t max_line) {
  parser.SetBodyTarget(dst);
  for (;;) {
    size_t used = 0;
    if (in.size() > 0) {
      beast::error_code ec;
      used = parser.put(in.data(), ec);
      in.consume(used);
      if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) {
        if (ec == bhttp::error::body_limit) return {.kind = BodyStep::Kind::kTooLarge};
        return {.kind = BodyStep::Kind::kMalformed, .error = ec};
      }
    }
    if (parser.is_done() || parser.filled() > 0)
      return {.kind = BodyStep::Kind::kBytes, .n = parser.filled()};
    if (used > 0) continue;
    // What is left waits for the end of a chunk line; a line that can never end must not hold the
    // connection until the client gives up.
    if (parser.chunked() && StuckChunkLine(Text(in), max_line)) {
      return {.kind = BodyStep::Kind::kMalformed, .error = bhttp::error::bad_chunk};
    }
    return {};
  }
}

}  // namespace quarvel::http::internal
