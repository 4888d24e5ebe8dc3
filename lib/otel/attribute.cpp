/*
 * Finds, sets and renders attributes kept in a plain vector. Lookup and update scan from the
 * front; the vector itself does not stop duplicate keys, so both act on the first match.
 */
#include "lib/otel/attribute.h"

#include <fmt/format.h>

#include <ostream>
#include <utility>

namespace quarvel::otel {

std::ostream& operator<<(std::ostream& os, const AttributeKey& key) { return os << key.view(); }

// The result points into the vector and dangles once that reallocates.
const AttributeValue* FindAttribute(const Attributes& attributes, std::string_view key) {
  for (const KeyValue& kv : attributes) {
    if (kv.key == key) return &kv.value;
  }
  return nullptr;
}

bool UpsertAttribute(Attributes& attributes, KeyValue kv, size_t max_count) {
  for (KeyValue& existing : attributes) {
    if (existing.key == kv.key) {
      existing.value = std::move(kv.value);
      return true;
    }
  }
  // Tested only after the scan, so a full list still takes replacements: with max_count 2 and keys
  // a and b, setting a succeeds and c is refused.
  if (attributes.size() >= max_count) return false;
  attributes.push_back(std::move(kv));
  return true;
}

namespace {

std::string ScalarText(bool v) { return v ? "true" : "false"; }
std::string ScalarText(int64_t v) { return std::to_string(v); }
// fmt gives the shortest text that reads back as the same double: 0.1 stays "0.1", where
// std::to_string gives "0.100000".
std::string ScalarText(double v) { return fmt::format("{}", v); }
std::string ScalarText(const std::string& v) { return v; }

}  // namespace

std::string AttributeValueText(const AttributeValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::vector<bool>> || std::is_same_v<T, std::vector<int64_t>> ||
                      std::is_same_v<T, std::vector<double>> || std::is_same_v<T, std::vector<std::string>>) {
          std::string out = "[";
          for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ", ";
            out += ScalarText(static_cast<typename T::value_type>(v[i]));
          }
          return out + "]";
        } else {
          return ScalarText(v);
        }
      },
      value);
}

}  // namespace quarvel::otel
