// The client's incremental response parser: Beast's HTTP/1 grammar feeding our Response directly and
// handing body bytes straight into the reader's buffer. Internal to the client.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "lib/http/message_parser.h"
#include "lib/http/transport.h"

namespace quarvel::http::client_internal {

namespace beast = boost::beast;

class ResponseParser final : public internal::MessageParser<false> {
 public:
  // Fills `resp`'s status, version and header fields while the head is parsed.
  explicit ResponseParser(Response* resp) : MessageParser(&resp->headers), resp_(resp) {}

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

  Response* resp_;
};

}  // namespace quarvel::http::client_internal
