// The optional feature switches mounted into every pod of the system: token authentication of the router and
// the Prometheus server of the canary config manager.
//
// The file's whole content is standard base64 (line breaks ignored) of a YAML document. Keys match without
// regard to letter case and unknown keys are ignored; a value of the wrong type (a duration text where a
// number of seconds belongs, a quoted "true" for a switch) makes the whole file fail rather than be half
// applied. Nothing is cached: each call reads the file again, so the router picks up a changed file on its
// next route rebuild.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/core/result.h"
#include "lib/log/logger.h"

namespace quarvel::featureconfig {

inline constexpr std::string_view kFeatureConfigPath = "/etc/config/config.yaml";
// The router's login route when the file does not name one.
inline constexpr std::string_view kDefaultAuthUriPath = "/auth/login";

// Key "canary".
struct CanaryFeatureConfig {
  // "enabled": read and kept; the canary config manager runs whenever its service is started.
  bool is_enabled = false;
  // "prometheusSvc": the Prometheus server whose query API the canary config manager uses; empty: the
  // manager looks in its environment.
  std::string prometheus_svc;

  bool operator==(const CanaryFeatureConfig&) const = default;
};

// Key "auth".
struct AuthFeatureConfig {
  // "enabled": whether the router demands tokens and serves its login route.
  bool is_enabled = false;
  // "authUriPath": the login route; kDefaultAuthUriPath when the file was read and left it empty.
  std::string auth_uri_path;
  // "jwtExpiryTime": lifetime of issued tokens in seconds, a plain whole number.
  std::int64_t jwt_expiry_time = 0;
  // "jwtIssuer": issuer written into issued tokens.
  std::string jwt_issuer;

  bool operator==(const AuthFeatureConfig&) const = default;
};

struct FeatureConfig {
  CanaryFeatureConfig canary;
  AuthFeatureConfig auth;

  bool operator==(const FeatureConfig&) const = default;
};

// Reads the file at `path`. A missing file is not an error: it logs the warning "using empty feature config
// as file not found" (field "configPath") and gives the empty configuration, whose login path stays empty.
// Any other failure gives an error and no configuration:
//   "error reading YAML file <path>: <cause>", "error b64 decoding the config : <cause>",
//   "error unmarshalling YAML config <cause>".
Result<FeatureConfig> GetFeatureConfig(const log::Logger& logger, std::string_view path = kFeatureConfigPath);

}  // namespace quarvel::featureconfig
