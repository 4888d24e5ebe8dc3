// URL pieces the HTTP layer needs: percent-decoding, path escaping, path cleaning and the split of a request
// target or an absolute URL into its parts.
#pragma once

#include <string>
#include <string_view>

#include "lib/core/result.h"

namespace quarvel::http {

// Decodes %XX escapes (a '+' stays a '+'); a '%' not followed by two hex digits is an error.
Result<std::string> Unescape(std::string_view s);
// Escapes what cannot stand in a path as it is (space, '?', '#', '%', controls, non-ASCII...); '/' stays.
std::string EscapePath(std::string_view path);

// The shortest equivalent of an absolute path: repeated slashes, "." and ".." segments collapsed, ".."
// above the root dropped. A trailing slash is kept; an empty path becomes "/".
std::string CleanPath(std::string_view path);
// True when CleanPath would change nothing (cheaper than comparing).
bool IsCleanPath(std::string_view path);

struct Url {
  std::string scheme;  // lower case; empty for origin-form targets
  std::string host;    // authority without user info, port included
  std::string path;    // decoded
  std::string raw_path;
  std::string raw_query;
};

// Parses an origin-form target ("/p?q") or an absolute URL ("http://host:port/p?q"); a fragment is
// dropped. Errors for anything else, or for malformed escapes in the path.
Result<Url> ParseUrl(std::string_view text);

// Strings of the caller's for the pieces of a Url.
struct UrlParts {
  std::string& scheme;
  std::string& host;
  std::string& path;
  std::string& raw_path;
  std::string& raw_query;
};
// ParseUrl into strings the caller has, empty on entry (a piece the text lacks leaves its string as it
// is): a server parsing every request's target into the request's own strings keeps their storage.
Error ParseUrlInto(std::string_view text, const UrlParts& url);

}  // namespace quarvel::http
