/*
 * Converts bodies between the framed protobuf encoding and JSON, and type-checks JSON bodies, with
 * one Schema parsed from the field table on first use. Decoding reads the outer frame, picks a
 * Message from the apiVersion and kind found there, then lets Decoder recurse over the raw bytes,
 * opening a new WireReader per nested message. Encoding walks the fields of the Message and looks
 * each up in the object, building nested messages in their own buffers because a length precedes
 * its content. TypeChecker walks the same Messages but collects causes and carries on after a
 * mismatch. The Schema does not change after construction, so all three share its Message and
 * Field pointers.
 */
#include "tools/kubesim/apiserver/protobuf.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include "lib/core/duration.h"
#include "lib/core/timefmt.h"
#include "tools/kubesim/apiserver/util.h"

namespace quarvel::tools::kubesim {
namespace {

// The explicit length keeps the trailing NUL; built from the bare literal, the view would stop at
// it and be 3 bytes long.
constexpr std::string_view kMagic("k8s\0", 4);
constexpr std::string_view kMeta = "k8s.io.apimachinery.pkg.apis.meta.v1.";

// kNone marks a type that is not a scalar, which the Schema then looks up as a message name.
enum class Scalar { kNone, kString, kInt32, kInt64, kBool, kBytes };

// Messages whose JSON form is not an object of their fields.
enum class Special {
  // An ordinary message, read and written field by field.
  kNone,
  kTime,
  kMicroTime,
  kDuration,
  kQuantity,
  kIntOrString,
  kRawExtension,
  kFieldsV1,
  // Field 1 is a repeated string and the JSON form is the bare array, with no object around it.
  kStringList
};

struct Message;

// A Field stored in a Message has either a scalar or a message set; one whose type resolves to
// neither is not stored.
struct Field {
  std::string name;
  int number = 0;
  bool repeated = false;
  bool map = false;  // map<string, value>: repeated entries with key 1 and value 2
  // An embedded struct whose fields JSON shows in the enclosing object (a Volume's source, a Probe's
  // handler, a selector's LocalObjectReference).
  bool inline_fields = false;
  Scalar scalar = Scalar::kNone;
  const Message* message = nullptr;  // when the value is a message
  std::string type;                  // as written in the table, resolved once all messages are read
};

// Owns its fields through by_number, while by_name points into that map's nodes. Map nodes keep
// their address as others are added, but a copied Message would have a by_name pointing into the
// source.
struct Message {
  std::string full_name;
  // Decoder, Encoder and TypeChecker test this before the field maps, so the table rows of a
  // special message have no effect on its JSON form.
  Special special = Special::kNone;
  // The ordering makes Encoder write fields by ascending number.
  std::map<int, Field> by_number;
  std::unordered_map<std::string, const Field*> by_name;
};

// A type name not listed here, numeric ones included, is later looked up as a message; if that
// fails too, the field is dropped from the Schema.
Scalar ScalarOf(std::string_view type) {
  if (type == "string") return Scalar::kString;
  if (type == "int32") return Scalar::kInt32;
  if (type == "int64") return Scalar::kInt64;
  if (type == "bool") return Scalar::kBool;
  if (type == "bytes") return Scalar::kBytes;
  return Scalar::kNone;
}

// Embedded types whose fields JSON shows inline when the field is named after the type (or, for a probe,
// "handler"); the same type under another field name (imagePullSecrets) is an ordinary object.
bool InlineField(std::string_view name, std::string_view type) {
  static constexpr std::string_view kInline[] = {"LocalObjectReference",
                                                 "VolumeSource",
                                                 "PersistentVolumeSource",
                                                 "EphemeralContainerCommon",
                                                 "IngressRuleValue",
                                                 "RuleWithOperations",
                                                 "Rule",
                                                 "ProbeHandler"};
  // Keeps what follows the last dot: ".k8s.io.api.core.v1.VolumeSource" becomes "VolumeSource".
  // With no dot, npos + 1 wraps to 0 and the whole name stays.
  type = type.substr(type.rfind('.') + 1);
  if (std::find(std::begin(kInline), std::end(kInline), type) == std::end(kInline)) return false;
  if (type == "ProbeHandler" && name == "handler") return true;
  // Compares the tails, then the lowered first letter: "volumeSource" matches "VolumeSource". The
  // emptiness tests must come first, since substr(1) of an empty view throws.
  return !name.empty() && !type.empty() && name.substr(1) == type.substr(1) &&
         name[0] == char(std::tolower(static_cast<unsigned char>(type[0])));
}

// Matches the full name, so a message with the same short name in another package stays an
// ordinary one.
Special SpecialOf(std::string_view full) {
  static const std::map<std::string_view, Special> kSpecial = {
      {"k8s.io.apimachinery.pkg.apis.meta.v1.Time", Special::kTime},
      {"k8s.io.apimachinery.pkg.apis.meta.v1.MicroTime", Special::kMicroTime},
      {"k8s.io.apimachinery.pkg.apis.meta.v1.Duration", Special::kDuration},
      {"k8s.io.apimachinery.pkg.apis.meta.v1.FieldsV1", Special::kFieldsV1},
      {"k8s.io.apimachinery.pkg.apis.meta.v1.Verbs", Special::kStringList},
      {"k8s.io.api.authorization.v1.ExtraValue", Special::kStringList},
      {"k8s.io.apimachinery.pkg.api.resource.Quantity", Special::kQuantity},
      {"k8s.io.apimachinery.pkg.api.resource.QuantityValue", Special::kQuantity},
      {"k8s.io.apimachinery.pkg.util.intstr.IntOrString", Special::kIntOrString},
      {"k8s.io.apimachinery.pkg.runtime.RawExtension", Special::kRawExtension},
  };
  auto it = kSpecial.find(full);
  return it == kSpecial.end() ? Special::kNone : it->second;
}

// Every message of the table, read once.
class Schema {
 public:
  // A function-local static is initialised once, on the first call, even when several threads
  // arrive together.
  static const Schema& Get() {
    static const Schema schema(ProtobufFieldTable());
    return schema;
  }

