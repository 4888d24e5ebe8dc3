// Helpers shared by the SDK's sources; not part of its interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/core/clock.h"
#include "lib/otel/env.h"

namespace quarvel::otel::internal {

// Decodes exactly `2 * n` lower-case hex digits into `n` bytes; false on any other input (`out` is then
// partly written).
bool DecodeLowerHex(std::string_view hex, uint8_t* out, size_t n);
// Decodes 1 to `2 * n` lower-case hex digits, right-aligned into `n` bytes (leading zeros implied).
bool DecodeLowerHexPadded(std::string_view hex, uint8_t* out, size_t n);
void EncodeLowerHex(const uint8_t* in, size_t n, char* out);

std::string_view TrimSpace(std::string_view s);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
std::string ToLower(std::string_view s);

// %XX decoding; nullopt for a '%' not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view s);

// A setting's value with surrounding white space removed; nullopt when unset or empty (an empty setting
// means "use the default").
std::optional<std::string> Setting(const EnvLookup& env, std::string_view name);
// The per-signal setting when set, else the general one.
std::optional<std::string> SettingOr(const EnvLookup& env, std::string_view specific,
                                     std::string_view general);
// A non-negative integer setting; an unparsable value is reported to the error handler and gives nullopt.
std::optional<int64_t> IntSetting(const EnvLookup& env, std::string_view name);

}  // namespace quarvel::otel::internal
