/*
 * Sets up tracing for the process and supplies the small helpers that put data on spans and logs.
 * InitProvider turns environment variables into an exporter, a batch processor and a provider,
 * installs the provider and propagator process-wide, and returns the function that later shuts
 * them down. The span and logger helpers share no state with it directly; they work on whatever
 * span the given context carries. The attribute builders turn typed objects or Kubernetes JSON
 * into span attributes, and OtelEnvForContainer passes the process's own OTEL_ settings on to
 * containers it describes.
 */
#include "pkg/utils/otel/otel.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "lib/core/strconv.h"
#include "lib/otel/batch_span_processor.h"
#include "lib/otel/otlp_grpc_exporter.h"
#include "lib/otel/propagator.h"
#include "lib/otel/resource.h"
#include "lib/otel/span.h"
#include "lib/otel/tracer.h"
#include "pkg/apis/core/v1/types.h"

namespace quarvel::utils::otel {

namespace sdk = ::quarvel::otel;

namespace {

// Time allowed for shutdown when the caller's context is already done; provider and exporter share
// this one allowance.
constexpr Duration kShutdownGrace = std::chrono::seconds(30);

// No exporter (and no error) when no endpoint is configured.
Result<sdk::SpanExporterPtr> getTraceExporter(const log::Logger& logger) {
  OtelConfig config = parseOtelConfig();
  if (config.endpoint.empty()) {
    logger.Info("OTEL_EXPORTER_OTLP_ENDPOINT not set, skipping Opentelemtry tracing");
    // A successful result holding a null pointer: InitProvider tells "no exporter" from "failed"
    // by checking the result first and the pointer second.
    return sdk::SpanExporterPtr();
  }
  // Headers, time-out, compression and certificate come from the standard variables; where the server is
  // and whether to use TLS follow this package's own reading of the general variables.
  sdk::OtlpGrpcExporterOptions options = sdk::OtlpGrpcExporterOptions::FromEnv(sdk::ProcessEnv());
  // These two assignments have to follow FromEnv, which fills the whole options object and would
  // otherwise replace them.
  options.endpoint = config.endpoint;
  options.insecure = config.insecure;
  Result<sdk::SpanExporterPtr> exporter = sdk::MakeOtlpGrpcExporter(std::move(options));
  if (!exporter.ok()) return Errorf("error creating OTLP trace exporter: {}", exporter.error());
  return exporter;
}

// Gives an empty list only when `object` is not a JSON object. An object with missing or malformed
// metadata still gets both attributes, with empty values.
sdk::Attributes NameAndNamespace(const nlohmann::json& object, const sdk::AttributeKey& name_key,
                                 const sdk::AttributeKey& namespace_key) {
  if (!object.is_object()) return {};
  auto text = [](const nlohmann::json& parent, const char* key) -> std::string {
    if (!parent.is_object()) return {};
    auto it = parent.find(key);
    // The type is checked before get, which throws when asked for a string from any other JSON
    // type.
    return it != parent.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  static const nlohmann::json kNone;
  auto meta = object.find("metadata");
  // Both branches are const lvalues, so the reference binds without copying the metadata. The null
  // kNone is not an object, which makes `text` return empty strings.
  const nlohmann::json& metadata = meta != object.end() ? *meta : kNone;
  return {{name_key, text(metadata, "name")}, {namespace_key, text(metadata, "namespace")}};
}

// Collector credentials ("api-key=...") live in these; copied into pod specs they would be stored in the
// clear in every Deployment and Pod the system creates and be readable by anyone who may read those.
bool IsOtlpHeadersVariable(std::string_view name) {
  constexpr std::string_view kPrefix = "OTEL_EXPORTER_OTLP_";
  constexpr std::string_view kSuffix = "HEADERS";
  // Matches the general variable and the per-signal ones alike: OTEL_EXPORTER_OTLP_HEADERS and
  // OTEL_EXPORTER_OTLP_TRACES_HEADERS are both held back, while OTEL_EXPORTER_OTLP_ENDPOINT is
  // not.
  return name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
         name.ends_with(kSuffix);
}

}  // namespace

OtelConfig parseOtelConfig(const sdk::EnvLookup& env) {
  OtelConfig config;
  // Unset and empty endpoints both end up empty, which getTraceExporter takes to mean that nothing
  // is exported.
  config.endpoint = env("OTEL_EXPORTER_OTLP_ENDPOINT").value_or("");
  if (std::optional<std::string> insecure = env("OTEL_EXPORTER_OTLP_INSECURE")) {
    Result<bool> parsed = strconv::ParseBool(*insecure);
    config.insecure = !parsed.ok() || *parsed;
  }
  return config;
}

OtelConfig parseOtelConfig() { return parseOtelConfig(sdk::ProcessEnv()); }

Result<ShutdownFunc> InitProvider(const Context& /*ctx*/, log::Logger logger,
                                  const std::string& service_name) {
  const sdk::EnvLookup env = sdk::ProcessEnv();
  sdk::TracerProviderOptions options;
  options.resource = sdk::MakeServiceResource(service_name, env);

  Result<sdk::SpanExporterPtr> exporter = getTraceExporter(logger);
  // Returning before anything is installed leaves the process-wide provider and propagator as they
  // were when the exporter cannot be made.
  if (!exporter.ok()) return exporter.error();
  // Without an exporter the provider gets no processor, yet it and the propagator are still
  // installed, so requests keep their trace context for logs and downstream calls.
  if (*exporter) {
    options.processors.push_back(
        std::make_shared<sdk::BatchSpanProcessor>(*exporter, sdk::BatchSpanProcessorOptions::FromEnv(env)));
  }

  auto provider = std::make_shared<sdk::TracerProvider>(std::move(options));
  sdk::SetTracerProvider(provider);
  sdk::SetTextMapPropagator(sdk::PropagatorFromEnv(env));

  // The function holds its own copies of the provider and exporter pointers, so it can run long
  // after InitProvider has returned.
  return ShutdownFunc([provider, exporter = *exporter, logger](const Context& ctx) {
    Context use = ctx;
    CancelFunc cancel;
    // A context that is already done would leave no time to flush, so a fresh one with the same
    // clock replaces it. A live context is used as it is, with its own deadline if it has one.
    if (ctx.Done()) std::tie(use, cancel) = WithTimeout(BackgroundWithClock(ctx.clock()), kShutdownGrace);
    // The provider goes first because its batch processor may still hold spans that it must send
    // through the exporter. A failure is logged and does not stop the exporter's own shutdown.
    if (Error err = provider->Shutdown(use)) {
      logger.Error("error shutting down trace provider", log::Error(err));
    }
    if (exporter) {
      if (Error err = exporter->Shutdown(use))
        logger.Error("error shutting down trace exporter", log::Error(err));
    }
    if (cancel) cancel();
  });
}

log::Logger LoggerWithTraceID(const Context& ctx, const log::Logger& logger) {
  const sdk::SpanContext span_context = sdk::SpanContextFromContext(ctx);
  // Without a valid trace id the logger comes back unchanged, so log lines outside a trace carry
  // no empty or all-zero "trace_id" field.
  if (!span_context.trace_id.IsValid()) return logger;
  const std::string trace_id = span_context.trace_id.Hex();
  return logger.With(log::String("trace_id", trace_id));
}

void SpanTrackEvent(const Context& ctx, std::string_view name, sdk::Attributes attributes) {
  // The context keeps the span alive for the call; no reference of our own is needed.
  const sdk::Span* span = sdk::internal::PeekSpan(ctx);
  if (span != nullptr && span->IsRecording()) {
    const_cast<sdk::Span*>(span)->AddEvent(name, std::move(attributes));
  }
}

// Applies the same test as SpanTrackEvent, so a caller can avoid building attributes that would be
// dropped there.
bool SpanIsRecording(const Context& ctx) {
  const sdk::Span* span = sdk::internal::PeekSpan(ctx);
  return span != nullptr && span->IsRecording();
}

sdk::Attributes MapToAttributes(const std::map<std::string, std::string>& values) {
  sdk::Attributes out;
  out.reserve(values.size());
  for (const auto& [key, value] : values) out.push_back({key, value});
  return out;
}

sdk::Attributes GetAttributesForFunction(const apis::core::v1::Function* fn) {
  if (fn == nullptr) return {};
  // Built in place with room for all four: a braced list copies every entry out of the list and destroys
  // the originals, and the router asks for these once per traced request.
  sdk::Attributes out;
  out.reserve(4);
  out.emplace_back(sdk::AttributeKey("function-name"), fn->metadata.name);
  out.emplace_back(sdk::AttributeKey("function-namespace"), fn->metadata.namespace_);
  const apis::core::v1::EnvironmentReference& env = fn->spec.environment;
  // A function that names no environment gets two attributes instead of four, rather than blank
  // environment entries.
  if (!env.name.empty()) {
    out.emplace_back(sdk::AttributeKey("environment-name"), env.name);
    out.emplace_back(sdk::AttributeKey("environment-namespace"), env.namespace_);
  }
  return out;
}

sdk::Attributes GetAttributesForEnv(const apis::core::v1::Environment* env) {
  if (env == nullptr) return {};
  return {{"environment-name", env->metadata.name}, {"environment-namespace", env->metadata.namespace_}};
}

sdk::Attributes GetAttributesForDeployment(const nlohmann::json& deployment) {
  return NameAndNamespace(deployment, "deployment-name", "deployment-namespace");
}

sdk::Attributes GetAttributesForSvc(const nlohmann::json& service) {
  return NameAndNamespace(service, "svc-name", "svc-namespace");
}

sdk::Attributes GetAttributesForHPA(const nlohmann::json& hpa) {
  return NameAndNamespace(hpa, "hpa-name", "hpa-namespace");
}

sdk::Attributes GetAttributesForPod(const nlohmann::json& pod) {
  sdk::Attributes out = NameAndNamespace(pod, "pod-name", "pod-namespace");
  // Empty here means `pod` is not a JSON object. Any object passes and ends up with three
  // attributes, "pod-ip" being blank while status.podIP is absent.
  if (out.empty()) return out;
  std::string ip;
  if (auto status = pod.find("status"); status != pod.end() && status->is_object()) {
    if (auto it = status->find("podIP"); it != status->end() && it->is_string()) ip = it->get<std::string>();
  }
  out.emplace_back(sdk::AttributeKey("pod-ip"), std::move(ip));
  return out;
}

// Expects an array of "NAME=value" strings closed by a null pointer, the layout of environ; a null
// array gives an empty JSON list.
nlohmann::json OtelEnvForContainer(const char* const* environment) {
  nlohmann::json out = nlohmann::json::array();
  if (environment == nullptr) return out;
  for (const char* const* entry = environment; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (!text.starts_with("OTEL_")) continue;
    // A pod spec cannot express a variable without a value; such an entry has nothing to hand on.
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = text.substr(0, eq);
    if (IsOtlpHeadersVariable(name)) continue;
    // The split is at the first "=", so OTEL_RESOURCE_ATTRIBUTES=team=a keeps "team=a" as its
    // value, and an empty value is kept too. Since each inner pair starts with a string, nlohmann
    // builds an object with "name" and "value", the form a container's env list takes.
    out.push_back({{"name", std::string(name)}, {"value", std::string(text.substr(eq + 1))}});
  }
  return out;
}

nlohmann::json OtelEnvForContainer() { return OtelEnvForContainer(::environ); }

}  // namespace quarvel::utils::otel