  const Message* Find(std::string_view full) const {
    auto it = messages_.find(std::string(full));
    return it == messages_.end() ? nullptr : it->second.get();
  }

  // The message of a kind: "apps/v1" "Deployment" is k8s.io.api.apps.v1.Deployment; the core group is
  // "core"; the v1 Status is the meta one.
  const Message* ForKind(std::string_view api_version, std::string_view kind) const {
    // Has to come before the general rule, which would look for Status in the core group.
    if (api_version == "v1" && kind == "Status") return Find(std::string(kMeta) + "Status");
    const size_t slash = api_version.find('/');
    std::string_view group = slash == std::string_view::npos ? "core" : api_version.substr(0, slash);
    const std::string_view version =
        slash == std::string_view::npos ? api_version : api_version.substr(slash + 1);
    // The package uses just the first label of the group: "rbac.authorization.k8s.io/v1" gives
    // group "rbac" and version "v1". A group without a dot is kept whole.
    group = group.substr(0, group.find('.'));
    // Covers values such as "/v1" or "apps/", where one side of the slash is empty.
    if (group.empty() || version.empty() || kind.empty()) return nullptr;
    if (const Message* m = Find(fmt::format("k8s.io.api.{}.{}.{}", group, version, kind))) return m;
    // Options every group shares (DeleteOptions sent with a delete) are the meta ones.
    if (version == "v1" && (kind == "DeleteOptions" || kind == "ListOptions")) {
      return Find(std::string(kMeta) + std::string(kind));
    }
    return nullptr;
  }

 private:
  // Works in two passes: the first creates the messages and collects their fields, the second
  // resolves type names. A row may refer to a message that appears further down, so resolving
  // while reading would lose that field.
  explicit Schema(std::string_view table) {
    std::vector<std::pair<Message*, Field>> fields;
    size_t line_no = 0;
    while (!table.empty()) {
      const size_t nl = table.find('\n');
      std::string_view line = table.substr(0, nl);
      table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
      if (line_no++ == 0 || line.empty()) continue;  // the header
      std::vector<std::string_view> cols;
      while (true) {
        const size_t tab = line.find('\t');
        cols.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) break;
        line = line.substr(tab + 1);
      }
      // A row with another number of columns is ignored, so a message is known here only if at
      // least one six-column row names it.
      if (cols.size() != 6) continue;
      const std::string full = std::string(cols[0]) + "." + std::string(cols[1]);
      // The lookup inserts a null pointer for a new name; later rows of the same message find it
      // filled and just add fields.
      auto& m = messages_[full];
      if (!m) {
        m = std::make_unique<Message>();
        m->full_name = full;
        m->special = SpecialOf(full);
      }
      Field f;
      f.name = std::string(cols[2]);
      std::from_chars(cols[3].data(), cols[3].data() + cols[3].size(), f.number);
      f.repeated = cols[4] == "repeated";
      f.map = cols[4] == "map";
      std::string_view type = cols[5];
      if (f.map && type.starts_with("map<") && type.ends_with(">")) {
        // "map<string,bytes>" has 17 characters; the 12 after "map<" are "string,bytes", and
        // cutting after the comma leaves "bytes". From here on the field's type is that of the
        // map's value.
        type = type.substr(4, type.size() - 5);
        type = type.substr(type.find(',') + 1);
      }
      f.scalar = ScalarOf(type);
      // Lists and maps are excluded because several values could not share the keys of the
      // enclosing object.
      f.inline_fields = !f.repeated && !f.map && InlineField(f.name, type);
      if (f.scalar == Scalar::kNone) {
        // A leading dot marks a fully qualified name; without it the type belongs to the package
        // in the row's first column.
        f.type = type.starts_with('.') ? std::string(type.substr(1))
                                       : std::string(cols[0]) + "." + std::string(type);
      }
      fields.emplace_back(m.get(), std::move(f));
    }
    for (auto& [m, f] : fields) {
      if (f.scalar == Scalar::kNone) {
        f.message = Find(f.type);
        if (!f.message) continue;  // a type outside the table: its field is skipped like an unknown one
      }
      // The field is moved into its final place first, so that by_name gets a lasting address. The
      // name must be read through stored, because f has been moved from.
      Field& stored = m->by_number[f.number] = std::move(f);
      m->by_name[stored.name] = &stored;
    }
  }

