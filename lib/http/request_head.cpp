#include <array>
#include <string_view>

#include "lib/http/request_parser.h"
#include "lib/http/url.h"

namespace quarvel::http::internal {
namespace {

// Host names, IP literals with brackets, ports, and the sub-delims some registries allow.
constexpr std::array<bool, 256> kHostChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("-.:[]_~%!$&'()*+,;=")) t[c] = true;
  for (int c = 0x80; c <= 0xff; ++c) t[c] = true;
  return t;
}();

bool ValidHost(std::string_view host) {
  for (char ch : host) {
    if (!kHostChars[static_cast<unsigned char>(ch)]) return false;
  }
  return true;
}

}  // namespace

HeadCheck FinishRequestHead(Request& req) {
  const std::string_view target = req.target;
  if (target.empty()) return {400, "missing request target"};
  if (req.method == "CONNECT" && target[0] != '/') {
    // Authority form: the target is where to connect.
    req.host = req.target;
  } else if (target == "*") {
    req.path = "*";
    req.raw_path = "*";
  } else if (target[0] == '/' || target.find("://") != std::string_view::npos) {
    auto url = ParseUrl(target);
    if (!url.ok()) return {400, "invalid request target"};
    req.scheme = std::move(url->scheme);
    req.path = std::move(url->path);
    req.raw_path = std::move(url->raw_path);
    req.raw_query = std::move(url->raw_query);
    if (req.path.empty()) {
      req.path = "/";
      req.raw_path = "/";
    }
    req.host = std::move(url->host);
  } else {
    return {400, "invalid request target"};
  }

  const std::string* host = nullptr;
  for (const Headers::Field& f : req.headers) {
    if (f.name.size() != 4 || !EqualFold(f.name, "Host")) continue;
    if (host != nullptr) return {400, "too many Host headers"};
    host = &f.value;
  }
  if (host == nullptr && req.proto_major == 1 && req.proto_minor >= 1)
    return {400, "missing required Host header"};
  if (host != nullptr && !ValidHost(*host)) return {400, "malformed Host header"};
  if (req.host.empty()) {
    if (host != nullptr) req.host = *host;  // checked above
  } else if (!ValidHost(req.host)) {
    return {400, "malformed Host header"};
  }
  return {};
}

}  // namespace quarvel::http::internal
