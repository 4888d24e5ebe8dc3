// Route templates: literal text with variables, `{name}` (one path segment, or one host label) or
// `{name:pattern}` (an RE2 expression that must match the variable's whole text; it may span segments).
// Braces inside a pattern nest: `{id:[0-9]{3}}`.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/result.h"

namespace re2 {
class RE2;
}

namespace quarvel::http {

using RouteVars = std::vector<std::pair<std::string_view, std::string>>;

class RouteTemplate {
 public:
  enum class Kind {
    kPath,        // the whole path
    kPathPrefix,  // the beginning of the path
    kHost,        // the host, without its port unless the template names one; case-insensitive
  };

  static Result<RouteTemplate> Parse(std::string_view text, Kind kind);
  // The same, keeping `text` itself.
  static Result<RouteTemplate> Parse(std::string&& text, Kind kind);

  RouteTemplate(RouteTemplate&&) noexcept;
  RouteTemplate& operator=(RouteTemplate&&) noexcept;
  ~RouteTemplate();

  // True when `text` matches; the variables are then appended to `vars` (names point into this template).
  // For host templates `text` is the request's host as received (port included).
  bool Match(std::string_view text, RouteVars& vars) const;

  const std::string& text() const { return text_; }
  Kind kind() const { return kind_; }
  // The text before the first variable (all of it for a template without variables).
  std::string_view literal_prefix() const { return vars_ ? std::string_view(vars_->literal_prefix) : text_; }
  bool has_vars() const { return vars_ != nullptr; }
  const std::vector<std::string>& var_names() const;

 private:
  // What only a template with variables needs. Most templates are literal text, and a route table holds
  // thousands of them (one or two routes per function), so a literal one carries a null pointer instead.
  struct Vars {
    std::string literal_prefix;
    std::vector<std::string> names;
    std::vector<int> groups;  // capture group of each variable
    std::unique_ptr<re2::RE2> re;
  };

  RouteTemplate() = default;

  std::string text_;
  Kind kind_ = Kind::kPath;
  bool host_has_port_ = false;
  std::unique_ptr<const Vars> vars_;
};

// The host without its port ("a.example.com:8080" -> "a.example.com", "[::1]:80" -> "[::1]").
std::string_view HostWithoutPort(std::string_view host);

}  // namespace quarvel::http
