/*
 * Splits a request target or absolute URL into scheme, host, path and query, and decodes, encodes
 * and normalises paths. ParseUrl supplies the strings and ParseUrlInto fills them, keeping the
 * path twice: as received, and decoded by Unescape. Parsing leaves dot segments and doubled
 * slashes in place; removing them is a separate step, CleanPath, which first asks IsCleanPath
 * whether there is anything to do. Malformed input comes back as an error value.
 */
#include "lib/http/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "lib/core/strconv.h"

namespace quarvel::http {
namespace {

// Returns -1 for a character that is not a hex digit, which Unescape tests for before combining
// two digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters a path keeps unescaped: RFC 3986 unreserved, sub-delims, ':', '@' and '/'.
bool PathSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Decodes each %XX once, in either letter case: "%2F" gives 2 * 16 + 15 = 47, a slash. A '+' stays
// a '+', and the result may hold any byte, zero included.
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  if (s.find('%') == std::string_view::npos) return std::string(s);
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the string. For "a%4", i is 1 and 1 + 2 reaches the size 3, so
    // it fails; substr clamps, and the message quotes "%4".
    if (i + 2 >= s.size()) {
      return New(fmt::format("invalid URL escape \"{}\"", s.substr(i, 3)));
    }
    const int hi = HexValue(s[i + 1]);
    const int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return New(fmt::format("invalid URL escape \"{}\"", s.substr(i, 3)));
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Expects an unescaped path: '%' is not in the safe set, so "%20" would become "%2520". Slashes
// stay as separators, and bytes above 127 are escaped one by one.
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (std::all_of(path.begin(), path.end(), [](char c) { return PathSafe(static_cast<unsigned char>(c)); })) {
    return std::string(path);
  }
  std::string out;
  out.reserve(path.size() + 8);
  for (char ch : path) {
    // Unsigned, so that c >> 4 stays within 0 to 15 as an index into kHex even for bytes above
    // 127.
    const auto c = static_cast<unsigned char>(ch);
    if (PathSafe(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool IsCleanPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  // Every segment between slashes must be non-empty (except a final empty one: the trailing slash) and
  // neither "." nor "..".
  size_t start = 1;
  // The bound includes p.size() so that the empty segment after a trailing slash is visited too:
  // for "/a/", start takes the values 1 and 3, then 4 ends the loop.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view seg = p.substr(start, end - start);
    if (seg.empty() && end != p.size()) return false;
    if (seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

// Rebuilds the path segment by segment, with `out` always ending in a slash inside the loop.
// "/a/./b/../c" grows to "/a/b/", shrinks to "/a/" and ends as "/a/c"; an empty input gives "/".
std::string CleanPath(std::string_view p) {
  if (IsCleanPath(p)) return std::string(p);
  std::string out = "/";
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view seg = p.substr(i, end - i);
    i = end;
    if (seg == ".") continue;
    if (seg == "..") {
      // At the root there is no segment to drop, so a ".." there is ignored and the result never
      // climbs above "/".
      if (out.size() > 1) {
        out.pop_back();  // the slash after the last segment
        out.resize(out.rfind('/') + 1);
      }
      continue;
    }
    out.append(seg);
    out.push_back('/');
  }
  // `out` now ends with a slash; keep it only when the input named a directory.
  const bool trailing = !p.empty() && p.back() == '/';
  // The root keeps its slash whatever the input ended with.
  if (out.size() > 1 && !trailing) out.pop_back();
  return out;
}

// The error text names the target without its fragment.
Error ParseUrlInto(std::string_view text, const UrlParts& url) {
  if (!text.empty() && text[0] == '/') {
    // Origin form, what nearly every request carries: one pass finds the end of the path and whether it
    // has escapes, and the pieces go straight into the result.
    size_t end = 0;
    bool escaped = false;
    for (; end < text.size(); ++end) {
      const char c = text[end];
      if (c == '?' || c == '#') break;
      if (c == '%') escaped = true;
    }
    const std::string_view path = text.substr(0, end);
    if (end < text.size() && text[end] == '?') {
      std::string_view query = text.substr(end + 1);
      if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
      // Only the pieces present in the text are assigned, so the caller passes strings that start
      // out empty. The query stays undecoded.
      url.raw_query.assign(query);
    }
    if (escaped) {
      auto decoded = Unescape(path);
      if (!decoded.ok()) {
        return Errorf("parse \"{}\": {}", std::string(text.substr(0, text.find('#'))), decoded.error());
      }
      url.path = std::move(decoded).value();
    } else {
      url.path.assign(path);
    }
    // raw_path keeps what decoding loses: "/a%2Fb" and "/a/b" share the decoded path "/a/b" but
    // differ here.
    url.raw_path.assign(path);
    return Error();
  }
  // The fragment goes first, so a '/', '?' or '@' inside it cannot affect the splitting below. An
  // empty text passes through and yields empty parts without an error.
  if (auto hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
  std::string_view rest = text;
  if (!rest.empty()) {
    const size_t colon = rest.find("://");
    if (colon == std::string_view::npos || colon == 0) {
      return New(fmt::format("parse \"{}\": invalid URL", text));
    }
    const std::string_view scheme = rest.substr(0, colon);
    for (char c : scheme) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '+' || c == '-' || c == '.';
      if (!ok) return New(fmt::format("parse \"{}\": invalid URL scheme", text));
    }
    url.scheme = strconv::AsciiLower(scheme);
    rest = rest.substr(colon + 3);
    size_t auth_end = rest.find_first_of("/?");
    if (auth_end == std::string_view::npos) auth_end = rest.size();
    std::string_view authority = rest.substr(0, auth_end);
    // User information is dropped and a port stays with the host: "u:p@h:80" gives "h:80".
    // Searching from the right lets the user part itself contain an '@'.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    for (char c : authority) {
      if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
        return New(fmt::format("parse \"{}\": invalid character in host", text));
      }
    }
    url.host.assign(authority);
    rest = rest.substr(auth_end);
  }
  std::string_view path = rest;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    path = rest.substr(0, q);
    url.raw_query.assign(rest.substr(q + 1));
  }
  auto decoded = Unescape(path);
  if (!decoded.ok()) return Errorf("parse \"{}\": {}", std::string(text), decoded.error());
  url.path = std::move(decoded).value();
  url.raw_path.assign(path);
  return Error();
}

Result<Url> ParseUrl(std::string_view text) {
  // Built in place and returned as the one named result, so the strings are not moved on the way out.
  Result<Url> result{Url{}};
  Url& url = *result;
  if (Error err = ParseUrlInto(text, {url.scheme, url.host, url.path, url.raw_path, url.raw_query})) {
    // Replaces the Url, which may be partly filled by now; `url` refers into it and must not be
    // used afterwards.
    result = std::move(err);
  }
  return result;
}

}  // namespace quarvel::http
