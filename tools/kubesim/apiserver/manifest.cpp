/*
 * Turns YAML or JSON text into JSON values, from a string, a file or a directory tree. The
 * directory reader passes each path to the file reader, which parses JSON directly or hands the
 * text to the YAML parser; that one walks yaml-cpp's nodes recursively and types plain scalars by
 * their spelling. The first error ends the load, so the caller gets all documents or none.
 */
#include "tools/kubesim/apiserver/manifest.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/core/node_budget.h"
#include "tools/kubesim/apiserver/util.h"

namespace quarvel::tools::kubesim {
namespace {

bool OneOf(const std::string& s, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), s) != options.end();
}

json ScalarToJson(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  const std::string& tag = node.Tag();
  // Must precede the spelling tests: yaml-cpp tags a quoted scalar "!", so "yes" or "123" in
  // quotes stays a string.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return text;  // quoted, or tagged as text
  if (OneOf(text, {"", "~", "null", "Null", "NULL"})) return nullptr;
  if (OneOf(text, {"true", "True", "TRUE", "yes", "Yes", "YES", "y", "Y", "on", "On", "ON"})) return true;
  if (OneOf(text, {"false", "False", "FALSE", "no", "No", "NO", "n", "N", "off", "Off", "OFF"})) return false;
  {
    std::string_view digits = text;
    const bool negative = !digits.empty() && digits[0] == '-';
    // from_chars takes no plus sign, no minus for an unsigned type and no 0x prefix, so sign and
    // prefix are cut off first: "-0x1F" is parsed as "1F" in base 16 and gives -31.
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      base = 16;
      digits.remove_prefix(2);
    }
    uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    if (!digits.empty() && ec == std::errc() && ptr == digits.data() + digits.size()) {
      // Unsigned negation wraps, so even -9223372036854775808, whose magnitude exceeds int64_t,
      // converts. Positives up to 18446744073709551615 stay unsigned; beyond that from_chars fails
      // and the scalar ends up as text.
      if (negative && v <= uint64_t(INT64_MAX) + 1) return int64_t(0 - v);
      if (!negative && v <= uint64_t(INT64_MAX)) return int64_t(v);
      if (!negative) return v;
    }
  }
  if (OneOf(text, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan",
                   ".NaN", ".NAN"})) {
    return text;  // JSON has no infinities: kept as text
  }
  {
    // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
    size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    size_t int_digits = 0, frac_digits = 0;
    while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) ++i, ++int_digits;
    bool dot = false, exp = false;
    if (i < text.size() && text[i] == '.') {
      dot = true;
      ++i;
      while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) ++i, ++frac_digits;
    }
    bool ok = int_digits + frac_digits > 0 && (int_digits > 0 || frac_digits > 0);
    if (ok && i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      exp = true;
      ++i;
      if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
      size_t exp_digits = 0;
      while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) ++i, ++exp_digits;
      ok = exp_digits > 0;
    }
    // A dot or exponent is required, so an integer too large for the branch above is not rounded
    // to a double. "1e3" gives 1000.0; "1.2.3" stops at the second dot and stays text.
    if (ok && i == text.size() && (dot || exp)) {
      try {
        // Throws when the value is out of range, as for "1e999"; the scalar is then kept as text.
        return std::stod(text);
      } catch (...) {
      }
    }
  }
  return text;
}

// yaml-cpp's nodes to JSON, within the budget: aliases are expanded, so a small document could stand for
// billions of nodes.
Result<json> ToJson(const YAML::Node& node, int depth, NodeBudget& budget) {
  // Charged on each visit, so a node reached through several aliases counts again at each use.
  if (Error e = budget.Enter(depth)) return e;
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return json(nullptr);
    case YAML::NodeType::Scalar:
      return ScalarToJson(node);
    case YAML::NodeType::Sequence: {
      json out = json::array();
      for (const YAML::Node& e : node) {
        auto value = ToJson(e, depth + 1, budget);
        if (!value.ok()) return value;
        out.push_back(std::move(*value));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      json out = json::object();
      for (const auto& kv : node) {
        if (!kv.first.IsScalar()) return New("yaml: map keys must be scalars");
        auto value = ToJson(kv.second, depth + 1, budget);
        if (!value.ok()) return value;
        // The key's raw text is used without scalar typing: an unquoted on stays "on". A repeated
        // key keeps the later value.
        out[kv.first.Scalar()] = std::move(*value);
      }
      return out;
    }
  }
  return json(nullptr);
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open {}: cannot read the file", path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Result<std::vector<json>> ParseYamlDocuments(std::string_view text) {
  try {
    std::vector<json> out;
    // One budget for the whole stream: many small documents must not add up to a bomb either.
    NodeBudget budget(NodeBudget::kDefaultNodes, int(kMaxObjectDepth));
    for (const YAML::Node& doc : YAML::LoadAll(std::string(text))) {
      auto j = ToJson(doc, 0, budget);
      if (!j.ok()) return j.error();
      // Drops null documents, such as the empty one after a trailing "---".
      if (!j->is_null()) out.push_back(std::move(*j));
    }
    return out;
  } catch (const YAML::Exception& e) {
    return Errorf("yaml: line {}: {}", e.mark.line + 1, e.msg);
  }
}

Result<std::vector<json>> ReadManifestFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text.ok()) return text.error();
  if (path.ends_with(".json")) {
    json j = json::parse(*text, nullptr, false);
    if (j.is_discarded()) return Errorf("{}: malformed JSON", path);
    // One entry whatever the value: a top-level array is not split, and null is not dropped as it
    // is for YAML.
    return std::vector<json>{std::move(j)};
  }
  auto docs = ParseYamlDocuments(*text);
  if (!docs.ok()) return Errorf("{}: {}", path, docs.error());
  return docs;
}

Result<std::vector<json>> ReadManifestDir(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> files;
  // With ec passed in, a failed open or step ends the loop instead of throwing, and the check
  // after it rejects the partial list.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string p = it->path().string();
    if (p.ends_with(".yaml") || p.ends_with(".yml") || p.ends_with(".json")) files.push_back(p);
  }
  if (ec) return Errorf("read {}: {}", dir, ec.message());
  // Directory iteration has no fixed order. Paths compare as text, so "10.yaml" comes before
  // "2.yaml".
  std::sort(files.begin(), files.end());
  std::vector<json> defs, rest;
  for (const std::string& f : files) {
    auto docs = ReadManifestFile(f);
    if (!docs.ok()) return docs.error();
    for (json& d : *docs) {
      // is_object() guards value(), which throws on other types. Both groups keep path order: a
      // Pod in a.yaml and a definition in b.yaml come out as definition, Pod.
      if (d.is_object() && d.value("kind", "") == "CustomResourceDefinition") {
        defs.push_back(std::move(d));
      } else {
        rest.push_back(std::move(d));
      }
    }
  }
  defs.insert(defs.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return defs;
}

}  // namespace quarvel::tools::kubesim
