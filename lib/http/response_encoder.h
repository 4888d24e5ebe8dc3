// How the server writes an answer's head and frames its body, apart from any socket: the connection hands
// over the handler's status and fields with what it knows of the exchange, and gets the head's bytes and
// the framing of the body parts that follow. Internal to the HTTP library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/message.h"

namespace quarvel::http::internal {

// Whether an answer of this status may have a body (not 1xx, 204 or 304).
inline bool BodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

struct HeadParams {
  int status = 200;
  int proto_minor = 1;  // of the request: HTTP/1.0 gets no chunking and keep-alive only when asked for
  bool is_head = false;
  // The handler is done: `written` is the whole body, and its exact length can be declared.
  bool final = false;
  uint64_t written = 0;
  // The connection closes after this answer already (an earlier failure, a server shutting down).
  bool close = false;
  // The client allows keep-alive and is still there.
  bool keep_alive = true;
};

struct HeadFraming {
  // The body goes as chunks, the last chunk ends it.
  bool chunked = false;
  // The Content-Length the handler declared, when that frames the body: writes are counted against it.
  std::optional<uint64_t> declared;
  // The connection closes after this answer (params' `close`, a "Connection: close" field, or a body
  // that only the end of the connection can end).
  bool close = false;
};

// Appends the status line and header fields of an answer to `out` and decides the body's framing. The
// handler's fields go out as given, except: names that cannot be sent are left out, line breaks in values
// become spaces, Content-Length, Transfer-Encoding and Connection are the server's to write (Connection
// passes for 101), and a Date is added when missing. Codings a Transfer-Encoding field names go before
// the chunked framing, which they then require.
HeadFraming EncodeHead(const Headers& fields, const HeadParams& p, std::string& out);

// Appends one body part as `chunked` framing has it (nothing for an empty part).
void AppendBodyPart(std::string& out, std::string_view data, bool chunked);

void AppendStatusLine(std::string& out, int minor, int status);
void AppendNumber(std::string& out, uint64_t v, int base = 10);
// A Content-Length value: digits only.
std::optional<uint64_t> ParseLength(std::string_view v);

}  // namespace quarvel::http::internal
