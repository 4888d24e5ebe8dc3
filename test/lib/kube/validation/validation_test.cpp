/*
 * Checks the name, label and port validators against the exact texts they return. Each validator
 * takes one value and gives back a list of messages, empty when the value is valid. The name
 * checks are rows in a table of validator, input and expected list, run by a single loop, and the
 * ports have a short test of their own. Expected lists are compared as a whole, so a missing,
 * extra or reordered message fails.
 */
#include "lib/kube/validation/validation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel::kube::validation {
namespace {

// The full texts users see, written out rather than rebuilt, so that a change to any part of them shows.
const std::string kLabel =
    "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and must start "
    "and "
    "end with an alphanumeric character (e.g. 'my-name',  or '123-abc', regex used for validation is "
    "'[a-z0-9]([-a-z0-9]*[a-z0-9])?')";
// Used bare for subdomains, and with "prefix part " in front where a qualified name has a bad
// prefix.
const std::string kSubdomain =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must "
    "start and end with an alphanumeric character (e.g. 'example.com', regex used for validation is "
    "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";
// A wildcard that breaks the pattern gets this one text, whether the star is missing, misplaced or
// followed by nothing valid.
const std::string kWildcard =
    "a wildcard DNS-1123 subdomain must start with '*.', followed by a valid DNS subdomain, which must "
    "consist "
    "of lower case alphanumeric characters, '-' or '.' and end with an alphanumeric character (e.g. "
    "'*.example.com', regex used for validation is "
    "'\\*\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";
// Stricter than the RFC 1123 label in its first character, which must be a letter: "1abc" fails
// here, while "0" passes as a label.
const std::string kDNS1035 =
    "a DNS-1035 label must consist of lower case alphanumeric characters or '-', start with an alphabetic "
    "character, and end with an alphanumeric character (e.g. 'my-name',  or 'abc-123', regex used for "
    "validation is '[a-z]([-a-z0-9]*[a-z0-9])?')";
// "name part" is already in this text, so the table uses it without adding a prefix.
const std::string kNamePart =
    "name part must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an "
    "alphanumeric character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for validation is "
    "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')";
// Given alone when there is more than one slash, since the value then can't be split into a prefix
// and a name.
const std::string kTooManySlashes =
    "a qualified name must consist of alphanumeric characters, '-', '_' or '.', and must start and end with "
    "an "
    "alphanumeric character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for validation is "
    "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]') with an optional DNS subdomain prefix and '/' (e.g. "
    "'example.com/MyName')";
// The outer "?" in the pattern lets the empty string through, unlike the patterns for names.
const std::string kLabelValue =
    "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or '.', and must "
    "start and end with an alphanumeric character (e.g. 'MyValue',  or 'my_value',  or '12345', regex used "
    "for "
    "validation is '(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')";
// The length texts are bare because several checks share them; for qualified names the table puts
// "name part " or "prefix part " in front.
const std::string kMax63 = "must be no more than 63 characters";
const std::string kMax253 = "must be no more than 253 characters";

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The plain function pointer works because the table's validators share one signature. The check
// field only labels the failure output.
struct Case {
  const char* check;
  Messages (*fn)(std::string_view);
  std::string value;
  std::vector<std::string> want;
};

TEST(ValidationTest, ChecksGiveTheExactMessagesInOrder) {
  // Exactly at the limit for a label, so adding one character gives the shortest value that is too
  // long.
  const std::string a63 = Repeat("a", 63);
  // 127 × 2 + 1 = 255 bytes, two over the limit of 253. With 126 repeats it comes to 253 and
  // passes.
  const std::string dotted255 = Repeat("a.", 127) + "a";  // a valid subdomain pattern, but too long for one
  // Length is reported first and doesn't stop the pattern check, so "A" plus 63 letters gives two
  // messages. For labels, dots get their own text when the value would do as a subdomain: "a.b"
  // does, but the 255-byte value is too long to be one and gets the general label text. "*." plus
  // 252 letters is 254 bytes, so the star and dot count towards the limit. In a qualified name, an
  // empty name part is reported both as empty and as breaking the pattern, which is why "/" yields
  // three messages.
  const Case cases[] = {
      {"label", IsDNS1123Label, "my-name", {}},
      {"label", IsDNS1123Label, "0", {}},
      {"label", IsDNS1123Label, a63, {}},
      {"label", IsDNS1123Label, a63 + "a", {kMax63}},
      {"label", IsDNS1123Label, "a.b", {"must not contain dots"}},
      {"label", IsDNS1123Label, "My-name", {kLabel}},
      {"label", IsDNS1123Label, "-a", {kLabel}},
      {"label", IsDNS1123Label, "a-", {kLabel}},
      {"label", IsDNS1123Label, "", {kLabel}},
      {"label", IsDNS1123Label, "A" + a63, {kMax63, kLabel}},
      {"label", IsDNS1123Label, Repeat("a.", 40) + "a", {kMax63, "must not contain dots"}},
      {"label", IsDNS1123Label, dotted255, {kMax63, kLabel}},

      {"subdomain", IsDNS1123Subdomain, "example.com", {}},
      {"subdomain", IsDNS1123Subdomain, "a", {}},
      {"subdomain", IsDNS1123Subdomain, Repeat("a.", 126) + "a", {}},  // 253 bytes
      {"subdomain", IsDNS1123Subdomain, dotted255, {kMax253}},
      {"subdomain", IsDNS1123Subdomain, "A" + dotted255, {kMax253, kSubdomain}},
      {"subdomain", IsDNS1123Subdomain, "a..b", {kSubdomain}},
      {"subdomain", IsDNS1123Subdomain, ".a", {kSubdomain}},
      {"subdomain", IsDNS1123Subdomain, "a.", {kSubdomain}},
      {"subdomain", IsDNS1123Subdomain, "A.b", {kSubdomain}},
      {"subdomain", IsDNS1123Subdomain, "a_b", {kSubdomain}},
      {"subdomain", IsDNS1123Subdomain, "", {kSubdomain}},

      {"wildcard", IsWildcardDNS1123Subdomain, "*.a.b", {}},
      {"wildcard", IsWildcardDNS1123Subdomain, "*.example.com", {}},
      {"wildcard", IsWildcardDNS1123Subdomain, "a.*.b", {kWildcard}},
      {"wildcard", IsWildcardDNS1123Subdomain, "*", {kWildcard}},
      {"wildcard", IsWildcardDNS1123Subdomain, "*.", {kWildcard}},
      {"wildcard", IsWildcardDNS1123Subdomain, "**.a", {kWildcard}},
      {"wildcard", IsWildcardDNS1123Subdomain, "*.A", {kWildcard}},
      {"wildcard", IsWildcardDNS1123Subdomain, "*." + Repeat("a", 252), {kMax253}},

      {"dns1035", IsDNS1035Label, "abc-123", {}},
      {"dns1035", IsDNS1035Label, "1abc", {kDNS1035}},
      {"dns1035", IsDNS1035Label, "abc-", {kDNS1035}},
      {"dns1035", IsDNS1035Label, a63 + "a", {kMax63}},

      {"qualified", IsQualifiedName, "app", {}},
      {"qualified", IsQualifiedName, "my.name", {}},
      {"qualified", IsQualifiedName, "example.com/MyName", {}},
      {"qualified", IsQualifiedName, "A_b-1", {}},
      {"qualified", IsQualifiedName, "a/b/c", {kTooManySlashes}},
      {"qualified", IsQualifiedName, "Example/Key", {"prefix part " + kSubdomain}},
      {"qualified", IsQualifiedName, "/name", {"prefix part must be non-empty"}},
      {"qualified",
       IsQualifiedName,
       "/",
       {"prefix part must be non-empty", "name part must be non-empty", kNamePart}},
      {"qualified", IsQualifiedName, "example.com/", {"name part must be non-empty", kNamePart}},
      {"qualified", IsQualifiedName, "", {"name part must be non-empty", kNamePart}},
      {"qualified", IsQualifiedName, "_a", {kNamePart}},
      {"qualified", IsQualifiedName, "x/a b", {kNamePart}},
      {"qualified", IsQualifiedName, a63 + "a", {"name part " + kMax63}},
      {"qualified", IsQualifiedName, a63 + "-", {"name part " + kMax63, kNamePart}},
      {"qualified", IsQualifiedName, dotted255 + "/x", {"prefix part " + kMax253}},

      {"label value", IsValidLabelValue, "", {}},
      {"label value", IsValidLabelValue, "MyValue", {}},
      {"label value", IsValidLabelValue, "my_value", {}},
      {"label value", IsValidLabelValue, "1.2-3_4", {}},
      {"label value", IsValidLabelValue, a63, {}},
      {"label value", IsValidLabelValue, a63 + "a", {kMax63}},
      {"label value", IsValidLabelValue, "-a", {kLabelValue}},
      {"label value", IsValidLabelValue, "a b", {kLabelValue}},
      {"label value", IsValidLabelValue, "a/b", {kLabelValue}},
      {"label value", IsValidLabelValue, a63 + "_", {kMax63, kLabelValue}},
  };
  for (const Case& c : cases) {
    // The value is quoted so that an empty input or one with spaces can be recognised in a
    // failure.
    SCOPED_TRACE(std::string(c.check) + " '" + c.value + "'");
    EXPECT_EQ(c.fn(c.value), c.want);
  }
}

TEST(ValidationTest, PortNumbers) {
  const std::string range = "must be between 1 and 65535, inclusive";
  // Both ends of the range are valid, so 1 and 65535 are tested themselves.
  for (int64_t port : {1, 80, 65535}) EXPECT_THAT(IsValidPortNum(port), ::testing::IsEmpty()) << port;
  // The nearest values outside the range, plus a negative one. 65536 would wrap to 0 in 16 bits,
  // so the port is passed as a wider integer and must be rejected as it is.
  for (int64_t port : {0, -1, 65536})
    EXPECT_THAT(IsValidPortNum(port), ::testing::ElementsAre(range)) << port;
}

}  // namespace
}  // namespace quarvel::kube::validation
