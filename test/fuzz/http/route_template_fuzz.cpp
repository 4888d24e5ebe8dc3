// Template parsing and matching on arbitrary input, plus the path cleaning the router applies first.
// Input: template, a newline, then the path to match.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/http/route_template.h"
#include "lib/http/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quarvel::http::CleanPath;
  using quarvel::http::IsCleanPath;
  using quarvel::http::RouteTemplate;
  using quarvel::http::RouteVars;

  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string_view tmpl = input.substr(0, nl);
  const std::string_view path = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  const std::string clean = CleanPath(path);
  if (!IsCleanPath(clean) || CleanPath(clean) != clean) __builtin_trap();

  for (auto kind :
       {RouteTemplate::Kind::kPath, RouteTemplate::Kind::kPathPrefix, RouteTemplate::Kind::kHost}) {
    auto t = RouteTemplate::Parse(tmpl, kind);
    if (!t.ok()) continue;
    RouteVars vars;
    if (t->Match(path, vars)) {
      if (vars.size() != t->var_names().size()) __builtin_trap();
      // A template without variables matches its own text.
    } else if (!t->has_vars() && kind != RouteTemplate::Kind::kHost && path == tmpl) {
      __builtin_trap();
    }
  }
  return 0;
}
