// Attributes of spans, events, links and resources.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarvel::otel {

// A string literal converts to std::string (never to bool) and an `int` to int64_t.
using AttributeValue = std::variant<bool, int64_t, double, std::string, std::vector<bool>,
                                    std::vector<int64_t>, std::vector<double>, std::vector<std::string>>;

struct KeyValue {
  std::string key;
  AttributeValue value;

  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

using Attributes = std::vector<KeyValue>;

// The value stored under `key`, or null.
const AttributeValue* FindAttribute(const Attributes& attributes, std::string_view key);

// Sets `key` to `value`, replacing an earlier value in place; when the key is new and `max_count` entries
// are already there, nothing is stored and false is returned.
bool UpsertAttribute(Attributes& attributes, KeyValue kv, size_t max_count = SIZE_MAX);

// A readable rendering for diagnostics: strings as they are, arrays as "[a, b]".
std::string AttributeValueText(const AttributeValue& value);

}  // namespace quarvel::otel
