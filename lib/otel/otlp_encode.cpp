#include "lib/otel/otlp_encode.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace quarvel::otel::internal {

namespace {

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLength = 2, kFixed32 = 5 };

template <typename T>
constexpr bool kScalar = std::is_same_v<T, bool> || std::is_same_v<T, int64_t> || std::is_same_v<T, double> ||
                         std::is_same_v<T, std::string>;

// Protobuf's wire format into a buffer that grows as needed: each field makes room once for all its bytes
// and is then written through a plain pointer. Scalar fields at their default value are skipped, as proto3
// does for fields without presence; the `Always` forms are for members of a oneof, which are written
// whatever their value.
class Writer {
 public:
  explicit Writer(size_t capacity) { buf_.resize(capacity); }

  std::string Take() && {
    buf_.resize(pos_);
    return std::move(buf_);
  }

  void Uint(uint32_t field, uint64_t v) {
    if (v != 0) UintAlways(field, v);
  }
  void UintAlways(uint32_t field, uint64_t v) {
    Done(PutVarint(PutVarint(Room(2 * kMaxVarint), Tag(field, kVarint)), v));
  }
  void Fixed64(uint32_t field, uint64_t v) {
    if (v != 0) Fixed64Always(field, v);
  }
  void Fixed64Always(uint32_t field, uint64_t v) { PutFixed(field, kFixed64, v); }
  void Fixed32(uint32_t field, uint32_t v) {
    if (v != 0) PutFixed(field, kFixed32, v);
  }
  void Bytes(uint32_t field, std::string_view s) {
    if (!s.empty()) BytesAlways(field, s);
  }
  void BytesAlways(uint32_t field, std::string_view s) {
    Done(PutBytes(PutVarint(Room(2 * kMaxVarint + s.size()), Tag(field, kLength)), s));
  }
  template <size_t N>
  void Bytes(uint32_t field, const std::array<uint8_t, N>& bytes) {
    Bytes(field, std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
  }

  // KeyValue {key = 1, value = 2} whose AnyValue holds a scalar (string_value = 1, bool_value = 2,
  // int_value = 3, double_value = 4), the usual attribute: its sizes are known up front, so it is written
  // in one go rather than as two nested messages.
  template <typename T>
  void ScalarEntry(uint32_t field, std::string_view key, const T& v) {
    size_t value_size;
    if constexpr (std::is_same_v<T, bool>) {
      value_size = 2;
    } else if constexpr (std::is_same_v<T, int64_t>) {
      value_size = 1 + VarintSize(static_cast<uint64_t>(v));
    } else if constexpr (std::is_same_v<T, double>) {
      value_size = 1 + sizeof(double);
    } else {
      value_size = 1 + VarintSize(v.size()) + v.size();
    }
    const size_t key_size = key.empty() ? 0 : 1 + VarintSize(key.size()) + key.size();
    const size_t entry_size = key_size + 1 + VarintSize(value_size) + value_size;
    char* p = PutVarint(PutVarint(Room(2 * kMaxVarint + entry_size), Tag(field, kLength)), entry_size);
    if (!key.empty()) p = PutBytes(PutVarint(p, Tag(1, kLength)), key);
    p = PutVarint(PutVarint(p, Tag(2, kLength)), value_size);
    if constexpr (std::is_same_v<T, bool>) {
      p = PutVarint(PutVarint(p, Tag(2, kVarint)), v ? 1 : 0);
    } else if constexpr (std::is_same_v<T, int64_t>) {
      p = PutVarint(PutVarint(p, Tag(3, kVarint)), static_cast<uint64_t>(v));
    } else if constexpr (std::is_same_v<T, double>) {
      p = PutLittleEndian(PutVarint(p, Tag(4, kFixed64)), std::bit_cast<uint64_t>(v));
    } else {
      p = PutBytes(PutVarint(p, Tag(1, kLength)), v);
    }
    Done(p);
  }

  // A nested message: its length is only known once its fields are written, so room is set aside for it
  // (`length_bytes`, one unless the caller expects a longer message) and the fields are moved when the
  // length turns out to take more or fewer bytes: lengths are written in their shortest form.
  struct Mark {
    size_t start;  // of the fields
    size_t length_bytes;
  };
  Mark Begin(uint32_t field, size_t length_bytes = 1) {
    char* p = PutVarint(Room(kMaxVarint + length_bytes), Tag(field, kLength));
    Done(p + length_bytes);
    return {pos_, length_bytes};
  }
  void End(Mark m) {
    const uint64_t length = pos_ - m.start;
    if (length < 0x80 && m.length_bytes == 1) {
      buf_[m.start - 1] = static_cast<char>(length);
      return;
    }
    char head[kMaxVarint];
    const size_t n = static_cast<size_t>(PutVarint(head, length) - head);
    if (n != m.length_bytes) {
      if (n > m.length_bytes) Room(n - m.length_bytes);
      std::memmove(buf_.data() + m.start - m.length_bytes + n, buf_.data() + m.start, length);
      pos_ = pos_ + n - m.length_bytes;
    }
    std::memcpy(buf_.data() + m.start - m.length_bytes, head, n);
  }

 private:
  static constexpr size_t kMaxVarint = 10;

  static uint64_t Tag(uint32_t field, WireType type) { return uint64_t{field} << 3 | type; }
  static size_t VarintSize(uint64_t v) {
    size_t n = 1;
    for (; v >= 0x80; v >>= 7) ++n;
    return n;
  }
  static char* PutVarint(char* p, uint64_t v) {
    while (v >= 0x80) {
      *p++ = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<char>(v);
    return p;
  }
  static char* PutBytes(char* p, std::string_view s) {
    p = PutVarint(p, s.size());
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
  }
  template <typename T>
  static char* PutLittleEndian(char* p, T v) {
    if constexpr (std::endian::native == std::endian::big) {
      v = sizeof(T) == 8 ? static_cast<T>(__builtin_bswap64(v)) : static_cast<T>(__builtin_bswap32(v));
    }
    std::memcpy(p, &v, sizeof(v));
    return p + sizeof(v);
  }
  template <typename T>
  void PutFixed(uint32_t field, WireType type, T v) {
    Done(PutLittleEndian(PutVarint(Room(kMaxVarint + sizeof(v)), Tag(field, type)), v));
  }

  // At least `n` writable bytes at the end of what is written.
  char* Room(size_t n) {
    if (buf_.size() - pos_ < n) Grow(n);
    return buf_.data() + pos_;
  }
  [[gnu::noinline]] void Grow(size_t n) { buf_.resize(std::max(2 * buf_.size(), pos_ + n)); }
  void Done(const char* end) { pos_ = static_cast<size_t>(end - buf_.data()); }

  std::string buf_;
  size_t pos_ = 0;
};

uint64_t UnixNanos(WallTime t) { return static_cast<uint64_t>(t.time_since_epoch().count()); }

// One element of an array value: ArrayValue.values = 1, an AnyValue as above.
template <typename T>
void WriteElement(Writer& w, const T& v) {
  const Writer::Mark any = w.Begin(1);
  if constexpr (std::is_same_v<T, bool>) {
    w.UintAlways(2, v ? 1 : 0);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    w.UintAlways(3, static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<T, double>) {
    w.Fixed64Always(4, std::bit_cast<uint64_t>(v));
  } else {
    w.BytesAlways(1, v);
  }
  w.End(any);
}

// KeyValue: key = 1, value = 2; an array value is AnyValue.array_value = 5.
void WriteAttributes(Writer& w, uint32_t field, const Attributes& attributes) {
  for (const KeyValue& kv : attributes) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (kScalar<T>) {
            w.ScalarEntry(field, kv.key.view(), v);
          } else {
            const Writer::Mark entry = w.Begin(field);
            w.Bytes(1, kv.key.view());
            const Writer::Mark value = w.Begin(2);
            const Writer::Mark array = w.Begin(5);
            for (const auto& item : v) WriteElement(w, static_cast<typename T::value_type>(item));
            w.End(array);
            w.End(value);
            w.End(entry);
          }
        },
        kv.value);
  }
}

