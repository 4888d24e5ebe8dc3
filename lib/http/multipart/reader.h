// Streaming reader of multipart bodies (form uploads): parts come one after the other, each with its header
// fields and its content read on demand, so an upload of any size passes through a small buffer.
//
//   auto reader = multipart::Reader::ForRequest(req, {.max_body_bytes = 512 << 20});
//   if (!reader.ok()) ...  // not multipart, or no boundary: answer 400
//   for (;;) {
//     auto part = co_await (*reader)->NextPart();
//     if (!part.ok()) ...   // malformed or too large
//     if (*part == nullptr) break;  // closing boundary
//     if ((*part)->FormName() == "uploadfile") { ... co_await (*part)->Read(buf) until 0 ... }
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/core/result.h"
#include "lib/http/message.h"

namespace quarvel::http::multipart {

struct Limits {
  // The whole body as read from the wire (boundaries, headers, contents, preamble); 0: no limit. Going
  // past it is an error wrapping BodyTooLarge().
  uint64_t max_body_bytes = 0;
  // The header block of one part, line ends included.
  size_t max_part_header_bytes = 16 * 1024;
  // Parts in one body; a body with more is rejected rather than parsed without end.
  size_t max_parts = 1000;
};

// The boundary parameter of a multipart Content-Type such as "multipart/form-data; boundary=xyz".
// Errors: another media type, no boundary, or a boundary that is not 1 to 70 valid characters.
Result<std::string> BoundaryFromContentType(std::string_view content_type);

class Reader;

// One part of a body. Owned by its reader and valid until the next NextPart call.
class Part final : public BodySource {
 public:
  const Headers& headers() const { return headers_; }
  // The "name" parameter of a form-data Content-Disposition; empty when there is none.
  const std::string& FormName() const { return form_name_; }
  // The last path element of the "filename" (or "filename*") parameter, so that a client cannot name a
  // place outside the directory a caller saves into; empty when absent, or when it is "." or "..".
  const std::string& FileName() const { return file_name_; }

  // The part's content: at least one byte, or 0 at its end. An error is also the reader's error.
  asio::awaitable<Result<size_t>> Read(std::span<char> buf) override;
  // The content as a Body (borrowed: the part must stay current while it is read).
  Body AsBody() { return Body::Borrowed(this, std::nullopt); }

 private:
  friend class Reader;
  Part(Reader* reader, Headers headers);

  Reader* reader_;
  Headers headers_;
  std::string form_name_;
  std::string file_name_;
};

class Reader final {
 public:
  // Reads `body`, which must outlive the reader, with parts separated by `boundary`.
  Reader(Body& body, std::string boundary, Limits limits = {});
  // The reader of a request's body: its Content-Type must be multipart/form-data or multipart/mixed with
  // a boundary.
  static Result<std::unique_ptr<Reader>> ForRequest(Request& req, Limits limits = {});

  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next part, skipping what was left unread of the current one; null after the closing boundary.
  // Errors stay: every later call returns the same one.
  asio::awaitable<Result<Part*>> NextPart();

  // Bytes read from the body so far.
  uint64_t BytesRead() const { return body_read_; }

 private:
  friend class Part;
  enum class State { kPreamble, kContent, kBoundary, kDone, kFailed };

  // Content of the current part (or the preamble): bytes copied into `out`, 0 at the delimiter.
  asio::awaitable<Result<size_t>> ReadContent(std::span<char> out);
  // Reads more of the body into the buffer; false at the body's end.
  asio::awaitable<Result<bool>> Fill();
  // After a delimiter: the rest of the boundary line, then the next part's header block.
  asio::awaitable<Result<Part*>> StartPart();
  Error Fail(Error err);
  std::string_view Pending() const { return std::string_view(buf_).substr(pos_); }

  Body& body_;
  const std::string delimiter_;  // CRLF "--" boundary
  const Limits limits_;
  State state_ = State::kPreamble;
  Error err_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  uint64_t body_read_ = 0;
  size_t parts_ = 0;
  std::unique_ptr<Part> part_;
};

}  // namespace quarvel::http::multipart
