// Small helpers the kubesim pieces share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/core/json_depth.h"
#include "lib/core/result.h"
#include "tools/kubesim/apiserver/status.h"

namespace quarvel::tools::kubesim {

std::string Base64Encode(std::string_view data);
std::optional<std::string> Base64Decode(std::string_view text);

// The value at a dotted path ("spec.replicas"), or null when a step is missing.
const json* GetPath(const json& obj, std::string_view path);
// Sets the value at a dotted path, creating the objects on the way.
void SetPath(json& obj, std::string_view path, json value);

// obj.<key> as text; `fallback` when obj is not an object or the member is absent or not a text.
std::string StringField(const json& obj, const char* key, std::string fallback = "");

// metadata.<field> as text ("" when absent or not a text).
std::string MetaString(const json& obj, const char* field);

// A decimal resourceVersion; nullopt when it is not one.
std::optional<uint64_t> ParseVersion(std::string_view text);

// How deep an object may nest (objects and arrays). Clients read JSON with a limit of 10,000 levels; an
// object also travels inside envelopes (lists, watch events, tables) that add levels, so the store keeps
// nothing that does not leave room for them: what it accepts, every client can read back.
inline constexpr size_t kMaxObjectDepth = 10000 - 16;

// True for well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool ValidUtf8(std::string_view s);

// The nesting depth of a document, found without recursion.
size_t JsonDepth(const json& doc);

// JSON text to a document: 400 for invalid UTF-8, text nested deeper than kMaxObjectDepth ("exceeded max
// depth") or malformed JSON.
Result<json> ParseJsonBounded(std::string_view text);

}  // namespace quarvel::tools::kubesim
