/*
 * Checks the encoder of trace export requests against protobuf's generated classes: the same spans
 * must give the same bytes. Reference groups the spans into a request message, fills it through
 * FillSpan, SetAttributes and SetValue, and serializes it; the test compares that string with the
 * encoder's and also parses the encoder's output. Since the match is byte for byte, the order of
 * groups and the choice of which fields to leave out matter as much as the values.
 */
#include "lib/otel/otlp_encode.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace quarvel::otel {
namespace {

namespace collector_pb = ::opentelemetry::proto::collector::trace::v1;
namespace common_pb = ::opentelemetry::proto::common::v1;
namespace trace_pb = ::opentelemetry::proto::trace::v1;

// The request as the exporter built it through the generated classes before it wrote the bytes itself: the
// reference the encoder must match byte for byte.
void SetValue(const AttributeValue& value, common_pb::AnyValue* out) {
  // The value is a protobuf oneof, where setting a member marks it as present. That is why false,
  // 0 and "" are still written here, whereas plain fields at their default are left out.
  std::visit(
      [out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          out->set_bool_value(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out->set_int_value(v);
        } else if constexpr (std::is_same_v<T, double>) {
          out->set_double_value(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out->set_string_value(v);
        } else {
          // Called before the loop, so an empty vector still yields an array value, one with no
          // elements.
          common_pb::ArrayValue* array = out->mutable_array_value();
          for (const auto& item : v) {
            // The cast turns the proxy that std::vector<bool> yields into a real bool. Each item
            // then goes through one of the scalar branches above.
            SetValue(AttributeValue(static_cast<typename T::value_type>(item)), array->add_values());
          }
        }
      },
      value);
}

void SetAttributes(const Attributes& attributes,
                   google::protobuf::RepeatedPtrField<common_pb::KeyValue>* out) {
  for (const KeyValue& kv : attributes) {
    common_pb::KeyValue* pb = out->Add();
    pb->set_key(std::string(kv.key.view()));
    SetValue(kv.value, pb->mutable_value());
  }
}

std::string Bytes(const uint8_t* data, size_t n) {
  return std::string(reinterpret_cast<const char*>(data), n);
}
// The count is used unscaled, so WallTime has to tick in nanoseconds.
uint64_t UnixNanos(WallTime t) { return static_cast<uint64_t>(t.time_since_epoch().count()); }

void FillSpan(const SpanData& d, trace_pb::Span* s) {
  // Ids travel as raw bytes, not as hex. The span's own ids are set even when all zero, so a
  // default span still carries both at full length.
  s->set_trace_id(Bytes(d.context.trace_id.bytes().data(), TraceId::kSize));
  s->set_span_id(Bytes(d.context.span_id.bytes().data(), SpanId::kSize));
  s->set_trace_state(d.context.trace_state);
  // A root span leaves the field out instead of sending a parent id of zeros.
  if (d.parent_span_id.IsValid())
    s->set_parent_span_id(Bytes(d.parent_span_id.bytes().data(), SpanId::kSize));
  s->set_flags(d.context.trace_flags);
  s->set_name(d.name);
  // A plain cast, so SpanKind must use the same numbers as the protobuf enum; the status code
  // below depends on this too.
  s->set_kind(static_cast<trace_pb::Span::SpanKind>(d.kind));
  s->set_start_time_unix_nano(UnixNanos(d.start_time));
  s->set_end_time_unix_nano(UnixNanos(d.end_time));
  SetAttributes(d.attributes, s->mutable_attributes());
  s->set_dropped_attributes_count(d.dropped_attributes_count);
  for (const Event& e : d.events) {
    trace_pb::Span::Event* pb = s->add_events();
    pb->set_time_unix_nano(UnixNanos(e.time));
    pb->set_name(e.name);
    SetAttributes(e.attributes, pb->mutable_attributes());
    pb->set_dropped_attributes_count(e.dropped_attributes_count);
  }
  s->set_dropped_events_count(d.dropped_events_count);
  for (const Link& l : d.links) {
    trace_pb::Span::Link* pb = s->add_links();
    // Set without a validity check, unlike the parent id above, so a default Link still writes
    // zero-filled ids.
    pb->set_trace_id(Bytes(l.context.trace_id.bytes().data(), TraceId::kSize));
    pb->set_span_id(Bytes(l.context.span_id.bytes().data(), SpanId::kSize));
    pb->set_trace_state(l.context.trace_state);
    SetAttributes(l.attributes, pb->mutable_attributes());
    pb->set_dropped_attributes_count(l.dropped_attributes_count);
    pb->set_flags(l.context.trace_flags);
  }
  s->set_dropped_links_count(d.dropped_links_count);
  // Even touching mutable_status() would add an empty status message to the bytes, so an unset
  // status must skip it.
  if (d.status_code != StatusCode::kUnset) {
    s->mutable_status()->set_code(static_cast<trace_pb::Status::StatusCode>(d.status_code));
    s->mutable_status()->set_message(d.status_description);
  }
}

std::string Reference(std::span<const SpanDataPtr> spans) {
  collector_pb::ExportTraceServiceRequest request;
  // Keyed by address, so two equal resources held in separate objects form two groups. The maps
  // only look groups up; their order in the message is that of the add calls, hence of first
  // appearance.
  std::map<const Resource*, trace_pb::ResourceSpans*> by_resource;
  // The resource is part of the key because one scope used under two resources needs an entry in
  // each.
  std::map<std::pair<const Resource*, const InstrumentationScope*>, trace_pb::ScopeSpans*> by_scope;
  // Spans without a resource or scope share these objects, which gives them one key and so one
  // group.
  static const Resource kNoResource;
  static const InstrumentationScope kNoScope;
  for (const SpanDataPtr& span : spans) {
    const Resource* resource = span->resource ? span->resource.get() : &kNoResource;
    const InstrumentationScope* scope = span->scope ? span->scope.get() : &kNoScope;
    // A reference into the map, so the assignment below also stores the new group for later spans.
    // The pointer stays good as the request grows, because a repeated message field does not move
    // its elements.
    trace_pb::ResourceSpans*& rs = by_resource[resource];
    if (rs == nullptr) {
      rs = request.add_resource_spans();
      // mutable_resource() marks the resource as present even if it has no attributes;
      // mutable_scope() below does the same for the scope.
      SetAttributes(resource->attributes(), rs->mutable_resource()->mutable_attributes());
      rs->set_schema_url(resource->schema_url());
    }
    trace_pb::ScopeSpans*& ss = by_scope[{resource, scope}];
    if (ss == nullptr) {
      ss = rs->add_scope_spans();
      ss->mutable_scope()->set_name(scope->name);
      ss->mutable_scope()->set_version(scope->version);
    }
    FillSpan(*span, ss->add_spans());
  }
  std::string out;
  EXPECT_TRUE(request.SerializeToString(&out));
  return out;
}

WallTime At(int64_t ns) { return WallTime(std::chrono::nanoseconds(ns)); }

// A server span as the HTTP instrumentation records one, with every kind of value, a long string (a
// length of two bytes) and an event.
std::shared_ptr<SpanData> ServerSpan(std::shared_ptr<const Resource> resource,
                                     std::shared_ptr<const InstrumentationScope> scope) {
  auto d = std::make_shared<SpanData>();
  // The ids differ on each call, which does no harm: the encoder and the reference read the same
  // span object.
  d->context.trace_id = NewTraceId();
  d->context.span_id = NewSpanId();
  d->context.trace_flags = kTraceFlagsSampled;
  d->parent_span_id = NewSpanId();
  d->parent_remote = true;
  d->name = "quarvel-router";
  d->kind = SpanKind::kServer;
  d->start_time = At(1'700'000'000'123'456'789);
  d->end_time = At(1'700'000'000'124'000'000);
  // Negative integers take ten bytes as protobuf varints, and the 300-character string exceeds the
  // 127 that a one-byte length can hold.
  d->attributes = {{"http.method", "GET"},
                   {"http.target", std::string(300, 'x')},
                   {"net.host.port", int64_t{8080}},
                   {"negative", int64_t{-5}},
                   {"zero", int64_t{0}},
                   {"ratio", 0.25},
                   {"zero.double", 0.0},
                   {"no", false},
                   {"yes", true},
                   {"empty", ""},
                   {"", "no key"},
                   {"bools", std::vector<bool>{true, false}},
                   {"ints", std::vector<int64_t>{1, -1, std::numeric_limits<int64_t>::max()}},
                   {"doubles", std::vector<double>{1.5}},
                   {"strings", std::vector<std::string>{"a", ""}},
                   {"none", std::vector<std::string>{}}};
  // The second event mixes defaults, which are left out, with a drop count of 3, which must still
  // be written.
  d->events = {Event{"write", At(1'700'000'000'123'999'000), {{"http.wrote_bytes", int64_t{12}}}, 0},
               Event{"", At(0), {}, 3}};
  d->resource = std::move(resource);
  d->scope = std::move(scope);
  return d;
}

TEST(OtlpEncodeTest, BytesAreThoseOfTheGeneratedMessage) {
  auto resource = std::make_shared<const Resource>(Resource(
      Attributes{{"service.name", "router"}, {"host.name", "node-1"}}, "https://schema.example/1.0"));
  auto other_resource = std::make_shared<const Resource>(Attributes{{"service.name", "executor"}});
  auto scope =
      std::make_shared<const InstrumentationScope>(InstrumentationScope{"quarvel/pkg/utils/otel", ""});
  auto other_scope = std::make_shared<const InstrumentationScope>(InstrumentationScope{"lib", "1.2"});

  auto bare = std::make_shared<SpanData>();  // every field at its default: ids all zero, no resource or scope

  auto linked = ServerSpan(resource, other_scope);
  linked->kind = SpanKind::kClient;
  linked->context.trace_state = "vendor=value";
  linked->parent_span_id = SpanId();
  linked->status_code = StatusCode::kError;
  linked->status_description = "upstream failed";
  linked->dropped_attributes_count = 1;
  // 200 needs a two-byte varint, while the other drop counts fit in one byte.
  linked->dropped_events_count = 200;
  linked->dropped_links_count = 2;
  Link link;
  link.context.trace_id = NewTraceId();
  link.context.span_id = NewSpanId();
  link.context.trace_flags = kTraceFlagsSampled;
  link.context.trace_state = "a=b";
  link.attributes = {{"link.kind", "follows"}};
  link.dropped_attributes_count = 4;
  // One full link and one with every field at its default.
  linked->links = {link, Link{}};

  // Status ok with an empty description, so the status message holds a code and nothing else.
  auto ok = ServerSpan(other_resource, scope);
  ok->status_code = StatusCode::kOk;

  auto many_events = ServerSpan(resource, scope);
  // A span of about 20 KB, whose length takes three bytes; the others take one or two.
  for (int i = 0; i < 700; ++i) many_events->events.push_back(many_events->events[0]);

  struct Case {
    std::string name;
    std::vector<SpanDataPtr> spans;
  };
  // In the last case the first and fourth spans share a group, `linked` has the same resource
  // under another scope, `ok` and the sixth span share the other resource, and `bare` stands
  // alone: three resource groups holding four scope groups.
  const std::vector<Case> cases = {
      {"one server span", {ServerSpan(resource, scope)}},
      {"a span with every field at its default", {bare}},
      {"links, status, trace state and drop counts", {linked}},
      {"status ok without a description", {ok}},
      {"a span longer than a length of two bytes holds", {many_events}},
      {"groups by resource then scope in the order first seen",
       {ServerSpan(resource, scope), ok, linked, ServerSpan(resource, scope), bare,
        ServerSpan(other_resource, scope)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string encoded = internal::EncodeExportRequest(c.spans);
    EXPECT_EQ(encoded, Reference(c.spans));
    collector_pb::ExportTraceServiceRequest parsed;
    EXPECT_TRUE(parsed.ParseFromString(encoded));
    if (c.spans.size() == 1 && c.spans[0] == many_events) {
      // 16383 is 2^14 - 1, the largest length that two varint bytes of seven bits each can hold.
      // The check keeps this case from shrinking below the size it is meant to cover.
      EXPECT_GT(parsed.resource_spans(0).scope_spans(0).spans(0).ByteSizeLong(), 16383u);
    }
  }
  // A message with no fields set serializes to zero bytes, so no spans means an empty string.
  EXPECT_EQ(internal::EncodeExportRequest({}), "");
}

}  // namespace
}  // namespace quarvel::otel
