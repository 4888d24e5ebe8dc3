// Field selectors as the Kubernetes API writes them: "metadata.name=web,status.phase!=Failed". Every term
// must hold. A field the object lacks reads as the empty text, so "f!=x" holds and "f=x" does not. In values
// a backslash escapes ',', '=' and '\' itself.
//
//   auto sel = fields::Selector::Parse("involvedObject.kind=Pod,type=Normal");
//   if (sel.ok() && sel->Matches(event_json)) ...
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/result.h"

namespace quarvel::kube::fields {

struct Term {
  std::string field;
  // False for "!=".
  bool equal = true;
  std::string value;

  friend bool operator==(const Term&, const Term&) = default;
};

// Looks up a field's value; nullopt when the object lacks it.
using FieldGetter = std::function<std::optional<std::string>(std::string_view field)>;

class Selector {
 public:
  // Matches everything.
  Selector() = default;

  // "a=b", "a==b" and "a!=b" terms separated by ","; empty text matches everything. Terms keep their
  // order. Fails on a term without an operator, an empty field name or a dangling escape.
  static Result<Selector> Parse(std::string_view text);
  static Selector FromTerms(std::vector<Term> terms) {
    Selector s;
    s.terms_ = std::move(terms);
    return s;
  }

  bool Empty() const { return terms_.empty(); }
  bool Matches(const FieldGetter& get) const;
  // Matches against a JSON object, fields being dotted paths into it (see FieldValue).
  bool Matches(const nlohmann::json& object) const;
  // The field names the terms use, in order (the API server refuses fields a kind does not index).
  std::vector<std::string> Fields() const;
  // The value a term "field=value" (or "==") pins `field` to, when there is one.
  std::optional<std::string> RequiresExactMatch(std::string_view field) const;
  // Terms joined with ",", values escaped.
  std::string String() const;
  const std::vector<Term>& terms() const { return terms_; }

 private:
  std::vector<Term> terms_;
};

// The text of the value at a dotted path ("spec.nodeName") in `object`: a string as it is, a number or a
// boolean in its JSON form; nullopt when a step is missing or the value is an object, array or null.
std::optional<std::string> FieldValue(const nlohmann::json& object, std::string_view path);

// `value` with ',', '=' and '\' escaped for use in a selector term.
std::string EscapeValue(std::string_view value);

}  // namespace quarvel::kube::fields
