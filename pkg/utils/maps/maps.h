// Operations on the text-to-text maps that labels and annotations are.
#pragma once

#include <map>
#include <string>

namespace quarvel::utils::maps {

using StringMap = std::map<std::string, std::string>;

// A new map with the same entries.
StringMap CopyStringMap(const StringMap& m);
// Writes every entry of `src` into `dst`, replacing the value under a key both hold.
void MergeStringMap(StringMap& dst, const StringMap& src);

}  // namespace quarvel::utils::maps
