/*
 * Gives base64 in both directions, access to JSON values by dotted path, tolerant reads of
 * metadata strings and strict parsing of version numbers. The functions keep no state and don't
 * call one another; the two base64 ones share the alphabet, where a character's index is its 6-bit
 * value. The readers answer unusable input with null, nullopt or an empty string.
 */
#include "tools/kubesim/util.h"

#include <charconv>

namespace quarvel::tools::kubesim {

namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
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
    if (pad > 0) return std::nullopt;
    const size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    // Over four characters bits goes 6, 12, 10, 8, leaving 6, 4, 2, 0 after output, so old bits
    // shifted off the top of acc are never needed.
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

const json* GetPath(const json& obj, std::string_view path) {
  const json* cur = &obj;
  while (!path.empty()) {
    const size_t dot = path.find('.');
    const std::string_view step = path.substr(0, dot);
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(step);
    if (it == cur->end()) return nullptr;
    // The result points into obj, so it lasts only until that part of obj is changed.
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
    // Replaces a scalar in the way as well as the null that operator[] makes for a missing key.
    if (!cur->is_object()) *cur = json::object();
    if (dot == std::string_view::npos) {
      (*cur)[step] = std::move(value);
      return;
    }
    cur = &(*cur)[step];
    path.remove_prefix(dot + 1);
  }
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
  // from_chars stops at the first non-digit, so "12a" yields 12 with ptr short of the end;
  // overflow shows in ec.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace quarvel::tools::kubesim
