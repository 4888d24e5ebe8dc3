// One coroutine per connection, on a strand of its own: read a head, run the handler, send the response,
// repeat while the connection is kept alive. The same code serves plain and TLS streams.
#include <fmt/format.h>

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cassert>
#include <charconv>
#include <ctime>
#include <exception>

#include "lib/core/net_error.h"
#include "lib/http/bytes.h"
#include "lib/http/request_parser.h"
#include "lib/http/response_encoder.h"
#include "lib/http/server_internal.h"
#include "lib/http/socket.h"

namespace quarvel::http::internal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using PlainStream = Socket;
using TlsStream = asio::ssl::stream<tcp::socket>;
using boost::system::error_code;

// Asynchronous operations awaited in place: unlike use_awaitable, deferred needs no coroutine frame of its
// own for each operation.
constexpr auto kTuple = asio::as_tuple(asio::deferred);

// Response bytes held back before the head is committed: small answers go out in one write with an exact
// Content-Length; larger ones switch to streaming.
constexpr size_t kBodyBufferLimit = 16 * 1024;
// Bytes queued after the head before they are written out.
constexpr size_t kOutFlushLimit = 32 * 1024;
// Writes at least this large go out directly (gathered with their framing) instead of being copied.
constexpr size_t kDirectWrite = 8 * 1024;
constexpr size_t kReadChunk = 16 * 1024;
// The read that waits for the next request (and watches for a hang-up meanwhile) asks for little: most
// request heads fit, and an idle connection then holds a small buffer instead of a full read chunk.
constexpr size_t kIdleReadChunk = 1024;
// An unread request body up to this size is read and dropped so the connection can be reused.
constexpr uint64_t kMaxDiscard = 256 * 1024;
// How long a closing connection waits for the client to read the last answer and hang up.
constexpr auto kLinger = std::chrono::milliseconds(500);

tcp::socket& Lowest(PlainStream& s) { return s.Lowest(); }
tcp::socket& Lowest(TlsStream& s) { return s.next_layer(); }

