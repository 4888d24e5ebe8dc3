// The entity that produces spans: the attributes sent once per export with every span of the process.
#pragma once

#include <string>
#include <string_view>

#include "lib/core/result.h"
#include "lib/otel/attribute.h"
#include "lib/otel/env.h"

namespace quarvel::otel {

class Resource {
 public:
  Resource() = default;
  explicit Resource(Attributes attributes, std::string schema_url = {});

  const Attributes& attributes() const { return attributes_; }
  const std::string& schema_url() const { return schema_url_; }

  // `updating`'s values win on keys present in both. Fails when both carry different non-empty schema URLs.
  static Result<Resource> Merge(const Resource& base, const Resource& updating);

  // The SDK's own attributes ("telemetry.sdk.name", "telemetry.sdk.language", "telemetry.sdk.version")
  // and "service.name" = "unknown_service:<program name>".
  static Resource Default();

  // From OTEL_RESOURCE_ATTRIBUTES ("k=v,k2=v2", values %-decoded) with OTEL_SERVICE_NAME over its
  // "service.name". A malformed OTEL_RESOURCE_ATTRIBUTES is ignored as a whole and reported to the error
  // handler.
  static Resource FromEnv(const EnvLookup& env);

 private:
  Attributes attributes_;
  std::string schema_url_;
};

// Default(), then FromEnv(env), then "service.name" = `service_name` (when not empty) on top: the name the
// program gives itself beats the environment's. Merge failures go to the error handler and the merge
// goes on with the base's schema URL.
Resource MakeServiceResource(std::string_view service_name, const EnvLookup& env);

}  // namespace quarvel::otel
