/*
 * Turns field selector text into a list of terms and tests objects against them. Parse cuts the
 * text at unescaped commas, finds the operator in a piece and unescapes only what follows it, so
 * the splitting steps must leave backslashes in place for UnescapeValue. Matching asks a getter
 * for the field's text; the JSON overload supplies one that walks the object with FieldValue.
 * String goes the other way through EscapeValue, so values survive a round trip through Parse.
 */
#include "lib/kube/labels/field_selector.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace quarvel::kube::fields {
namespace {

// Splits at `sep` where it is not escaped by a backslash.
std::vector<std::string_view> SplitUnescaped(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Step over the backslash and the character after it, so "a=x\,y" stays one piece. The pair is
    // left in the piece because UnescapeValue still has to see it.
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(s.substr(start));
  return out;
}

Result<std::string> UnescapeValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '\\') {
      if (i + 1 == v.size()) return Errorf("invalid field selector: unescaped trailing '\\' in value: {}", v);
      const char n = v[++i];
      // Only the three characters that EscapeValue escapes may follow a backslash; "\n" is refused
      // rather than read as a plain n.
      if (n != '\\' && n != ',' && n != '=') {
        return Errorf("invalid field selector: invalid escape sequence '\\{}' in value: {}", n, v);
      }
      out += n;
      continue;
    }
    if (c == ',' || c == '=') return Errorf("invalid field selector: unescaped '{}' in value: {}", c, v);
    out += c;
  }
  return out;
}

// The first unescaped occurrence of one of the operators, longest first at each position.
struct OpAt {
  size_t pos = std::string_view::npos;
  size_t len = 0;
  bool equal = true;
};

OpAt FindOperator(std::string_view term) {
  for (size_t i = 0; i < term.size(); ++i) {
    if (term[i] == '\\') {
      ++i;
      continue;
    }
    // The two-character operators go first: with "=" tested ahead of "==", "a==b" would leave "=b"
    // as the value, which UnescapeValue refuses.
    if (term.substr(i, 2) == "!=") return {i, 2, false};
    if (term.substr(i, 2) == "==") return {i, 2, true};
    if (term[i] == '=') return {i, 1, true};
  }
  return {};
}

}  // namespace

Result<Selector> Selector::Parse(std::string_view text) {
  std::vector<Term> terms;
  if (text.find_first_not_of(" \t") == std::string_view::npos) return Selector();
  for (std::string_view part : SplitUnescaped(text, ',')) {
    // Stray commas are skipped: "a=b,,c=d" and "a=b," yield just their real terms.
    if (part.empty()) continue;
    const OpAt op = FindOperator(part);
    if (op.pos == std::string_view::npos) {
      return Errorf("invalid selector: '{}'; can't understand '{}'", text, part);
    }
    Term t;
    t.field = std::string(part.substr(0, op.pos));
    t.equal = op.equal;
    if (t.field.empty()) return Errorf("invalid selector: '{}'; field name is empty in '{}'", text, part);
    auto value = UnescapeValue(part.substr(op.pos + op.len));
    if (!value.ok()) return value.error();
    t.value = std::move(value).value();
    terms.push_back(std::move(t));
  }
  return FromTerms(std::move(terms));
}

bool Selector::Matches(const FieldGetter& get) const {
  return std::all_of(terms_.begin(), terms_.end(), [&](const Term& t) {
    const std::string have = get(t.field).value_or("");
    // With "f!=x" and no f, the comparison is false and so is equal, so the term holds; "f=" holds
    // for the same object since both sides are empty.
    return (have == t.value) == t.equal;
  });
}

bool Selector::Matches(const nlohmann::json& object) const {
  return Matches([&](std::string_view field) { return FieldValue(object, field); });
}

std::vector<std::string> Selector::Fields() const {
  std::vector<std::string> out;
  out.reserve(terms_.size());
  for (const Term& t : terms_) out.push_back(t.field);
  return out;
}

std::optional<std::string> Selector::RequiresExactMatch(std::string_view field) const {
  for (const Term& t : terms_) {
    if (t.equal && t.field == field) return t.value;
  }
  return std::nullopt;
}

std::string Selector::String() const {
  std::string out;
  for (const Term& t : terms_) {
    if (!out.empty()) out += ',';
    out += t.field;
    out += t.equal ? "=" : "!=";
    out += EscapeValue(t.value);
  }
  return out;
}

std::optional<std::string> FieldValue(const nlohmann::json& object, std::string_view path) {
  const nlohmann::json* cur = &object;
  while (true) {
    const size_t dot = path.find('.');
    const std::string_view step = path.substr(0, dot);
    // A path that runs on through a string, number or array ends here, before find is asked for a
    // member.
    if (!cur->is_object()) return std::nullopt;
    auto it = cur->find(step);
    if (it == cur->end()) return std::nullopt;
    cur = &*it;
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  // Strings are copied out bare because dump would put quotes around them; the number 3 becomes
  // "3" and true becomes "true".
  if (cur->is_string()) return cur->get<std::string>();
  if (cur->is_boolean() || cur->is_number()) return cur->dump();
  return std::nullopt;
}

std::string EscapeValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\' || c == ',' || c == '=') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace quarvel::kube::fields
