// Label selectors as the Kubernetes API writes them: equality-based ("app=web,tier!=db") and set-based
// ("env in (prod,qa),!canary,replicas>2") requirements, all of which must hold. Parsed from and printed to
// the canonical text the API server and kubectl use, and matched against an object's labels.
//
//   auto sel = labels::Selector::Parse("app=web,env in (prod,qa)");
//   if (!sel.ok()) return sel.error();
//   if (sel->Matches(pod_labels)) ...
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/result.h"

namespace quarvel::kube::labels {

// An object's labels.
using Set = std::map<std::string, std::string, std::less<>>;

enum class Operator {
  kEquals,        // "="
  kDoubleEquals,  // "=="
  kNotEquals,     // "!="
  kIn,            // "in"
  kNotIn,         // "notin"
  kExists,        // the bare key
  kDoesNotExist,  // "!" and the key
  kGreaterThan,   // ">"
  kLessThan,      // "<"
};

// One condition on one label key.
class Requirement {
 public:
  // Checks the key (a qualified name), the values (label values) and their number for the operator: one
  // for the equality operators, at least one for in/notin, none for exists/does-not-exist, one integer
  // for > and <. Values are kept sorted without duplicates.
  static Result<Requirement> Make(std::string key, Operator op, std::vector<std::string> values);

  const std::string& key() const { return key_; }
  Operator op() const { return op_; }
  const std::vector<std::string>& values() const { return values_; }

  // "!=", "notin" and "!key" hold for an object without the key; every other operator needs it.
  bool Matches(const Set& labels) const;
  // "key=value", "key in (a,b)", "!key", "key>3", ...
  std::string String() const;

  friend bool operator==(const Requirement&, const Requirement&) = default;

 private:
  Requirement(std::string key, Operator op, std::vector<std::string> values)
      : key_(std::move(key)), op_(op), values_(std::move(values)) {}

  std::string key_;
  Operator op_ = Operator::kExists;
  std::vector<std::string> values_;
};

class Selector {
 public:
  // Matches every object.
  Selector() = default;

  // Parses the text form; empty (or blank) text gives the selector that matches everything. Requirements
  // are kept sorted by key (stable), as the API server orders them.
  static Result<Selector> Parse(std::string_view text);
  // "k1=v1,k2=v2" for every entry; fails when a key or value is not a valid label key or value.
  static Result<Selector> FromSet(const Set& set);

  // A copy with one more requirement (kept in key order).
  Selector Add(Requirement r) const;

  bool Empty() const { return requirements_.empty(); }
  bool Matches(const Set& labels) const;
  // The canonical text: requirements in key order joined with ","; "" for the empty selector.
  std::string String() const;
  const std::vector<Requirement>& requirements() const { return requirements_; }

  friend bool operator==(const Selector&, const Selector&) = default;

 private:
  std::vector<Requirement> requirements_;
};

}  // namespace quarvel::kube::labels
