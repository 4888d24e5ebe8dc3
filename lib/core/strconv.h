// Parsers and formatters with the semantics (and error texts) of the settings and messages this system
// shares with its peers: booleans and integers as environment variables spell them, quoted texts, floats.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/core/result.h"

namespace quarvel::strconv {

// Node type of parse errors: text `strconv.<Func>: parsing "<quoted input>": <reason>`, reason
// "invalid syntax" or "value out of range". `func` is "ParseBool", "ParseInt", "ParseUint" or "ParseFloat".
class NumError final : public ErrorNode {
 public:
  NumError(std::string func, std::string input, std::string reason)
      : func(std::move(func)), input(std::move(input)), reason(std::move(reason)) {}
  std::string Text() const override;
  std::string func, input, reason;
};

// "1", "t", "T", "TRUE", "true", "True" are true; "0", "f", "F", "FALSE", "false", "False" false; else error.
Result<bool> ParseBool(std::string_view s);
// Base-10 integers with an optional sign ('+' or '-'; unsigned: no sign at all), no spaces, no
// underscores; `bits` (8, 16, 32 or 64) sets the range.
Result<int64_t> ParseInt(std::string_view s, int bits = 64);
Result<uint64_t> ParseUint(std::string_view s, int bits = 64);
// Decimal and exponent forms, "inf", "infinity", "nan" (any case), as a 64-bit float. Also hex forms with
// a binary exponent ("0x1.8p3"); no underscores. A sign may precede "inf" but not "nan". Too large a
// magnitude is "value out of range"; too small a one reads as zero.
Result<double> ParseFloat(std::string_view s);

// A double-quoted text with escapes, as "%q" renders a text: printable Unicode kept, \a \b \f \n \r \t \v
// \\ \" escaped, other control characters as \x.. or \u...., invalid UTF-8 bytes as \x...
std::string Quote(std::string_view s);
// The quoting of time and duration error texts, cruder than Quote: bytes below 0x20 and every byte of a
// non-ASCII character as \x..; the rest of ASCII (DEL included) kept, with \" and \\ escaped.
std::string QuoteBytes(std::string_view s);
// True for the code points Quote keeps as they are: letters, marks, numbers, punctuation and symbols of
// Unicode 14.0, and the ASCII space (other spaces, controls, format characters and unassigned code points
// are escaped).
bool IsPrint(char32_t r);
// A float the way "%v" renders one: shortest text that reads back exactly, exponent form ("1e+06",
// "1e-05") when the decimal exponent is below -4 or at least 6; "+Inf", "-Inf", "NaN".
std::string FormatFloatV(double v);
// A float with a fixed number of decimals, as "%f" (6) or "%.Nf" render it.
std::string FormatFloatFixed(double v, int decimals = 6);

// ASCII letters in lower case; every other byte as it is (header names, schemes, kinds: protocol text, never
// locale-dependent).
constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string AsciiLower(std::string_view s);

}  // namespace quarvel::strconv
