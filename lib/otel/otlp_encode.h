// Finished spans written straight into the bytes of an OTLP ExportTraceServiceRequest.
//
// Building the generated message first cost more than all the rest of a traced request: every attribute
// became an arena message with its own copies of key and value, the serializer walked the tree twice (sizes,
// then bytes) and checked every string for UTF-8. The bytes written here are those the generated serializer
// writes for the message the exporter used to build: the same fields, in field-number order, proto3
// defaults left out, lengths in their shortest form.
#pragma once

#include <span>
#include <string>

#include "lib/otel/span_data.h"

namespace quarvel::otel::internal {

// Spans grouped by resource, then by instrumentation scope, each group in the order first seen. The
// resource and scope of a span without one are empty.
std::string EncodeExportRequest(std::span<const SpanDataPtr> spans);

}  // namespace quarvel::otel::internal
