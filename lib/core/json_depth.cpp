/*
 * Scans the bytes once, tracking open brackets and whether a string is open; `[{"a":"]"}]` gives
 * 2.
 */
#include "lib/core/json_depth.h"

#include <algorithm>

namespace quarvel {

size_t JsonTextDepth(std::string_view text) {
  size_t depth = 0, max = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped byte, so the quote in `\"` does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      max = std::max(max, ++depth);
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return max;
}

}  // namespace quarvel
