// Pieces shared by the propagators of the older header formats; not part of the SDK's interface.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/otel/ids.h"
#include "lib/otel/internal.h"

namespace quarvel::otel::internal {

// A trace id written as 16 or 32 lower-case hex digits (a 16-digit id fills the low half).
inline std::optional<TraceId> ParseTraceId16Or32(std::string_view hex) {
  if (hex.size() != 16 && hex.size() != 32) return std::nullopt;
  std::array<uint8_t, TraceId::kSize> bytes{};
  if (!DecodeLowerHexPadded(hex, bytes.data(), TraceId::kSize)) return std::nullopt;
  return TraceId(bytes);
}

}  // namespace quarvel::otel::internal