void WriteSpan(Writer& w, const SpanData& d) {
  // ScopeSpans.spans; a span takes 128 bytes to 16 KB, a length of two bytes.
  const Writer::Mark span = w.Begin(2, 2);
  w.Bytes(1, d.context.trace_id.bytes());
  w.Bytes(2, d.context.span_id.bytes());
  w.Bytes(3, d.context.trace_state);
  if (d.parent_span_id.IsValid()) w.Bytes(4, d.parent_span_id.bytes());
  w.Bytes(5, d.name);
  w.Uint(6, static_cast<uint64_t>(d.kind));
  w.Fixed64(7, UnixNanos(d.start_time));
  w.Fixed64(8, UnixNanos(d.end_time));
  WriteAttributes(w, 9, d.attributes);
  w.Uint(10, d.dropped_attributes_count);
  for (const Event& e : d.events) {
    const Writer::Mark event = w.Begin(11);
    w.Fixed64(1, UnixNanos(e.time));
    w.Bytes(2, e.name);
    WriteAttributes(w, 3, e.attributes);
    w.Uint(4, e.dropped_attributes_count);
    w.End(event);
  }
  w.Uint(12, d.dropped_events_count);
  for (const Link& l : d.links) {
    const Writer::Mark link = w.Begin(13);
    w.Bytes(1, l.context.trace_id.bytes());
    w.Bytes(2, l.context.span_id.bytes());
    w.Bytes(3, l.context.trace_state);
    WriteAttributes(w, 4, l.attributes);
    w.Uint(5, l.dropped_attributes_count);
    w.Fixed32(6, l.context.trace_flags);
    w.End(link);
  }
  w.Uint(14, d.dropped_links_count);
  if (d.status_code != StatusCode::kUnset) {
    // Status: message = 2, code = 3.
    const Writer::Mark status = w.Begin(15);
    w.Bytes(2, d.status_description);
    w.Uint(3, static_cast<uint64_t>(d.status_code));
    w.End(status);
  }
  w.Fixed32(16, d.context.trace_flags);
  w.End(span);
}

