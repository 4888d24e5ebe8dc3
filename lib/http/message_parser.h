// What the server's request parser and the client's response parser share: Beast's HTTP/1 grammar feeding
// header fields straight into our `Headers` (no Beast field container in between) and body bytes straight
// into the reader's buffer. Subclasses handle the start line. Internal to the HTTP library.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "lib/http/message.h"

namespace quarvel::http::internal {

namespace beast = boost::beast;

// Whether the input a chunked body's parser left unparsed, while it waits for the end of a chunk-size line
// or of the trailers, can never end well: a bare LF, behind which the parser would wait for a CRLF for
// ever, or more than `limit` bytes without the line ending.
inline bool StuckChunkLine(std::string_view pending, size_t limit) {
  if (pending.size() > limit) return true;
  for (size_t i = pending.find('\n'); i != std::string_view::npos; i = pending.find('\n', i + 1)) {
    if (i == 0 || pending[i - 1] != '\r') return true;
  }
  return false;
}

template <bool kIsRequest>
class MessageParser : public beast::http::basic_parser<kIsRequest> {
 public:
  explicit MessageParser(Headers* headers) : headers_(headers) {}

  // Where the next body bytes go; `filled()` tells how many arrived since.
  void SetBodyTarget(std::span<char> dst) {
    dst_ = dst;
    filled_ = 0;
  }
  size_t filled() const { return filled_; }

 private:
  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    headers_->Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    return Take(std::string_view(body.data(), body.size()), ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return Take(std::string_view(body.data(), body.size()), ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  size_t Take(std::string_view body, beast::error_code& ec) {
    const size_t room = dst_.size() - filled_;
    const size_t n = body.size() < room ? body.size() : room;
    if (n > 0) std::memcpy(dst_.data() + filled_, body.data(), n);
    filled_ += n;
    // Tells the parser to stop here; the rest stays in the input for the next read.
    if (n < body.size()) ec = beast::http::error::need_buffer;
    return n;
  }

  Headers* headers_;
  std::span<char> dst_;
  size_t filled_ = 0;
};

}  // namespace quarvel::http::internal
