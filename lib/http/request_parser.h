// The server's incremental request parser: Beast's HTTP/1 grammar, feeding our Request directly (no Beast
// field container in between) and handing body bytes straight into the caller's buffer. Internal to the
// HTTP library (and its fuzz target).
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "lib/http/message.h"
#include "lib/http/message_parser.h"

namespace quarvel::http::internal {

namespace beast = boost::beast;

class RequestParser final : public MessageParser<true> {
 public:
  // Fills `req`'s method, target, version and headers while the head is parsed.
  explicit RequestParser(Request* req) : MessageParser(&req->headers), req_(req) {}

 private:
  void on_request_impl(beast::http::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    req_->method.assign(method.data(), method.size());
    req_->target.assign(target.data(), target.size());
    req_->proto_major = version / 10;
    req_->proto_minor = version % 10;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = beast::http::error::bad_version;
  }

  Request* req_;
};

// What a parsed head asks of the server before the handler runs.
struct HeadCheck {
  int status = 0;  // 0: fine; otherwise answer this status and close
  std::string_view reason;
  // The body is chunked (the parser must have found so too).
  bool chunked = false;
};

// The parser driven over the bytes a connection has read, apart from the socket: each step consumes what
// it can of `in` and tells whether more must be read into it first.

struct HeadStep {
  enum class Kind { kDone, kMore, kFail };
  Kind kind = Kind::kMore;
  int status = 0;  // kFail: the answer (431 head too large, 413 declared body too large, 400)
};
// Parses what `in` holds of a request head. Empty lines before the request line are dropped.
HeadStep ParseHead(RequestParser& parser, beast::flat_buffer& in);

struct BodyStep {
  enum class Kind { kBytes, kMore, kTooLarge, kMalformed };
  Kind kind = Kind::kMore;
  size_t n = 0;             // kBytes: bytes placed in the target; 0 only at the body's end
  beast::error_code error;  // kMalformed: what is wrong
};
// Parses what `in` holds of the body into `dst`. A chunk line that can never end (a bare LF, or more
// than `max_line` bytes) is malformed at once rather than a reason to read more.
BodyStep ParseBody(RequestParser& parser, beast::flat_buffer& in, std::span<char> dst, size_t max_line);

// Completes a request after its head was parsed: splits the target into path, query and host, and checks
// what HTTP/1.1 requires (one Host header, a sane target, a body whose framing can be told). Fills `req`;
// with an absolute-form target the Host header becomes the target's authority.
HeadCheck FinishRequestHead(Request& req);

}  // namespace quarvel::http::internal
