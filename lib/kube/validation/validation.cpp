/*
 * Checks names, label values and port numbers with hand-written matchers, and turns each broken
 * rule into a message. The string checks test length and shape separately, so one value can
 * collect both complaints. The matchers answer only yes or no and build on one another: a
 * subdomain is split into labels, and a DNS-1035 label is a DNS-1123 label with a stricter first
 * character. The regular expressions are quoted in messages but not executed, so a matcher and its
 * quoted pattern have to change together.
 */
#include "lib/kube/validation/validation.h"

#include <cstdint>

namespace quarvel::kube::validation {
namespace {

constexpr std::string_view kDNS1123LabelErrMsg =
    "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and must start "
    "and end with an alphanumeric character";
constexpr std::string_view kDNS1123SubdomainErrMsg =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and "
    "must start and end with an alphanumeric character";
constexpr std::string_view kWildcardDNS1123SubdomainErrMsg =
    "a wildcard DNS-1123 subdomain must start with '*.', followed by a valid DNS subdomain, which must "
    "consist of lower case alphanumeric characters, '-' or '.' and end with an alphanumeric character";
constexpr std::string_view kDNS1035LabelErrMsg =
    "a DNS-1035 label must consist of lower case alphanumeric characters or '-', start with an alphabetic "
    "character, and end with an alphanumeric character";
// Starts without a subject because IsQualifiedName puts "a qualified name " or "name part " in
// front of it.
constexpr std::string_view kQualifiedNameErrMsg =
    "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric "
    "character";
constexpr std::string_view kLabelValueErrMsg =
    "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or '.', and must "
    "start and end with an alphanumeric character";

constexpr std::string_view kExampleSubdomain = "example.com";
constexpr std::string_view kExampleWildcard = "*.example.com";

// Hand-written matchers for the patterns above: they run on every admission and every label, and each
// pattern is a simple character class with constraints on both ends.
bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsAlnum(char c) { return IsLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }

// [a-z0-9]([-a-z0-9]*[a-z0-9])?
bool MatchesDNS1123Label(std::string_view s) {
  // The empty test must come first, as front() and back() need at least one character. For a
  // single character both ends are the same one, so "a" passes while "-" and "a-" fail.
  if (s.empty() || !IsLowerAlnum(s.front()) || !IsLowerAlnum(s.back())) return false;
  for (char c : s) {
    if (!IsLowerAlnum(c) && c != '-') return false;
  }
  return true;
}

// Labels joined by single dots.
bool MatchesDNS1123Subdomain(std::string_view s) {
  // Each pass checks the text before the next dot and then drops it with the dot. "a..b" fails on
  // the empty label between the dots, and "a." on the empty rest. Labels are checked for shape
  // only; no 63-byte limit applies to them here.
  while (true) {
    const size_t dot = s.find('.');
    if (!MatchesDNS1123Label(s.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

// [a-z]([-a-z0-9]*[a-z0-9])?
bool MatchesDNS1035Label(std::string_view s) {
  // The label match also proves that the string is not empty, which front() relies on.
  return MatchesDNS1123Label(s) && s.front() >= 'a' && s.front() <= 'z';
}

// ([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]
bool MatchesQualifiedNamePart(std::string_view s) {
  // Only the two ends are restricted, so runs of punctuation inside are accepted: "a..b" and
  // "a-_b" pass, ".a" does not.
  if (s.empty() || !IsAlnum(s.front()) || !IsAlnum(s.back())) return false;
  for (char c : s) {
    if (!IsAlnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

// Counts bytes, and a length equal to the limit still passes. A negative max would turn into a
// huge unsigned limit.
bool TooLong(std::string_view s, int max) { return s.size() > static_cast<size_t>(max); }

}  // namespace

std::string MaxLenError(int length) {
  return "must be no more than " + std::to_string(length) + " characters";
}

std::string EmptyError() { return "must be non-empty"; }

std::string InclusiveRangeError(int64_t lo, int64_t hi) {
  return "must be between " + std::to_string(lo) + " and " + std::to_string(hi) + ", inclusive";
}

std::string RegexError(std::string_view message, std::string_view fmt,
                       std::initializer_list<std::string_view> examples) {
  std::string out(message);
  // Without examples the pattern moves into a parenthesis of its own, with different wording.
  if (examples.size() == 0) return out + " (regex used for validation is '" + std::string(fmt) + "')";
  out += " (e.g. ";
  bool first = true;
  for (std::string_view example : examples) {
    if (!first) out += " or ";
    first = false;
    out += "'";
    out += example;
    // The comma belongs to each example, the last included, so the pattern text can follow
    // directly.
    out += "', ";
  }
  out += "regex used for validation is '";
  out += fmt;
  out += "')";
  return out;
}

Messages IsDNS1123Label(std::string_view value) {
  Messages errs;
  if (TooLong(value, kDNS1123LabelMaxLength)) errs.push_back(MaxLenError(kDNS1123LabelMaxLength));
  if (!MatchesDNS1123Label(value)) {
    // A value that is a valid subdomain but not a valid label can only be failing because of its
    // dots, so "a.b" gets the short message. "A.b" fails both and gets the pattern, as does a
    // dotted value over 253 bytes.
    if (IsDNS1123Subdomain(value).empty()) {
      errs.push_back("must not contain dots");
    } else {
      errs.push_back(RegexError(kDNS1123LabelErrMsg, kDNS1123LabelFmt, {"my-name", "123-abc"}));
    }
  }
  return errs;
}

Messages IsDNS1123Subdomain(std::string_view value) {
  Messages errs;
  if (TooLong(value, kDNS1123SubdomainMaxLength)) errs.push_back(MaxLenError(kDNS1123SubdomainMaxLength));
  if (!MatchesDNS1123Subdomain(value)) {
    errs.push_back(RegexError(kDNS1123SubdomainErrMsg, kDNS1123SubdomainFmt, {kExampleSubdomain}));
  }
  return errs;
}

Messages IsWildcardDNS1123Subdomain(std::string_view value) {
  Messages errs;
  if (TooLong(value, kDNS1123SubdomainMaxLength)) errs.push_back(MaxLenError(kDNS1123SubdomainMaxLength));
  // The prefix comparison guards substr(2), which throws on a value shorter than two bytes. A bare
  // "*." leaves an empty rest, which the matcher refuses.
  if (value.substr(0, 2) != "*." || !MatchesDNS1123Subdomain(value.substr(2))) {
    errs.push_back(
        RegexError(kWildcardDNS1123SubdomainErrMsg, kWildcardDNS1123SubdomainFmt, {kExampleWildcard}));
  }
  return errs;
}

Messages IsDNS1035Label(std::string_view value) {
  Messages errs;
  if (TooLong(value, kDNS1035LabelMaxLength)) errs.push_back(MaxLenError(kDNS1035LabelMaxLength));
  if (!MatchesDNS1035Label(value)) {
    errs.push_back(RegexError(kDNS1035LabelErrMsg, kDNS1035LabelFmt, {"my-name", "abc-123"}));
  }
  return errs;
}

Messages IsQualifiedName(std::string_view value) {
  Messages errs;
  std::string_view name = value;
  const size_t slash = value.find('/');
  if (slash != std::string_view::npos) {
    // With a second slash, as in "a/b/c", prefix and name cannot be told apart, so this single
    // message replaces the checks of the parts.
    if (value.find('/', slash + 1) != std::string_view::npos) {
      errs.push_back("a qualified name " +
                     RegexError(kQualifiedNameErrMsg, kQualifiedNameFmt, {"MyName", "my.name", "123-abc"}) +
                     " with an optional DNS subdomain prefix and '/' (e.g. '" +
                     std::string(kExampleSubdomain) + "/MyName')");
      return errs;
    }
    const std::string_view prefix = value.substr(0, slash);
    name = value.substr(slash + 1);
    if (prefix.empty()) {
      errs.push_back("prefix part " + EmptyError());
    } else {
      // A bad prefix does not end the check: its messages come first, and those about the name
      // follow.
      for (const std::string& msg : IsDNS1123Subdomain(prefix)) errs.push_back("prefix part " + msg);
    }
  }
  if (name.empty()) {
    errs.push_back("name part " + EmptyError());
  } else if (TooLong(name, kQualifiedNameMaxLength)) {
    errs.push_back("name part " + MaxLenError(kQualifiedNameMaxLength));
  }
  // An empty name fails here as well, so "example.com/" yields two messages: the name part must be
  // non-empty, then the pattern.
  if (!MatchesQualifiedNamePart(name)) {
    errs.push_back("name part " +
                   RegexError(kQualifiedNameErrMsg, kQualifiedNameFmt, {"MyName", "my.name", "123-abc"}));
  }
  return errs;
}

Messages IsValidLabelValue(std::string_view value) {
  Messages errs;
  if (TooLong(value, kLabelValueMaxLength)) errs.push_back(MaxLenError(kLabelValueMaxLength));
  // The matcher refuses an empty string, but an empty label value is valid and has to bypass it.
  if (!value.empty() && !MatchesQualifiedNamePart(value)) {
    errs.push_back(RegexError(kLabelValueErrMsg, kLabelValueFmt, {"MyValue", "my_value", "12345"}));
  }
  return errs;
}

// The 64-bit parameter lets an out-of-range number arrive intact: 65536 is refused here, whereas
// narrowed to 16 bits it would already have become 0.
Messages IsValidPortNum(int64_t port) {
  if (port >= 1 && port <= 65535) return {};
  return {InclusiveRangeError(1, 65535)};
}

}  // namespace quarvel::kube::validation
