/*
 * Builds a Selector from the JSON form by passing the matchLabels entries and then the
 * matchExpressions through Requirement::Make, which checks keys, values and their number. The
 * first problem ends the conversion with an error, so a partly built selector is not returned.
 * Both lists end up in one key-ordered selector whose requirements must all hold.
 */
#include "lib/kube/labels/label_selector.h"

#include <nlohmann/json.hpp>

namespace quarvel::kube::labels {
namespace {

using nlohmann::json;

Result<Operator> OperatorOf(const json& op) {
  // A missing or non-string operator becomes empty text, which matches none of the names and so
  // ends in the error below. The match is case-sensitive: "in" is refused.
  const std::string text = op.is_string() ? op.get<std::string>() : "";
  if (text == "In") return Operator::kIn;
  if (text == "NotIn") return Operator::kNotIn;
  if (text == "Exists") return Operator::kExists;
  if (text == "DoesNotExist") return Operator::kDoesNotExist;
  return Errorf("{:?} is not a valid label selector operator", text);
}

}  // namespace

Result<Selector> FromLabelSelector(const json& label_selector) {
  Selector out;
  if (label_selector.is_null()) return out;
  if (!label_selector.is_object()) return Errorf("a label selector must be an object");
  if (auto ml = label_selector.find("matchLabels"); ml != label_selector.end() && !ml->is_null()) {
    if (!ml->is_object()) return Errorf("matchLabels must be an object");
    for (const auto& [k, v] : ml->items()) {
      if (!v.is_string()) return Errorf("matchLabels[{}] must be a string", k);
      auto r = Requirement::Make(k, Operator::kEquals, {v.get<std::string>()});
      if (!r.ok()) return r.error();
      // Add returns a changed copy, so without the assignment the requirement would be lost.
      out = out.Add(std::move(r).value());
    }
  }
  if (auto me = label_selector.find("matchExpressions"); me != label_selector.end() && !me->is_null()) {
    if (!me->is_array()) return Errorf("matchExpressions must be an array");
    for (const json& e : *me) {
      if (!e.is_object()) return Errorf("a label selector requirement must be an object");
      auto op = OperatorOf(e.contains("operator") ? e["operator"] : json());
      if (!op.ok()) return op.error();
      // Stays empty when "values" is absent or null, which Make accepts for Exists and
      // DoesNotExist and refuses for In and NotIn.
      std::vector<std::string> values;
      if (auto vs = e.find("values"); vs != e.end() && !vs->is_null()) {
        if (!vs->is_array()) return Errorf("label selector values must be an array");
        for (const json& v : *vs) {
          if (!v.is_string()) return Errorf("label selector values must be strings");
          values.push_back(v.get<std::string>());
        }
      }
      const std::string key = e.contains("key") && e["key"].is_string() ? e["key"].get<std::string>() : "";
      auto r = Requirement::Make(key, *op, std::move(values));
      if (!r.ok()) return r.error();
      out = out.Add(std::move(r).value());
    }
  }
  return out;
}

}  // namespace quarvel::kube::labels
