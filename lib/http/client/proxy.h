// Which proxy an outgoing request goes through, from the usual environment variables or set in code.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/core/result.h"

namespace quarvel::http {

struct ProxyURL {
  std::string host;  // name or IP address (no brackets)
  uint16_t port = 0;
  // "Basic ..." made of the URL's user info; empty when it has none. A secret: never logged.
  std::string authorization;

  // "host:port", "[v6]:port" for IPv6 addresses.
  std::string Address() const;
};

// "http://[user:password@]host[:port]"; a value without a scheme is taken as http. Port 80 when absent.
// Proxies reached over TLS or SOCKS are not supported.
Result<ProxyURL> ParseProxyURL(std::string_view text);

// The proxy for a request over `scheme` ("http", "https") to `host` ("name", "name:port", "[v6]:port");
// nullopt: connect directly.
using ProxyFunc =
    std::function<Result<std::optional<ProxyURL>>(std::string_view scheme, std::string_view host)>;

struct ProxySettings {
  std::string http_proxy;   // for http requests
  std::string https_proxy;  // for https requests (tunnelled with CONNECT)
  // Comma-separated hosts that are reached directly: "*" (all), names (a name also covers its subdomains;
  // a leading "." or "*." covers only the subdomains), IP addresses, CIDR ranges, each with an optional
  // ":port" that must match too.
  std::string no_proxy;
};

// HTTP_PROXY, HTTPS_PROXY and NO_PROXY, or their lower-case forms where the upper-case one is unset or
// empty.
ProxySettings ProxySettingsFromEnvironment();

// Applies `settings`. Requests to "localhost" and loopback addresses never go through a proxy. An unusable
// proxy value is reported by every request it would apply to.
ProxyFunc MakeProxyFunc(const ProxySettings& settings);
// MakeProxyFunc of the environment as it is now.
ProxyFunc ProxyFromEnvironment();
// Every request through `proxy`.
ProxyFunc FixedProxy(ProxyURL proxy);

}  // namespace quarvel::http
