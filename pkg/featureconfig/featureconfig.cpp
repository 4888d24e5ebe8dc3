/*
 * Turns a file of base64 text holding YAML into a configuration record, in steps that each feed
 * the next: read the bytes, decode them, convert the YAML tree to ordered JSON, copy the known
 * keys into the record. The JSON stage is where untyped YAML text gets its type, so the record
 * readers check types and do not parse text. Errors come back as values, and GetFeatureConfig adds
 * the prefix that tells which step failed. No state outlives a call: the node budget belongs to
 * one conversion.
 */
#include "pkg/featureconfig/featureconfig.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "lib/core/base64.h"
#include "lib/core/net_error.h"
#include "lib/core/node_budget.h"

namespace quarvel::featureconfig {
namespace {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------------------
// Reading the file.

std::string SysText(int errnum) { return SystemErrorText(std::error_code(errnum, std::generic_category())); }

// Reads until read returns 0, without asking for the size beforehand. A directory can be opened
// read-only and fails only at the first read, so its error begins with "read", not "open".
Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return New(fmt::format("open {}: {}", path, SysText(errno)));
  std::string content;
  std::array<char, 16384> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno; the message would then name the wrong
      // cause.
      const int err = errno;
      ::close(fd);
      return New(fmt::format("read {}: {}", path, SysText(err)));
    }
    if (n == 0) break;
    content.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

// ---------------------------------------------------------------------------------------------------------
// YAML to JSON. yaml-cpp leaves plain scalars untyped; they are resolved the way YAML 1.1 documents are
// commonly read (the yes/no/on/off booleans included, as hand-written config files use them).

// Anchors and aliases let a small document expand exponentially; bound the expansion and the nesting. A
// configuration file is small: a tighter bound than the shared default.
constexpr size_t kMaxNodes = 100000;
// Convert recurses once per nesting level, so this also bounds the stack it uses.
constexpr int kMaxDepth = 100;

bool OneOfText(std::string_view text, std::initializer_list<std::string_view> options) {
  for (std::string_view option : options) {
    if (text == option) return true;
  }
  return false;
}

// Whole-word match on the listed spellings: "y", "n" or "tRUE" give nullopt and end up as text.
std::optional<bool> ResolveBool(std::string_view s) {
  if (OneOfText(s, {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})) return true;
  if (OneOfText(s, {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"})) return false;
  return std::nullopt;
}

bool IsNullText(std::string_view s) { return OneOfText(s, {"", "~", "null", "Null", "NULL"}); }

// Decimal, "0x" hexadecimal or "0o" octal, with an optional sign; nullopt for anything else or out of
// the 64-bit range (which then reads as a float, so that assigning it to an integer fails as too large).
std::optional<std::int64_t> ResolveInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A bare "0x" is too short for this branch and stays in base 10, where the end check below
  // rejects it. A leading zero alone has no meaning: "010" is ten.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // from_chars is content with a valid prefix, so the comparison with the end is what rejects
  // "12abc" and "1.5"; the latter then goes on to ResolveFloat.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative) {
    // The negative range reaches one further than the positive. For "-9223372036854775808" the
    // magnitude is exactly 2^63; the unsigned subtraction wraps to 2^63 again, and the cast reads
    // those bits as the smallest int64. Negating a signed value instead would overflow.
    if (magnitude > std::uint64_t{1} << 63) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Checks the grammar by hand before calling strtod, which by itself would also take "inf", "nan"
// and hexadecimal floats. Without the leading dot those words stay text here.
std::optional<double> ResolveFloat(std::string_view s) {
  if (OneOfText(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    return std::numeric_limits<double>::infinity();
  }
  if (OneOfText(s, {"-.inf", "-.Inf", "-.INF"})) return -std::numeric_limits<double>::infinity();
  if (OneOfText(s, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  // [-+]? ( digits [. digits*] | . digits ) ([eE] [-+]? digits)?
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  // Digits before and after the point are counted together, so "5." and ".5" pass while ".", "-"
  // and "e5" do not.
  if (mantissa == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // strtod needs a terminating null, which a string_view does not promise, hence the copy. s[0]
  // exists because at least one digit was found.
  const std::string text(s[0] == '+' ? s.substr(1) : s);
  return std::strtod(text.c_str(), nullptr);
}

// The tag decides first, the text second. yaml-cpp tags a plain scalar "?" and a quoted one "!",
// so 3600 becomes an integer and "3600" in quotes stays a string. An explicit bool, int or float
// tag either yields that type or is an error; it does not fall back to text.
Result<Json> ResolveScalar(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  const std::string& tag = node.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return Json(text);  // quoted, or tagged as text
  if (tag == "tag:yaml.org,2002:null") return Json(nullptr);
  if (tag == "tag:yaml.org,2002:bool") {
    if (std::optional<bool> b = ResolveBool(text)) return Json(*b);
    return New(fmt::format("cannot read {:?} as a boolean", text));
  }
  if (tag == "tag:yaml.org,2002:int") {
    if (std::optional<std::int64_t> i = ResolveInt(text)) return Json(*i);
    return New(fmt::format("cannot read {:?} as an integer", text));
  }
  if (tag == "tag:yaml.org,2002:float") {
    // Integers are tried first because ResolveFloat knows no hexadecimal or octal: a float-tagged
    // 0x10 gives 16.0.
    if (std::optional<std::int64_t> i = ResolveInt(text)) return Json(static_cast<double>(*i));
    if (std::optional<double> f = ResolveFloat(text)) return Json(*f);
    return New(fmt::format("cannot read {:?} as a float", text));
  }
  if (tag != "?") return Json(text);  // other explicit tags: the text as it is
  // The order matters: ResolveFloat would accept 3600 too, so ResolveInt has to come before it to
  // keep whole numbers integers. Text comes last, as it fits anything.
  if (IsNullText(text)) return Json(nullptr);
  if (std::optional<bool> b = ResolveBool(text)) return Json(*b);
  if (std::optional<std::int64_t> i = ResolveInt(text)) return Json(*i);
  if (std::optional<double> f = ResolveFloat(text)) return Json(*f);
  return Json(text);
}

// Converts one document. budget_ is shared by the whole recursion, so use a new instance for each
// document, as ParseYaml does.
class YamlToJson {
 public:
  Result<Json> Convert(const YAML::Node& node, int depth) {
    // Charged before the node is looked at. An aliased node is walked again at each place that
    // uses it, so it is the expanded size that counts, not the size of the text.
    if (Error e = budget_.Enter(depth)) return e;
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return Json(nullptr);
      case YAML::NodeType::Scalar:
        return ResolveScalar(node);
      case YAML::NodeType::Sequence: {
        Json out = Json::array();
        for (const YAML::Node& element : node) {
          Result<Json> value = Convert(element, depth + 1);
          if (!value.ok()) return value.error();
          out.push_back(std::move(*value));
        }
        return out;
      }
      case YAML::NodeType::Map: {
        Json out = Json::object();
        for (const auto& entry : node) {
          // A key's text is taken as written and not resolved, so a key spelled on stays "on" and
          // does not become true.
          if (!entry.first.IsScalar()) return New("yaml: map keys must be scalars");
          Result<Json> value = Convert(entry.second, depth + 1);
          if (!value.ok()) return value.error();
          // A repeated key keeps its first place and its last value.
          out[entry.first.Scalar()] = std::move(*value);
        }
        return out;
      }
    }
    return Json(nullptr);
  }

 private:
  NodeBudget budget_{kMaxNodes, kMaxDepth};
};

// Convert runs inside the try as well, since yaml-cpp can also throw while nodes are being read.
// An empty text loads as a null node and gives JSON null, which ReadObject accepts as "nothing
// set". The parser counts lines from 0, hence the + 1.
Result<Json> ParseYaml(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    return YamlToJson().Convert(root, 0);
  } catch (const YAML::Exception& e) {
    return New(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
}

// ---------------------------------------------------------------------------------------------------------
// JSON to the records: keys compared without regard to ASCII case, in document order (a later spelling of
// a key overrides an earlier one), null values leave the field as it is.

std::string_view JsonTypeName(const Json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "null";
}

// Folds only A to Z, independent of the locale; other bytes must be equal as they are.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// For example, jwtExpiryTime: 1h resolves to text and gives "cannot unmarshal string into field
// auth.jwtExpiryTime of type int64".
Error TypeMismatch(const Json& v, std::string_view field, std::string_view type) {
  return New(fmt::format("cannot unmarshal {} into field {} of type {}", JsonTypeName(v), field, type));
}

// No conversion from other types: 1 fails, while an unquoted yes has already become true in
// ResolveScalar. `out` is written only on success.
Error ReadBool(const Json& v, std::string_view field, bool& out) {
  if (!v.is_boolean()) return TypeMismatch(v, field, "bool");
  out = v.get<bool>();
  return Error();
}

// An unquoted 123 has become a number by now and fails here; such a value needs quotes in the
// file.
Error ReadString(const Json& v, std::string_view field, std::string& out) {
  if (!v.is_string()) return TypeMismatch(v, field, "string");
  out = v.get<std::string>();
  return Error();
}

Error ReadInt64(const Json& v, std::string_view field, std::int64_t& out) {
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return Error();
  }
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return New(fmt::format("cannot unmarshal number into field {} of type int64: out of range", field));
    }
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return Error();
  }
  if (v.is_number_float()) {
    // A whole number written as a float ("3600.0") still fits; a fraction or a value out of range does not.
    const double d = v.get<double>();
    // Both bounds are powers of two and exact as doubles. The upper one is exclusive because the
    // largest int64 has no exact double and would round up to 2^63, which does not fit. 36e2
    // passes as 3600; 3600.5 fails the trunc test.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      out = static_cast<std::int64_t>(d);
      return Error();
    }
    return New(fmt::format("cannot unmarshal number into field {} of type int64", field));
  }
  return TypeMismatch(v, field, "int64");
}

using FieldReader = std::function<Error(const Json&)>;
// One entry of a ReadObject table: `read` stores the value through a reference it captured, so an
// entry must not outlive the record it fills.
struct Key {
  std::string_view name;
  FieldReader read;
};

// Walks the document's keys, not the table, which is what makes the later spelling win. A name
// that matches no entry is skipped. The first error stops the walk with earlier fields already
// written, so the caller has to discard the record on error.
Error ReadObject(const Json& v, std::string_view field, std::string_view type,
                 std::initializer_list<Key> keys) {
  if (v.is_null()) return Error();
  if (!v.is_object()) return TypeMismatch(v, field, type);
  for (const auto& [name, value] : v.items()) {
    if (value.is_null()) continue;
    for (const Key& key : keys) {
      if (!EqualFoldAscii(name, key.name)) continue;
      if (Error err = key.read(value)) return err;
      break;
    }
  }
  return Error();
}

// Sections spelled "auth" and "Auth" are both read, one after the other, so their fields merge. A
// section repeated in the same spelling is different: YamlToJson has already replaced the first
// one as a whole.
Error Decode(const Json& doc, FeatureConfig& config) {
  CanaryFeatureConfig& canary = config.canary;
  AuthFeatureConfig& auth = config.auth;
  return ReadObject(
      doc, "(root)", "FeatureConfig",
      {
          {"canary",
           [&](const Json& v) {
             return ReadObject(
                 v, "canary", "CanaryFeatureConfig",
                 {
                     {"enabled",
                      [&](const Json& x) { return ReadBool(x, "canary.enabled", canary.is_enabled); }},
                     {"prometheusSvc",
                      [&](const Json& x) {
                        return ReadString(x, "canary.prometheusSvc", canary.prometheus_svc);
                      }},
                 });
           }},
          {"auth",
           [&](const Json& v) {
             return ReadObject(
                 v, "auth", "AuthFeatureConfig",
                 {
                     {"enabled", [&](const Json& x) { return ReadBool(x, "auth.enabled", auth.is_enabled); }},
                     {"authUriPath",
                      [&](const Json& x) { return ReadString(x, "auth.authUriPath", auth.auth_uri_path); }},
                     {"jwtExpiryTime",
                      [&](const Json& x) {
                        return ReadInt64(x, "auth.jwtExpiryTime", auth.jwt_expiry_time);
                      }},
                     {"jwtIssuer",
                      [&](const Json& x) { return ReadString(x, "auth.jwtIssuer", auth.jwt_issuer); }},
                 });
           }},
      });
}

}  // namespace

Result<FeatureConfig> GetFeatureConfig(const log::Logger& logger, std::string_view path_view) {
  const std::string path(path_view);
  FeatureConfig config;

  struct stat st;
  // Only ENOENT counts as absent. After another stat failure, such as a directory that may not be
  // searched, control goes on to ReadWholeFile, whose open reports the cause.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    logger.Warn("using empty feature config as file not found", log::String("configPath", path));
    return config;
  }

  Result<std::string> content = ReadWholeFile(path);
  if (!content.ok()) return Errorf("error reading YAML file {}: {}", path, content.error());

  Result<std::vector<std::uint8_t>> decoded = Base64Decode(*content);
  if (!decoded.ok()) return Errorf("error b64 decoding the config : {}", decoded.error());

  const std::string yaml(decoded->begin(), decoded->end());
  Result<Json> doc = ParseYaml(yaml);
  if (!doc.ok()) return Errorf("error unmarshalling YAML config {}", doc.error());
  if (Error err = Decode(*doc, config)) return Errorf("error unmarshalling YAML config {}", err);

  // Filled in after decoding, so an empty document or one without an auth section gets the default
  // too. The early return for a missing file does not pass here.
  if (config.auth.auth_uri_path.empty()) config.auth.auth_uri_path = std::string(kDefaultAuthUriPath);
  return config;
}

}  // namespace quarvel::featureconfig
