#include "lib/http/response_encoder.h"

#include <array>
#include <charconv>
#include <ctime>

#include "lib/http/bytes.h"

namespace quarvel::http::internal {
namespace {

// "Date" values change once a second; each thread formats one per second.
void AppendDate(std::string& out) {
  struct Cache {
    std::time_t second = -1;
    char text[40];
    size_t len = 0;
  };
  thread_local Cache cache;
  const std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    cache.len = std::strftime(cache.text, sizeof(cache.text), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cache.second = now;
  }
  out.append("Date: ", 6);
  out.append(cache.text, cache.len);
  out.append("\r\n", 2);
}

std::string StatusLine(int minor, int status) {
  std::string line = minor >= 1 ? "HTTP/1.1 " : "HTTP/1.0 ";
  const std::string code = std::to_string(status);
  line += code;
  line += ' ';
  const std::string_view text = StatusText(status);
  if (text.empty()) {
    line += "status code ";
    line += code;
  } else {
    line += text;
  }
  line += "\r\n";
  return line;
}

}  // namespace

// The status lines of the statuses with a reason phrase are made once; others are made when sent.
void AppendStatusLine(std::string& out, int minor, int status) {
  struct Table {
    std::string text;                                            // every line, one after the other
    std::array<std::pair<uint32_t, uint16_t>, 1000> at[2] = {};  // offset and length by version and status
  };
  static const Table table = [] {
    Table t;
    for (int m = 0; m < 2; ++m) {
      for (int code = 100; code < 1000; ++code) {
        if (StatusText(code).empty()) continue;
        const std::string line = StatusLine(m, code);
        t.at[m][code] = {static_cast<uint32_t>(t.text.size()), static_cast<uint16_t>(line.size())};
        t.text += line;
      }
    }
    return t;
  }();
  const int m = minor >= 1 ? 1 : 0;
  if (status >= 100 && status < 1000) {
    if (const auto [offset, size] = table.at[m][status]; size != 0) {
      out.append(table.text, offset, size);
      return;
    }
  }
  out.append(StatusLine(m, status));
}

void AppendNumber(std::string& out, uint64_t v, int base) {
  char num[24];
  auto [end, ec] = std::to_chars(num, num + sizeof(num), v, base);
  out.append(num, end);
}

namespace {

// Bytes a field name may not hold: controls, space, ':' and DEL.
constexpr std::array<bool, 256> kBadNameBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c <= ' '; ++c) t[c] = true;
  t[':'] = true;
  t[0x7f] = true;
  return t;
}();

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (kBadNameBytes[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// Whether some byte of `v` is below 0x20 (CR and LF among them); eight bytes at a time.
bool HasControlByte(std::string_view v) {
  size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    if (HasByteBelow(Load8(v.data() + i), 0x20)) return true;
  }
  for (; i < v.size(); ++i) {
    if (static_cast<unsigned char>(v[i]) < 0x20) return true;
  }
  return false;
}

// A field value with line breaks would split the response; they become spaces.
void AppendFieldValue(std::string& out, std::string_view v) {
  const size_t start = out.size();
  out.append(v);
  if (!HasControlByte(v)) return;
  for (size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

// The response fields the server writes itself, or checks, told apart by length before comparing.
enum class Framing { kNone, kContentLength, kTransferEncoding, kConnection, kDate };

Framing FramingField(std::string_view name) {
  switch (name.size()) {
    case 4:
      return EqualFold(name, "Date") ? Framing::kDate : Framing::kNone;
    case 10:
      return EqualFold(name, "Connection") ? Framing::kConnection : Framing::kNone;
    case 14:
      return EqualFold(name, "Content-Length") ? Framing::kContentLength : Framing::kNone;
    case 17:
      return EqualFold(name, "Transfer-Encoding") ? Framing::kTransferEncoding : Framing::kNone;
    default:
      return Framing::kNone;
  }
}

}  // namespace

std::optional<uint64_t> ParseLength(std::string_view v) {
  uint64_t n = 0;
  if (v.empty()) return std::nullopt;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  return n;
}

HeadFraming EncodeHead(const Headers& fields, const HeadParams& p, std::string& out) {
  using namespace std::string_view_literals;
  const int status = p.status;
  HeadFraming framing{.close = p.close};
  AppendStatusLine(out, p.proto_minor, status);
  // One pass writes the handler's fields and finds the ones that decide the framing (their first
  // values count).
  bool has_date = false;
  bool has_codings = false;
  const std::string* conn_hdr = nullptr;
  const std::string* length_hdr = nullptr;
  for (const Headers::Field& f : fields) {
    const Framing kind = FramingField(f.name);
    if (kind == Framing::kConnection && conn_hdr == nullptr) conn_hdr = &f.value;
    if (kind == Framing::kContentLength && length_hdr == nullptr) length_hdr = &f.value;
    has_codings = has_codings || kind == Framing::kTransferEncoding;
    if (!ValidFieldName(f.name)) continue;
    if (kind == Framing::kContentLength || kind == Framing::kTransferEncoding) continue;
    if (status != 101 && kind == Framing::kConnection) continue;
    if (kind == Framing::kDate) has_date = true;
    out.append(f.name);
    out.append(": "sv);
    AppendFieldValue(out, f.value);
    out.append("\r\n"sv);
  }
  if (conn_hdr != nullptr && HeaderHasToken(*conn_hdr, "close")) framing.close = true;

  // Codings the handler applied to the body (a proxy passing one on) go before the chunked framing,
  // which then always frames the body: a length may not be sent beside them.
  const std::string codings = has_codings ? BodyTransferCodings(fields) : std::string();
  std::optional<uint64_t> length;
  if (status == 101 || !BodyAllowed(status)) {
    // No body and no framing.
  } else if (!codings.empty()) {
    if (p.proto_minor >= 1) {
      framing.chunked = true;
    } else {
      framing.close = true;  // HTTP/1.0 knows no transfer codings: the body ends with the connection
    }
  } else if (length_hdr != nullptr && (framing.declared = ParseLength(*length_hdr))) {
    length = framing.declared;
  } else if (p.final) {
    if (!p.is_head || p.written > 0) length = p.written;
  } else if (p.proto_minor >= 1) {
    framing.chunked = true;
  } else {
    framing.close = true;  // HTTP/1.0 without a length: the end of the body is the end of the connection
  }

  if (!has_date) AppendDate(out);
  if (length) {
    out.append("Content-Length: "sv);
    AppendNumber(out, *length);
    out.append("\r\n"sv);
  }
  if (framing.chunked) {
    out.append("Transfer-Encoding: "sv);
    if (!codings.empty()) {
      AppendFieldValue(out, codings);
      out.append(", "sv);
    }
    out.append("chunked\r\n"sv);
  }
  if (status != 101) {
    if (framing.close || !p.keep_alive) {
      out.append("Connection: close\r\n"sv);
    } else if (p.proto_minor == 0) {
      out.append("Connection: keep-alive\r\n"sv);
    }
  }
  out.append("\r\n"sv);
  return framing;
}

void AppendBodyPart(std::string& out, std::string_view data, bool chunked) {
  if (data.empty()) return;
  if (chunked) {
    AppendNumber(out, data.size(), 16);
    out.append("\r\n", 2);
    out.append(data);
    out.append("\r\n", 2);
  } else {
    out.append(data);
  }
}

}  // namespace quarvel::http::internal
