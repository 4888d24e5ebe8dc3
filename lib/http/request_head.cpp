#include "lib/http/request_parser.h"
#include "lib/http/url.h"

namespace quarvel::http::internal {
namespace {

bool ValidHost(std::string_view host) {
  for (char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    // Host names, IP literals with brackets, ports, and the sub-delims some registries allow.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == ':' || c == '[' || c == ']' || c == '_' || c == '~' || c == '%' ||
                    c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
                    c == '+' || c == ',' || c == ';' || c == '=' || c >= 0x80;
    if (!ok) return false;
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

  const std::vector<std::string_view> hosts = req.headers.Values("Host");
  if (hosts.size() > 1) return {400, "too many Host headers"};
  if (hosts.empty() && req.proto_major == 1 && req.proto_minor >= 1)
    return {400, "missing required Host header"};
  if (!hosts.empty() && !ValidHost(hosts[0])) return {400, "malformed Host header"};
  if (req.host.empty() && !hosts.empty()) req.host = std::string(hosts[0]);
  if (!ValidHost(req.host)) return {400, "malformed Host header"};
  return {};
}

}  // namespace quarvel::http::internal
