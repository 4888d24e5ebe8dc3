/*
 * Fills caller-owned variables from command-line arguments. Each definition call writes the
 * default through its pointer and appends a row to `flags_`; Parse then walks the arguments left
 * to right, finds the row by name and lets the pointer type held in `dest` decide how the value is
 * read. Integer text goes through ParseIntFlag, whose error kinds become the complaint text.
 * Values are stored as soon as they are read, so a Failed outcome leaves the options before the
 * bad one already changed.
 */
#include "cmd/quarvel-bundle/flag_set.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "lib/core/strconv.h"

namespace quarvel::bundle {
namespace internal {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Any other character yields 99, above every base in use, so the caller's single `d >= base` test
// rejects punctuation and too-large digits alike.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 99;
}

// Underscores may only stand between digits, or between a base prefix and a digit.
bool UnderscoresWellPlaced(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which makes "0x_1F" legal.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // Rejects "_1" (nothing before the underscore) and "1__0" (an underscore before it); a
      // trailing one is caught by the final return.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

// Accumulates an unsigned magnitude and applies the sign last, since the smallest int64_t has a
// magnitude one above the largest. `*out` is written only when the result is kNone.
IntError ParseIntFlag(std::string_view text, int64_t* out) {
  std::string_view s = text;
  if (s.empty()) return IntError::kSyntax;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return IntError::kSyntax;
  }

  int base = 10;
  // A prefix needs at least one character after it: "0x" alone falls to the octal branch, where
  // 'x' is no digit. "010" gives 8, "09" is a syntax error, and "0" leaves nothing to loop over
  // and gives 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }

  uint64_t magnitude = 0;
  bool underscores = false;
  bool overflow = false;
  const uint64_t limit = std::numeric_limits<uint64_t>::max();
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    const int d = DigitValue(c);
    if (d >= base) return IntError::kSyntax;
    // Keeps scanning after an overflow so that a bad character further on is still reported as
    // kSyntax, not kRange.
    if (overflow) continue;
    // Tests `magnitude * base + d > limit` without wrapping. In decimal, 1844674407370955161 may
    // still take the digit 5, which lands exactly on the limit, but not 6.
    if (magnitude > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
      continue;
    }
    magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // Checks the whole text, as the sign and prefix stripped from `s` matter to the placement rule.
  if (underscores && !UnderscoresWellPlaced(text)) return IntError::kSyntax;
  if (overflow) return IntError::kRange;

  const uint64_t max_positive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!negative) {
    if (magnitude > max_positive) return IntError::kRange;
    *out = static_cast<int64_t>(magnitude);
  } else {
    // Allows -9223372036854775808, whose magnitude has no positive int64_t to negate and is
    // therefore mapped to the minimum directly.
    if (magnitude > max_positive + 1) return IntError::kRange;
    *out = magnitude == max_positive + 1 ? std::numeric_limits<int64_t>::min()
                                         : -static_cast<int64_t>(magnitude);
  }
  return IntError::kNone;
}

}  // namespace internal

void FlagSet::Bool(std::string name, bool* dest, bool default_value, std::string help) {
  *dest = default_value;
  flags_.push_back({std::move(name), std::move(help), dest});
}

void FlagSet::Int(std::string name, int64_t* dest, int64_t default_value, std::string help) {
  *dest = default_value;
  flags_.push_back({std::move(name), std::move(help), dest});
}

void FlagSet::Port(std::string name, int64_t* dest, int64_t default_value, std::string help) {
  *dest = default_value;
  // Shares the int64_t* alternative with Int; only the `port` mark makes Parse add the range
  // check.
  flags_.push_back({std::move(name), std::move(help), dest, /*port=*/true});
}

void FlagSet::String(std::string name, std::string* dest, std::string default_value, std::string help) {
  *dest = std::move(default_value);
  flags_.push_back({std::move(name), std::move(help), dest});
}

// The first definition of a name wins. The pointer is good only until another definition grows
// `flags_`.
const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagSet::Outcome FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // Leaves `i` on this argument, so it becomes the first of the rest.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failed{fmt::format("bad flag syntax: {}", arg)};
    }
    // From here `i` points past the option, at its possible separate value.
    ++i;

    std::string_view value;
    bool has_value = false;
    // Splits at the first '=' only: "-a=b=c" has the value "b=c". "-a=" has an empty value and
    // does not take the next argument.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }

    const Flag* flag = Find(name);
    if (flag == nullptr) {
      if (name == "help" || name == "h") return HelpRequested{};
      return Failed{fmt::format("flag provided but not defined: -{}", name)};
    }

    if (bool* const* b = std::get_if<bool*>(&flag->dest)) {
      if (!has_value) {
        **b = true;
        // The next argument is not looked at, so "-flag false" stores true and "false" then ends
        // the options.
        continue;
      }
      Result<bool> parsed = strconv::ParseBool(value);
      if (!parsed.ok()) {
        return Failed{
            fmt::format("invalid boolean value {} for -{}: parse error", strconv::Quote(value), name)};
      }
      **b = *parsed;
      continue;
    }

    if (!has_value) {
      if (i == args.size()) return Failed{fmt::format("flag needs an argument: -{}", name)};
      // Taken as it stands, even when it begins with a dash, which lets "-name -5" pass a negative
      // number.
      value = args[i++];
    }
    if (std::string* const* s = std::get_if<std::string*>(&flag->dest)) {
      **s = std::string(value);
      continue;
    }
    // Parsed into a local so that a refused value leaves the destination as it was.
    int64_t n = 0;
    switch (internal::ParseIntFlag(value, &n)) {
      case internal::IntError::kNone:
        if (flag->port && (n < 0 || n > 65535)) {
          return Failed{fmt::format("invalid value {} for flag -{}: port out of range 0-65535",
                                    strconv::Quote(value), name)};
        }
        *std::get<int64_t*>(flag->dest) = n;
        break;
      case internal::IntError::kSyntax:
        return Failed{fmt::format("invalid value {} for flag -{}: parse error", strconv::Quote(value), name)};
      case internal::IntError::kRange:
        return Failed{
            fmt::format("invalid value {} for flag -{}: value out of range", strconv::Quote(value), name)};
    }
  }
  return Parsed{std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end())};
}

}  // namespace quarvel::bundle
