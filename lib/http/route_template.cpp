/*
 * Turns a route template into something that can be tested against request paths or hosts. Parsing
 * runs once: text without braces is kept as it is, and anything else becomes one RE2 expression,
 * literals quoted and each variable a named group. Matching then compares strings directly or runs
 * that expression, and copies the captured values out. A parsed template is not changed by
 * matching.
 */
#include "lib/http/route_template.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>

#include "lib/http/message.h"

namespace quarvel::http {
namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

}  // namespace

// An unclosed bracket leaves the host whole, and so do two or more colons without brackets: "::1"
// is an address, not a host with a port.
std::string_view HostWithoutPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const size_t end = host.find(']');
    return end == std::string_view::npos ? host : host.substr(0, end + 1);
  }
  const size_t colon = host.find(':');
  if (colon == std::string_view::npos || host.find(':', colon + 1) != std::string_view::npos) return host;
  return host.substr(0, colon);
}

// Defaulted here, where RE2 is a complete type; the header only declares it. Moving hands over the
// `vars_` pointer, so names that Match gave out stay valid in the new owner.
RouteTemplate::RouteTemplate(RouteTemplate&&) noexcept = default;
RouteTemplate& RouteTemplate::operator=(RouteTemplate&&) noexcept = default;
RouteTemplate::~RouteTemplate() = default;

const std::vector<std::string>& RouteTemplate::var_names() const {
  static const std::vector<std::string> kNone;
  return vars_ ? vars_->names : kNone;
}

Result<RouteTemplate> RouteTemplate::Parse(std::string_view text, Kind kind) {
  return Parse(std::string(text), kind);
}

Result<RouteTemplate> RouteTemplate::Parse(std::string&& text_in, Kind kind) {
  RouteTemplate t;
  t.text_ = std::move(text_in);
  t.kind_ = kind;
  // A view into `t.text_`, so that string must not change or move until parsing is done.
  const std::string_view text = t.text_;
  // Literal text, as most templates are: nothing to compile.
  if (text.find_first_of("{}") == std::string_view::npos) {
    t.host_has_port_ = kind == Kind::kHost && text.find(':') != std::string_view::npos;
    return t;
  }
  Vars vars;  // kept only when the template has variables
  const std::string_view default_pattern = kind == Kind::kHost ? "[^.]+" : "[^/]+";

  std::string pattern;
  bool seen_var = false;
  size_t literal_start = 0;
  auto add_literal = [&](std::string_view lit) {
    if (!seen_var) vars.literal_prefix.append(lit);
    pattern.append(RE2::QuoteMeta(re2::StringPiece(lit.data(), lit.size())));
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '}') return Errorf("mux: unbalanced braces in \"{}\"", std::string(text));
    if (text[i] != '{') continue;
    // Find the matching close brace; braces inside the pattern nest.
    size_t depth = 1;
    size_t j = i + 1;
    // Leaves `j` one past the matching brace. In "/a/{id:[0-9]{3}}/b", `i` is 3 and `j` becomes
    // 16, so `inner` is the 11 characters "id:[0-9]{3}".
    for (; j < text.size() && depth > 0; ++j) {
      if (text[j] == '{') ++depth;
      if (text[j] == '}') --depth;
    }
    if (depth != 0) return Errorf("mux: unbalanced braces in \"{}\"", std::string(text));
    add_literal(text.substr(literal_start, i - literal_start));
    const std::string_view inner = text.substr(i + 1, j - i - 2);
    // The first colon ends the name; later ones belong to the pattern.
    const size_t colon = inner.find(':');
    const std::string_view name = inner.substr(0, colon);
    std::string_view var_pattern =
        colon == std::string_view::npos ? default_pattern : inner.substr(colon + 1);
    if (name.empty() || var_pattern.empty()) {
      return Errorf("mux: missing name or pattern in \"{}\"", std::string(text));
    }
    for (char c : name) {
      if (!IsNameChar(c))
        return Errorf("mux: invalid variable name \"{}\" in \"{}\"", std::string(name), std::string(text));
    }
    for (const std::string& existing : vars.names) {
      if (existing == name) {
        return Errorf("mux: duplicated route variable \"{}\" in \"{}\"", std::string(name),
                      std::string(text));
      }
    }
    // Named groups keep our variables apart from any groups inside the user's pattern.
    pattern.append(fmt::format("(?P<qv{}>{})", vars.names.size(), var_pattern));
    vars.names.emplace_back(name);
    seen_var = true;
    literal_start = j;
    // The loop's increment then lands on `j`, the first character after the variable.
    i = j - 1;
  }
  add_literal(text.substr(literal_start));

  if (kind == Kind::kHost) {
    // A colon outside the variables names a port.
    std::string_view rest = text;
    // Braces are known to balance by now, so this cannot drop below zero.
    // "{sub:[a-z]+}.example.com" names no port, "{sub}.example.com:8080" does.
    size_t depth = 0;
    for (char c : rest) {
      if (c == '{') ++depth;
      if (c == '}') --depth;
      if (c == ':' && depth == 0) t.host_has_port_ = true;
    }
  }

  if (!vars.names.empty()) {
    RE2::Options options;
    options.set_log_errors(false);
    if (kind == Kind::kHost) options.set_case_sensitive(false);
    auto re = std::make_unique<RE2>(pattern, options);
    if (!re->ok()) {
      return Errorf("mux: invalid pattern in \"{}\": {}", std::string(text), re->error());
    }
    // Groups in a variable's own pattern shift the numbering, so positions are looked up by name:
    // "/{a:(x|y)}/{b}" gives groups 1 and 3.
    const auto& groups = re->NamedCapturingGroups();
    for (size_t k = 0; k < vars.names.size(); ++k) {
      auto it = groups.find(fmt::format("qv{}", k));
      if (it == groups.end()) return Errorf("mux: invalid pattern in \"{}\"", std::string(text));
      vars.groups.push_back(it->second);
    }
    vars.re = std::move(re);
    t.vars_ = std::make_unique<const Vars>(std::move(vars));
  }
  return t;
}

bool RouteTemplate::Match(std::string_view text, RouteVars& vars) const {
  if (kind_ == Kind::kHost && !host_has_port_) text = HostWithoutPort(text);
  if (!vars_) {
    switch (kind_) {
      case Kind::kPath:
        return text == text_;
      case Kind::kPathPrefix:
        // A plain text prefix, not bound to segments: "/api" also matches "/apix".
        return text.starts_with(text_);
      case Kind::kHost:
        return EqualFold(text, text_);
    }
    return false;
  }
  const Vars& v = *vars_;
  // One more for group 0, the whole match; up to 15 groups fit in the array without allocating.
  const int n = v.re->NumberOfCapturingGroups() + 1;
  std::array<re2::StringPiece, 16> small;
  std::vector<re2::StringPiece> large;
  re2::StringPiece* sub = small.data();
  if (n > static_cast<int>(small.size())) {
    large.resize(static_cast<size_t>(n));
    sub = large.data();
  }
  // A prefix may leave text over: "/u/{id}" on "/u/42/x" matches with `id` "42".
  const RE2::Anchor anchor = kind_ == Kind::kPathPrefix ? RE2::ANCHOR_START : RE2::ANCHOR_BOTH;
  // Returns before anything is appended, so a failed match leaves `vars` as it was.
  if (!v.re->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), anchor, sub, n)) return false;
  for (size_t k = 0; k < v.names.size(); ++k) {
    const re2::StringPiece& value = sub[v.groups[k]];
    vars.emplace_back(v.names[k], std::string(value.data(), value.size()));
  }
  return true;
}

}  // namespace quarvel::http
