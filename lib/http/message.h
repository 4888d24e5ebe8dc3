// HTTP messages as handlers, clients and proxies see them: header lists, requests with a streamed body,
// and the response writer a handler answers through. No Beast types here: the wire format lives in the
// server and client implementations behind these types.
//
// A handler is a plain callable returning a coroutine:
//
//   http::Handler hello = [](http::ResponseWriter& w, http::Request& req) -> asio::awaitable<void> {
//     w.Header().Set("Content-Type", "text/plain");
//     co_await w.Write("hello");
//   };
//
// Middleware is a function from handler to handler; see mux.h for where it is applied.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/context.h"
#include "lib/core/result.h"

namespace quarvel::http {

namespace asio = boost::asio;

// Header fields in the order they were added. Names compare case-insensitively and keep the case they
// were given with; a name may carry several values.
class Headers {
 public:
  struct Field {
    // Built in place from the texts (see Add).
    Field(std::string_view n, std::string_view v) : name(n), value(v) {}

    std::string name;
    std::string value;
  };

  // The first value of `name`; empty when absent (use Has or Find to tell absent from empty).
  std::string_view Get(std::string_view name) const;
  // The first value of `name`, or null when absent.
  const std::string* Find(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` with `value`, at the place of its first occurrence (appended when new).
  void Set(std::string_view name, std::string_view value);
  // Appends one more value of `name`.
  void Add(std::string_view name, std::string_view value);
  // Removes every value of `name`.
  void Del(std::string_view name);
  // Removes the fields for which `pred(field)` is true, keeping the order of the others.
  template <class Pred>
  void RemoveIf(Pred pred) {
    std::erase_if(fields_, pred);
  }
  void Clear() { fields_.clear(); }
  // Makes room for `n` fields in all, so that adding up to that many allocates no more field slots.
  void Reserve(size_t n) { fields_.reserve(n); }

  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

namespace internal {
// EqualFold for two texts of the same length `n`.
bool EqualFoldBytes(const char* a, const char* b, size_t n);
}  // namespace internal

// ASCII case-insensitive equality, as header names and tokens compare. Inline: most comparisons of header
// names end at the length check.
inline bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && internal::EqualFoldBytes(a.data(), b.data(), a.size());
}

// True when the comma-separated header value `list` (for instance a Connection header) holds `token`,
// compared case-insensitively.
bool HeaderHasToken(std::string_view list, std::string_view token);

// The transfer codings the Transfer-Encoding fields of `h` list, chunked left out, joined by ", ": "gzip"
// for "gzip, chunked"; empty when there are none. Chunked framing belongs to one connection and is made
// afresh on the next; the codings before it are the body's and travel with it.
std::string BodyTransferCodings(const Headers& h);

// The reason phrase of a status code ("OK" for 200, "Internal Server Error" for 500); empty when unknown.
std::string_view StatusText(int status);

// Where a body's bytes come from. Implementations: the server's request reader, in-memory texts, and
// whatever a client or proxy wraps.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads at least one byte into `buf` (which is not empty) and returns how many, or 0 at the end of the
  // body. After an error or the end, further reads return the same.
  virtual asio::awaitable<Result<size_t>> Read(std::span<char> buf) = 0;
  // Read's result when it is there without waiting (bytes already received, the end, or an error);
  // nullopt when a Read would have to wait. The default knows nothing without waiting.
  virtual std::optional<Result<size_t>> TryRead(std::span<char> buf);
};
using BodySourcePtr = std::unique_ptr<BodySource>;

// The error of reading a request body past the server's body size limit (text "http: request body too
// large"); the server answers 413 for it when the handler has not answered yet.
const Error& BodyTooLarge();
// The error of reading a request body whose framing the client broke (a bad chunk line; text "http:
// malformed request body", with the fault after it); the server answers 400 for it when the handler has
// not answered yet.
const Error& MalformedRequestBody();

// A message body: a source read on demand, with its length when known. Default-constructed: no body.
class Body {
 public:
  Body() = default;
  Body(BodySourcePtr source, std::optional<uint64_t> length)
      : owned_(std::move(source)), source_(owned_.get()), length_(length) {}
  Body(Body&&) noexcept = default;
  Body& operator=(Body&&) noexcept = default;

  static Body FromString(std::string data);
  // A body read from `source`, which the caller keeps alive as long as the body is used.
  static Body Borrowed(BodySource* source, std::optional<uint64_t> length);

  // See BodySource::Read; a body without a source is at its end at once.
  asio::awaitable<Result<size_t>> Read(std::span<char> buf);
  // See BodySource::TryRead.
  std::optional<Result<size_t>> TryRead(std::span<char> buf);
  // Reads up to the end. More than `limit` bytes gives BodyTooLarge() (the bytes past the limit are not
  // read).
  asio::awaitable<Result<std::string>> ReadAll(size_t limit = SIZE_MAX);

  // The declared length (Content-Length), or nullopt when unknown (chunked, or read until close).
  std::optional<uint64_t> Length() const { return length_; }
  // True when there is nothing to read: no source, or a declared length of 0.
  bool Empty() const { return source_ == nullptr || length_ == uint64_t{0}; }
  // Hands over the source (null for a borrowed or empty body); the body is empty afterwards.
  BodySourcePtr Release();

 private:
  BodySourcePtr owned_;
  BodySource* source_ = nullptr;
  std::optional<uint64_t> length_;
};

// What the route table matched for a request. The texts point into the route table, which stays alive
// while it serves the request (handlers that keep them beyond that copy them).
struct RouteMatch {
  bool matched = false;
  // The path template (exact or prefix) of the route, e.g. "/foo/{id}"; empty when the route has none.
  std::string_view path_template;
  std::string_view host_template;
  // Variables of the host and path templates, in template order; values as they appear in the matched
  // text (decoded path unless the table matches on the escaped path).
  std::vector<std::pair<std::string_view, std::string>> vars;

  void Clear() {
    matched = false;
    path_template = {};
    host_template = {};
    vars.clear();
  }
};

struct Request {
  std::string method;
  // The request target as received: origin form "/p?q", absolute form "http://h/p?q", "*" or an
  // authority (CONNECT). For outgoing requests a client builds it from the fields below when empty.
  std::string target;
  // "http" or "https" for absolute targets and outgoing requests; empty on plain server requests.
  std::string scheme;
  // The path decoded ("%2F" is "/"), and as received (escaped). Requests built in code may leave
  // `raw_path` empty: `path` is then escaped when sent.
  std::string path;
  std::string raw_path;
  // The query without "?", as received.
  std::string raw_query;
  // Host from the absolute target or the Host header, port included when given.
  std::string host;
  int proto_major = 1;
  int proto_minor = 1;
  Headers headers;
  Body body;
  // The peer, "ip:port" ("[v6]:port" for IPv6).
  std::string remote_addr;
  bool tls = false;
  // Ends when the client goes away, when the handler returns, or when the server is closed.
  Context ctx;
  RouteMatch route;

  // "HTTP/1.1".
  std::string Proto() const;
  // The escaped path (raw_path, or path escaped).
  std::string EscapedPath() const;
  // Path and query as sent on the request line: escaped path, then "?" and the query when not empty.
  std::string RequestURI() const;
  // The value of the route variable `name`; empty when the route has none of that name.
  std::string_view Var(std::string_view name) const;
};

// A byte stream taken over from the server (protocol upgrades, tunnels). Closing is the owner's job;
// destroying it closes it.
class RawConn {
 public:
  virtual ~RawConn() = default;
  // Reads at least one byte; 0 at the peer's end of stream.
  virtual asio::awaitable<Result<size_t>> ReadSome(std::span<char> buf) = 0;
  virtual asio::awaitable<Error> Write(std::string_view data) = 0;
  // Ends the sending direction (TCP half-close; TLS close_notify) and keeps reading possible.
  virtual asio::awaitable<Error> CloseWrite() = 0;
  virtual void Close() = 0;
  virtual asio::any_io_executor executor() const = 0;
};
using RawConnPtr = std::unique_ptr<RawConn>;

struct Hijacked {
  RawConnPtr conn;
  // Bytes the server had read from the connection beyond the request (a client that talks first after
  // the upgrade); the new owner handles them before reading from `conn`.
  std::string buffered;
};

// How a handler answers. Not thread-safe: one handler coroutine drives it.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Response header fields; changes after the status line has gone out have no effect.
  virtual Headers& Header() = 0;
  // Sets the status; only the first call (or the implied 200 of the first Write) counts. The head is
  // sent with the first Flush or once the buffered body is large, so a handler may still set headers
  // until then. For 101 Switching Protocols, Flush sends the head (no body follows) and the handler then
  // hijacks the connection.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes (status 200 unless set). Errors are the connection's (peer gone, timeout), or a
  // write beyond the Content-Length the handler declared.
  virtual asio::awaitable<Error> Write(std::string_view data) = 0;
  // Sends the head and everything buffered now.
  virtual asio::awaitable<Error> Flush() = 0;
  // The status set so far, 0 when none.
  virtual int Status() const = 0;
  // True once the status is fixed (WriteHeader or Write was called).
  bool HeaderWritten() const { return Status() != 0; }
  // True once the head went out on the wire.
  virtual bool HeadSent() const = 0;
  // Forgets the status, the header fields and the body written so far, when none of it has gone out
  // (true), so that a handler that fails midway can still answer afresh; false once the head went out
  // (or when unsupported).
  virtual bool DiscardUnsent() { return false; }
  // Takes the connection over: the server forgets it and sends nothing more on it. What was written
  // through this writer and not yet flushed is dropped. Fails when unsupported.
  virtual asio::awaitable<Result<Hijacked>> Hijack();
};

using Handler = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Writes a complete answer with a plain-text body ("text/plain; charset=utf-8", "nosniff").
asio::awaitable<Error> WriteError(ResponseWriter& w, int status, std::string_view body);

}  // namespace quarvel::http