bool IsEof(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

const Error& ErrHijacked() {
  static const Error err = New("http: connection has been hijacked");
  return err;
}
const Error& ErrBodyNotAllowed() {
  static const Error err = New("http: request method or response status code does not allow body");
  return err;
}
const Error& ErrContentLength() {
  static const Error err = New("http: wrote more than the declared Content-Length");
  return err;
}

// The coroutine waiting for a connection's background read. This Boost's any_completion_handler must never
// be assigned or built from another one that is not an rvalue: either wraps the handler in a new copy of
// itself, which wraps again, until the stack runs out (seen as endless nested constructions under the
// completion that first parks a coroutine). Only construction from the operation's own handler, swap and
// the call are used, behind this interface.
class ReadWaiter {
 public:
  using Handler = asio::any_completion_handler<void(error_code)>;
  ReadWaiter() = default;
  ReadWaiter(const ReadWaiter&) = delete;
  ReadWaiter& operator=(const ReadWaiter&) = delete;

  explicit operator bool() const { return static_cast<bool>(handler_); }
  template <class H>
  void Park(H&& h) {
    static_assert(!std::is_same_v<std::decay_t<H>, Handler>, "would wrap the handler in itself");
    Handler fresh(std::forward<H>(h));
    handler_.swap(fresh);
  }
  // Lets go of the waiting coroutine without resuming it.
  void Drop() { Handler().swap(handler_); }
  // Resumes the waiting coroutine (on this thread) with `ec`; the waiter is empty again before it runs.
  void Resume(error_code ec) {
    Handler h;
    h.swap(handler_);
    h(ec);
  }

 private:
  Handler handler_;
};

template <class Stream>
class RawConnImpl final : public RawConn {
 public:
  explicit RawConnImpl(std::unique_ptr<Stream> s) : s_(std::move(s)) {}
  ~RawConnImpl() override { Close(); }

  asio::awaitable<Result<size_t>> ReadSome(std::span<char> buf) override {
    auto [ec, n] = co_await s_->async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
    if (ec) {
      if (IsEof(ec)) co_return size_t{0};
      co_return MakeNetOpError("read", "tcp", "", ec);
    }
    co_return n;
  }
  asio::awaitable<Error> Write(std::string_view data) override {
    auto [ec, n] = co_await asio::async_write(*s_, asio::buffer(data.data(), data.size()), kTuple);
    if (ec) co_return MakeNetOpError("write", "tcp", "", ec);
    co_return Error();
  }
  asio::awaitable<Error> CloseWrite() override {
    error_code ec;
    Lowest(*s_).shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return MakeNetOpError("shutdown", "tcp", "", ec);
    co_return Error();
  }
  void Close() override {
    error_code ignored;
    Lowest(*s_).close(ignored);
  }
  asio::any_io_executor executor() const override { return s_->get_executor(); }

 private:
  std::unique_ptr<Stream> s_;
};

// Where a connection is in its life, one request after the other:
//
//   kStarting -(TLS handshake done)-> kIdle or kHead
//   kIdle     waits for a request's first byte     -> kHead, or the end (nothing came, or shutdown)
//   kHead     reads and checks the head            -> kHandler, or the end (refused, cut off)
//   kHandler  runs the handler                     -> kFinishing, or kHijacked (the handler took the stream)
//   kFinishing sends the rest, drops an unread body -> kIdle or kHead (the next request), or the end
//   the end:  kClosing (half-close, linger, close); kHijacked: the server has let go of the stream.
//
// Pipelined bytes go from kStarting or kFinishing straight to kHead.
enum class Phase { kStarting, kIdle, kHead, kHandler, kFinishing, kClosing, kHijacked };

constexpr bool LegalStep(Phase from, Phase to) {
  switch (to) {
    case Phase::kIdle:
    case Phase::kHead:
      return from == Phase::kStarting || from == Phase::kFinishing ||
             (to == Phase::kHead && from == Phase::kIdle);
    case Phase::kHandler:
      return from == Phase::kHead;
    case Phase::kFinishing:
    case Phase::kHijacked:
      return from == Phase::kHandler;
    case Phase::kClosing:
      return from != Phase::kHijacked && from != Phase::kClosing;
    case Phase::kStarting:
      return false;
  }
  return false;
}

// The read that stays posted on the socket between requests and while a handler runs (see StartReading).
enum class BackgroundRead {
  kNone,
  kPending,   // posted
  kStopping,  // posted and being cancelled (StopReading waits for it)
  kFailed,    // failed outside a handler: no next request will come
};

template <class Stream>
class Connection final : public ConnectionBase, public ResponseWriter, public BodySource {
 public:
  Connection(std::shared_ptr<Server::State> server, std::unique_ptr<Stream> stream)
      : server_(std::move(server)),
        opts_(server_->options),
        stream_(std::move(stream)),
        strand_(stream_->get_executor()) {
    error_code ec;
    const auto ep = Lowest(*stream_).remote_endpoint(ec);
    if (!ec) {
      const auto addr = ep.address();
      remote_ = addr.is_v6() && !addr.to_v6().is_v4_mapped()
                    ? fmt::format("[{}]:{}", addr.to_string(), ep.port())
                    : fmt::format("{}:{}", addr.is_v6() ? addr.to_v6().to_v4().to_string() : addr.to_string(),
                                  ep.port());
    }
    std::tie(conn_ctx_, cancel_conn_) = WithCancel(server_->base_ctx);
  }

  ~Connection() override {
    cancel_conn_();
    server_->Unregister(this);
  }

  asio::any_io_executor executor() const { return strand_; }

  asio::awaitable<void> Run() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      SetDeadlineIn(opts_.read_header_timeout);
      auto [ec] = co_await stream_->async_handshake(asio::ssl::stream_base::server, kTuple);
      if (ec) {
        Abort();
        co_return;
      }
    }
    bool first = true;
    for (;;) {
      const bool keep = co_await ServeOne(first);
      first = false;
      if (phase_ == Phase::kHijacked) co_return;
      if (!keep) break;
    }
    Enter(Phase::kClosing);
    co_await StopReading();
    co_await CloseGracefully();
  }

  // ConnectionBase

  void Expire() override {
    asio::post(strand_, [self = Self()] {
      const int64_t d = self->deadline.load(std::memory_order_relaxed);
      if (d == 0 || d > NowNanos() || !self->stream_) return;
      self->timed_out_ = true;
      self->Abort();
    });
  }
  void CloseIfIdle() override {
    asio::post(strand_, [self = Self()] {
      if (self->phase_ == Phase::kIdle && self->stream_) self->Abort();
    });
  }
  void ForceClose() override {
    asio::post(strand_, [self = Self()] {
      if (self->stream_) self->Abort();
    });
  }
  void WatchClient() override {
    asio::post(strand_, [self = Self()] {
      self->unwatched_since.store(0, std::memory_order_relaxed);
      if (self->phase_ == Phase::kHandler) self->StartReading(false);
    });
  }

  // ResponseWriter

  Headers& Header() override { return resp_headers_; }

  void WriteHeader(int status) override {
    if (status_ != 0 || phase_ == Phase::kHijacked) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
  }

  asio::awaitable<Error> Write(std::string_view data) override {
    if (phase_ == Phase::kHijacked) co_return ErrHijacked();
    if (status_ == 0) status_ = 200;
    if (data.empty()) co_return Error();
    if (write_err_) co_return write_err_;
    if (!BodyAllowed(status_)) co_return ErrBodyNotAllowed();
    const std::optional<uint64_t> declared = head_sent_ ? declared_ : DeclaredLength();
    if (declared && written_ + data.size() > *declared) co_return ErrContentLength();
    written_ += data.size();
    if (is_head_) co_return Error();
    if (!head_sent_) {
      if (body_buf_.size() + data.size() <= kBodyBufferLimit) {
        body_buf_.append(data);
        co_return Error();
      }
      CommitHead(false);
      AppendBody(body_buf_);
      body_buf_.clear();
    }
    if (data.size() >= kDirectWrite) co_return co_await SendDirect(data);
    AppendBody(data);
    if (out_.size() >= kOutFlushLimit) co_return co_await SendOut();
    co_return Error();
  }

  asio::awaitable<Error> Flush() override {
    if (phase_ == Phase::kHijacked) co_return ErrHijacked();
    if (write_err_) co_return write_err_;
    if (status_ == 0) status_ = 200;
    if (!head_sent_) {
      CommitHead(false);
      AppendBody(body_buf_);
      body_buf_.clear();
    }
    co_return co_await SendOut();
  }

  int Status() const override { return status_; }
  bool HeadSent() const override { return head_sent_; }

  bool DiscardUnsent() override {
    if (head_sent_ || phase_ == Phase::kHijacked) return false;
    resp_headers_.Clear();
    status_ = 0;
    declared_.reset();
    written_ = 0;
    body_buf_.clear();
    return true;
  }

  asio::awaitable<Result<Hijacked>> Hijack() override {
    if (phase_ == Phase::kHijacked) co_return ErrHijacked();
    if (!stream_) co_return New("http: connection is closed");
    co_await StopReading();
    Hijacked h;
    const auto data = in_.data();
    h.buffered.assign(static_cast<const char*>(data.data()), data.size());
    in_.consume(in_.size());
    h.conn = std::make_unique<RawConnImpl<Stream>>(std::move(stream_));
    Enter(Phase::kHijacked);
    deadline.store(0, std::memory_order_relaxed);
    server_->Unregister(this);
    co_return h;
  }

  // BodySource: the request body, read on demand through the parser.

  asio::awaitable<Result<size_t>> Read(std::span<char> buf) override {
    if (body_err_) co_return body_err_;
    if (!parser_ || parser_->is_done() || buf.empty()) co_return size_t{0};
    if (phase_ == Phase::kHijacked || !stream_) co_return ErrHijacked();
    if (expect_continue_ && !continue_sent_ && !head_sent_) {
      continue_sent_ = true;
      if (CutOff()) {
        co_return FailBody(
            MakeNetOpError("write", "tcp", remote_, error_code(asio::error::operation_aborted)));
      }
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (error_code ec = co_await WriteAll(asio::buffer(kContinue.data(), kContinue.size()))) {
        co_return FailBody(MakeNetOpError("write", "tcp", remote_, ec));
      }
    }
    const int64_t saved_deadline = deadline.load(std::memory_order_relaxed);
    if (read_deadline_ != 0 && (saved_deadline == 0 || read_deadline_ < saved_deadline)) {
      deadline.store(read_deadline_, std::memory_order_relaxed);
    }
    auto result = co_await ReadBody(buf);
    deadline.store(saved_deadline, std::memory_order_relaxed);
    co_return result;
  }

 private:
  std::shared_ptr<Connection> Self() { return std::static_pointer_cast<Connection>(shared_from_this()); }

  void Enter(Phase next) {
    assert(LegalStep(phase_, next));
    phase_ = next;
  }

  bool ReadPending() const { return read_ == BackgroundRead::kPending || read_ == BackgroundRead::kStopping; }

  void SetDeadlineIn(Duration d) {
    deadline.store(d > Duration::zero() ? NowNanos() + d.count() : 0, std::memory_order_relaxed);
  }

  // Close() ends the request contexts before its ForceClose reaches this strand, so a handler can return,
  // or write, in between; once the server is closed nothing more goes out and the socket is closed here.
  bool CutOff() {
    if (!server_->closed.load()) return false;
    Abort();
    return true;
  }

  // Closes the socket: every pending operation on it ends with an error, and the request context ends.
  void Abort() {
    if (cancel_req_) cancel_req_();
    cancel_conn_();
    if (!stream_) return;
    error_code ignored;
    Lowest(*stream_).close(ignored);
  }

  void ResetForRequest() {
    req_.method.clear();
    req_.target.clear();
    req_.scheme.clear();
    req_.path.clear();
    req_.raw_path.clear();
    req_.raw_query.clear();
    req_.host.clear();
    req_.headers.Clear();
    req_.body = Body();
    req_.route.Clear();
    resp_headers_.Clear();
    status_ = 0;
    head_sent_ = false;
    chunked_ = false;
    close_after_ = false;
    is_head_ = false;
    expect_continue_ = false;
    continue_sent_ = false;
    body_limit_hit_ = false;
    body_malformed_ = false;
    declared_.reset();
    written_ = 0;
    body_err_ = Error();
    body_buf_.clear();
    out_.clear();
    read_deadline_ = 0;
  }

  // Serves one request; false when the connection must close afterwards.
  asio::awaitable<bool> ServeOne(bool first) {
    ResetForRequest();

    // Bytes of the next request are here already (pipelined behind the last one): the background read
    // must not write into the buffer while they are parsed.
    if (in_.size() > 0 && ReadPending()) co_await StopReading();
    // Wait for the first byte of the request: the idle phase, which a graceful shutdown may cut short. The
    // read is usually under way already, started when the last request's head was in.
    if (in_.size() == 0) {
      if (read_ == BackgroundRead::kFailed) co_return false;
      if (server_->shutting_down.load(std::memory_order_relaxed)) co_return false;
      Enter(Phase::kIdle);
      SetDeadlineIn(first ? opts_.read_header_timeout : opts_.idle_timeout);
      StartReading();
      error_code ec;
      if (ReadPending()) {
        std::tie(ec) = co_await ReadFinished();
      } else if (read_ == BackgroundRead::kFailed) {
        ec = asio::error::eof;
      }
      if (ec || in_.size() == 0) co_return false;
    }
    Enter(Phase::kHead);
    const int64_t start = NowNanos();
    SetDeadlineIn(opts_.read_header_timeout);
    if (opts_.read_timeout > Duration::zero()) {
      read_deadline_ = start + opts_.read_timeout.count();
      if (read_deadline_ < deadline.load(std::memory_order_relaxed)) deadline.store(read_deadline_);
    }

    parser_.emplace(&req_);
    parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(opts_.max_header_bytes, UINT32_MAX)));
    if (opts_.max_body_bytes > 0) {
      parser_->body_limit(opts_.max_body_bytes);
    } else {
      parser_->body_limit(boost::none);
    }
    for (;;) {
      const HeadStep step = ParseHead(*parser_, in_);
      if (step.kind == HeadStep::Kind::kDone) break;
      if (step.kind == HeadStep::Kind::kFail) {
        co_await SendPlainError(step.status, "");
        co_return false;
      }
      auto [ec, n] = co_await stream_->async_read_some(in_.prepare(kReadChunk), kTuple);
      if (ec) co_return false;  // gone, or cut off by the header deadline: nothing to answer
      in_.commit(n);
    }

    HeadCheck check = FinishRequestHead(req_);
    if (check.status == 0 && check.chunked != parser_->chunked()) {
      check = {.status = 400, .reason = "unsupported transfer encoding"};
    }
    if (check.status != 0) {
      co_await SendPlainError(check.status, check.reason);
      co_return false;
    }

    // The head is in: from here the write deadline (if any) runs, and reads re-arm the read deadline.
    SetDeadlineIn(opts_.write_timeout);
    parser_->eager(true);
    const bool has_body = !parser_->is_done();
    std::optional<uint64_t> length;
    if (auto cl = parser_->content_length()) length = *cl;
    req_.body = has_body ? Body::Borrowed(this, length) : Body();
    req_.remote_addr = remote_;
    req_.tls = std::is_same_v<Stream, TlsStream>;
    is_head_ = req_.method == "HEAD";
    keep_alive_ = parser_->keep_alive();
    expect_continue_ =
        has_body && req_.proto_minor >= 1 && EqualFold(req_.headers.Get("Expect"), "100-continue");
    std::tie(req_.ctx, cancel_req_) = WithCancel(conn_ctx_);
    Enter(Phase::kHandler);
    // Nothing more to read of this request: a hang-up of the client is what a read would see now. Most
    // handlers answer long before the sweeper sets that read up; see StartReading.
    if (!has_body) unwatched_since.store(start, std::memory_order_relaxed);

    bool failed = false;
    try {
      co_await opts_.handler(*this, req_);
    } catch (const std::exception& e) {
      failed = true;
      server_->ReportError(
          fmt::format("http: handler for {} {} failed: {}", req_.method, req_.path, e.what()));
    } catch (...) {
      failed = true;
      server_->ReportError(fmt::format("http: handler for {} {} failed", req_.method, req_.path));
    }
    unwatched_since.store(0, std::memory_order_relaxed);
    if (phase_ == Phase::kHijacked) {
      cancel_req_();
      co_return false;
    }
    Enter(Phase::kFinishing);
    cancel_req_();
    cancel_req_ = nullptr;
    if (CutOff() || !stream_ || !Lowest(*stream_).is_open()) co_return false;

    if (failed) {
      close_after_ = true;
      if (!head_sent_) {
        // Nothing went out yet: replace whatever the handler prepared with a plain 500.
        co_await SendPlainError(500, "");
        co_return false;
      }
    } else if (body_limit_hit_ && !head_sent_ && status_ == 0) {
      co_await SendPlainError(413, "");
      co_return false;
    } else if (body_malformed_ && !head_sent_ && status_ == 0) {
      co_await SendPlainError(400, "malformed request body");
      co_return false;
    }
    if (FinishResponse()) {
      // Sent in place when the socket takes it all, as it mostly does; SendOut's coroutine only if not.
      size_t sent = 0;
      Error ignored;  // recorded in write_err_
      if (!TrySendOut(sent, ignored)) {
        Error rest = co_await SendRest(sent);  // recorded in write_err_ too
        rest.IgnoreError();
      }
    }
    if (write_err_ || close_after_ || !keep_alive_ || client_gone_) co_return false;
    if (server_->shutting_down.load(std::memory_order_relaxed)) co_return false;
    // (Only when something is left: the call's frame holds a buffer of its own.)
    if (parser_ && !parser_->is_done()) co_return co_await DiscardBody();
    co_return true;
  }

  // Reads and drops what the handler left of the request body, if it is small, so the connection can
  // serve the next request; false when the connection must close instead.
  asio::awaitable<bool> DiscardBody() {
    if (!parser_ || parser_->is_done()) co_return true;
    if (body_err_) co_return false;
    if (expect_continue_ && !continue_sent_) co_return false;  // the client is still waiting to send it
    if (auto cl = parser_->content_length(); cl && *cl > kMaxDiscard) co_return false;
    SetDeadlineIn(opts_.read_timeout > Duration::zero() ? opts_.read_timeout : opts_.read_header_timeout);
    std::array<char, 8192> sink;
    uint64_t dropped = 0;
    while (!parser_->is_done()) {
      auto n = co_await ReadBody(std::span<char>(sink));
      if (!n.ok() || *n == 0) break;
      dropped += *n;
      if (dropped > kMaxDiscard) co_return false;
    }
    co_return parser_->is_done() && !body_err_;
  }

  asio::awaitable<Result<size_t>> ReadBody(std::span<char> buf) {
    for (;;) {
      const BodyStep step = ParseBody(*parser_, in_, buf, opts_.max_header_bytes);
      if (step.kind == BodyStep::Kind::kTooLarge) {
        body_limit_hit_ = true;
        co_return FailBody(BodyTooLarge());
      }
      if (step.kind == BodyStep::Kind::kMalformed) co_return FailMalformed(step.error.message());
      if (step.kind == BodyStep::Kind::kBytes) {
        if (parser_->is_done()) {
          if (phase_ == Phase::kHandler) {
            unwatched_since.store(NowNanos(), std::memory_order_relaxed);
          } else {
            StartReading();
          }
        }
        co_return step.n;
      }
      // Between the body's bytes the idle limit runs, within the phase's own deadline.
      const int64_t phase_deadline = deadline.load(std::memory_order_relaxed);
      if (opts_.read_body_idle_timeout > Duration::zero()) {
        const int64_t idle = NowNanos() + opts_.read_body_idle_timeout.count();
        if (phase_deadline == 0 || idle < phase_deadline) deadline.store(idle, std::memory_order_relaxed);
      }
      auto [ec, n] = co_await stream_->async_read_some(in_.prepare(kReadChunk), kTuple);
      deadline.store(phase_deadline, std::memory_order_relaxed);
      if (ec) {
        if (IsEof(ec)) {
          client_gone_ = true;
          if (cancel_req_) cancel_req_();
          co_return FailBody(New("unexpected EOF"));
        }
        if (timed_out_) co_return FailBody(MakeNetOpError("read", "tcp", remote_, ec, true));
        co_return FailBody(MakeNetOpError("read", "tcp", remote_, ec));
      }
      in_.commit(n);
    }
  }

  Error FailBody(Error err) {
    body_err_ = err;
    close_after_ = true;
    return err;
  }

  // The client broke the body's framing: 400 unless the handler answered.
  Error FailMalformed(std::string_view what) {
    body_malformed_ = true;
    return FailBody(Errorf("{}: {}", MalformedRequestBody(), what));
  }

  // The background read: from the end of a request until the next request's first bytes, one read stays
  // posted on the socket; it is the read the idle connection waits on, so the common case costs one read
  // per request and nothing to cancel. While a handler runs, the sweeper sets it up (WatchClient) for a
  // handler that takes longer than a sweep: it then notices the client hanging up (and keeps pipelined
  // bytes for the next request).
  //
  // Asio tries a read at once before it waits for the socket, and right after an answer the next request
  // is seldom there yet: one system call per request for nothing. Unless `deferred` is false, the read is
  // issued behind the work already queued on this thread instead; under load the client has sent its next
  // request (or hung up) by then, and the first try finds it.
  void StartReading(bool deferred = true) {
    if (read_ != BackgroundRead::kNone || client_gone_ || !stream_) return;
    if (phase_ == Phase::kHandler && in_.size() >= opts_.max_header_bytes) return;
    read_ = BackgroundRead::kPending;
    if (std::is_same_v<Stream, PlainStream> && deferred) {
      asio::post(strand_, IssueRead{ReadDone{Self()}});
    } else {
      stream_->async_read_some(in_.prepare(kIdleReadChunk), ReadDone{Self()});
    }
  }

  // Completion of the background read; `self` keeps the connection alive until it ran. When it is
  // dropped unrun (the io_context going away), it lets go of a coroutine waiting for it, which would
  // otherwise keep the connection, and so itself, alive.
  struct ReadDone {
    std::shared_ptr<Connection> self;
    ReadDone(std::shared_ptr<Connection> s) : self(std::move(s)) {}
    ReadDone(ReadDone&&) = default;
    ~ReadDone() {
      if (self) self->read_waiter_.Drop();
    }
    void operator()(error_code ec, size_t n) { std::exchange(self, nullptr)->OnRead(ec, n); }
  };

  // Issues the background read posted by StartReading; its completion is `done`, which also covers the
  // case of the post being dropped unrun. The post was made so that this first try finds the bytes, so
  // the try is made here and its result handed on at once: through the socket's asynchronous read, a
  // successful try would go round the queue once more before `done` ran. Only when nothing is there yet
  // does the read wait on the socket.
  struct IssueRead {
    ReadDone done;
    void operator()() {
      Connection& conn = *done.self;
      if (conn.read_ == BackgroundRead::kStopping || !conn.stream_) {
        done(asio::error::operation_aborted, 0);
        return;
      }
      const asio::mutable_buffer buf = conn.in_.prepare(kIdleReadChunk);
      if constexpr (std::is_same_v<Stream, PlainStream>) {
        const auto [ec, n] = conn.stream_->ReadNow(buf);
        if (!WouldBlock(ec)) {
          done(ec, n);
          return;
        }
      }
      conn.stream_->async_read_some(buf, std::move(done));
    }
  };

  void OnRead(error_code ec, size_t n) {
    in_.commit(n);
    const bool stopping = read_ == BackgroundRead::kStopping;
    read_ = BackgroundRead::kNone;
    if (!stopping) {
      if (phase_ == Phase::kHandler) {
        if (!ec) {
          StartReading();
          return;
        }
        if (ec != asio::error::operation_aborted) {
          client_gone_ = true;
          keep_alive_ = false;
          if (cancel_req_) cancel_req_();
        }
      }
      // Between requests a failed read ends the connection: the next request never comes.
      if (ec) read_ = BackgroundRead::kFailed;
    }
    if (read_waiter_) read_waiter_.Resume(ec);
  }

  // Waits for the background read to finish; returns its error. Returns at once when none is pending.
  asio::awaitable<error_code> WaitRead() {
    if (!ReadPending()) {
      co_return read_ == BackgroundRead::kFailed ? error_code(asio::error::eof) : error_code();
    }
    auto [ec] = co_await ReadFinished();
    co_return ec;
  }

  // The wait for the pending background read, awaited in place by the caller (no coroutine of its own).
  auto ReadFinished() {
    return asio::async_initiate<decltype(kTuple), void(error_code)>(
        [this](auto handler) { read_waiter_.Park(std::move(handler)); }, kTuple);
  }

  // Cancels the background read and waits for it, keeping what it read.
  asio::awaitable<void> StopReading() {
    if (!ReadPending()) co_return;
    read_ = BackgroundRead::kStopping;
    error_code ignored;
    if (stream_) Lowest(*stream_).cancel(ignored);
    co_await WaitRead();  // its completion left the read kNone
  }

  // Writes all of `buffers`. On a plain socket the bytes go out at once when the socket takes them (the
  // usual case), without an asynchronous operation and its trip through the scheduler.
  template <class Buffers>
  asio::awaitable<error_code> WriteAll(const Buffers& buffers) {
    size_t done = 0;
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      error_code ec;
      done = stream_->WriteNow(buffers, ec);
      if (ec) co_return ec;
      if (done == asio::buffer_size(buffers)) co_return error_code();
    }
    beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(done);
    auto [ec, n] = co_await asio::async_write(*stream_, rest, kTuple);
    co_return ec;
  }

  std::optional<uint64_t> DeclaredLength() const {
    if (const std::string* v = resp_headers_.Find("Content-Length")) return ParseLength(*v);
    return std::nullopt;
  }

  // Writes the status line and header fields into `out_` and fixes the body framing. `final`: the handler
  // is done, so everything it wrote is in `body_buf_` and an exact length can be sent.
  void CommitHead(bool final) {
    head_sent_ = true;
    out_.clear();
    const HeadFraming framing =
        EncodeHead(resp_headers_,
                   {.status = status_ ? status_ : 200,
                    .proto_minor = req_.proto_minor,
                    .is_head = is_head_,
                    .final = final,
                    .written = written_,
                    .close = close_after_ || server_->shutting_down.load(std::memory_order_relaxed),
                    .keep_alive = keep_alive_ && !client_gone_},
                   out_);
    chunked_ = framing.chunked;
    close_after_ = framing.close;
    declared_ = framing.declared;
  }

  void AppendBody(std::string_view data) {
    if (!is_head_) AppendBodyPart(out_, data, chunked_);
  }

  asio::awaitable<Error> SendOut() {
    size_t sent = 0;
    Error err;
    if (TrySendOut(sent, err)) co_return err;
    co_return co_await SendRest(sent);
  }

  // The start of SendOut, without a coroutine: on a plain socket `out_` mostly goes out at once. True when
  // that ended the send (`err` set if it failed); otherwise `sent` bytes are out and SendRest writes the
  // rest.
  bool TrySendOut(size_t& sent, Error& err) {
    sent = 0;
    if (out_.empty()) return true;
    if (!stream_) {
      err = ErrHijacked();
      return true;
    }
    if (CutOff()) {
      out_.clear();
      err = FailWrite(asio::error::operation_aborted);
      return true;
    }
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      error_code ec;
      sent = stream_->WriteNow(asio::buffer(out_), ec);
      if (ec) {
        out_.clear();
        err = FailWrite(ec);
        return true;
      }
      if (sent == out_.size()) {
        out_.clear();
        return true;
      }
    }
    return false;
  }

  asio::awaitable<Error> SendRest(size_t sent) {
    auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(out_) + sent, kTuple);
    out_.clear();
    if (ec) co_return FailWrite(ec);
    co_return Error();
  }

  asio::awaitable<Error> SendDirect(std::string_view data) {
    if (!stream_) co_return ErrHijacked();
    if (CutOff()) {
      out_.clear();
      co_return FailWrite(asio::error::operation_aborted);
    }
    char prefix[24];
    size_t prefix_len = 0;
    if (chunked_) {
      auto [end, ec] = std::to_chars(prefix, prefix + 20, data.size(), 16);
      end[0] = '\r';
      end[1] = '\n';
      prefix_len = static_cast<size_t>(end + 2 - prefix);
    }
    std::array<asio::const_buffer, 4> bufs = {asio::buffer(out_), asio::buffer(prefix, prefix_len),
                                              asio::buffer(data.data(), data.size()),
                                              asio::buffer("\r\n", chunked_ ? 2 : 0)};
    const error_code ec = co_await WriteAll(bufs);
    out_.clear();
    if (ec) co_return FailWrite(ec);
    co_return Error();
  }

  Error FailWrite(const error_code& ec) {
    write_err_ = MakeNetOpError("write", "tcp", remote_, ec, timed_out_);
    close_after_ = true;
    if (cancel_req_) cancel_req_();
    return write_err_;
  }

  // Puts what is left of the answer into `out_`: the head, if it has not gone out, with the buffered
  // body, or the end of a chunked body. False when a write already failed and nothing more goes out.
  bool FinishResponse() {
    if (write_err_) return false;
    if (!head_sent_) {
      if (status_ == 0) status_ = 200;
      CommitHead(true);
      AppendBody(body_buf_);
      body_buf_.clear();
    }
    // (A finished answer is chunked only when it carries codings, or when its head went out earlier.)
    if (chunked_ && !is_head_) out_.append("0\r\n\r\n");
    if (declared_ && written_ < *declared_ && BodyAllowed(status_) && !is_head_) close_after_ = true;
    if (status_ == 101) close_after_ = true;  // switched protocols without taking the connection over
    return true;
  }

  // An answer the server makes itself (bad requests, limits, handler failures); the connection closes.
  asio::awaitable<void> SendPlainError(int status, std::string_view reason) {
    std::string body = fmt::format("{} {}", status, StatusText(status));
    if (!reason.empty()) fmt::format_to(std::back_inserter(body), ": {}", reason);
    out_.clear();
    AppendStatusLine(out_, 1, status);
    out_.append("Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ");
    AppendNumber(out_, body.size());
    out_.append("\r\n\r\n");
    out_.append(body);
    SetDeadlineIn(opts_.write_timeout > Duration::zero() ? opts_.write_timeout : opts_.read_header_timeout);
    // The connection closes after this answer whether or not it got out.
    Error sent = co_await SendOut();
    sent.IgnoreError();
  }

  // Half-closes, then waits briefly for the client to hang up, so that what it may still be sending does
  // not make the kernel reset the connection before the answer was read.
  asio::awaitable<void> CloseGracefully() {
    if (!stream_ || !Lowest(*stream_).is_open() || CutOff()) co_return;
    SetDeadlineIn(std::min<Duration>(kLinger, opts_.read_header_timeout));
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      co_await stream_->async_shutdown(kTuple);
    } else {
      error_code ignored;
      Lowest(*stream_).shutdown(tcp::socket::shutdown_send, ignored);
      std::array<char, 4096> sink;
      for (uint64_t total = 0; total < kMaxDiscard;) {
        auto [ec, n] = co_await stream_->async_read_some(asio::buffer(sink), kTuple);
        if (ec) break;
        total += n;
      }
    }
    deadline.store(0);
    Abort();
  }

  std::shared_ptr<Server::State> server_;
  const ServerOptions& opts_;
  std::unique_ptr<Stream> stream_;
  asio::any_io_executor strand_;
  std::string remote_;
  Context conn_ctx_;
  CancelFunc cancel_conn_;
  CancelFunc cancel_req_;

  beast::flat_buffer in_;
  std::optional<RequestParser> parser_;
  Request req_;
  Phase phase_ = Phase::kStarting;
  bool timed_out_ = false;
  bool keep_alive_ = true;
  bool client_gone_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool body_limit_hit_ = false;
  bool body_malformed_ = false;
  int64_t read_deadline_ = 0;
  Error body_err_;

  BackgroundRead read_ = BackgroundRead::kNone;
  ReadWaiter read_waiter_;

  Headers resp_headers_;
  int status_ = 0;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
  bool is_head_ = false;
  std::optional<uint64_t> declared_;
  uint64_t written_ = 0;
  Error write_err_;
  std::string body_buf_;
  std::string out_;
};

template <class Stream>
void Start(std::shared_ptr<Server::State> server, size_t listener, std::unique_ptr<Stream> stream) {
  auto conn = std::make_shared<Connection<Stream>>(server, std::move(stream));
  conn->listener = listener;
  server->Register(conn.get());
  if (server->closed.load()) conn->ForceClose();
  asio::co_spawn(
      conn->executor(), [conn]() -> asio::awaitable<void> { co_await conn->Run(); }, asio::detached);
}

}  // namespace

void StartPlainConnection(std::shared_ptr<Server::State> server, size_t listener, tcp::socket socket) {
  Start(server, listener, std::make_unique<PlainStream>(std::move(socket)));
}

void StartTlsConnection(std::shared_ptr<Server::State> server, size_t listener, tcp::socket socket) {
  auto& ssl = *server->ssl;
  Start(server, listener, std::make_unique<TlsStream>(std::move(socket), ssl));
}

}  // namespace quarvel::http::internal
