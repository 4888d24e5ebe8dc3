// Span export to an OTLP collector over gRPC (the TraceService/Export call).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/clock.h"
#include "lib/core/result.h"
#include "lib/otel/env.h"
#include "lib/otel/span_processor.h"

namespace quarvel::otel {

enum class OtlpCompression { kNone, kGzip };

struct OtlpGrpcExporterOptions {
  // "host:port", "host" (port 4317), or a URL "http://host:port" / "https://host:port" whose scheme and path
  // are ignored: transport security is chosen by `insecure` alone.
  std::string endpoint = "localhost:4317";
  bool insecure = true;
  // PEM file of the roots that the collector's certificate must chain to; empty: the system trust roots.
  std::string certificate_file;
  // Sent as gRPC metadata with every export (keys lower-cased). Often credentials: never logged.
  std::vector<std::pair<std::string, std::string>> headers;
  Duration timeout = std::chrono::seconds(10);
  OtlpCompression compression = OtlpCompression::kNone;

  // OTEL_EXPORTER_OTLP_TRACES_<X>, else OTEL_EXPORTER_OTLP_<X>, for X in ENDPOINT, INSECURE, CERTIFICATE,
  // HEADERS ("k=v,k2=v2", %-decoded values; the per-signal list is merged over the general one), TIMEOUT
  // (ms) and COMPRESSION ("gzip" or "none"). The connection is insecure unless the INSECURE setting holds a
  // false value ("0", "f", "F", "false", "FALSE", "False"). Malformed values are reported to the error
  // handler (header values never are) and leave the default.
  static OtlpGrpcExporterOptions FromEnv(const EnvLookup& env);
};

// The gRPC target "host:port" of an endpoint as `OtlpGrpcExporterOptions::endpoint` describes it.
Result<std::string> OtlpGrpcTarget(std::string_view endpoint);

// Parses an OTLP header list ("k=v,k2=v2", values %-decoded, white space around keys and values removed).
// Fails on a malformed entry; the error names the entry's position, never its value.
Result<std::vector<std::pair<std::string, std::string>>> ParseOtlpHeaders(std::string_view text);

// Fails on a bad endpoint or an unreadable certificate file. Nothing connects until the first export; an
// unreachable collector makes exports fail (reported by the batch processor), not this.
Result<SpanExporterPtr> MakeOtlpGrpcExporter(OtlpGrpcExporterOptions options);

}  // namespace quarvel::otel
