// Standard base64 (RFC 4648 alphabet, "=" padding), the form byte sequences take in JSON documents.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/result.h"

namespace quarvel {

std::string Base64Encode(std::span<const std::uint8_t> data);
inline std::string Base64Encode(std::string_view data) {
  return Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// Decodes padded standard base64. Line breaks ("\r", "\n") anywhere are skipped, as JSON encoders of
// long byte strings sometimes wrap them; anything else outside the alphabet, a missing or misplaced "=",
// or a truncated final group fails with "illegal base64 data at input byte N" (N counts from 0 in `text`).
Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

}  // namespace quarvel
