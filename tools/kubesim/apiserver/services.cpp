/*
 * Completes a Service before it is stored and settles which cluster IP it holds. PrepareService
 * fills defaults in place, then takes the first case that applies: no address for ExternalName,
 * the old address on a replacement, headless, a requested address, or a search for a free one.
 * Addresses are handled as host-order integers, so range checks and stepping are plain arithmetic.
 * No state is kept here: the caller supplies the test for taken addresses and the cursor that
 * carries the search from one call to the next.
 */
#include "tools/kubesim/apiserver/services.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "tools/kubesim/apiserver/util.h"

namespace quarvel::tools::kubesim {

namespace {

constexpr uint32_t kRangeBase = (127u << 24) | (30u << 16);  // 127.30.0.0
constexpr uint32_t kRangeSize = 1u << 16;
// The network and broadcast addresses of the range are never handed out.
constexpr uint32_t kFirst = kRangeBase + 1;
constexpr uint32_t kLast = kRangeBase + kRangeSize - 2;

std::optional<uint32_t> ParseIPv4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  // Converted from network order; without this the comparisons with kFirst and kLast would be
  // wrong on little-endian machines.
  return ntohl(a.s_addr);
}

// Accepts IPv6 too, so that a well-formed IPv6 address is refused for being out of range and not
// for its syntax.
bool IsIP(const std::string& text) {
  in6_addr a{};
  return ParseIPv4(text).has_value() || inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

std::string FormatIPv4(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

bool InRange(uint32_t a) { return a >= kFirst && a <= kLast; }

// The address a Service asks for: spec.clusterIP, else the first of spec.clusterIPs.
std::string Requested(const json& spec) {
  std::string ip = StringField(spec, "clusterIP");
  // Further entries of clusterIPs are ignored, and a first entry that is not a string counts as no
  // request.
  if (ip.empty()) {
    auto ips = spec.find("clusterIPs");
    if (ips != spec.end() && ips->is_array() && !ips->empty() && (*ips)[0].is_string()) {
      ip = (*ips)[0].get<std::string>();
    }
  }
  return ip;
}

// Keeps the two address fields in step, replacing the whole clusterIPs list by this one entry. The
// family fields are filled only if absent, and not for a headless Service.
void SetAddress(json& spec, const std::string& ip) {
  spec["clusterIP"] = ip;
  spec["clusterIPs"] = json::array({ip});
  if (ip == "None") return;
  if (!spec.contains("ipFamilies")) spec["ipFamilies"] = json::array({"IPv4"});
  if (!spec.contains("ipFamilyPolicy")) spec["ipFamilyPolicy"] = "SingleStack";
}

}  // namespace

// Reading clusterIP alone is enough, because SetAddress writes both fields. "None" does not parse
// as an address and so gives nullopt.
std::optional<uint32_t> ServiceClusterIP(const json& svc) {
  auto spec = svc.find("spec");
  if (spec == svc.end() || !spec->is_object() || StringField(*spec, "type") == "ExternalName")
    return std::nullopt;
  auto a = ParseIPv4(StringField(*spec, "clusterIP"));
  if (!a || !InRange(*a)) return std::nullopt;
  return a;
}

// Works on svc in place, so defaults already filled in remain there when an error is returned. The
// metadata of svc must be an object.
Error PrepareService(const json* old, json& svc, const ServiceAllocator& alloc) {
  const std::string name = svc["metadata"].value("name", "");
  json& spec = svc["spec"];
  if (!spec.is_object()) spec = json::object();
  if (StringField(spec, "type").empty()) spec["type"] = "ClusterIP";
  if (auto ports = spec.find("ports"); ports != spec.end() && ports->is_array()) {
    for (json& p : *ports) {
      if (!p.is_object()) continue;
      if (!p.contains("protocol")) p["protocol"] = "TCP";
      // A port 80 without a targetPort gets targetPort 80; an entry with neither field is left
      // without one.
      if (!p.contains("targetPort") && p.contains("port")) p["targetPort"] = p["port"];
    }
  }
  // Leaves before the session and traffic defaults, which are set just for Services that can have
  // a cluster IP.
  if (StringField(spec, "type") == "ExternalName") return {};
  if (!spec.contains("sessionAffinity")) spec["sessionAffinity"] = "None";
  if (!spec.contains("internalTrafficPolicy")) spec["internalTrafficPolicy"] = "Cluster";

  auto invalid = [&](std::string field, std::string message) {
    return Invalid("", "Service", name, {{std::move(field), std::move(message)}});
  };
  std::string ip = Requested(spec);
  // Compared in place of ip, which may itself have come from clusterIPs[0] and would then always
  // match.
  const std::string single = StringField(spec, "clusterIP");
  if (auto ips = spec.find("clusterIPs");
      !single.empty() && ips != spec.end() && ips->is_array() && !ips->empty() && (*ips)[0] != single) {
    return invalid(
        "spec.clusterIPs[0]",
        fmt::format("Invalid value: {}: must match `clusterIP` when both are specified", (*ips)[0].dump()));
  }
  // Empty on create, where old is null, and also when the old Service had no address.
  const std::string had =
      old && old->contains("spec") && (*old)["spec"].is_object() ? Requested((*old)["spec"]) : std::string();
  // "None" counts as a held value too, so a headless Service cannot be given an address later. A
  // former ExternalName Service is treated like a new one.
  if (!had.empty() && StringField((*old)["spec"], "type") != "ExternalName") {
    // A replaced Service keeps its address; a client that leaves it out (as a whole-object PUT of an
    // edited manifest does) keeps it too.
    if (ip.empty()) ip = had;
    if (ip != had) {
      return invalid("spec.clusterIPs[0]",
                     fmt::format("Invalid value: []string{{\"{}\"}}: may not change once set", ip));
    }
    // The taken test is not needed here, since the Service already holds this address.
    SetAddress(spec, ip);
    return {};
  }
  // Must precede the syntax check, which "None" would fail.
  if (ip == "None") {
    SetAddress(spec, ip);
    return {};
  }
  if (!ip.empty()) {
    if (!IsIP(ip)) {
      return invalid("spec.clusterIPs[0]",
                     fmt::format("Invalid value: \"{}\": must be a valid IP address, (e.g. 10.9.8.7 or "
                                 "2001:db8::ffff)",
                                 ip));
    }
    auto a = ParseIPv4(ip);
    if (!a || !InRange(*a)) {
      return invalid("spec.clusterIPs",
                     fmt::format("Invalid value: []string{{\"{}\"}}: failed to allocate IP {}: the provided "
                                 "IP ({}) is not in the valid range. The range of valid IPs is {}",
                                 ip, ip, ip, kServiceClusterIPRange));
    }
    if (alloc.taken(*a)) {
      return invalid("spec.clusterIPs",
                     fmt::format("Invalid value: []string{{\"{}\"}}: failed to allocate IP {}: provided IP "
                                 "is already allocated",
                                 ip, ip));
    }
    SetAddress(spec, FormatIPv4(*a));
    return {};
  }
  // A reference, so that the advance outlives this call; the pointer must be set whenever the
  // search is reached.
  uint32_t& cursor = *alloc.cursor;
  // As many tries as there are addresses, so each is tested once before the range is declared
  // full.
  for (uint32_t i = 0; i <= kLast - kFirst; ++i) {
    // One past the end wraps to the start. Any other outside value is folded in by the remainder:
    // a cursor of 5 becomes 127.30.0.6.
    if (!InRange(cursor)) cursor = cursor == kLast + 1 ? kFirst : kFirst + cursor % (kLast - kFirst + 1);
    // Advances before the test, so the next search begins after this address whether or not it was
    // free.
    const uint32_t a = cursor++;
    if (alloc.taken(a)) continue;
    SetAddress(spec, FormatIPv4(a));
    return {};
  }
  return InternalError("failed to allocate a serviceIP: range is full");
}

}  // namespace quarvel::tools::kubesim
