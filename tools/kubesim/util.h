// Small helpers the kubesim pieces share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/kubesim/status.h"

namespace quarvel::tools::kubesim {

std::string Base64Encode(std::string_view data);
std::optional<std::string> Base64Decode(std::string_view text);

// The value at a dotted path ("spec.replicas"), or null when a step is missing.
const json* GetPath(const json& obj, std::string_view path);
// Sets the value at a dotted path, creating the objects on the way.
void SetPath(json& obj, std::string_view path, json value);

// metadata.<field> as text ("" when absent or not a text).
std::string MetaString(const json& obj, const char* field);

// A decimal resourceVersion; nullopt when it is not one.
std::optional<uint64_t> ParseVersion(std::string_view text);

}  // namespace quarvel::tools::kubesim
