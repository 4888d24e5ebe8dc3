// Feeds arbitrary bytes to the server's request parsing path: head, target checks and a body read in
// small pieces, with the server's limits set low so the limit paths are reached too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/http/request_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace bhttp = boost::beast::http;
  using quarvel::http::Request;
  using quarvel::http::internal::FinishRequestHead;
  using quarvel::http::internal::RequestParser;

  std::string_view input(reinterpret_cast<const char*>(data), size);
  Request req;
  RequestParser parser(&req);
  parser.header_limit(4096);
  parser.body_limit(1024);
  char body[7];
  // Split the input at an arbitrary point, as a second network read would.
  const size_t split = size > 0 ? data[0] % (size + 1) : 0;
  std::string_view parts[2] = {input.substr(0, split), input.substr(split)};
  std::string pending;
  bool head_done = false;
  for (std::string_view part : parts) {
    pending.append(part);
    for (;;) {
      if (pending.empty() || parser.is_done()) break;
      boost::beast::error_code ec;
      if (head_done) parser.SetBodyTarget(std::span<char>(body, sizeof(body)));
      const size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
      pending.erase(0, used);
      if (ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer) return 0;
      if (!head_done && parser.is_header_done()) {
        head_done = true;
        parser.eager(true);
        (void)FinishRequestHead(req);
        // A request the server accepts has a path the router can work with.
        if (!req.path.empty() && req.path != "*" && req.method != "CONNECT" && req.path[0] != '/')
          __builtin_trap();
        continue;
      }
      if (ec == bhttp::error::need_more || (used == 0 && parser.filled() == 0)) break;
    }
  }
  return 0;
}
