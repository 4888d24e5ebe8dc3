/*
 * Key-independent helpers of the cache template: they build its coded errors from keys already
 * turned into text, and read the clock.
 */
#include "pkg/cache/cache.h"

#include <fmt/format.h>

#include "lib/core/timefmt.h"
#include "pkg/error/error.h"

namespace quarvel::cache::internal {

Error NotFound(const std::string& key) {
  return error::MakeError(error::ErrorNotFound, fmt::format("key '{}' not found", key));
}

Error Expired(const std::string& key, const Stamp& atime) {
  // Same code as a missing key, so callers checking codes treat both alike; only the text differs.
  return error::MakeError(error::ErrorNotFound, fmt::format("key '{}' expired (atime {})", key,
                                                            FormatTimeV(atime.wall, atime.mono)));
}

// The text names no key because one value serves them all.
Error Exists() {
  // Set-if-absent callers meet this on every hit; one shared value spares them an allocation.
  static const Error kExists = error::MakeError(error::ErrorNameExists, "key already exists");
  return kExists;
}

Error InvalidRequest(int kind) {
  return error::MakeError(error::ErrorInvalidArgument, fmt::format("invalid request type: {}", kind));
}

// Two successive readings, wall first, not one atomic instant.
Stamp Now(const Clock& clock) { return Stamp{clock.Now(), clock.Monotonic()}; }

}  // namespace quarvel::cache::internal
