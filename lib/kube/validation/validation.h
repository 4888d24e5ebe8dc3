// Kubernetes' checks of names, label values and ports. Each check returns the messages that explain why a
// value is refused, in a fixed order; an empty list means the value is valid. The texts are the ones the
// API server writes, because they reach users unchanged through admission refusals.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::kube::validation {

inline constexpr int kDNS1123LabelMaxLength = 63;
inline constexpr int kDNS1123SubdomainMaxLength = 253;
inline constexpr int kDNS1035LabelMaxLength = 63;
inline constexpr int kQualifiedNameMaxLength = 63;
inline constexpr int kLabelValueMaxLength = 63;

// The regular expressions (without anchors) the messages quote.
inline constexpr std::string_view kDNS1123LabelFmt = "[a-z0-9]([-a-z0-9]*[a-z0-9])?";
inline constexpr std::string_view kDNS1123SubdomainFmt =
    "[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*";
inline constexpr std::string_view kWildcardDNS1123SubdomainFmt =
    "\\*\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*";
inline constexpr std::string_view kDNS1035LabelFmt = "[a-z]([-a-z0-9]*[a-z0-9])?";
inline constexpr std::string_view kQualifiedNameFmt = "([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]";
inline constexpr std::string_view kLabelValueFmt = "(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?";

using Messages = std::vector<std::string>;

// A lower-case RFC 1123 label: at most 63 bytes, [a-z0-9-], alphanumeric at both ends ("my-name").
Messages IsDNS1123Label(std::string_view value);
// Dot-separated RFC 1123 labels, at most 253 bytes ("example.com").
Messages IsDNS1123Subdomain(std::string_view value);
// "*." followed by a DNS-1123 subdomain, at most 253 bytes ("*.example.com").
Messages IsWildcardDNS1123Subdomain(std::string_view value);
// An RFC 1035 label: like a DNS-1123 label but starting with a letter ("my-name", "abc-123").
Messages IsDNS1035Label(std::string_view value);
// A label or annotation key: an optional DNS-1123 subdomain prefix and "/", then a name of at most 63
// bytes of [A-Za-z0-9-_.], alphanumeric at both ends ("example.com/MyName", "my.name").
Messages IsQualifiedName(std::string_view value);
// A label value: empty, or at most 63 bytes of [A-Za-z0-9-_.], alphanumeric at both ends.
Messages IsValidLabelValue(std::string_view value);
// A port number, 1 to 65535.
Messages IsValidPortNum(int64_t port);

// Message builders, for checks written elsewhere in the same voice.
std::string MaxLenError(int length);                      // "must be no more than 63 characters"
std::string EmptyError();                                 // "must be non-empty"
std::string InclusiveRangeError(int64_t lo, int64_t hi);  // "must be between 1 and 65535, inclusive"
// "<message> (e.g. 'ex1',  or 'ex2', regex used for validation is '<fmt>')"
std::string RegexError(std::string_view message, std::string_view fmt,
                       std::initializer_list<std::string_view> examples);

}  // namespace quarvel::kube::validation
