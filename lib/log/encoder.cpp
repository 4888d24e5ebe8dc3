/*
 * Turns one log entry into text appended to the caller's string, either a JSON object on one line
 * or tab-separated console text ending in a field object. AppendEntry writes the head, splices in
 * the logger's already encoded fields, then has AppendFields render those of the call. Each
 * rendered field carries its separator in front, so the two groups join without a check whether
 * either is empty. The only state kept between calls is a per-thread cache of the last formatted
 * second.
 */
#include "lib/log/encoder.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>

#include "lib/core/duration.h"
#include "lib/core/timefmt.h"

namespace quarvel::log::internal {
namespace {

// Both tables are indexed by the numeric value of Level, so their order must follow the enum's.
constexpr std::string_view kLowerLevels[] = {"debug", "info", "warn", "error", "fatal"};
constexpr std::string_view kUpperLevels[] = {"DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

// Bytes that can be copied into a JSON string as they are: printable ASCII but the quote and backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

bool InRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Length of the well-formed UTF-8 sequence starting at s[i] (a byte >= 0x80), or 0 when it is not one.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  // Reading past the end yields 0, which no continuation range accepts, so a sequence cut off by
  // the end of the string is rejected without separate length checks.
  const auto at = [&](size_t k) -> unsigned char { return i + k < s.size() ? s[i + k] : 0; };
  const unsigned char c = at(0);
  if (InRange(c, 0xC2, 0xDF)) return InRange(at(1), 0x80, 0xBF) ? 2 : 0;
  if (InRange(c, 0xE0, 0xEF)) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
    return InRange(at(1), lo, hi) && InRange(at(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (InRange(c, 0xF0, 0xF4)) {
    // A second byte below 0x90 would encode a code point under U+10000, which fits in three bytes.
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return InRange(at(1), lo, hi) && InRange(at(2), 0x80, 0xBF) && InRange(at(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

template <typename T>
void AppendInteger(std::string& out, T v) {
  // A 64-bit integer needs at most 20 characters, sign included, so the conversion can't run out
  // of room and its error code isn't checked.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    char buf[400];  // the longest fixed form of a double is under 330 characters
    auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
}

// Formatting the zone offset means a time-zone conversion; do it once per second per thread and only
// fill in the milliseconds for the entries in between.
void AppendTime(std::string& out, WallTime t) {
  struct Cache {
    // No time counted in 64-bit nanoseconds reaches this second, so the first call on a thread
    // misses the cache.
    int64_t second = INT64_MIN;
    std::string prefix;  // up to the seconds
    std::string suffix;  // the zone
  };
  thread_local Cache cache;
  const int64_t ns = t.time_since_epoch().count();
  int64_t second = ns / 1'000'000'000;
  // Division truncates toward zero; step down for times before the epoch so that the milliseconds
  // stay positive. At -1 ms, second goes from 0 to -1 and millis is 999.
  if (ns % 1'000'000'000 < 0) --second;
  const int64_t millis = (ns - second * 1'000'000'000) / 1'000'000;
  if (second != cache.second) {
    std::string whole = FormatISO8601Millis(WallTime(std::chrono::seconds(second)));
    const size_t dot = whole.find('.');
    // A text without a dot and three characters after it can't be split, so the time is formatted
    // in full and the cache is left as it was.
    if (dot == std::string::npos || whole.size() < dot + 4) {
      out += FormatISO8601Millis(t);
      return;
    }
    cache.prefix = whole.substr(0, dot);
    cache.suffix = whole.substr(dot + 4);
    cache.second = second;
  }
  out += cache.prefix;
  out += '.';
  out += static_cast<char>('0' + millis / 100);
  out += static_cast<char>('0' + millis / 10 % 10);
  out += static_cast<char>('0' + millis % 10);
  out += cache.suffix;
}

// The last directory and the file name: "manager/manager.cpp".
std::string_view ShortFile(std::string_view path) {
  const size_t last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) return path;
  const size_t before = path.rfind('/', last - 1);
  return before == std::string_view::npos ? path : path.substr(before + 1);
}

void AppendCaller(std::string& out, const SourceLocation& where) {
  out += ShortFile(where.file_name());
  out += ':';
  AppendInteger(out, where.line());
}

// The view points into the object and is valid only while that lives unchanged. A missing member
// and one that isn't a string both give an empty view.
std::string_view StringMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

void AppendKey(std::string& out, std::string_view key, bool console) {
  AppendJsonString(out, key);
  out += console ? std::string_view(": ") : std::string_view(":");
}

void AppendObjectSummary(std::string& out, const nlohmann::json& object, bool console) {
  std::string_view ns, name;
  auto meta = object.find("metadata");
  if (meta != object.end() && meta->is_object()) {
    ns = StringMember(*meta, "namespace");
    name = StringMember(*meta, "name");
  }
  const std::string_view api_version = StringMember(object, "apiVersion");
  const std::string_view sep = console ? ", " : ",";
  out += '{';
  if (!api_version.empty()) {
    AppendKey(out, "apiVersion", console);
    AppendJsonString(out, api_version);
    out += sep;
  }
  // Kind and name are written even when empty, so kind is there to separate from: apiVersion puts
  // its separator behind itself, the members after kind put theirs in front.
  AppendKey(out, "kind", console);
  AppendJsonString(out, StringMember(object, "kind"));
  if (!ns.empty()) {
    out += sep;
    AppendKey(out, "namespace", console);
    AppendJsonString(out, ns);
  }
  out += sep;
  AppendKey(out, "name", console);
  AppendJsonString(out, name);
  out += '}';
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Bytes from start to i are accepted but not yet copied; a whole run goes out in one append when
  // an escape interrupts it or the string ends.
  size_t start = 0, i = 0;
  while (i < s.size()) {
    const unsigned char c = s[i];
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (size_t len = Utf8SequenceLength(s, i); len > 0) {
        i += len;
        continue;
      }
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c >= 0x80) {
          // Only the one rejected byte is consumed, so a cut-off sequence such as E2 82 becomes
          // two replacements, and decoding resumes at the next byte.
          out += "\\ufffd";
        } else {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        }
    }
    start = ++i;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

void AppendFields(std::string& out, std::span<const Field> fields, const EncodeOptions& options) {
  const bool console = options.encoding == Encoding::kConsole;
  const std::string_view sep = console ? ", " : ",";
  for (const Field& f : fields) {
    switch (f.type()) {
      case Field::Type::kSkip:
        continue;
      case Field::Type::kAny:
      case Field::Type::kObject: {
        const nlohmann::json& value = f.json_value();
        if (f.type() == Field::Type::kObject && options.summarize_objects && value.is_object()) {
          out += sep;
          AppendKey(out, f.key(), console);
          AppendObjectSummary(out, value, console);
          continue;
        }
        // Dump into a separate string before touching out, so that an exception leaves no
        // separator or key without a value. The replace handler keeps invalid UTF-8 from raising
        // one.
        std::string text;
        try {
          text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        } catch (const std::exception& e) {
          // Keep the entry; say under "<key>Error" why the value is missing.
          out += sep;
          AppendKey(out, std::string(f.key()) + "Error", console);
          AppendJsonString(out, e.what());
          continue;
        }
        out += sep;
        AppendKey(out, f.key(), console);
        out += text;
        continue;
      }
      default:
        break;
    }
    out += sep;
    AppendKey(out, f.key(), console);
    switch (f.type()) {
      case Field::Type::kString:
        AppendJsonString(out, f.string_value());
        break;
      case Field::Type::kInt:
        AppendInteger(out, f.int_value());
        break;
      case Field::Type::kUint:
        AppendInteger(out, f.uint_value());
        break;
      case Field::Type::kFloat:
        AppendFloat(out, f.float_value());
        break;
      case Field::Type::kBool:
        out += f.bool_value() ? "true" : "false";
        break;
      case Field::Type::kDuration:
        if (options.durations == DurationFormat::kSeconds) {
          // Nanoseconds to seconds: 1,500,000,000 is written as 1.5.
          AppendFloat(out, static_cast<double>(f.duration_value().count()) / 1e9);
        } else {
          AppendJsonString(out, FormatDuration(f.duration_value()));
        }
        break;
      case Field::Type::kError:
        AppendJsonString(out, f.error_value().Text());
        break;
      default:
        break;
    }
  }
}

void AppendEntry(std::string& out, const EntryParts& entry, const EncodeOptions& options) {
  const auto level_index = static_cast<size_t>(entry.level);
  const std::string_view level =
      options.upper_case_levels ? kUpperLevels[level_index] : kLowerLevels[level_index];
  if (options.encoding == Encoding::kJson) {
    out += "{\"level\":\"";
    out += level;
    out += "\",\"ts\":\"";
    AppendTime(out, entry.time);
    out += '"';
    if (!entry.logger_name.empty()) {
      out += ",\"logger\":";
      AppendJsonString(out, entry.logger_name);
    }
    out += ",\"caller\":";
    AppendJsonString(out, ShortFile(entry.where.file_name()));
    // Overwrites the closing quote so that the line number lands inside the string: "a/b.cpp"
    // becomes "a/b.cpp:42", closed by the quote that starts the next literal.
    out.back() = ':';
    AppendInteger(out, entry.where.line());
    out += "\",\"msg\":";
    AppendJsonString(out, entry.message);
    // Joins directly after the message because each encoded field begins with its comma; these
    // must have been encoded with the same options as this entry.
    out += entry.fixed_fields;
    AppendFields(out, entry.fields, options);
    if (!entry.stack.empty()) {
      out += ",\"stacktrace\":";
      AppendJsonString(out, entry.stack);
    }
    out += "}\n";
    return;
  }
  AppendTime(out, entry.time);
  out += '\t';
  out += level;
  out += '\t';
  if (!entry.logger_name.empty()) {
    out += entry.logger_name;
    out += '\t';
  }
  AppendCaller(out, entry.where);
  out += '\t';
  out += entry.message;
  out += "\t{";
  const size_t start = out.size();
  out += entry.fixed_fields;
  AppendFields(out, entry.fields, options);
  // The length decides, not whether fields is empty, since skipped fields write nothing. Going
  // back by two removes the tab and the brace.
  if (out.size() == start) {
    out.resize(start - 2);  // no fields: no object
  } else {
    out.erase(start, 2);  // the first field's separator
    out += '}';
  }
  if (!entry.stack.empty()) {
    out += '\n';
    out += entry.stack;
  }
  out += '\n';
}

}  // namespace quarvel::log::internal
