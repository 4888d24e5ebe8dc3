/*
 * Holds the message parts that HTTP requests and responses share: case-insensitive header lookup
 * and editing, status texts, bodies and the request line's target. Headers is a flat list of
 * fields searched from the front, so order and repeated names survive. A Body points at a
 * BodySource, either owned or borrowed, and passes reads to it until the source reports zero
 * bytes; ReadAll drains it under a limit. WriteError builds on the header operations and must
 * finish them before the status goes out.
 */
#include "lib/http/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "lib/http/bytes.h"
#include "lib/http/url.h"

namespace quarvel::http {
namespace {

inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Serves a body from a string it owns. `pos_` never passes `data_.size()`, so the subtraction in
// Read cannot wrap, and once the string is used up each further read gives 0, which readers take
// as the end.
class StringSource final : public BodySource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  asio::awaitable<Result<size_t>> Read(std::span<char> buf) override {
    const size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// An awaitable that yields 0 at once, so that Body::Read can answer without a source while staying
// a plain function.
asio::awaitable<Result<size_t>> NoBytes() { co_return size_t{0}; }

}  // namespace

namespace internal {

namespace {

// The eight bytes of `w` with 'A'..'Z' turned into 'a'..'z', all at once: a byte gets 0x20 added when
// it is at least 'A' and at most 'Z' (bytes of 0x80 and above stay as they are).
uint64_t LowerAscii8(uint64_t w) {
  // Clearing the high bits first keeps each byte's sum inside its own byte: the largest is 0x7F +
  // 0x3F = 0xBE, so nothing carries into the neighbour.
  const uint64_t low7 = w & ~kHighBits;
  const uint64_t ge_a = low7 + kEachByte * (0x80 - 'A');      // high bit set where the byte is >= 'A'
  const uint64_t gt_z = low7 + kEachByte * (0x80 - 'Z' - 1);  // high bit set where the byte is > 'Z'
  // For 'Z' (0x5A) the sums are 0x99 and 0x7F, so only the first has its high bit and the byte
  // counts as upper case; for '[' (0x5B) both have it and it does not. `~w` drops bytes that had
  // the high bit to begin with.
  const uint64_t upper = ge_a & ~gt_z & ~w & kHighBits;
  // 0x80 >> 2 is 0x20, the bit that separates the cases; it is clear in every upper-case letter,
  // so OR is enough: 0x41 becomes 0x61.
  return w | (upper >> 2);
}

// Words that are equal as they stand skip the folding.
bool EqualFold8(uint64_t a, uint64_t b) { return a == b || LowerAscii8(a) == LowerAscii8(b); }

}  // namespace

// Both pointers must have `n` readable bytes; the caller has already matched the lengths. With `n`
// of 0 the answer is true.
bool EqualFoldBytes(const char* a, const char* b, size_t n) {
  if (n < 8) {
    // For n = 6 the words start at 0 and 2, which covers all six bytes without reading past the
    // end.
    if (n >= 4) {
      // Two four-byte words, overlapping when n < 8 (the upper bytes of the words are zero).
      return EqualFold8(Load4(a), Load4(b)) && EqualFold8(Load4(a + n - 4), Load4(b + n - 4));
    }
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i] && LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return true;
  }
  // Eight bytes at a time; the last word overlaps the one before it when n is not a multiple of 8.
  for (size_t i = 0; i + 8 < n; i += 8) {
    if (!EqualFold8(Load8(a + i), Load8(b + i))) return false;
  }
  // The loop stops short of the final word even when n is a multiple of 8, leaving it to this
  // line. For n = 20 the loop compares bytes 0 to 15 and this compares 12 to 19.
  return EqualFold8(Load8(a + n - 8), Load8(b + n - 8));
}

}  // namespace internal

// Compares whole comma-separated elements, blanks trimmed: "keep-alive, Upgrade" has "upgrade",
// but "gzip;q=1" does not have "gzip". An empty list has no token.
bool HeaderHasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    // The npos case needs its own branch: npos + 1 wraps to 0, which would leave `list` unchanged
    // and the loop endless.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
  }
  return false;
}

// Joins the codings of all Transfer-Encoding fields in order, leaving out "chunked" wherever it
// stands: "gzip, chunked" gives "gzip", and "chunked" alone gives an empty string.
std::string BodyTransferCodings(const Headers& h) {
  std::string out;
  for (const Headers::Field& f : h) {
    // 17 is the length of "Transfer-Encoding", so most other names are dismissed without comparing
    // letters.
    if (f.name.size() != 17 || !EqualFold(f.name, "Transfer-Encoding")) continue;
    for (std::string_view list = f.value; !list.empty();) {
      const size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item.empty() || EqualFold(item, "chunked")) continue;
      if (!out.empty()) out.append(", ");
      out.append(item);
    }
  }
  return out;
}

// The first field of that name wins. The pointer leads into the field list, so adding or removing
// fields may invalidate it.
const std::string* Headers::Find(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualFold(f.name, name)) return &f.value;
  }
  return nullptr;
}

