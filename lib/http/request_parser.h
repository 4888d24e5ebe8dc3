// The server's incremental request parser: Beast's HTTP/1 grammar, feeding our Request directly (no Beast
// field container in between) and handing body bytes straight into the caller's buffer. Internal to the
// HTTP library (and its fuzz target).
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "lib/http/message.h"

namespace quarvel::http::internal {

namespace beast = boost::beast;

class RequestParser final : public beast::http::basic_parser<true> {
 public:
  // Fills `req`'s method, target, version and headers while the head is parsed.
  explicit RequestParser(Request* req) : req_(req) {}

  // Where the next body bytes go; `filled()` tells how many arrived since.
  void SetBodyTarget(std::span<char> dst) {
    dst_ = dst;
    filled_ = 0;
  }
  size_t filled() const { return filled_; }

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
  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    req_->headers.Add(std::string_view(name.data(), name.size()),
                      std::string_view(value.data(), value.size()));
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

  Request* req_;
  std::span<char> dst_;
  size_t filled_ = 0;
};

// What a parsed head asks of the server before the handler runs.
struct HeadCheck {
  int status = 0;  // 0: fine; otherwise answer this status and close
  std::string_view reason;
};

// Completes a request after its head was parsed: splits the target into path, query and host, and checks
// what HTTP/1.1 requires (a Host header, a sane target). Fills `req`.
HeadCheck FinishRequestHead(Request& req);

}  // namespace quarvel::http::internal