  // A rehash moves the pointers and not the Messages, so the Message addresses held by fields and
  // by the constructor's list stay valid.
  std::unordered_map<std::string, std::unique_ptr<Message>> messages_;
};

Error Malformed(std::string_view why) {
  return BadRequest(fmt::format("the body of the request could not be decoded as protobuf: {}", why));
}

// ---------------------------------------------------------------------------------------------------------------
// Reading

enum WireType { kVarint = 0, kFixed64 = 1, kLength = 2, kFixed32 = 5 };

// Only the member that matches wire belongs to the current field. Readers reuse one WireValue in a
// loop, so after a string and then a varint, bytes still holds the earlier string; test wire
// before using either member.
struct WireValue {
  int number = 0;
  int wire = 0;
  uint64_t u = 0;          // varint and fixed values
  std::string_view bytes;  // length-delimited
};

// A cursor over bytes it does not own: the views it hands out point into the input, which must
// outlive them. After an error, reading must stop, because the position may be in the middle of a
// field.
class WireReader {
 public:
  explicit WireReader(std::string_view data) : p_(data.data()), end_(data.data() + data.size()) {}
  bool Done() const { return p_ == end_; }

  // The next field; an error for malformed data.
  Error Next(WireValue& v) {
    uint64_t key;
    if (!Varint(key)) return Malformed("truncated field key");
    // The low 3 bits hold the wire type and the rest the field number: 0x12 is 18, so field 2 with
    // wire type 2, length-delimited.
    v.number = int(key >> 3);
    v.wire = int(key & 7);
    // The upper limit is tested on the 64-bit key, since the cast to int could turn a huge number
    // into a plausible one. 0x1fffffff is the largest field number protobuf allows.
    if (v.number <= 0 || (key >> 3) > 0x1fffffff) return Malformed("invalid field number");
    switch (v.wire) {
      case kVarint:
        if (!Varint(v.u)) return Malformed("truncated varint");
        return {};
      case kFixed64:
        if (end_ - p_ < 8) return Malformed("truncated fixed64");
        v.u = 0;
        // The bytes are little-endian, so they are taken from the last to the first: 2c 01 and six
        // zeros give 300. Going through uint8_t prevents sign extension where char is signed.
        for (int i = 7; i >= 0; --i) v.u = (v.u << 8) | uint8_t(p_[i]);
        p_ += 8;
        return {};
      case kFixed32:
        if (end_ - p_ < 4) return Malformed("truncated fixed32");
        v.u = 0;
        for (int i = 3; i >= 0; --i) v.u = (v.u << 8) | uint8_t(p_[i]);
        p_ += 4;
        return {};
      case kLength: {
        uint64_t n;
        if (!Varint(n)) return Malformed("truncated length");
        // Compares with the bytes left before the pointer moves or the length is narrowed; adding
        // an unchecked length to p_ could go past the buffer or wrap.
        if (n > uint64_t(end_ - p_)) return Malformed("length past the end of the data");
        v.bytes = std::string_view(p_, size_t(n));
        p_ += n;
        return {};
      }
      default:
        // Wire types 3, 4, 6 and 7 end here. They fail the whole body even under an unknown field
        // number, because the reader has no way to step over them.
        return Malformed(fmt::format("unsupported wire type {}", v.wire));
    }
  }

  // Seven bits per byte, lowest group first, with the top bit set while more follow: ac 02 is 44 +
  // (2 << 7) = 300.
  bool Varint(uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ == end_) return false;
      const uint8_t b = uint8_t(*p_++);
      out |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    // Ten bytes (shifts 0 to 63) are enough for 64 bits, so a tenth byte that still announces
    // another is malformed.
    return false;
  }

 private:
  const char* p_;
  const char* end_;
};

