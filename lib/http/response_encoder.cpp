#include "lib/http/response_encoder.h"

#include <array>
#include <charconv>
#include <cstring>
#include <ctime>

#include "lib/http/bytes.h"

namespace quarvel::http::internal {
namespace {

// "Date" values change once a second; each thread formats one per second. The text stays valid until
// the thread's next call.
std::string_view DateText() {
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
  return std::string_view(cache.text, cache.len);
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

namespace {

// The status line of `status` ("HTTP/1.1 200 OK\r\n"): the statuses with a reason phrase have theirs
// made once; others are made into `unusual`.
std::string_view StatusLineText(int minor, int status, std::string& unusual) {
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
      return std::string_view(table.text).substr(offset, size);
    }
  }
  unusual = StatusLine(m, status);
  return unusual;
}

}  // namespace

void AppendStatusLine(std::string& out, int minor, int status) {
  std::string unusual;
  out.append(StatusLineText(minor, status, unusual));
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

// Whether some byte of `w` is one kBadNameBytes holds.
bool HasBadNameByte(uint64_t w) { return HasByteBelow(w, ' ' + 1) || HasByte(w, ':') || HasByte(w, 0x7f); }

// Eight bytes at a time (the last word overlapping the one before; four to seven bytes as one word).
bool ValidFieldName(std::string_view name) {
  const size_t n = name.size();
  const char* p = name.data();
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (HasBadNameByte(Load8(p + i))) return false;
    }
    return !HasBadNameByte(Load8(p + n - 8));
  }
  if (n >= 4) return !HasBadNameByte(Load4Pair(p, n));
  if (n == 0) return false;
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

// Writes a head into room made for it beforehand: one size check for the whole head rather than one for
// every piece appended.
class HeadWriter {
 public:
  explicit HeadWriter(char* at) : w_(at) {}
  char* end() const { return w_; }

  void Put(std::string_view s) {
    std::memcpy(w_, s.data(), s.size());
    w_ += s.size();
  }
  void PutNumber(uint64_t v) { w_ = std::to_chars(w_, w_ + 20, v).ptr; }
  // A field value with line breaks would split the response; they become spaces.
  void PutFieldValue(std::string_view v) {
    char* const start = w_;
    Put(v);
    if (!HasControlByte(v)) return;
    for (char* c = start; c < w_; ++c) {
      if (*c == '\r' || *c == '\n') *c = ' ';
    }
  }

 private:
  char* w_;
};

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
  std::string unusual;
  const std::string_view status_line = StatusLineText(p.proto_minor, status, unusual);
  // The room the head can take at most: the handler's fields as they are, and what the server adds
  // (Date, Content-Length or Transfer-Encoding with the codings, Connection, the empty line).
  bool has_codings = false;
  size_t room = status_line.size();
  for (const Headers::Field& f : fields) {
    room += f.name.size() + f.value.size() + 4;
    has_codings = has_codings || (f.name.size() == 17 && FramingField(f.name) == Framing::kTransferEncoding);
  }
  // Codings the handler applied to the body (a proxy passing one on) go before the chunked framing,
  // which then always frames the body: a length may not be sent beside them.
  const std::string codings = has_codings ? BodyTransferCodings(fields) : std::string();
  const std::string_view date = DateText();
  room += 8 + date.size() + 40 + 32 + codings.size() + 32 + 2;
  const size_t start = out.size();
  out.resize(start + room);
  HeadWriter w(out.data() + start);

  w.Put(status_line);
  // One pass writes the handler's fields and finds the ones that decide the framing (their first
  // values count).
  bool has_date = false;
  const std::string* conn_hdr = nullptr;
  const std::string* length_hdr = nullptr;
  for (const Headers::Field& f : fields) {
    const Framing kind = FramingField(f.name);
    if (kind == Framing::kConnection && conn_hdr == nullptr) conn_hdr = &f.value;
    if (kind == Framing::kContentLength && length_hdr == nullptr) length_hdr = &f.value;
    if (!ValidFieldName(f.name)) continue;
    if (kind == Framing::kContentLength || kind == Framing::kTransferEncoding) continue;
    if (status != 101 && kind == Framing::kConnection) continue;
    if (kind == Framing::kDate) has_date = true;
    w.Put(f.name);
    w.Put(": "sv);
    w.PutFieldValue(f.value);
    w.Put("\r\n"sv);
  }
  if (conn_hdr != nullptr && HeaderHasToken(*conn_hdr, "close")) framing.close = true;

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

  if (!has_date) {
    w.Put("Date: "sv);
    w.Put(date);
    w.Put("\r\n"sv);
  }
  if (length) {
    w.Put("Content-Length: "sv);
    w.PutNumber(*length);
    w.Put("\r\n"sv);
  }
  if (framing.chunked) {
    w.Put("Transfer-Encoding: "sv);
    if (!codings.empty()) {
      w.PutFieldValue(codings);
      w.Put(", "sv);
    }
    w.Put("chunked\r\n"sv);
  }
  if (status != 101) {
    if (framing.close || !p.keep_alive) {
      w.Put("Connection: close\r\n"sv);
    } else if (p.proto_minor == 0) {
      w.Put("Connection: keep-alive\r\n"sv);
    }
  }
  w.Put("\r\n"sv);
  out.resize(static_cast<size_t>(w.end() - out.data()));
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
