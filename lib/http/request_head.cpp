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

bool ValidToken(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool IsTransferEncoding(std::string_view name) {
  return name.size() == 17 && EqualFold(name, "Transfer-Encoding");
}

// Whether the transfer codings of the Transfer-Encoding fields (one list, in order) frame the body as
// chunked: chunked is the final coding and is applied once. Otherwise the body's length cannot be told,
// and what follows could be read as a second request (smuggled past whatever sits in front).
bool ChunkedLast(const Headers& headers) {
  bool chunked = false;  // the last coding seen so far is chunked
  bool any = false;
  for (const Headers::Field& f : headers) {
    if (!IsTransferEncoding(f.name)) continue;
    std::string_view list = f.value;
    while (!list.empty()) {
      const size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item.empty()) continue;
      // Codings with parameters are not in use; refusing them keeps this reading the parser's.
      if (!ValidToken(item)) return false;
      if (chunked) return false;  // a coding after chunked, or chunked twice
      chunked = EqualFold(item, "chunked");
      any = true;
    }
  }
  return any && chunked;
}

}  // namespace

HeadCheck FinishRequestHead(Request& req) {
  const std::string_view target = req.target;
  if (target.empty()) return {400, "missing request target"};
  bool absolute = false;
  if (req.method == "CONNECT" && target[0] != '/') {
    // Authority form: the target is where to connect.
    req.host = req.target;
  } else if (target == "*") {
    // The asterisk form asks about the server as a whole, which only OPTIONS does.
    if (req.method != "OPTIONS") return {400, "invalid request target"};
    req.path = "*";
    req.raw_path = "*";
  } else if (target[0] == '/' || target.find("://") != std::string_view::npos) {
    absolute = target[0] != '/';
    req.scheme.clear();
    req.host.clear();
    req.path.clear();
    req.raw_path.clear();
    req.raw_query.clear();
    if (ParseUrlInto(target, {req.scheme, req.host, req.path, req.raw_path, req.raw_query})) {
      return {400, "invalid request target"};
    }
    if (req.path.empty()) {
      req.path = "/";
      req.raw_path = "/";
    }
  } else {
    return {400, "invalid request target"};
  }

  const std::string* host = nullptr;
  bool has_codings = false;
  for (const Headers::Field& f : req.headers) {
    has_codings = has_codings || IsTransferEncoding(f.name);
    if (f.name.size() != 4 || !EqualFold(f.name, "Host")) continue;
    if (host != nullptr) return {400, "too many Host headers"};
    host = &f.value;
  }
  if (has_codings) {
    // HTTP/1.0 has no transfer codings: such a message's framing is broken whatever it declares.
    if (req.proto_major == 1 && req.proto_minor == 0)
      return {400, "transfer encoding in an HTTP/1.0 request"};
    if (!ChunkedLast(req.headers)) return {400, "unsupported transfer encoding"};
  }
  if (host == nullptr && req.proto_major == 1 && req.proto_minor >= 1)
    return {400, "missing required Host header"};
  if (host != nullptr && !ValidHost(*host)) return {400, "malformed Host header"};
  if (req.host.empty()) {
    if (host != nullptr) req.host = *host;  // checked above
  } else if (!ValidHost(req.host)) {
    return {400, "malformed Host header"};
  } else if (absolute) {
    // The target's authority is the one that counts: the Host field goes on as that, so whoever reads
    // it (a route table, a proxy forwarding it) sees the same name as `host`.
    req.headers.Set("Host", req.host);
  }
  return {.chunked = has_codings};
}

}  // namespace quarvel::http::internal
