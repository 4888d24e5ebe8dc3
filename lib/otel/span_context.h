// The part of a span that crosses process boundaries.
#pragma once

#include <cstdint>
#include <string>

#include "lib/otel/ids.h"

namespace quarvel::otel {

inline constexpr uint8_t kTraceFlagsSampled = 0x01;

struct SpanContext {
  TraceId trace_id;
  SpanId span_id;
  uint8_t trace_flags = 0;
  // Extracted from an incoming request rather than started in this process.
  bool remote = false;
  // The W3C "tracestate" list as received, passed on unchanged; empty when there is none.
  std::string trace_state;

  bool IsValid() const { return trace_id.IsValid() && span_id.IsValid(); }
  bool IsSampled() const { return (trace_flags & kTraceFlagsSampled) != 0; }

  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

}  // namespace quarvel::otel
