/*
 * Converts and checks the text and JSON that kubesim handles: base64, dotted paths into documents,
 * version numbers, UTF-8 and nesting depth. Failures come back as null, nullopt, a fallback or an
 * error result. ParseJsonBounded ties several checks together: it looks at the encoding and the
 * depth of the raw text before it lets the JSON library build a document.
 */
#include "tools/kubesim/apiserver/util.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

namespace quarvel::tools::kubesim {

namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes may remain. For "Ma", n is 0x4d6100, whose first three groups of six bits are
  // 19, 22 and 4, giving "TWE" and one '='.
  if (i + 1 == data.size()) {
    const uint32_t n = uint8_t(data[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    const uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Collects six bits per character and emits a byte whenever eight are there. For "TWE=", 19 and 22
// give 12 bits: 'M' goes out and 4 bits stay; the 4 then makes 10 bits and 'a' goes out. Leftover
// bits are dropped, and characters outside the alphabet, line breaks included, are refused.
std::optional<std::string> Base64Decode(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : text) {
    if (c == '=') {
      ++pad;
      continue;
    }
    // Padding may only stand at the end: a character after '=' makes the text invalid.
    if (pad > 0) return std::nullopt;
    const size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  if (pad > 2) return std::nullopt;
  return out;
}

// Each dot separates two steps, so a key that itself contains a dot cannot be reached. An empty
// path returns `obj` itself; the pointer is valid only while the document is alive and unchanged.
const json* GetPath(const json& obj, std::string_view path) {
  const json* cur = &obj;
  while (!path.empty()) {
    const size_t dot = path.find('.');
    const std::string_view step = path.substr(0, dot);
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(step);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return cur;
}

void SetPath(json& obj, std::string_view path, json value) {
  json* cur = &obj;
  for (;;) {
    const size_t dot = path.find('.');
    const std::string step(path.substr(0, dot));
    // Replaces whatever is not an object, including the null that operator[] has just created for
    // a missing step, so a scalar in the middle of the path is lost.
    if (!cur->is_object()) *cur = json::object();
    if (dot == std::string_view::npos) {
      (*cur)[step] = std::move(value);
      return;
    }
    cur = &(*cur)[step];
    path.remove_prefix(dot + 1);
  }
}

std::string StringField(const json& obj, const char* key, std::string fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::string MetaString(const json& obj, const char* field) {
  auto m = obj.find("metadata");
  if (m == obj.end() || !m->is_object()) return "";
  auto f = m->find(field);
  if (f == m->end() || !f->is_string()) return "";
  return f->get<std::string>();
}

std::optional<uint64_t> ParseVersion(std::string_view text) {
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character that is no digit, so "12a" fails the `ptr` test;
  // signs, spaces and values beyond 64 bits are refused too.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = uint8_t(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // `n` counts continuation bytes, so the last one is at i + n and must lie inside the text.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const uint8_t cc = uint8_t(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
      cp = (cp << 6) | (cc & 0x3f);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// A scalar has depth 0 and {"a":[1]} has 2. The explicit stack keeps a deep document from
// exhausting the thread's call stack.
size_t JsonDepth(const json& doc) {
  size_t max = 0;
  std::vector<std::pair<const json*, size_t>> stack{{&doc, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node->is_structured()) continue;
    max = std::max(max, depth + 1);
    for (const json& child : *node) stack.emplace_back(&child, depth + 1);
  }
  return max;
}

Result<json> ParseJsonBounded(std::string_view text) {
  if (!ValidUtf8(text)) return BadRequest("the body of the request is not valid UTF-8");
  if (JsonTextDepth(text) > kMaxObjectDepth) {
    return BadRequest(
        fmt::format("json: exceeded max depth (objects may nest at most {} levels)", kMaxObjectDepth));
  }
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    // The first parse reports failure without a reason; this second one runs only on bad input, to
    // get the message from the exception.
    try {
      json again = json::parse(text);
      (void)again;
    } catch (const json::parse_error& e) {
      return BadRequest(fmt::format("json parse error: {}", e.what()));
    }
    return BadRequest("json parse error");
  }
  return j;
}

}  // namespace quarvel::tools::kubesim
