/*
 * Builds the attributes that describe the process from built-in defaults, environment settings and
 * the program's own service name. Each layer becomes a Resource and is merged over the result so
 * far, so later layers win on shared keys. Malformed settings and failed merges go to the error
 * handler, and the caller still gets a resource.
 */
#include "lib/otel/resource.h"

#include <errno.h>

#include <utility>

#include "lib/core/strconv.h"
#include "lib/otel/internal.h"

namespace quarvel::otel {

namespace {

constexpr std::string_view kSdkVersion = "1.0.0";

Result<Attributes> ParseResourceAttributes(std::string_view text) {
  Attributes out;
  size_t pos = 0;
  // The bound is inclusive, and the scan ends when pos passes the end: for "a=1," pos becomes 4,
  // the size, one more pass skips an empty entry, and pos becomes 5.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view entry = internal::TrimSpace(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (entry.empty()) continue;
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      return New(fmt::format("missing '=' in resource attribute {}", strconv::Quote(entry)));
    }
    std::string_view key = internal::TrimSpace(entry.substr(0, eq));
    if (key.empty()) return New("empty resource attribute key");
    // Trimming comes before decoding, so an escaped blank survives: "k=%20x" gives " x". The split
    // is at the first '=', so the value may hold further ones.
    std::optional<std::string> value = internal::PercentDecode(internal::TrimSpace(entry.substr(eq + 1)));
    if (!value) {
      return New(fmt::format("invalid %-escape in the value of resource attribute {}", strconv::Quote(key)));
    }
    UpsertAttribute(out, KeyValue{std::string(key), std::move(*value)});
  }
  return out;
}

}  // namespace

Resource::Resource(Attributes attributes, std::string schema_url)
    : attributes_(std::move(attributes)), schema_url_(std::move(schema_url)) {}

Result<Resource> Resource::Merge(const Resource& base, const Resource& updating) {
  // An empty URL agrees with any other. Past this check two non-empty URLs are equal, so the
  // result can take whichever is set.
  if (!base.schema_url_.empty() && !updating.schema_url_.empty() &&
      base.schema_url_ != updating.schema_url_) {
    return New(fmt::format("cannot merge resources with different schema URLs {} and {}", base.schema_url_,
                           updating.schema_url_));
  }
  Attributes merged = base.attributes_;
  for (const KeyValue& kv : updating.attributes_) UpsertAttribute(merged, kv);
  return Resource(std::move(merged), base.schema_url_.empty() ? updating.schema_url_ : base.schema_url_);
}

Resource Resource::Default() {
  return Resource(Attributes{
      {"service.name", std::string("unknown_service:") + program_invocation_short_name},
      {"telemetry.sdk.language", "cpp"},
      {"telemetry.sdk.name", "quarvel"},
      {"telemetry.sdk.version", std::string(kSdkVersion)},
  });
}

Resource Resource::FromEnv(const EnvLookup& env) {
  Attributes attributes;
  if (std::optional<std::string> text = internal::Setting(env, "OTEL_RESOURCE_ATTRIBUTES")) {
    Result<Attributes> parsed = ParseResourceAttributes(*text);
    if (parsed.ok()) {
      attributes = std::move(*parsed);
    } else {
      HandleError(Errorf("OTEL_RESOURCE_ATTRIBUTES ignored: {}", parsed.error()));
    }
  }
  // Runs after the list, so this name replaces a "service.name" given there, and it still applies
  // when the list was rejected.
  if (std::optional<std::string> name = internal::Setting(env, "OTEL_SERVICE_NAME")) {
    UpsertAttribute(attributes, KeyValue{"service.name", std::move(*name)});
  }
  return Resource(std::move(attributes));
}

Resource MakeServiceResource(std::string_view service_name, const EnvLookup& env) {
  Resource resource = Resource::Default();
  auto merge = [&resource](const Resource& updating) {
    Result<Resource> merged = Resource::Merge(resource, updating);
    if (merged.ok()) {
      resource = std::move(*merged);
      return;
    }
    HandleError(merged.error());
    // Without a schema URL the second merge cannot conflict, so the attributes are kept and the
    // result can be dereferenced unchecked.
    Resource unversioned(updating.attributes());
    resource = *Resource::Merge(resource, unversioned);
  };
  merge(Resource::FromEnv(env));
  if (!service_name.empty()) merge(Resource(Attributes{{"service.name", std::string(service_name)}}));
  return resource;
}

}  // namespace quarvel::otel
