// The client's incremental response parser: Beast's HTTP/1 grammar feeding our Response directly and
// handing body bytes straight into the reader's buffer. Internal to the client.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "lib/http/transport.h"

namespace quarvel::http::client_internal {

namespace beast = boost::beast;

class ResponseParser final : public beast::http::basic_parser<false> {
 public:
  // Fills `resp`'s status, version and header fields while the head is parsed.
  explicit ResponseParser(Response* resp) : resp_(resp) {}

  // Where the next body bytes go; `filled()` tells how many arrived since.
  void SetBodyTarget(std::span<char> dst) {
    dst_ = dst;
    filled_ = 0;
  }
  size_t filled() const { return filled_; }

 private:
  void on_request_impl(beast::http::verb, beast::string_view, beast::string_view, int,
                       beast::error_code& ec) override {
    ec = beast::http::error::bad_method;
  }
  void on_response_impl(int code, beast::string_view reason, int version, beast::error_code&) override {
    resp_->status = code;
    resp_->status_text = std::to_string(code);
    if (!reason.empty()) {
      resp_->status_text.push_back(' ');
      resp_->status_text.append(reason.data(), reason.size());
    }
    resp_->proto_major = version / 10;
    resp_->proto_minor = version % 10;
  }
  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    resp_->headers.Add(std::string_view(name.data(), name.size()),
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
    // Stops the parser here; the rest stays in the input for the next read.
    if (n < body.size()) ec = beast::http::error::need_buffer;
    return n;
  }

  Response* resp_;
  std::span<char> dst_;
  size_t filled_ = 0;
};

}  // namespace quarvel::http::client_internal
