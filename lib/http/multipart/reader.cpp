/*
 * Cuts a multipart body into parts while holding only a small window of it in memory. NextPart
 * drains the current part or the preamble through ReadContent, which stops behind a delimiter, and
 * StartPart then parses the rest of the boundary line and the header block. Part::Read goes
 * through the same ReadContent, so both advance one buffer, one position and one state. Fill is
 * the step that pulls from the body, and it enforces the size limit. A failure moves the reader to
 * kFailed, after which reads and NextPart return the stored error.
 */
#include "lib/http/multipart/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "lib/core/strconv.h"

namespace quarvel::http::multipart {
namespace {

constexpr size_t kReadChunk = 32 * 1024;
constexpr size_t kMaxBoundary = 70;

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// strchr also finds the terminating zero of its string, so '\0' has to be ruled out separately.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// A header value of the form `type; key=value; key="quoted value"`: the type in lower case and the
// parameters with lower-case keys. Null when it does not have that form.
struct MediaValue {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;

  // Keys are compared exactly, so `key` must be given in lower case. The pointer is good only
  // while this MediaValue lives.
  const std::string* Param(std::string_view key) const {
    for (const auto& [k, v] : params) {
      if (k == key) return &v;
    }
    return nullptr;
  }
};

// Strict by design of its loop: each round starts with `rest` empty or at a ';', and whatever
// doesn't fit makes the whole value null rather than being skipped. For `form-data; name="a"` the
// type is "form-data" and the single parameter is name = a.
std::optional<MediaValue> ParseMediaValue(std::string_view text) {
  MediaValue out;
  const size_t semi = text.find(';');
  const std::string_view type = TrimSpace(text.substr(0, semi));
  if (type.empty()) return std::nullopt;
  // '/' is accepted besides token characters, so one parser serves both "multipart/form-data" and
  // the bare "form-data" of a Content-Disposition.
  for (char c : type) {
    if (!IsTokenChar(c) && c != '/') return std::nullopt;
  }
  out.type = strconv::AsciiLower(type);
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi);
  while (!rest.empty()) {
    rest.remove_prefix(1);  // ';'
    while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) break;  // a trailing ';'
    // '*' is a token character, so "filename*" is a key of its own and may stand beside "filename"
    // without counting as a repeat.
    size_t k = 0;
    while (k < rest.size() && IsTokenChar(rest[k])) ++k;
    if (k == 0) return std::nullopt;
    std::string key = strconv::AsciiLower(rest.substr(0, k));
    rest.remove_prefix(k);
    while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest.remove_prefix(1);
    while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      rest.remove_prefix(1);
      bool closed = false;
      while (!rest.empty()) {
        char c = rest.front();
        rest.remove_prefix(1);
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash stands for the character after it, so an escaped quote enters the value
        // instead of closing it.
        if (c == '\\') {
          if (rest.empty()) return std::nullopt;
          c = rest.front();
          rest.remove_prefix(1);
        }
        value.push_back(c);
      }
      if (!closed) return std::nullopt;
    } else {
      size_t v = 0;
      // The cast matters where char is signed: without it bytes from 0x80 up would be negative and
      // end the value early.
      while (v < rest.size() && rest[v] != ';' && !IsSpace(rest[v]) && rest[v] != '"' &&
             static_cast<unsigned char>(rest[v]) > 0x20 && rest[v] != 0x7f) {
        ++v;
      }
      // An unquoted value can't be empty, while a quoted one (`key=""`) can.
      if (v == 0) return std::nullopt;
      value.assign(rest.substr(0, v));
      rest.remove_prefix(v);
    }
    while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
    if (!rest.empty() && rest.front() != ';') return std::nullopt;
    if (out.Param(key) != nullptr) return std::nullopt;  // a repeated parameter is ambiguous
    out.params.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An extended parameter value, charset'language'percent-encoded; only UTF-8 and US-ASCII are taken.
std::optional<std::string> DecodeExtValue(std::string_view v) {
  const size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const std::string charset = strconv::AsciiLower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string out;
  // `i` starts behind the second quote, so the language between the quotes is ignored. For
  // "UTF-8''a%20b" the digits 2 and 0 give 2 * 16 + 0 = 32, a space, and the result is "a b".
  for (size_t i = q2 + 1; i < v.size(); ++i) {
    if (v[i] != '%') {
      out.push_back(v[i]);
      continue;
    }
    // Both hex digits must be present: a value that ends in "%4" is refused, not read past its
    // end.
    if (i + 2 >= v.size()) return std::nullopt;
    const int hi = HexValue(v[i + 1]);
    const int lo = HexValue(v[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Both slash kinds cut, whatever the server's platform: "a/b\c.txt" gives "c.txt". A name that
// ends in a separator gives an empty result.
std::string LastPathElement(std::string_view name) {
  const size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  if (name == "." || name == "..") return {};
  return std::string(name);
}

bool IsBoundaryChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("'()+_,-./:=? ", c) != nullptr && c != '\0';
}

Error CheckBoundary(std::string_view b) {
  if (b.empty() || b.size() > kMaxBoundary) {
    return New(fmt::format("multipart: boundary must be 1 to {} characters long", kMaxBoundary));
  }
  // Spaces are allowed inside a boundary, so a space at its end needs a test of its own.
  if (b.back() == ' ' || !std::all_of(b.begin(), b.end(), IsBoundaryChar)) {
    return New("multipart: invalid character in boundary");
  }
  return {};
}

Error Malformed(std::string_view what) { return New(fmt::format("multipart: {}", what)); }

}  // namespace

Result<std::string> BoundaryFromContentType(std::string_view content_type) {
  const std::optional<MediaValue> media = ParseMediaValue(content_type);
  // rfind with position 0 can match only at the start, which makes this a prefix test. Any
  // multipart subtype passes here; ForRequest is narrower.
  if (!media || media->type.rfind("multipart/", 0) != 0) {
    return New("multipart: Content-Type is not multipart");
  }
  const std::string* boundary = media->Param("boundary");
  if (boundary == nullptr) return New("multipart: no boundary parameter in Content-Type");
  if (Error err = CheckBoundary(*boundary)) return err;
  return *boundary;
}

// A missing or unparsable Content-Disposition is not an error: the names just stay empty and the
// fields remain readable through headers().
Part::Part(Reader* reader, Headers headers) : reader_(reader), headers_(std::move(headers)) {
  const std::string* disposition = headers_.Find("Content-Disposition");
  if (disposition == nullptr) return;
  const std::optional<MediaValue> media = ParseMediaValue(*disposition);
  if (!media) return;
  if (media->type == "form-data") {
    if (const std::string* name = media->Param("name")) form_name_ = *name;
  }
  std::optional<std::string> file;
  // The extended form wins when it decodes; otherwise the plain parameter is used. The path is cut
  // after decoding, so "UTF-8''..%2Fa.txt" becomes "../a.txt" and then "a.txt".
  if (const std::string* ext = media->Param("filename*")) file = DecodeExtValue(*ext);
  if (!file) {
    if (const std::string* plain = media->Param("filename")) file = *plain;
  }
  if (file) file_name_ = LastPathElement(*file);
}

asio::awaitable<Result<size_t>> Part::Read(std::span<char> buf) {
  // With no room ReadContent would copy nothing and return 0 with content still left; this answers
  // before the reader is touched.
  if (buf.empty()) co_return size_t{0};
  if (reader_->part_.get() != this) co_return size_t{0};
  co_return co_await reader_->ReadContent(buf);
}

Reader::Reader(Body& body, std::string boundary, Limits limits)
    : body_(body), delimiter_("\r\n--" + boundary), limits_(limits) {
  // Kept as the reader's error: the first read returns it.
  if (Error err = CheckBoundary(boundary)) Fail(std::move(err)).IgnoreError();
  // A body may open with its first boundary line; a line end in front lets the preamble be scanned like
  // any part content, up to the first delimiter.
  buf_ = "\r\n";
}

Reader::~Reader() = default;

// The reader keeps a reference to req.body, so the request must outlive it. A missing Content-Type
// reads as empty text, which doesn't parse and gets the same error as a wrong type.
Result<std::unique_ptr<Reader>> Reader::ForRequest(Request& req, Limits limits) {
  const std::optional<MediaValue> media = ParseMediaValue(req.headers.Get("Content-Type"));
  if (!media || (media->type != "multipart/form-data" && media->type != "multipart/mixed")) {
    return New("multipart: request Content-Type isn't multipart/form-data");
  }
  auto boundary = BoundaryFromContentType(req.headers.Get("Content-Type"));
  if (!boundary.ok()) return boundary.error();
  return std::make_unique<Reader>(req.body, *std::move(boundary), limits);
}

Error Reader::Fail(Error err) {
  state_ = State::kFailed;
  err_ = std::move(err);
  return err_;
}

// May move or reallocate buf_, so a view from Pending() is dead after this call; callers take a
// new one on each round. Offsets relative to pos_ stay valid.
asio::awaitable<Result<bool>> Reader::Fill() {
  if (eof_) co_return false;
  // Consumed bytes are dropped only once they make up half of the buffer, so the cost of moving
  // the remainder stays in proportion to what was consumed.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const size_t old = buf_.size();
  size_t want = kReadChunk;
  if (limits_.max_body_bytes > 0) {
    // One byte past the limit tells "exactly the limit" from "more".
    want = static_cast<size_t>(std::min<uint64_t>(want, limits_.max_body_bytes - body_read_ + 1));
  }
  // The body writes straight into buf_'s storage while this coroutine is suspended, so nothing
  // else may use the reader until it resumes.
  buf_.resize(old + want);
  auto n = co_await body_.Read(std::span<char>(buf_.data() + old, want));
  if (!n.ok()) {
    buf_.resize(old);
    co_return Fail(Errorf("multipart: reading body: {}", n.error()));
  }
  buf_.resize(old + *n);
  body_read_ += *n;
  if (*n == 0) {
    eof_ = true;
    co_return false;
  }
  // With a limit of 100 and 90 bytes read, up to 11 are asked for: 11 arriving makes 101 and fails
  // here, while 10 followed by the end passes.
  if (limits_.max_body_bytes > 0 && body_read_ > limits_.max_body_bytes) {
    co_return Fail(
        Wrap(BodyTooLarge(), fmt::format("multipart: body larger than {} bytes", limits_.max_body_bytes)));
  }
  co_return true;
}

// `out` must not be empty, since 0 means the end. The preamble is scanned by the same code as
// content, and once the delimiter is consumed further calls keep returning 0.
asio::awaitable<Result<size_t>> Reader::ReadContent(std::span<char> out) {
  if (state_ == State::kFailed) co_return err_;
  if (state_ != State::kContent && state_ != State::kPreamble) co_return size_t{0};
  const size_t dlen = delimiter_.size();
  for (;;) {
    const std::string_view data = Pending();
    bool need_more = false;
    size_t p = data.find(delimiter_);
    while (p != std::string_view::npos) {
      // A delimiter ends the content only when the boundary is followed by "--", white space or a line
      // end; a longer word that merely starts with the boundary is content.
      const size_t after = p + dlen;
      // The delimiter ends exactly where the buffer does, so the next byte must be seen before it
      // can be judged.
      if (after >= data.size()) {
        // At the body's end this is the last delimiter, and its missing rest is the boundary line's fault.
        if (!eof_) need_more = true;
        break;
      }
      const char c = data[after];
      bool is_delimiter = c == ' ' || c == '\t' || c == '\r' || c == '\n';
      if (c == '-') {
        if (after + 1 >= data.size() && !eof_) {
          need_more = true;
          break;
        }
        // With boundary "abc", "--abc--" is a delimiter, but "--abc-x" and "--abcd" are content.
        is_delimiter = after + 1 < data.size() && data[after + 1] == '-';
      }
      if (is_delimiter) break;
      p = data.find(delimiter_, p + 1);
    }
    if (p != std::string_view::npos && !need_more) {
      // All content before the delimiter has been handed out by now. Only the delimiter itself is
      // consumed; what follows it is left for StartPart.
      if (p == 0) {
        pos_ += dlen;
        state_ = State::kBoundary;
        co_return size_t{0};
      }
      const size_t n = std::min(p, out.size());
      std::memcpy(out.data(), data.data(), n);
      pos_ += n;
      co_return n;
    }
    // No complete delimiter in view: everything that cannot be the start of one is content.
    const size_t keep = p != std::string_view::npos ? data.size() - p : std::min(data.size(), dlen + 1);
    // With boundary "xyz" the delimiter has 7 bytes, so 8 are held back: of 100 pending bytes
    // without a match, 92 can go out. An undecided match at 60 holds back everything from there,
    // and 60 go out.
    const size_t safe = data.size() - keep;
    if (safe > 0) {
      const size_t n = std::min(safe, out.size());
      std::memcpy(out.data(), data.data(), n);
      pos_ += n;
      co_return n;
    }
    if (eof_) {
      co_return Fail(Malformed(state_ == State::kPreamble ? "body ends before the first boundary"
                                                          : "unexpected end of body in part content"));
    }
    // Reaching the end isn't a failure yet: Fill has set eof_, and the next round judges the
    // held-back bytes with that knowledge.
    auto more = co_await Fill();
    if (!more.ok()) co_return more.error();
  }
}

asio::awaitable<Result<Part*>> Reader::NextPart() {
  if (state_ == State::kFailed) co_return err_;
  if (state_ == State::kDone) co_return static_cast<Part*>(nullptr);
  // In kBoundary the caller has already read the part to its end, so there is nothing to skip.
  if (state_ == State::kContent || state_ == State::kPreamble) {
    std::array<char, 8192> sink;
    for (;;) {
      auto n = co_await ReadContent(std::span<char>(sink));
      if (!n.ok()) co_return n.error();
      if (*n == 0) break;
    }
  }
  // Destroys the previous Part; pointers to it and Bodies borrowed from it must not be used from
  // here on.
  part_.reset();
  co_return co_await StartPart();
}

asio::awaitable<Result<Part*>> Reader::StartPart() {
  // The rest of the boundary line: "--" closes the body; otherwise optional white space and a line end.
  size_t scanned = 0;
  for (;;) {
    const std::string_view data = Pending();
    bool complete = false;
    // A '-' counts only directly behind the boundary; after white space it is malformed. On the
    // closing "--" the reader stops at once and doesn't read what follows in the body.
    if (scanned == 0 && !data.empty() && data[0] == '-') {
      if (data.size() >= 2) {
        if (data[1] != '-') co_return Fail(Malformed("malformed boundary line"));
        state_ = State::kDone;
        co_return static_cast<Part*>(nullptr);
      }
    } else {
      while (scanned < data.size() && IsSpace(data[scanned])) ++scanned;
      if (scanned < data.size() && data[scanned] != '\r')
        co_return Fail(Malformed("malformed boundary line"));
      // The '\r' may be the last byte received, so the line is complete only when the byte after
      // it is there too.
      if (scanned + 1 < data.size()) {
        if (data[scanned + 1] != '\n') co_return Fail(Malformed("malformed boundary line"));
        pos_ += scanned + 2;
        complete = true;
      }
    }
    if (complete) break;
    // Bounds the white space a boundary line may carry, which would otherwise let the buffer grow
    // without end.
    if (scanned > limits_.max_part_header_bytes) co_return Fail(Malformed("malformed boundary line"));
    auto more = co_await Fill();
    if (!more.ok()) co_return more.error();
    if (!*more) co_return Fail(Malformed("unexpected end of body in boundary line"));
  }

  // Checked after the closing "--" has been handled, so a body with exactly max_parts parts still
  // ends normally.
  if (limits_.max_parts > 0 && parts_ >= limits_.max_parts) {
    co_return Fail(Malformed(fmt::format("too many parts (more than {})", limits_.max_parts)));
  }

  // The header block, up to an empty line.
  Headers headers;
  size_t header_bytes = 0;
  for (;;) {
    const std::string_view data = Pending();
    const size_t eol = data.find("\r\n");
    if (eol == std::string_view::npos) {
      // An unfinished line counts too, so a header line that never ends is stopped before it fills
      // memory.
      if (header_bytes + data.size() > limits_.max_part_header_bytes) {
        co_return Fail(
            Malformed(fmt::format("part header block larger than {} bytes", limits_.max_part_header_bytes)));
      }
      auto more = co_await Fill();
      if (!more.ok()) co_return more.error();
      if (!*more) co_return Fail(Malformed("unexpected end of body in part headers"));
      continue;
    }
    header_bytes += eol + 2;
    if (header_bytes > limits_.max_part_header_bytes) {
      co_return Fail(
          Malformed(fmt::format("part header block larger than {} bytes", limits_.max_part_header_bytes)));
    }
    const std::string_view line = data.substr(0, eol);
    // Only the position moves, so `line` still points at valid bytes; they hold until the next
    // Fill.
    pos_ += eol + 2;
    if (line.empty()) break;
    const size_t colon = line.find(':');
    // Names must be pure token characters, so a folded continuation line, which starts with white
    // space, is refused.
    const std::string_view name = line.substr(0, colon);
    if (colon == std::string_view::npos || name.empty() ||
        !std::all_of(name.begin(), name.end(), IsTokenChar)) {
      co_return Fail(Malformed("malformed part header line"));
    }
    const std::string_view value = TrimSpace(line.substr(colon + 1));
    // Lines are split at CRLF only, so a lone '\r' or '\n' can still be inside the value.
    if (std::any_of(value.begin(), value.end(), [](char c) { return c == '\0' || c == '\r' || c == '\n'; })) {
      co_return Fail(Malformed("malformed part header line"));
    }
    headers.Add(name, value);
  }
  ++parts_;
  state_ = State::kContent;
  // Part's constructor is private and open to Reader as a friend, which make_unique is not.
  part_.reset(new Part(this, std::move(headers)));
  co_return part_.get();
}

}  // namespace quarvel::http::multipart
