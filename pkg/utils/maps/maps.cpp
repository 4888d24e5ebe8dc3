/*
 * Copies and merges string maps by value; merging a map into itself leaves it unchanged.
 */
#include "pkg/utils/maps/maps.h"

namespace quarvel::utils::maps {

StringMap CopyStringMap(const StringMap& m) { return m; }

void MergeStringMap(StringMap& dst, const StringMap& src) {
  for (const auto& [key, value] : src) dst.insert_or_assign(key, value);
}

}  // namespace quarvel::utils::maps
