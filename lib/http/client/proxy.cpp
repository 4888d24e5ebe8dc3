/*
 * Decides for each request whether it goes through a proxy, and which one. The settings are parsed
 * once into two proxy choices and a bypass list, which the returned function shares read-only
 * among its copies. A call picks the choice by scheme, then tests for local hosts and the bypass
 * list, and only then gives out the proxy. A proxy address that cannot be parsed is kept as an
 * error until a request would really use it.
 */
#include "lib/http/client/proxy.h"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "lib/core/base64.h"
#include "lib/core/strconv.h"
#include "lib/http/client/errors.h"

namespace quarvel::http {
namespace {

namespace ip = boost::asio::ip;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Uses the error_code overload, so a host name is an ordinary "not an address" and does not throw.
std::optional<ip::address> ParseIp(std::string_view s) {
  boost::system::error_code ec;
  auto addr = ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  return addr;
}

// Splits "host:port" / "[v6]:port" / "host" (port empty); brackets removed.
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view hp) {
  // "[::1]:8080" gives "::1" and "8080"; without a closing bracket the whole text is the host. The
  // results are views into hp, which must outlive them.
  if (!hp.empty() && hp.front() == '[') {
    const size_t close = hp.find(']');
    if (close == std::string_view::npos) return {hp, {}};
    std::string_view host = hp.substr(1, close - 1);
    std::string_view rest = hp.substr(close + 1);
    if (!rest.empty() && rest.front() == ':') return {host, rest.substr(1)};
    return {host, {}};
  }
  const size_t colon = hp.rfind(':');
  // More than one colon without brackets: a bare IPv6 address.
  if (colon == std::string_view::npos || hp.find(':') != colon) return {hp, {}};
  return {hp.substr(0, colon), hp.substr(colon + 1)};
}

// Unset and empty variables both come out empty; a std::string must not be built from a null
// pointer.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// One bypass rule. kind tells which of the other fields count; port is used by kIp and kDomain
// only.
struct NoProxyEntry {
  enum class Kind { kAll, kIp, kNet4, kNet6, kDomain } kind = Kind::kAll;
  ip::address ip;
  ip::network_v4 net4;
  ip::network_v6 net6;
  std::string domain;       // with a leading "."
  bool match_bare = false;  // the domain itself matches too, not only its subdomains
  std::string port;         // empty: any
};

// Items that cannot be used are skipped without an error. A "*" anywhere drops the other entries,
// since it already matches every host.
std::vector<NoProxyEntry> ParseNoProxy(std::string_view list) {
  std::vector<NoProxyEntry> out;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string item = strconv::AsciiLower(Trim(list.substr(0, comma)));
    // Without the npos check, comma + 1 would wrap to 0 and the last item would be parsed forever.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    NoProxyEntry e;
    if (item == "*") {
      return {e};
    }
    if (item.find('/') != std::string::npos) {
      boost::system::error_code ec;
      auto n4 = ip::make_network_v4(item, ec);
      if (!ec) {
        e.kind = NoProxyEntry::Kind::kNet4;
        e.net4 = n4.canonical();
        out.push_back(std::move(e));
        continue;
      }
      auto n6 = ip::make_network_v6(item, ec);
      if (!ec) {
        e.kind = NoProxyEntry::Kind::kNet6;
        e.net6 = n6.canonical();
        out.push_back(std::move(e));
      }
      continue;  // neither: not an entry we can use
    }
    auto [host, port] = SplitHostPort(item);
    // Skips items such as ":8080"; domain.front() below also relies on a non-empty host.
    if (host.empty()) continue;
    e.port = std::string(port);
    if (auto addr = ParseIp(host)) {
      e.kind = NoProxyEntry::Kind::kIp;
      e.ip = *addr;
      out.push_back(std::move(e));
      continue;
    }
    std::string domain(host);
    if (domain.starts_with("*.")) domain.erase(0, 1);
    e.kind = NoProxyEntry::Kind::kDomain;
    // "example.com" covers itself and its subdomains; ".example.com" and "*.example.com" cover the
    // subdomains only. Both kinds are stored with the leading dot.
    e.match_bare = domain.front() != '.';
    e.domain = e.match_bare ? "." + domain : domain;
    out.push_back(std::move(e));
  }
  return out;
}

// Expects host in lower case, as the entries are, and port filled in with the scheme's default;
// addr is host parsed as an address, or empty for a name.
bool Matches(const NoProxyEntry& e, std::string_view host, std::string_view port,
             const std::optional<ip::address>& addr) {
  switch (e.kind) {
    case NoProxyEntry::Kind::kAll:
      return true;
    case NoProxyEntry::Kind::kIp:
      return addr && *addr == e.ip && (e.port.empty() || e.port == port);
    case NoProxyEntry::Kind::kNet4:
      if (!addr) return false;
      if (addr->is_v4()) return ip::network_v4(addr->to_v4(), e.net4.prefix_length()).canonical() == e.net4;
      return false;
    case NoProxyEntry::Kind::kNet6:
      if (!addr || !addr->is_v6()) return false;
      return ip::network_v6(addr->to_v6(), e.net6.prefix_length()).canonical() == e.net6;
    case NoProxyEntry::Kind::kDomain:
      // The stored dot keeps "notexample.com" from matching "example.com"; substr(1) removes it
      // for the bare comparison.
      if (host.ends_with(e.domain) || (e.match_bare && host == std::string_view(e.domain).substr(1))) {
        return e.port.empty() || e.port == port;
      }
      return false;
  }
  return false;
}

