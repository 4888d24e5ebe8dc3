// The client's incremental HTTP/1 response parser: fills our Response's status line and header fields
// directly and hands body bytes straight into the reader's buffer. Written for the client's one use:
// the head is taken line by line as it arrives (complete lines are consumed, so a head split over reads
// is not parsed twice), header fields go into `Headers` without any intermediate container, and the few
// fields that frame the message are recognised by their length before any comparison. Errors are
// reported with Beast's HTTP error codes (their messages read well). Internal to the client.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/http/bytes.h"
#include "lib/http/message.h"
#include "lib/http/transport.h"

namespace quarvel::http::client_internal {

// Bytes allowed in a token (method, header field name), by value.
inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

using internal::Load4Pair;
using internal::Load8;

// Whether every byte of `w` is a letter or '-', what nearly every field name is made of. Exact for those
// bytes; a word with any other byte (a token character or not) answers false.
inline bool NameBytes8(uint64_t w) {
  using internal::kEachByte;
  using internal::kHighBits;
  if ((w & kHighBits) != 0) return false;
  // Every byte is below 0x80 now: adding 0x80 - lo to it sets its high bit exactly when it is at least
  // lo, with no carry into the next byte.
  const uint64_t lower = w | kEachByte * 0x20;  // 'A'..'Z' become 'a'..'z'; nothing else lands there
  const uint64_t letter = (lower + kEachByte * (0x80 - 'a')) & ~(lower + kEachByte * (0x80 - 'z' - 1));
  const uint64_t not_dash = (w ^ kEachByte * '-') + kEachByte * 0x7f;  // high bit clear only for '-'
  return ((letter | ~not_dash) & kHighBits) == kHighBits;
}

// Tokens (methods, header field names): not empty, token characters only. Eight bytes at a time while
// they are letters and dashes; from a word with anything else in it (a digit too), on byte by byte.
inline bool ValidTokenText(const char* p, const char* end) {
  const size_t n = static_cast<size_t>(end - p);
  if (n == 0) return false;
  if (n >= 8) {
    const char* const last = end - 8;
    while (p < last && NameBytes8(Load8(p))) p += 8;
    if (p >= last && NameBytes8(Load8(last))) return true;
  } else if (n >= 4 && NameBytes8(Load4Pair(p, n))) {
    return true;
  }
  for (; p < end; ++p) {
    if (!kTokenChars[static_cast<unsigned char>(*p)]) return false;
  }
  return true;
}

// Whether one of the eight bytes of `v` is below 0x20 or DEL (exact: no false alarm, none missed).
inline bool HasControl(uint64_t v) { return internal::HasByteBelow(v, 0x20) || internal::HasByte(v, 0x7f); }

// Header field values (and reasons of status lines): visible characters, obs-text, spaces and tabs. Eight
// bytes at a time (the last block overlapping the one before; four to seven bytes as one word); from a
// block with a control in it, maybe a tab, on byte by byte, as for texts of up to three bytes.
inline bool ValidFieldText(const char* p, const char* end) {
  const size_t n = static_cast<size_t>(end - p);
  if (n >= 8) {
    const char* const last = end - 8;
    while (p < last && !HasControl(Load8(p))) p += 8;
    if (p >= last && !HasControl(Load8(last))) return true;
  } else if (n >= 4 && !HasControl(Load4Pair(p, n))) {
    return true;
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

class ResponseParser final {
 public:
  using error_code = boost::system::error_code;
  using Err = boost::beast::http::error;

  // Fills `resp`'s status, version and header fields while the head is parsed.
  explicit ResponseParser(Response* resp) : resp_(resp) {}

  // Largest head accepted, status line included.
  void header_limit(size_t n) { header_limit_ = n; }
  // The response has no body whatever its head says (the answer to HEAD).
  void skip(bool v) { skip_body_ = v; }

  // Where the next body bytes go; `filled()` tells how many arrived since.
  void SetBodyTarget(std::span<char> dst) {
    dst_ = dst;
    filled_ = 0;
  }
  size_t filled() const { return filled_; }

  bool is_header_done() const { return state_ >= State::kBody; }
  bool is_done() const { return state_ == State::kDone; }
  // Whether the connection may carry another exchange after this one (valid once the head is in).
  bool keep_alive() const {
    if (need_eof_ || conn_close_) return false;
    return http11_ || conn_keep_alive_;
  }
  std::optional<uint64_t> content_length() const {
    if (!has_length_) return std::nullopt;
    return length_;
  }
  // The body runs to the end of the connection.
  bool need_eof() const { return need_eof_; }

  // Takes what it can of `in`; returns the bytes used. In the head, stops once the head is complete
  // (need_more: a line is incomplete); in the body, stops when the body target is full (need_buffer).
  size_t put(boost::asio::const_buffer in, error_code& ec) {
    // A message found bad stays bad, whatever is offered afterwards.
    if (failed_) {
      ec = failed_;
      return 0;
    }
    const size_t used = Put(in, ec);
    if (ec && ec != Err::need_more && ec != Err::need_buffer) failed_ = ec;
    return used;
  }

  // The connection ended: fine for a body that runs to it, otherwise the message is cut short.
  void put_eof(error_code& ec) {
    ec = {};
    if (failed_) {
      ec = failed_;
      return;
    }
    if (state_ == State::kBodyToEof) {
      state_ = State::kDone;
      return;
    }
    if (state_ != State::kDone) ec = Err::partial_message;
  }

 private:
  size_t Put(boost::asio::const_buffer in, error_code& ec) {
    ec = {};
    const char* const begin = static_cast<const char*>(in.data());
    const char* p = begin;
    const char* const end = begin + in.size();
    switch (state_) {
      case State::kStatusLine:
      case State::kFields:
        p = ParseHead(p, end, ec);
        break;
      case State::kBody: {
        const size_t n = Take(p, static_cast<size_t>(std::min<uint64_t>(remaining_, end - p)), ec);
        p += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::kDone;
        break;
      }
      case State::kBodyToEof:
        p += Take(p, end - p, ec);
        break;
      case State::kChunkHeader:
      case State::kChunkBody:
      case State::kTrailers:
        p = ParseChunked(p, end, ec);
        break;
      case State::kDone:
        break;
    }
    return static_cast<size_t>(p - begin);
  }

  enum class State : uint8_t {
    kStatusLine,
    kFields,
    kBody,  // the head is complete from here on
    kBodyToEof,
    kChunkHeader,
    kChunkBody,
    kTrailers,
    kDone,
  };

  static bool IsOws(char c) { return c == ' ' || c == '\t'; }
  static std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsOws(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsOws(s.back())) s.remove_suffix(1);
    return s;
  }

  // The end of the line starting at `p` (just past its LF), or null when it is not all there.
  static const char* LineEnd(const char* p, const char* end) {
    const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
    return lf ? static_cast<const char*>(lf) + 1 : nullptr;
  }

  // Head bytes were used (`n` more): true when that passes the limit.
  bool OverLimit(size_t n) {
    head_bytes_ += n;
    return head_bytes_ > header_limit_;
  }

  // An incomplete line of `pending` bytes waits for more, unless the head could no longer fit.
  void NeedMore(size_t pending, error_code& ec) const {
    ec = head_bytes_ + pending >= header_limit_ ? Err::header_limit : Err::need_more;
  }

  const char* ParseHead(const char* p, const char* end, error_code& ec) {
    if (state_ == State::kStatusLine) {
      const char* eol = LineEnd(p, end);
      if (!eol) {
        NeedMore(static_cast<size_t>(end - p), ec);
        return p;
      }
      if (OverLimit(static_cast<size_t>(eol - p))) {
        ec = Err::header_limit;
        return p;
      }
      if (!ParseStatusLine(p, eol, ec)) return p;
      p = eol;
      state_ = State::kFields;
    }
    for (;;) {
      if (end - p < 2) {
        NeedMore(static_cast<size_t>(end - p), ec);
        return p;
      }
      if (p[0] == '\r') {
        if (p[1] != '\n') {
          ec = Err::bad_line_ending;
          return p;
        }
        if (OverLimit(2)) {
          ec = Err::header_limit;
          return p;
        }
        FinishHead();
        return p + 2;
      }
      // A field, with the lines folded onto it (obs-fold): it ends at a line end that no space or tab
      // follows, which takes one byte past it to know.
      const char* eol = LineEnd(p, end);
      bool folded = false;
      while (eol && eol < end && IsOws(*eol)) {
        folded = true;
        eol = LineEnd(eol, end);
      }
      if (!eol || eol == end) {
        NeedMore(static_cast<size_t>(end - p), ec);
        return p;
      }
      if (OverLimit(static_cast<size_t>(eol - p))) {
        ec = Err::header_limit;
        return p;
      }
      if (!ParseField(p, eol, folded, ec)) return p;
      p = eol;
    }
  }

  // "HTTP/1.1 200 OK\r\n" in [p, eol).
  bool ParseStatusLine(const char* p, const char* eol, error_code& ec) {
    const size_t n = static_cast<size_t>(eol - p);
    if (n < 2 || eol[-2] != '\r') {
      ec = Err::bad_line_ending;
      return false;
    }
    const char* const line_end = eol - 2;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (n < 14 || std::memcmp(p, "HTTP/", 5) != 0 || !digit(p[5]) || p[6] != '.' || !digit(p[7])) {
      ec = Err::bad_version;
      return false;
    }
    const int version = (p[5] - '0') * 10 + (p[7] - '0');
    if (version < 10 || version > 11 || p[8] != ' ') {
      ec = Err::bad_version;
      return false;
    }
    if (!digit(p[9]) || !digit(p[10]) || !digit(p[11]) || (p + 12 < line_end && p[12] != ' ')) {
      ec = Err::bad_status;
      return false;
    }
    const int code = (p[9] - '0') * 100 + (p[10] - '0') * 10 + (p[11] - '0');
    if (code < 100) {
      ec = Err::bad_status;
      return false;
    }
    const char* reason = p + 12 < line_end ? p + 13 : line_end;
    if (!ValidFieldText(reason, line_end)) {
      ec = Err::bad_reason;
      return false;
    }
    http11_ = version >= 11;
    status_ = code;
    resp_->status = code;
    resp_->proto_major = version / 10;
    resp_->proto_minor = version % 10;
    // "200 OK": the code, then the reason when there is one.
    if (reason < line_end) {
      resp_->status_text.assign(p + 9, line_end);  // the space between them included
    } else {
      resp_->status_text.assign(p + 9, 3);
    }
    return true;
  }

  // One field in [p, eol), its folded lines included.
  bool ParseField(const char* p, const char* eol, bool folded, error_code& ec) {
    // The name: token characters up to the colon (the line ends in LF, no token character).
    const char* name_end = p;
    while (kTokenChars[static_cast<unsigned char>(*name_end)]) ++name_end;
    if (name_end == p || *name_end != ':') {
      ec = Err::bad_field;
      return false;
    }
    const std::string_view name(p, static_cast<size_t>(name_end - p));
    std::string joined;
    std::string_view value;
    if (!folded) {
      if (eol[-2] != '\r') {
        ec = Err::bad_line_ending;
        return false;
      }
      const char* v = name_end + 1;
      const char* v_end = eol - 2;
      if (!ValidFieldText(v, v_end)) {
        ec = Err::bad_value;
        return false;
      }
      value = Trim(std::string_view(v, static_cast<size_t>(v_end - v)));
    } else {
      // The lines' texts, trimmed, joined by single spaces.
      const char* line = name_end + 1;
      while (line < eol) {
        const char* next = LineEnd(line, eol);
        if (next[-2] != '\r') {
          ec = Err::bad_line_ending;
          return false;
        }
        if (!ValidFieldText(line, next - 2)) {
          ec = Err::bad_value;
          return false;
        }
        const std::string_view part = Trim(std::string_view(line, static_cast<size_t>(next - 2 - line)));
        if (!part.empty()) {
          if (!joined.empty()) joined.push_back(' ');
          joined.append(part);
        }
        line = next;
      }
      value = joined;
    }
    if (!FramingField(name, value, ec)) return false;
    resp_->headers.Add(name, value);
    return true;
  }

  // Notes the fields that frame the message or decide the connection's fate.
  bool FramingField(std::string_view name, std::string_view value, error_code& ec) {
    switch (name.size()) {
      case 10:  // Connection
      case 16:  // Proxy-Connection
        if (EqualFold(name, "connection") || EqualFold(name, "proxy-connection")) {
          ForEachItem(value, [&](std::string_view item) {
            if (EqualFold(item, "close")) conn_close_ = true;
            if (EqualFold(item, "keep-alive")) conn_keep_alive_ = true;
          });
        }
        return true;
      case 14:  // Content-Length: a number, or a list of the same number
        if (!EqualFold(name, "content-length")) return true;
        return ContentLength(value, ec);
      case 17:  // Transfer-Encoding: chunked when that comes last
        if (!EqualFold(name, "transfer-encoding")) return true;
        if (chunked_ || has_length_) {
          ec = Err::bad_transfer_encoding;
          return false;
        }
        {
          // Chunked framing when "chunked" comes last; otherwise the body runs to the end of the
          // connection. Chunked twice frames nothing sound.
          int chunked = 0;
          bool last = false;
          ForEachItem(value, [&](std::string_view item) {
            last = EqualFold(item, "chunked");
            if (last) ++chunked;
          });
          if (chunked > 1) {
            ec = Err::bad_transfer_encoding;
            return false;
          }
          has_te_ = true;
          chunked_ = last;
        }
        return true;
      default:
        return true;
    }
  }

  bool ContentLength(std::string_view value, error_code& ec) {
    // A Transfer-Encoding frames the body: a length beside it is a message read two ways.
    if (has_te_) {
      ec = Err::bad_content_length;
      return false;
    }
    // The usual form first: one number of a few digits.
    if (!value.empty() && value.size() <= 18) {
      uint64_t v = 0;
      size_t i = 0;
      for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) v = v * 10 + (value[i] - '0');
      if (i == value.size()) {
        if (has_length_ && v != length_) {
          ec = Err::multiple_content_length;
          return false;
        }
        length_ = v;
        has_length_ = true;
        return true;
      }
    }
    bool any = false;
    bool bad = false;
    bool differs = false;
    size_t items = 0;
    ForEachItem(value, [&](std::string_view item) {
      ++items;
      uint64_t v = 0;
      const auto [ptr, err] = std::from_chars(item.data(), item.data() + item.size(), v);
      if (err != std::errc() || ptr != item.data() + item.size() || item.empty() || item[0] == '+') {
        bad = true;
        return;
      }
      if (has_length_ && v != length_) differs = true;
      length_ = v;
      has_length_ = true;
      any = true;
    });
    // Every comma must separate two numbers.
    const size_t commas = static_cast<size_t>(std::count(value.begin(), value.end(), ','));
    if (bad || !any || items != commas + 1) {
      ec = Err::bad_content_length;
      return false;
    }
    if (differs) {
      ec = Err::multiple_content_length;
      return false;
    }
    return true;
  }

  // Calls `fn` with each trimmed item of a comma-separated list, empty ones left out.
  template <class Fn>
  static void ForEachItem(std::string_view list, Fn&& fn) {
    while (!list.empty()) {
      const size_t comma = list.find(',');
      const std::string_view item = Trim(list.substr(0, comma));
      if (!item.empty()) fn(item);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }

  void FinishHead() {
    if (skip_body_ || status_ / 100 == 1 || status_ == 204 || status_ == 304) {
      // A length or chunking may be named, but such an answer has no body.
      state_ = State::kDone;
    } else if (has_length_) {
      remaining_ = length_;
      state_ = remaining_ > 0 ? State::kBody : State::kDone;
    } else if (chunked_) {
      state_ = State::kChunkHeader;
    } else {
      need_eof_ = true;
      state_ = State::kBodyToEof;
    }
  }

  // Copies up to `n` body bytes into the target; need_buffer when it is full before they all fit.
  size_t Take(const char* p, size_t n, error_code& ec) {
    const size_t room = dst_.size() - filled_;
    const size_t take = n < room ? n : room;
    if (take > 0) std::memcpy(dst_.data() + filled_, p, take);
    filled_ += take;
    if (take < n) ec = Err::need_buffer;
    return take;
  }

  // A framing error: reported once the body bytes taken before it have been handed over.
  const char* BadChunk(const char* p, error_code& ec) const {
    ec = filled_ > 0 ? error_code() : error_code(Err::bad_chunk);
    return p;
  }

  const char* ParseChunked(const char* p, const char* end, error_code& ec) {
    for (;;) {
      switch (state_) {
        case State::kChunkHeader: {
          // [CRLF ending the previous chunk] chunk-size [; extensions] CRLF
          if (expect_crlf_) {
            if (end - p < 2) {
              ec = Err::need_more;
              return p;
            }
            if (p[0] != '\r' || p[1] != '\n') return BadChunk(p, ec);
            p += 2;
            expect_crlf_ = false;
          }
          const char* eol = LineEnd(p, end);
          if (!eol) {
            // A size line (extensions and all) longer than a head may be is not waited out.
            if (static_cast<size_t>(end - p) >= header_limit_) return BadChunk(p, ec);
            ec = Err::need_more;
            return p;
          }
          if (eol - p < 3 || eol[-2] != '\r' || static_cast<size_t>(eol - p) > header_limit_) {
            return BadChunk(p, ec);
          }
          const char* const line_end = eol - 2;
          uint64_t size = 0;
          const auto [ptr, err] = std::from_chars(p, line_end, size, 16);
          const char* rest = ptr;
          while (rest < line_end && IsOws(*rest)) ++rest;
          // The size, then nothing or extensions after a ';'.
          if (err != std::errc() || ptr == p || (rest < line_end && *rest != ';') ||
              !ValidFieldText(rest, line_end)) {
            return BadChunk(p, ec);
          }
          p = eol;
          if (size == 0) {
            state_ = State::kTrailers;
          } else {
            chunk_left_ = size;
            expect_crlf_ = true;
            state_ = State::kChunkBody;
          }
          break;
        }
        case State::kChunkBody: {
          const size_t n = Take(p, static_cast<size_t>(std::min<uint64_t>(chunk_left_, end - p)), ec);
          p += n;
          chunk_left_ -= n;
          if (chunk_left_ > 0 || ec) return p;
          state_ = State::kChunkHeader;
          break;
        }
        case State::kTrailers: {
          // Trailer fields are passed over; an empty line ends the message.
          if (end - p < 2) {
            ec = Err::need_more;
            return p;
          }
          if (p[0] == '\r' && p[1] == '\n') {
            state_ = State::kDone;
            return p + 2;
          }
          // Trailers count against the head's limit, like the fields they are.
          const char* eol = LineEnd(p, end);
          if (!eol) {
            if (head_bytes_ + static_cast<size_t>(end - p) >= header_limit_) return BadChunk(p, ec);
            ec = Err::need_more;
            return p;
          }
          if (eol - p < 2 || eol[-2] != '\r' || !ValidFieldText(p, eol - 2) ||
              OverLimit(static_cast<size_t>(eol - p))) {
            return BadChunk(p, ec);
          }
          p = eol;
          break;
        }
        default:
          return p;
      }
    }
  }

  Response* resp_;
  State state_ = State::kStatusLine;
  size_t header_limit_ = 8192;
  size_t head_bytes_ = 0;
  int status_ = 0;
  bool skip_body_ = false;
  bool http11_ = false;
  bool conn_close_ = false;
  bool conn_keep_alive_ = false;
  bool has_length_ = false;
  bool chunked_ = false;
  bool has_te_ = false;
  error_code failed_;
  bool need_eof_ = false;
  bool expect_crlf_ = false;
  uint64_t length_ = 0;
  uint64_t remaining_ = 0;
  uint64_t chunk_left_ = 0;
  std::span<char> dst_;
  size_t filled_ = 0;
};

}  // namespace quarvel::http::client_internal