// A missing field and one with an empty value look the same here; Has tells them apart. The view
// is into the stored value.
std::string_view Headers::Get(std::string_view name) const {
  const std::string* v = Find(name);
  return v ? std::string_view(*v) : std::string_view();
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (EqualFold(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

bool Headers::Has(std::string_view name) const { return Find(name) != nullptr; }

// Overwrites the first match where it stands, keeping its position and the spelling of its name,
// then drops later duplicates so that exactly one field remains.
void Headers::Set(std::string_view name, std::string_view value) {
  auto first =
      std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.name, name); });
  if (first == fields_.end()) {
    Add(name, value);
    return;
  }
  first->value.assign(value);
  fields_.erase(
      std::remove_if(first + 1, fields_.end(), [&](const Field& f) { return EqualFold(f.name, name); }),
      fields_.end());
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Room for a usual header block at once, instead of growing one field at a time.
  if (fields_.capacity() == 0) fields_.reserve(8);
  // Constructed from the views rather than assigned into empty strings, which takes the slower path of
  // replacing their (empty) contents; and in the vector's own slot, not moved there from a temporary.
  fields_.emplace_back(name, value);
}

void Headers::Del(std::string_view name) {
  fields_.erase(
      std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.name, name); }),
      fields_.end());
}

// The views are of string literals and stay valid for good. An unlisted code, such as 306, gives
// an empty view.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

const Error& BodyTooLarge() {
  static const Error err = New("http: request body too large");
  return err;
}

const Error& MalformedRequestBody() {
  static const Error err = New("http: malformed request body");
  return err;
}

Body Body::FromString(std::string data) {
  // Taken before the move, since `data` can no longer be relied on for its size afterwards.
  const uint64_t n = data.size();
  return Body(std::make_unique<StringSource>(std::move(data)), n);
}

// Only the raw pointer is set, so the caller keeps ownership and `source` must outlive every read
// through this Body.
Body Body::Borrowed(BodySource* source, std::optional<uint64_t> length) {
  Body b;
  b.source_ = source;
  b.length_ = length;
  return b;
}

// The default for sources that cannot answer without waiting: nullopt sends the caller to Read,
// whereas a result of 0 would mean the end.
std::optional<Result<size_t>> BodySource::TryRead(std::span<char>) { return std::nullopt; }

std::optional<Result<size_t>> Body::TryRead(std::span<char> buf) {
  // An empty buffer also yields 0, so that 0 says nothing about whether the body has ended.
  if (source_ == nullptr || buf.empty()) return Result<size_t>(size_t{0});
  return source_->TryRead(buf);
}

// Not a coroutine itself: it hands out the source's read, so a read costs one coroutine frame, not two.
asio::awaitable<Result<size_t>> Body::Read(std::span<char> buf) {
  if (source_ == nullptr || buf.empty()) return NoBytes();
  return source_->Read(buf);
}

asio::awaitable<Result<std::string>> Body::ReadAll(size_t limit) {
  std::string out;
  if (source_ == nullptr) co_return out;
  // A declared length over the limit fails before anything is read, and it also bounds the
  // reservation below by `limit`.
  if (length_ && *length_ > limit) co_return BodyTooLarge();
  if (length_) out.reserve(static_cast<size_t>(*length_));
  char chunk[16 * 1024];
  for (;;) {
    // Read one byte past the limit at most, to tell "exactly the limit" from "more".
    const size_t room = limit - out.size() < sizeof(chunk) ? limit - out.size() + 1 : sizeof(chunk);
    // `out` never grows past `limit`, so `room` is at least 1 and cannot overflow. With a limit of
    // 10 and 10 bytes held, one byte is asked for: getting it means too large, getting 0 means the
    // body fits exactly.
    auto n = co_await source_->Read(std::span<char>(chunk, room));
    // What was gathered so far is dropped; the caller gets the error alone.
    if (!n.ok()) co_return n.error();
    if (*n == 0) co_return out;
    if (*n > limit - out.size()) co_return BodyTooLarge();
    out.append(chunk, *n);
  }
}

// Leaves this Body empty, so later reads give 0. For a borrowed source the result is null, as
// there is no ownership to hand over.
BodySourcePtr Body::Release() {
  BodySourcePtr out = std::move(owned_);
  source_ = nullptr;
  length_.reset();
  return out;
}

std::string Request::Proto() const { return fmt::format("HTTP/{}.{}", proto_major, proto_minor); }

std::string Request::EscapedPath() const { return raw_path.empty() ? EscapePath(path) : raw_path; }

// An empty path becomes "/", and "?" appears only with a query: no path and the query "a=1" give
// "/?a=1".
std::string Request::RequestURI() const {
  std::string uri = EscapedPath();
  if (uri.empty()) uri = "/";
  if (!raw_query.empty()) {
    uri.push_back('?');
    uri.append(raw_query);
  }
  return uri;
}

// Names match exactly, case included, unlike header names. An absent variable and an empty one
// both give an empty view.
std::string_view Request::Var(std::string_view name) const {
  for (const auto& [n, v] : route.vars) {
    if (n == name) return v;
  }
  return {};
}

// The default refuses; a writer that can give up its connection overrides it.
asio::awaitable<Result<Hijacked>> ResponseWriter::Hijack() {
  co_return New("http: connection does not support hijacking");
}

asio::awaitable<Error> WriteError(ResponseWriter& w, int status, std::string_view body) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // A length set earlier for another body would not match this one.
  w.Header().Del("Content-Length");
  // The header edits come first because the status and headers are settled here.
  w.WriteHeader(status);
  if (body.empty()) co_return Error();
  co_return co_await w.Write(body);
}

}  // namespace quarvel::http
