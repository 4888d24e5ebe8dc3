// Tracing for the services: the process-wide tracer provider and propagator, a logger that carries the
// trace id, span events, the attributes that describe the objects a span deals with, and the tracing
// settings handed on to the containers the system creates.
//
// The process entry calls InitProvider once, before any service starts, and calls the returned shutdown
// at the end. Spans are exported over OTLP/gRPC only when OTEL_EXPORTER_OTLP_ENDPOINT is set; without it
// the provider is still installed, so spans, trace ids in logs and trace-context propagation between
// services all keep working and nothing leaves the process. HTTP server and client instrumentation is in
// pkg/utils/otel/http.h.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/core/context.h"
#include "lib/core/result.h"
#include "lib/log/logger.h"
#include "lib/otel/attribute.h"
#include "lib/otel/env.h"

namespace quarvel::apis::core::v1 {
struct Function;
struct Environment;
}  // namespace quarvel::apis::core::v1

namespace quarvel::utils::otel {

// Exporter connection settings from the environment.
struct OtelConfig {
  // OTEL_EXPORTER_OTLP_ENDPOINT as it is; empty: nothing is exported.
  std::string endpoint;
  // False only when OTEL_EXPORTER_OTLP_INSECURE holds a false value ("0", "f", "F", "false", "FALSE",
  // "False"); unset, true or not a boolean at all keeps the connection in plain text.
  bool insecure = true;
};

OtelConfig parseOtelConfig();
OtelConfig parseOtelConfig(const quarvel::otel::EnvLookup& env);

// Flushes pending spans and releases the exporter. Uses the given context unless it has already ended, in
// which case it takes a fresh 30-second limit, so spans still get out after the process context is gone.
// Failures are logged, never returned.
using ShutdownFunc = std::function<void(const Context&)>;

// Installs the process-wide tracer provider (resource: the environment's OTEL_RESOURCE_ATTRIBUTES and
// OTEL_SERVICE_NAME with "service.name" = `service_name` over them; an OTLP/gRPC exporter behind a batching
// processor when an endpoint is configured) and the text-map propagator chosen by OTEL_PROPAGATORS.
// Without an endpoint it logs "OTEL_EXPORTER_OTLP_ENDPOINT not set, skipping Opentelemtry tracing" at info
// level and installs the provider without an exporter. Fails only when the exporter cannot be made (a
// malformed endpoint, an unreadable certificate file); nothing is installed then.
Result<ShutdownFunc> InitProvider(const Context& ctx, log::Logger logger, const std::string& service_name);

// `logger` with the field "trace_id" (32 lower-case hex digits) when the context's span context has a
// trace id that is not all zero; otherwise `logger` itself.
log::Logger LoggerWithTraceID(const Context& ctx, const log::Logger& logger);

// A request's logger: LoggerWithTraceID, passed through `extend` (to add the request's own fields), made at
// the first entry that is written. Most requests write none, and encoding the trace id and fields up
// front cost more than some whole requests. `ctx` and `base` must outlive it; `base` decides which levels
// are written.
template <typename Extend = std::identity>
class LazyRequestLogger {
 public:
  LazyRequestLogger(const Context& ctx, const log::Logger& base, Extend extend = {})
      : ctx_(ctx), base_(base), extend_(std::move(extend)) {}

  template <log::FieldArg... Fields>
  void Debug(log::Message msg, const Fields&... fields) {
    if (base_.Enabled(log::Level::kDebug)) Get().Debug(msg, fields...);
  }
  template <log::FieldArg... Fields>
  void Warn(log::Message msg, const Fields&... fields) {
    if (base_.Enabled(log::Level::kWarn)) Get().Warn(msg, fields...);
  }
  template <log::FieldArg... Fields>
  void Error(log::Message msg, const Fields&... fields) {
    if (base_.Enabled(log::Level::kError)) Get().Error(msg, fields...);
  }
  const log::Logger& Get() {
    if (!made_) made_.emplace(extend_(LoggerWithTraceID(ctx_, base_)));
    return *made_;
  }

 private:
  const Context& ctx_;
  const log::Logger& base_;
  Extend extend_;
  std::optional<log::Logger> made_;
};

// Adds an event to the context's current span; nothing happens when that span is not recording.
void SpanTrackEvent(const Context& ctx, std::string_view name, quarvel::otel::Attributes attributes = {});

// Whether the context's current span records what is added to it (an exporter is configured and the
// span was sampled).
bool SpanIsRecording(const Context& ctx);

// SpanTrackEvent with attributes made only when they will be recorded, for request paths where tracing
// is usually off: SpanTrackEvent(ctx, "getOrCreateFunctionService", [&] { return
// GetAttributesForFunction(fn); }).
template <typename Build>
requires std::is_invocable_r_v<quarvel::otel::Attributes, Build&>
void SpanTrackEvent(const Context& ctx, std::string_view name, Build&& build) {
  if (SpanIsRecording(ctx)) SpanTrackEvent(ctx, name, build());
}

// One string attribute per entry.
quarvel::otel::Attributes MapToAttributes(const std::map<std::string, std::string>& values);

// Attributes naming an object. Each gives an empty list for an absent object (a null pointer, or a JSON
// document that is not an object).
//
// "function-name", "function-namespace", and "environment-name", "environment-namespace" when the function's
// environment reference has a name.
quarvel::otel::Attributes GetAttributesForFunction(const apis::core::v1::Function* fn);
// "environment-name", "environment-namespace".
quarvel::otel::Attributes GetAttributesForEnv(const apis::core::v1::Environment* env);
// Built-in kinds, as their JSON documents.
// "deployment-name", "deployment-namespace".
quarvel::otel::Attributes GetAttributesForDeployment(const nlohmann::json& deployment);
// "svc-name", "svc-namespace".
quarvel::otel::Attributes GetAttributesForSvc(const nlohmann::json& service);
// "hpa-name", "hpa-namespace".
quarvel::otel::Attributes GetAttributesForHPA(const nlohmann::json& hpa);
// "pod-name", "pod-namespace", "pod-ip" (status.podIP).
quarvel::otel::Attributes GetAttributesForPod(const nlohmann::json& pod);

// The process's OTEL_* variables (name matched case-sensitively) as container environment entries, a JSON
// array of {"name", "value"} in the order of the process environment; the value is everything after the
// first "=". The fetcher containers get them so they export to the same collector with the same settings.
// Left out: entries without "=", and the OTLP header variables (see the definition for why).
nlohmann::json OtelEnvForContainer();
// The same over a given environment block (null-terminated, "NAME=value" entries).
nlohmann::json OtelEnvForContainer(const char* const* environment);

}  // namespace quarvel::utils::otel