struct ScopeGroup {
  const InstrumentationScope* scope;
  std::vector<const SpanData*> spans;
};

struct ResourceGroup {
  const Resource* resource;
  std::vector<ScopeGroup> scopes;
};

// A batch comes from one provider (a resource, a scope or two): a linear search finds the group.
std::vector<ResourceGroup> Group(std::span<const SpanDataPtr> spans) {
  static const Resource kNoResource;
  static const InstrumentationScope kNoScope;
  std::vector<ResourceGroup> groups;
  for (const SpanDataPtr& span : spans) {
    const Resource* resource = span->resource ? span->resource.get() : &kNoResource;
    const InstrumentationScope* scope = span->scope ? span->scope.get() : &kNoScope;
    auto r =
        std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.resource == resource; });
    if (r == groups.end()) r = groups.insert(groups.end(), ResourceGroup{resource, {}});
    auto s =
        std::find_if(r->scopes.begin(), r->scopes.end(), [&](const auto& g) { return g.scope == scope; });
    if (s == r->scopes.end()) s = r->scopes.insert(r->scopes.end(), ScopeGroup{scope, {}});
    s->spans.push_back(span.get());
  }
  return groups;
}

}  // namespace

std::string EncodeExportRequest(std::span<const SpanDataPtr> spans) {
  // A server span with its attributes and a few events is 400 to 800 bytes.
  Writer w(256 + 768 * spans.size());
  for (const ResourceGroup& r : Group(spans)) {
    // ExportTraceServiceRequest.resource_spans = 1; ResourceSpans: resource = 1, scope_spans = 2,
    // schema_url = 3; Resource: attributes = 1.
    // A batch's group of spans takes 16 KB to 2 MB, a length of three bytes.
    const Writer::Mark resource_spans = w.Begin(1, 3);
    const Writer::Mark resource = w.Begin(1);
    WriteAttributes(w, 1, r.resource->attributes());
    w.End(resource);
    for (const ScopeGroup& s : r.scopes) {
      // ScopeSpans: scope = 1, spans = 2; InstrumentationScope: name = 1, version = 2.
      const Writer::Mark scope_spans = w.Begin(2, 3);
      const Writer::Mark scope = w.Begin(1);
      w.Bytes(1, s.scope->name);
      w.Bytes(2, s.scope->version);
      w.End(scope);
      for (const SpanData* span : s.spans) WriteSpan(w, *span);
      w.End(scope_spans);
    }
    w.Bytes(3, r.resource->schema_url());
    w.End(resource_spans);
  }
  return std::move(w).Take();
}

}  // namespace quarvel::otel::internal
