// A finished span as processors and exporters see it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/core/clock.h"
#include "lib/otel/attribute.h"
#include "lib/otel/resource.h"
#include "lib/otel/span.h"
#include "lib/otel/span_context.h"

namespace quarvel::otel {

struct Event {
  std::string name;
  WallTime time;
  Attributes attributes;
  uint32_t dropped_attributes_count = 0;
};

struct Link {
  SpanContext context;
  Attributes attributes;
  uint32_t dropped_attributes_count = 0;
};

// The library that made a span (the name given to `GetTracer`).
struct InstrumentationScope {
  std::string name;
  std::string version;
};

struct SpanData {
  SpanContext context;
  // Invalid for a root span.
  SpanId parent_span_id;
  bool parent_remote = false;
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  WallTime start_time;
  WallTime end_time;
  Attributes attributes;
  std::vector<Event> events;
  std::vector<Link> links;
  StatusCode status_code = StatusCode::kUnset;
  std::string status_description;
  uint32_t dropped_attributes_count = 0;
  uint32_t dropped_events_count = 0;
  uint32_t dropped_links_count = 0;
  std::shared_ptr<const Resource> resource;
  std::shared_ptr<const InstrumentationScope> scope;
};

using SpanDataPtr = std::shared_ptr<const SpanData>;

}  // namespace quarvel::otel
