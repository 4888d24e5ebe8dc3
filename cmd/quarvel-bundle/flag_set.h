// A command-line option set with the syntax operators of the platform expect from its tools:
//
//   -name=value   --name=value   -name value   --name value
//   -flag         (a boolean alone means true; a boolean takes a value only in the "=" form)
//
// Parsing stops at the first argument that is not an option ("-" alone included) or after a bare "--";
// what is left is handed back untouched. The set only parses and reports: printing the complaint and the
// usage text, and picking the exit status, is the caller's business.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarvel::bundle {

class FlagSet {
 public:
  // Each definition stores its default into `dest` at once; `dest` must outlive Parse.
  void Bool(std::string name, bool* dest, bool default_value, std::string help);
  // Signed 64-bit integers, written in decimal, or with a 0x, 0o, 0b or 0 prefix, "_" allowed between
  // digits.
  void Int(std::string name, int64_t* dest, int64_t default_value, std::string help);
  // An Int that must be a TCP port number, 0 to 65535 (0 keeps whatever meaning the option gives it); any
  // other value is refused, naming the option, rather than cut down to some other port.
  void Port(std::string name, int64_t* dest, int64_t default_value, std::string help);
  void String(std::string name, std::string* dest, std::string default_value, std::string help);

  struct Parsed {
    // Arguments after the last option that was read.
    std::vector<std::string> rest;
  };
  // The option name "h" or "help" was given without being defined.
  struct HelpRequested {};
  // A bad option; `complaint` is the one-line text for the user, without a newline.
  struct Failed {
    std::string complaint;
  };
  using Outcome = std::variant<Parsed, HelpRequested, Failed>;

  // Parses `args` (the program name not included). Options defined more than once on the command line
  // take their last value.
  Outcome Parse(std::span<const std::string> args);

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::variant<bool*, int64_t*, std::string*> dest;
    bool port = false;  // an Int limited to 0..65535
  };
  const Flag* Find(std::string_view name) const;

  std::vector<Flag> flags_;
};

namespace internal {
enum class IntError { kNone, kSyntax, kRange };
// The integer syntax of FlagSet::Int.
IntError ParseIntFlag(std::string_view s, int64_t* out);
}  // namespace internal

}  // namespace quarvel::bundle