// RFC 3339 in UTC; nullopt for a time outside the years 0 to 9999, which JSON cannot carry.
std::optional<std::string> FormatTime(int64_t seconds, int64_t nanos, bool micro) {
  // Zero nanoseconds are within range, and negative seconds mean a time before 1970.
  std::time_t t = std::time_t(seconds);
  std::tm tm{};
  // tm_year counts from 1900. gmtime_r returns null when the year does not fit its field, so that
  // test has to precede the use of tm.
  if (nanos < 0 || nanos > 999999999 || !gmtime_r(&t, &tm) || tm.tm_year + 1900 < 0 ||
      tm.tm_year + 1900 > 9999) {
    return std::nullopt;
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Cuts to six digits without rounding: 123456789 ns gives ".123456". Without micro the fraction
  // is dropped entirely.
  if (micro) out += fmt::format(".{:06}", nanos / 1000);
  return out + "Z";
}

// Holds no state between calls. Decode, Value and MapEntry call one another, and depth grows by
// one whenever a message is entered from a field or a map entry.
class Decoder {
 public:
  Result<json> Decode(const Message& m, std::string_view data, int depth) {
    // Tested on entry, before special messages too, so that a deeply nested body cannot exhaust
    // the stack. The outermost message has depth 0.
    if (depth > kMaxProtobufDepth)
      return Malformed(fmt::format("nested deeper than {} messages", kMaxProtobufDepth));
    if (m.special != Special::kNone) return DecodeSpecial(m, data);
    json out = json::object();
    WireReader r(data);
    WireValue v;
    while (!r.Done()) {
      if (Error e = r.Next(v)) return e;
      auto it = m.by_number.find(v.number);
      if (it == m.by_number.end()) continue;  // unknown to this table: skipped, as the server skips it
      const Field& f = it->second;
      if (f.map) {
        if (v.wire != kLength)
          return Malformed(fmt::format("{}: a map entry must be length-delimited", f.name));
        // The lookup creates a null on the first entry, which MapEntry turns into an object; later
        // entries of the field add to that object.
        if (Error e = MapEntry(f, v.bytes, out[f.name], depth)) return e;
        continue;
      }
      // Senders may pack repeated numbers into one length-delimited value or send them one by one.
      // Both forms append to the same array, so a mix keeps its order. Strings and bytes are left
      // out, as length-delimited is their normal form.
      if (f.repeated && f.scalar != Scalar::kNone && f.scalar != Scalar::kString &&
          f.scalar != Scalar::kBytes && v.wire == kLength) {
        // Packed numbers.
        WireReader packed(v.bytes);
        json& arr = out[f.name];
        if (!arr.is_array()) arr = json::array();
        while (!packed.Done()) {
          uint64_t u;
          if (!packed.Varint(u)) return Malformed(fmt::format("{}: truncated packed value", f.name));
          arr.push_back(NumberOf(f.scalar, u));
        }
        continue;
      }
      auto value = Value(f, v, depth);
      if (!value.ok()) return value.error();
      // Merges the keys of the embedded struct into this object. A special message may give a
      // non-object here, which has no keys to merge.
      if (f.inline_fields) {
        if (value->is_object()) {
          for (auto& [k, val] : value->items()) out[k] = std::move(val);
        }
        continue;
      }
      if (f.repeated) {
        json& arr = out[f.name];
        if (!arr.is_array()) arr = json::array();
        // Empty strings and nulls stay in a list, since leaving them out would shift the items
        // after them.
        arr.push_back(std::move(*value));
      } else if (value->is_null() || (value->is_string() && value->get_ref<const std::string&>().empty() &&
                                      f.scalar == Scalar::kString)) {
        // Erases instead of just skipping because the last occurrence of a field wins: an empty
        // string sent after "a" must remove the "a". The scalar test keeps empty bytes, which also
        // appear as an empty JSON string.
        out.erase(f.name);
      } else {
        out[f.name] = std::move(*value);
      }
    }
    return out;
  }

 private:
  static json NumberOf(Scalar s, uint64_t u) {
    switch (s) {
      case Scalar::kInt32:
        // A negative int32 travels sign-extended to 64 bits, so the low 32 bits carry the value:
        // 0xffffffffffffffff becomes -1.
        return int32_t(uint32_t(u));
      case Scalar::kInt64:
        return int64_t(u);
      case Scalar::kBool:
        return u != 0;
      default:
        return nullptr;
    }
  }

  // One value of a field: a scalar or a message.
  Result<json> Value(const Field& f, const WireValue& v, int depth) {
    if (f.message) {
      if (v.wire != kLength) return Malformed(fmt::format("{}: a message must be length-delimited", f.name));
      return Decode(*f.message, v.bytes, depth + 1);
    }
    switch (f.scalar) {
      case Scalar::kString:
        if (v.wire != kLength) return Malformed(fmt::format("{}: a string must be length-delimited", f.name));
        // JSON text has to be UTF-8, so other bytes are refused here and not carried into the
        // document.
        if (!ValidUtf8(v.bytes)) return BadRequest(fmt::format("{}: invalid UTF-8 in a string", f.name));
        return json(std::string(v.bytes));
      case Scalar::kBytes:
        if (v.wire != kLength) return Malformed(fmt::format("{}: bytes must be length-delimited", f.name));
        return json(Base64Encode(v.bytes));
      case Scalar::kInt32:
      case Scalar::kInt64:
      case Scalar::kBool:
        if (v.wire != kVarint) return Malformed(fmt::format("{}: a number must be a varint", f.name));
        return NumberOf(f.scalar, v.u);
      case Scalar::kNone:
        break;
    }
    return Malformed(fmt::format("{}: no type", f.name));
  }

  // An entry is a small message with the key in field 1 and the value in field 2, in either order
  // and either one optional. It is stored after the loop for that reason. A missing key becomes
  // "", and a repeated key replaces the earlier value.
  Error MapEntry(const Field& f, std::string_view data, json& target, int depth) {
    if (!target.is_object()) target = json::object();
    WireReader r(data);
    WireValue v;
    std::string key;
    json value;
    bool have_value = false;
    while (!r.Done()) {
      if (Error e = r.Next(v)) return e;
      if (v.number == 1) {
        if (v.wire != kLength || !ValidUtf8(v.bytes))
          return Malformed(fmt::format("{}: invalid map key", f.name));
        key = std::string(v.bytes);
      } else if (v.number == 2) {
        // For a map, the scalar and message of f describe the value and not the map, so Value can
        // be used as it is.
        auto val = Value(f, v, depth);
        if (!val.ok()) return val.error();
        value = std::move(*val);
        have_value = true;
      }
    }
    if (!have_value) {
      // An absent value is the type's zero value.
      if (f.message) {
        // Decoding no bytes gives {} for an ordinary message and the zero form of a special one,
        // such as "0" for a Quantity.
        auto val = Decode(*f.message, "", depth + 1);
        if (!val.ok()) return val.error();
        value = std::move(*val);
      } else {
        value = f.scalar == Scalar::kString || f.scalar == Scalar::kBytes ? json("") : NumberOf(f.scalar, 0);
      }
    }
    target[key] = std::move(value);
    return {};
  }

  // Collects the fields first and interprets them by number afterwards, so their order on the wire
  // does not matter.
  Result<json> DecodeSpecial(const Message& m, std::string_view data) {
    WireReader r(data);
    WireValue v;
    // Keeps the last occurrence of each field number. String list items are gathered separately,
    // because there every occurrence counts.
    std::map<int, WireValue> last;
    json list = json::array();
    while (!r.Done()) {
      if (Error e = r.Next(v)) return e;
      if (m.special == Special::kStringList && v.number == 1) {
        if (v.wire != kLength || !ValidUtf8(v.bytes)) return Malformed("invalid string list item");
        list.push_back(std::string(v.bytes));
      }
      last[v.number] = v;
    }
    // An absent field, or one of another wire type, reads as 0.
    auto num = [&](int n) -> uint64_t {
      auto it = last.find(n);
      return it != last.end() && it->second.wire == kVarint ? it->second.u : 0;
    };
    // An absent field gives an empty view, the same as one sent empty.
    auto bytes = [&](int n) -> Result<std::string_view> {
      auto it = last.find(n);
      if (it == last.end()) return std::string_view();
      if (it->second.wire != kLength)
        return Malformed(fmt::format("{}: field {} must be length-delimited", m.full_name, n));
      return it->second.bytes;
    };
    auto text = [&](int n) -> Result<std::string> {
      auto b = bytes(n);
      if (!b.ok()) return b.error();
      if (!ValidUtf8(*b)) return BadRequest(fmt::format("{}: invalid UTF-8 in a string", m.full_name));
      return std::string(*b);
    };
    switch (m.special) {
      case Special::kTime:
      case Special::kMicroTime: {
        const int64_t seconds = int64_t(num(1));
        // Sign-extends the 32-bit value, so a negative count stays negative and FormatTime refuses
        // it.
        const int64_t nanos = int32_t(uint32_t(num(2)));
        if (seconds == 0 && nanos == 0) return json(nullptr);  // the zero time: unset
        auto formatted = FormatTime(seconds, nanos, m.special == Special::kMicroTime);
        if (!formatted) return Malformed(fmt::format("{}: time out of range", m.full_name));
        return json(*formatted);
      }
      case Special::kDuration:
        return json(FormatDuration(Duration(int64_t(num(1)))));
      case Special::kQuantity: {
        auto t = text(1);
        if (!t.ok()) return t.error();
        return json(t->empty() ? std::string("0") : *t);
      }
      case Special::kIntOrString: {
        // Field 1 selects the form: 1 means text in field 3, anything else a number in field 2. An
        // empty message therefore decodes to the number 0.
        if (num(1) == 1) {
          auto t = text(3);
          if (!t.ok()) return t.error();
          return json(*t);
        }
        return json(int32_t(uint32_t(num(2))));
      }
      case Special::kRawExtension:
      case Special::kFieldsV1: {
        auto b = bytes(1);
        if (!b.ok()) return b.error();
        if (b->empty()) return json(nullptr);
        // The bytes are themselves JSON text, so they are parsed and put in the document as a
        // value, not as a string.
        auto inner = ParseJsonBounded(*b);
        if (!inner.ok()) return Malformed(fmt::format("{}: {}", m.full_name, inner.error()));
        return inner;
      }
      case Special::kStringList:
        return list;
      case Special::kNone:
        break;
    }
    return json(nullptr);
  }
};

// ---------------------------------------------------------------------------------------------------------------
// Writing

void PutVarint(std::string& out, uint64_t v) {
  // Inverse of WireReader::Varint: 300 is written as ac (its low 7 bits, 44, plus the top bit) and
  // then 02. A negative number cast to uint64_t takes ten bytes.
  while (v >= 0x80) {
    out.push_back(char(uint8_t(v) | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
}

void PutKey(std::string& out, int number, int wire) {
  PutVarint(out, (uint64_t(number) << 3) | uint64_t(wire));
}

// The length goes before the content, so a nested message has to be complete in its own string
// before it is passed here.
void PutBytes(std::string& out, int number, std::string_view b) {
  PutKey(out, number, kLength);
  PutVarint(out, b.size());
  out.append(b);
}

Error Mismatch(std::string_view path, std::string_view want) {
  return Errorf("{}: the value does not fit a field of type {}", path, want);
}

class Encoder {
 public:
  // Appends to out and may leave part of a message there on failure, so callers drop the buffer on
  // error. path is used just for error texts and is empty at the top.
  Error Encode(const Message& m, const json& obj, std::string& out, const std::string& path) {
    // Must come before the null test, since null means different things to special messages: a
    // time accepts it, a quantity does not.
    if (m.special != Special::kNone) return EncodeSpecial(m, obj, out, path);
    if (obj.is_null()) return {};
    if (!obj.is_object()) return Mismatch(path, m.full_name);
    // Goes by the fields of the message, so keys of the object that the message does not have are
    // left out without an error.
    for (const auto& [number, f] : m.by_number) {
      if (f.inline_fields && f.message) {
        std::string inner;
        // Passes the same object, because the embedded struct's keys lie directly in it. The
        // nested message is written even when none of its keys are present, with length 0.
        if (Error e = Encode(*f.message, obj, inner, path)) return e;
        PutBytes(out, f.number, inner);
        continue;
      }
      auto it = obj.find(f.name);
      if (it == obj.end() || it->is_null()) continue;
      const std::string sub = path.empty() ? f.name : path + "." + f.name;
      if (f.map) {
        if (!it->is_object()) return Mismatch(sub, "map");
        for (const auto& [k, val] : it->items()) {
          std::string entry;
          PutBytes(entry, 1, k);
          // The value goes under field 2 of the entry, not under the map's own number; this is why
          // Value takes the number separately from the field.
          if (Error e = Value(f, 2, val, entry, sub + "." + k)) return e;
          PutBytes(out, f.number, entry);
        }
      } else if (f.repeated) {
        if (!it->is_array()) return Mismatch(sub, "list");
        for (const json& val : *it) {
          // Each item gets its own key, numbers included, so lists are written unpacked; Decoder
          // reads both forms. An empty list writes nothing and comes back as an absent field.
          if (Error e = Value(f, f.number, val, out, sub)) return e;
        }
      } else if (Error e = Value(f, f.number, *it, out, sub)) {
        return e;
      }
    }
    return {};
  }

 private:
  Error Value(const Field& f, int number, const json& v, std::string& out, const std::string& path) {
    if (f.message) {
      std::string inner;
      if (Error e = Encode(*f.message, v, inner, path)) return e;
      PutBytes(out, number, inner);
      return {};
    }
    switch (f.scalar) {
      case Scalar::kString:
        if (!v.is_string()) return Mismatch(path, "string");
        PutBytes(out, number, v.get_ref<const std::string&>());
        return {};
      case Scalar::kBytes: {
        if (!v.is_string()) return Mismatch(path, "bytes");
        auto raw = Base64Decode(v.get_ref<const std::string&>());
        if (!raw) return Mismatch(path, "bytes");
        PutBytes(out, number, *raw);
        return {};
      }
      case Scalar::kBool:
        if (!v.is_boolean()) return Mismatch(path, "bool");
        PutKey(out, number, kVarint);
        // false is written out, as are integer zeros below, so an explicit zero survives encoding
        // and decoding.
        PutVarint(out, v.get<bool>() ? 1 : 0);
        return {};
      case Scalar::kInt32:
      case Scalar::kInt64:
        if (!v.is_number_integer()) return Mismatch(path, "integer");
        PutKey(out, number, kVarint);
        // Widening through int64_t extends the sign, giving -1 the ten-byte form that protobuf
        // uses for negative int32 values.
        PutVarint(out, f.scalar == Scalar::kInt32 ? uint64_t(int64_t(v.get<int32_t>()))
                                                  : uint64_t(v.get<int64_t>()));
        return {};
      case Scalar::kNone:
        break;
    }
    return Mismatch(path, "unknown");
  }

  // Uses the same field numbers as Decoder::DecodeSpecial; a change to one needs the matching
  // change in the other.
  Error EncodeSpecial(const Message& m, const json& v, std::string& out, const std::string& path) {
    switch (m.special) {
      case Special::kTime:
      case Special::kMicroTime: {
        if (v.is_null()) return {};
        if (!v.is_string()) return Mismatch(path, "time");
        auto t = ParseRFC3339(v.get_ref<const std::string&>());
        if (!t.ok()) return Mismatch(path, "time");
        const auto ns = t->time_since_epoch().count();
        int64_t seconds = ns / 1000000000, nanos = ns % 1000000000;
        // Division truncates toward zero, while nanos must not be negative. For -1.5 s it yields
        // -1 and -500000000, which is corrected to -2 and 500000000.
        if (nanos < 0) {
          nanos += 1000000000;
          --seconds;
        }
        PutKey(out, 1, kVarint);
        PutVarint(out, uint64_t(seconds));
        if (nanos != 0) {
          PutKey(out, 2, kVarint);
          PutVarint(out, uint64_t(nanos));
        }
        return {};
      }
      case Special::kDuration: {
        if (!v.is_string()) return Mismatch(path, "duration");
        auto d = ParseDuration(v.get_ref<const std::string&>());
        if (!d.ok()) return Mismatch(path, "duration");
        PutKey(out, 1, kVarint);
        PutVarint(out, uint64_t(d->count()));
        return {};
      }
      case Special::kQuantity:
        if (v.is_string()) {
          PutBytes(out, 1, v.get_ref<const std::string&>());
        } else if (v.is_number()) {
          // A bare JSON number is accepted and written as its text, so 2 is sent as "2" and
          // decodes as a string.
          PutBytes(out, 1, v.dump());
        } else {
          return Mismatch(path, "quantity");
        }
        return {};
      case Special::kIntOrString:
        if (v.is_number_integer()) {
          // Writes the selector even though it is 0, then the number in field 2; text instead uses
          // selector 1 and field 3.
          PutKey(out, 1, kVarint);
          PutVarint(out, 0);
          PutKey(out, 2, kVarint);
          PutVarint(out, uint64_t(int64_t(v.get<int32_t>())));
        } else if (v.is_string()) {
          PutKey(out, 1, kVarint);
          PutVarint(out, 1);
          PutBytes(out, 3, v.get_ref<const std::string&>());
        } else {
          return Mismatch(path, "int or string");
        }
        return {};
      case Special::kRawExtension:
      case Special::kFieldsV1:
        // Null leaves the message empty, which Decoder turns back into null.
        if (!v.is_null()) PutBytes(out, 1, v.dump());
        return {};
      case Special::kStringList:
        if (!v.is_array()) return Mismatch(path, "list");
        for (const json& s : v) {
          if (!s.is_string()) return Mismatch(path, "string");
          PutBytes(out, 1, s.get_ref<const std::string&>());
        }
        return {};
      case Special::kNone:
        break;
    }
    return {};
  }
};

// ---------------------------------------------------------------------------------------------------------------
// Type checks of JSON bodies

std::string JsonTypeName(const json& v) {
  // is_number also holds for integers, so the integer test must come before it.
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_integer()) return "integer";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

class TypeChecker {
 public:
  explicit TypeChecker(std::vector<Cause>& causes) : causes_(causes) {}

  void Object(const Message& m, const json& v, const std::string& path) {
    if (v.is_null()) return;
    if (m.special != Special::kNone) return CheckSpecial(m, v, path);
    if (!v.is_object()) return Wrong(path, v, "object");
    for (const auto& [number, f] : m.by_number) {
      // Checks the same object against the embedded message under the same path. Each pass looks
      // only at the keys its message knows, so neither reports the keys of the other.
      if (f.inline_fields && f.message) Object(*f.message, v, path);
    }
    for (const auto& [key, val] : v.items()) {
      auto f = m.by_name.find(key);
      if (f == m.by_name.end() || val.is_null()) continue;
      const Field& field = *f->second;
      const std::string sub = path.empty() ? key : path + "." + key;
      if (field.map) {
        if (!val.is_object()) {
          Wrong(sub, val, "object");
          continue;
        }
        for (const auto& [k, e] : val.items()) One(field, e, sub + "." + k);
      } else if (field.repeated) {
        if (!val.is_array()) {
          Wrong(sub, val, "array");
          continue;
        }
        // List paths carry the index, as in "spec.containers[0]", while map paths add the key
        // after a dot.
        for (size_t i = 0; i < val.size(); ++i) One(field, val[i], fmt::format("{}[{}]", sub, i));
      } else {
        One(field, val, sub);
      }
    }
  }

 private:
  void One(const Field& f, const json& v, const std::string& path) {
    if (v.is_null()) return;
    if (f.message) return Object(*f.message, v, path);
    switch (f.scalar) {
      case Scalar::kString:
      case Scalar::kBytes:
        if (!v.is_string()) Wrong(path, v, "string");
        return;
      case Scalar::kBool:
        if (!v.is_boolean()) Wrong(path, v, "boolean");
        return;
      case Scalar::kInt32:
      case Scalar::kInt64:
        // Accepts a floating-point value that is whole: 3.0 passes and 3.5 gives a cause.
        if (!v.is_number_integer() &&
            !(v.is_number_float() && v.get<double>() == double(int64_t(v.get<double>())))) {
          Wrong(path, v, "integer");
        }
        return;
      case Scalar::kNone:
        return;
    }
  }

  void CheckSpecial(const Message& m, const json& v, const std::string& path) {
    switch (m.special) {
      case Special::kTime:
      case Special::kMicroTime:
      case Special::kDuration:
        // Checks just the JSON type; whether the text parses as a time or a duration is left to
        // Encoder.
        if (!v.is_string()) Wrong(path, v, "string");
        return;
      case Special::kQuantity:
      case Special::kIntOrString:
        if (!v.is_string() && !v.is_number()) Wrong(path, v, "string or number");
        return;
      case Special::kStringList:
        if (!v.is_array()) return Wrong(path, v, "array");
        for (const json& s : v) {
          // Stops at the first item of the wrong type, so a string list adds at most one cause.
          if (!s.is_string()) return Wrong(path, s, "string");
        }
        return;
      // RawExtension and FieldsV1 carry arbitrary JSON, so there is nothing to check.
      default:
        return;
    }
  }

  void Wrong(const std::string& path, const json& v, std::string_view want) {
    // A number at "data.k" gives: Invalid value: "integer": data.k in body must be of type string:
    // "integer".
    causes_.push_back({path,
                       fmt::format("Invalid value: \"{}\": {} in body must be of type {}: \"{}\"",
                                   JsonTypeName(v), path, want, JsonTypeName(v)),
                       "FieldValueTypeInvalid"});
  }

  std::vector<Cause>& causes_;
};

}  // namespace

Result<json> DecodeProtobuf(std::string_view body) {
  if (!body.starts_with(kMagic)) return Malformed("the body does not start with the protobuf magic");
  WireReader r(body.substr(kMagic.size()));
  WireValue v;
  std::string api_version, kind;
  std::string_view raw;
  // The message type is known only from the type meta, and fields may come in any order, so the
  // frame is read to its end before raw is decoded.
  while (!r.Done()) {
    if (Error e = r.Next(v)) return e;
    if (v.number == 1 && v.wire == kLength) {
      WireReader tm(v.bytes);
      WireValue t;
      while (!tm.Done()) {
        if (Error e = tm.Next(t)) return e;
        // An unusable name is skipped here and stays empty, which then fails the lookup below as
        // an unknown kind.
        if (t.wire != kLength || !ValidUtf8(t.bytes)) continue;
        if (t.number == 1) api_version = std::string(t.bytes);
        if (t.number == 2) kind = std::string(t.bytes);
      }
    } else if (v.number == 2 && v.wire == kLength) {
      raw = v.bytes;
    } else if ((v.number == 3 || v.number == 4) && v.wire == kLength && !v.bytes.empty()) {
      // Empty values pass, as they say nothing about the encoding of raw.
      return Malformed("encoded content (contentEncoding, contentType) is not supported");
    }
  }
  const Message* m = Schema::Get().ForKind(api_version, kind);
  if (!m) {
    return BadRequest(
        fmt::format("no kind \"{}\" is registered for version \"{}\" in protobuf", kind, api_version));
  }
  auto obj = Decoder().Decode(*m, raw, 0);
  if (!obj.ok()) return obj;
  // Some messages a kind can name have no object form: "ExtraValue" of authorization.k8s.io/v1
  // decodes to an array.
  if (!obj->is_object()) return Malformed("the object is not a message");
  json out = {{"apiVersion", api_version}, {"kind", kind}};
  // Fields of the message are set after the type meta, so one with the same name would replace it.
  for (auto& [k, val] : obj->items()) out[k] = std::move(val);
  return out;
}

Result<std::string> EncodeProtobuf(const json& obj) {
  if (!obj.is_object()) return New("protobuf: not an object");
  // A missing apiVersion or kind reads as "", for which ForKind finds no message.
  const std::string api_version = obj.value("apiVersion", "");
  const std::string kind = obj.value("kind", "");
  const Message* m = Schema::Get().ForKind(api_version, kind);
  if (!m) return Errorf("protobuf: no message for {} {}", api_version, kind);
  std::string raw;
  if (Error e = Encoder().Encode(*m, obj, raw, "")) return e;
  std::string type_meta;
  PutBytes(type_meta, 1, api_version);
  PutBytes(type_meta, 2, kind);
  // Constructing from the view copies all 4 bytes, the NUL included.
  std::string out(kMagic);
  PutBytes(out, 1, type_meta);
  PutBytes(out, 2, raw);
  return out;
}

bool HasProtobufMessage(std::string_view api_version, std::string_view kind) {
  return Schema::Get().ForKind(api_version, kind) != nullptr;
}

std::vector<Cause> CheckFieldTypes(std::string_view api_version, std::string_view kind, const json& obj) {
  std::vector<Cause> causes;
  // Returns no causes for a value that is not an object, so callers must not take an empty result
  // as proof that it is one.
  if (!obj.is_object()) return causes;
  const Message* m = Schema::Get().ForKind(api_version, kind);
  if (m) TypeChecker(causes).Object(*m, obj, "");
  return causes;
}

}  // namespace quarvel::tools::kubesim