// With set false the scheme has no proxy and url is not looked at; otherwise url holds the proxy
// or the error from parsing it.
struct ProxyChoice {
  bool set = false;
  Result<ProxyURL> url = Error(New("no proxy"));
};

ProxyChoice Prepare(const std::string& value) {
  ProxyChoice c;
  if (value.empty()) return c;
  c.set = true;
  c.url = ParseProxyURL(value);
  return c;
}

}  // namespace

std::string ProxyURL::Address() const {
  // A colon in host means an IPv6 address, which needs its brackets back: "::1" and 3128 give
  // "[::1]:3128".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<ProxyURL> ParseProxyURL(std::string_view text) {
  std::string full(Trim(text));
  // Done before parsing, because "proxy:3128" would otherwise be read as a URL whose scheme is
  // "proxy".
  if (full.find("://") == std::string::npos) full = "http://" + full;
  auto parsed = boost::urls::parse_uri(full);
  if (!parsed) {
    return MakeRequestError(RequestError::Kind::kProxy,
                            fmt::format("invalid proxy address \"{}\": {}", text, parsed.error().message()));
  }
  const auto& u = *parsed;
  const std::string scheme = strconv::AsciiLower(std::string_view(u.scheme().data(), u.scheme().size()));
  if (scheme != "http") {
    return MakeRequestError(RequestError::Kind::kProxy,
                            fmt::format("unsupported proxy scheme \"{}\"", scheme));
  }
  ProxyURL out;
  out.host = u.host_address();
  if (out.host.empty()) {
    return MakeRequestError(RequestError::Kind::kProxy,
                            fmt::format("invalid proxy address \"{}\": no host", text));
  }
  out.port = 80;
  if (u.has_port()) {
    const auto p = u.port();
    unsigned v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    // from_chars stops at the first non-digit, hence the check of end. The upper bound keeps the
    // uint16_t cast from cutting the value.
    if (ec != std::errc() || end != p.data() + p.size() || v == 0 || v > 65535) {
      return MakeRequestError(RequestError::Kind::kProxy, fmt::format("invalid proxy port in \"{}\"", text));
    }
    out.port = static_cast<uint16_t>(v);
  }
  if (u.has_userinfo()) {
    // user() and password() return percent-decoded text, so "p%40ss" is encoded as "p@ss".
    out.authorization =
        "Basic " + Base64Encode(fmt::format("{}:{}", std::string(u.user()), std::string(u.password())));
  }
  return out;
}

ProxySettings ProxySettingsFromEnvironment() {
  auto any = [](const char* upper, const char* lower) {
    std::string v = Getenv(upper);
    // The upper-case name wins; when it is set but empty, the lower-case one is still tried.
    return v.empty() ? Getenv(lower) : v;
  };
  return ProxySettings{.http_proxy = any("HTTP_PROXY", "http_proxy"),
                       .https_proxy = any("HTTPS_PROXY", "https_proxy"),
                       .no_proxy = any("NO_PROXY", "no_proxy")};
}

ProxyFunc MakeProxyFunc(const ProxySettings& settings) {
  struct Compiled {
    ProxyChoice http;
    ProxyChoice https;
    std::vector<NoProxyEntry> no_proxy;
  };
  auto c = std::make_shared<const Compiled>(Compiled{.http = Prepare(settings.http_proxy),
                                                     .https = Prepare(settings.https_proxy),
                                                     .no_proxy = ParseNoProxy(settings.no_proxy)});
  return [c](std::string_view scheme, std::string_view host_port) -> Result<std::optional<ProxyURL>> {
    const ProxyChoice* choice = scheme == "https" ? &c->https : scheme == "http" ? &c->http : nullptr;
    if (choice == nullptr || !choice->set) return std::optional<ProxyURL>();
    auto [host_sv, port_sv] = SplitHostPort(host_port);
    const std::string host = strconv::AsciiLower(host_sv);
    // The default port lets an entry such as "host:443" match an https request that names no port.
    const std::string port = port_sv.empty() ? (scheme == "https" ? "443" : "80") : std::string(port_sv);
    if (host == "localhost") return std::optional<ProxyURL>();
    const std::optional<ip::address> addr = ParseIp(host);
    // Like "localhost" above, loopback addresses go direct whatever the bypass list says.
    if (addr && addr->is_loopback()) return std::optional<ProxyURL>();
    for (const NoProxyEntry& e : c->no_proxy) {
      if (Matches(e, host, port, addr)) return std::optional<ProxyURL>();
    }
    // Reported only after the bypass checks, so a bad proxy address does not fail requests that go
    // direct.
    if (!choice->url.ok()) return choice->url.error();
    return std::optional<ProxyURL>(*choice->url);
  };
}

// The environment is read here, once; later changes do not reach the returned function.
ProxyFunc ProxyFromEnvironment() { return MakeProxyFunc(ProxySettingsFromEnvironment()); }

// Ignores scheme and host, so even loopback requests get this proxy.
ProxyFunc FixedProxy(ProxyURL proxy) {
  return [p = std::move(proxy)](std::string_view, std::string_view) -> Result<std::optional<ProxyURL>> {
    return std::optional<ProxyURL>(p);
  };
}

}  // namespace quarvel::http
