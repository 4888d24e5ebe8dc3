// Every socket operation of an exchange runs on one serial executor, the exchange's: the caller's own
// strand when it runs on one (a server connection proxying a request: no hop to another strand or thread),
// otherwise a strand of the connection's own, reached from coroutines spawned there. The context's end and
// the time limits post an abort to that executor, which closes the socket and so ends whatever is pending
// without racing the operation itself. Each exchange has a generation number; ending the exchange bumps it
// under a small lock, so an abort that arrives late finds nothing to do, and the connection can go back to
// the pool at once. The request body is read where the caller runs (its source may belong to a server
// connection with a strand of its own); only the writes hop over when the exchange runs elsewhere. Parser
// and buffer state is touched by whoever holds the connection, one holder at a time.
#include "lib/http/client/client.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <charconv>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/core/asio_context.h"
#include "lib/core/net_error.h"
#include "lib/core/strconv.h"
#include "lib/core/thread_annotations.h"
#include "lib/http/client/response_parser.h"
#include "lib/http/hosts_file.h"
#include "lib/http/socket.h"
#include "lib/http/url.h"

namespace quarvel::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using client_internal::ResponseParser;
using client_internal::ValidFieldText;
using client_internal::ValidTokenText;
using internal::Socket;
using internal::WouldBlock;

// Asynchronous operations awaited in place: unlike use_awaitable, deferred needs no coroutine frame of its
// own for each operation.
constexpr auto kTuple = asio::as_tuple(asio::deferred);
constexpr size_t kReadChunk = 16 * 1024;
// The first part of a request body goes out with the head; a body that fits is sent in one write and can
// be sent again on a replacement connection.
constexpr size_t kFirstBodyPart = 64 * 1024;
constexpr size_t kBodyPart = 64 * 1024;
// Idle connections older than this are checked before reuse (see Pool::Take).
constexpr auto kProbeAfter = std::chrono::seconds(1);
// Emptied idle lists the pool keeps for their peers while it has no more lists than this.
constexpr size_t kEmptyListsKept = 64;

// Resumes the awaiting coroutine, which runs on `ex`, once the work already queued there has run. Posting
// the coroutine itself (asio::post with deferred) would wrap its handler, which names the coroutine's
// executor, in a dispatcher that hands it on once more when it comes out of the queue; a plain function
// posted to the same executor calls it in place.
auto YieldTo(const asio::any_io_executor& ex) {
  return asio::async_initiate<decltype(asio::deferred), void()>(
      [ex](auto handler) { asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); }); },
      asio::deferred);
}

enum class Abort : int { kNone, kContext, kConnectTimeout, kTlsTimeout, kHeaderTimeout };

bool IsEof(const error_code& ec) { return ec == asio::error::eof || ec == ssl::error::stream_truncated; }

bool IsIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string EndpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6() && !addr.to_v6().is_v4_mapped())
    return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

bool ValidToken(std::string_view s) { return ValidTokenText(s.data(), s.data() + s.size()); }

bool ValidFieldValue(std::string_view v) { return ValidFieldText(v.data(), v.data() + v.size()); }

bool ValidTarget(std::string_view t) {
  if (t.empty()) return false;
  for (char ch : t) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Whether a "Connection" field of `h` lists "close".
bool ConnectionClose(const Headers& h) {
  for (const Headers::Field& f : h) {
    if (EqualFold(f.name, "Connection") && HeaderHasToken(f.value, "close")) return true;
  }
  return false;
}

// Requests that may be sent twice without changing their effect.
bool Idempotent(const Request& req) {
  const std::string_view m = req.method;
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" || req.headers.Has("Idempotency-Key") ||
         req.headers.Has("X-Idempotency-Key");
}

// Where a request goes.
struct Target {
  std::string scheme;
  std::string host;  // name or address, no brackets
  std::string port;
  std::string authority;  // "host:port", "[v6]:port"
  std::optional<ProxyURL> proxy;
  std::string key;      // of the pool
  size_t key_hash = 0;  // std::hash of `key`, made once
  // Where connections go: the target or its proxy. Looked at once, here: an address needs no lookup.
  std::string dial_host;
  std::string dial_port;
  std::string dial_addr;                 // "host:port", for messages
  std::optional<tcp::endpoint> dial_ep;  // when dial_host is an address
};

void AppendChunkHeader(std::string& out, size_t n) {
  char hex[20];
  auto [end, ec] = std::to_chars(hex, hex + sizeof(hex), n, 16);
  out.append(hex, end);
  out.append("\r\n");
}

}  // namespace

namespace client_internal {

class Pool;
class Conn;

// A pool key with its hash, made once per target rather than on every lookup.
struct PoolKey {
  std::string text;
  size_t hash = 0;
};
struct PoolKeyRef {
  std::string_view text;
  size_t hash = 0;
};
struct PoolKeyHash {
  using is_transparent = void;
  size_t operator()(const PoolKey& k) const { return k.hash; }
  size_t operator()(const PoolKeyRef& k) const { return k.hash; }
};
struct PoolKeyEq {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return a.hash == b.hash && std::string_view(a.text) == std::string_view(b.text);
  }
};

// The time limits of the client's exchanges (connect, TLS handshake, response head), on its clock. One
// clock timer at a time, set for the earliest limit: a limit that ends later than that one (the usual
// case, every limit of a kind having the same length) costs a short lock and no timer of its own, which
// on the real clock would wake its thread for every connection. Thread-safe.
class Deadlines final : public std::enable_shared_from_this<Deadlines> {
 public:
  struct Key {
    MonoTime at;
    uint64_t id = 0;
    auto operator<=>(const Key&) const = default;
  };
  explicit Deadlines(ClockPtr clock) : clock_(std::move(clock)) {}

  // Aborts exchange `gen` of `conn` for `why` at time `at` of the clock (at once when that has passed),
  // unless Cancel(key) came first.
  Key Add(MonoTime at, std::weak_ptr<Conn> conn, uint64_t gen, Abort why) {
    TimerPtr stale;
    Key key;
    {
      MutexLock lock(mu_);
      key = Key{at, ++next_id_};
      entries_.emplace(key, Entry{std::move(conn), gen, why});
      if (!timer_ || key.at < armed_at_) stale = ArmLocked(key.at);
    }
    if (stale) stale->Stop();
    return key;
  }

  void Cancel(const Key& key) {
    MutexLock lock(mu_);
    entries_.erase(key);
  }

 private:
  struct Entry {
    std::weak_ptr<Conn> conn;
    uint64_t gen;
    Abort why;
  };

  // Sets the timer for `at`; returns the one it replaces.
  TimerPtr ArmLocked(MonoTime at) REQUIRES(mu_) {
    TimerPtr old = std::move(timer_);
    armed_at_ = at;
    timer_ = clock_->AfterFunc(at - clock_->Monotonic(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Fire();
    });
    return old;
  }

  void Fire();

  const ClockPtr clock_;
  Mutex mu_;
  std::map<Key, Entry> entries_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
  TimerPtr timer_ GUARDED_BY(mu_);
  MonoTime armed_at_ GUARDED_BY(mu_){};
};

// What connections share with the client. Connections keep it alive as long as they live, so the TLS
// context outlives every stream made of it.
struct Shared {
  asio::any_io_executor executor;
  ClientOptions options;
  std::shared_ptr<ssl::context> ssl;
  std::shared_ptr<Pool> pool;
  std::shared_ptr<Deadlines> deadlines;
};

// One connection to a peer (or through a proxy).
class Conn final : public std::enable_shared_from_this<Conn> {
 public:
  // One step of an exchange: the connect, or a write (the request's head, a part of its body) followed,
  // after the last one, by the read of the response head.
  struct Step {
    const Target* dial = nullptr;  // a dial step does nothing else
    Duration connect_timeout{0};
    std::array<asio::const_buffer, 2> out{};  // the first `parts` of them
    size_t parts = 0;
    size_t sent = 0;    // of `out`, by StartStep
    bool rest = false;  // StartStep left some of `out` to write
    Response* head = nullptr;
    bool head_request = false;

    void Send(asio::const_buffer b) { out[parts++] = b; }
    std::span<const asio::const_buffer> Out() const { return {out.data(), parts}; }
  };

  Conn(std::shared_ptr<const Shared> shared, std::shared_ptr<const Target> target)
      : shared_(std::move(shared)), socket_(shared_->executor), target_(std::move(target)) {}

  PoolKeyRef key() const { return {target_->key, target_->key_hash}; }
  // The serial executor the current exchange's socket operations run on.
  const asio::any_io_executor& executor() const { return HolderExec(); }

  // --- For the holder of the connection.

  // Starts an exchange under `ctx` whose operations run on `caller` when that is a serial executor (a
  // strand, or a context one thread runs), else on a strand of the connection's own; returns its generation,
  // which aborts name.
  uint64_t Begin(const Context& ctx, const asio::any_io_executor& caller) {
    ctx_ = ctx;
    abort_.store(static_cast<int>(Abort::kNone));
    written_ = 0;
    got_bytes_ = false;
    // The lock is taken only when exec_ changes (a pooled connection mostly serves the same executor
    // again).
    if (HolderExec() == caller) return HolderGen();
    const bool serial = IsSerialExecutor(caller);
    if (!serial && own_strand_ && HolderExec() == *own_strand_) return HolderGen();
    MutexLock lock(exchange_mu_);
    if (serial) {
      exec_ = caller;
    } else {
      if (!own_strand_) own_strand_ = asio::make_strand(shared_->executor);
      exec_ = *own_strand_;
    }
    return gen_;
  }

  // From any thread: ends the exchange of generation `gen` (if it is still the current one) by closing
  // the connection; what is pending fails and reports `why`.
  void PostAbort(uint64_t gen, Abort why) {
    asio::any_io_executor exec;
    {
      MutexLock lock(exchange_mu_);
      if (gen_ != gen) return;
      exec = exec_;
    }
    asio::post(exec, [self = shared_from_this(), gen, why] {
      MutexLock lock(self->exchange_mu_);
      if (self->gen_ != gen) return;
      int none = static_cast<int>(Abort::kNone);
      self->abort_.compare_exchange_strong(none, static_cast<int>(why));
      if (self->resolver_) self->resolver_->cancel();
      self->CloseSocket();
    });
  }

  // Runs `op` on the exchange's executor: in place when the caller is on it, else by a hop there and back.
  template <class T>
  asio::awaitable<T> OnExchange(asio::awaitable<T> op) {
    const asio::any_io_executor& exec = HolderExec();
    if ((co_await asio::this_coro::executor) == exec) co_return co_await std::move(op);
    std::optional<T> out;  // (co_spawn wants a default-constructible result)
    co_await asio::co_spawn(
        exec, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::use_awaitable);
    co_return std::move(*out);
  }

  // Ends the exchange, with nothing pending on the connection: it goes back to the pool when `keep` and
  // nothing broke it, otherwise it is closed. Aborts of the exchange that come later find nothing to do.
  void Release(bool keep);

  // Hands the stream to the caller (after 101), out of reach of the exchange's aborts; registered with the
  // reactor from here on, for the caller's reads, writes and shutdown.
  void Detach() {
    SetWaitOptions();
    Register();
    MutexLock lock(exchange_mu_);
    ++gen_;
    ctx_ = Context();
  }

  // A step runs in two parts, so that the usual one costs no coroutine of its own: StartStep does what
  // can be done at once (the context's check, the write when the socket takes it all, as it mostly does),
  // and when that did not end the step, FinishStep gives the one operation that does the rest. Both on
  // the exchange's executor; Run chains them for a caller elsewhere, which hops there (OnExchange).

  // True when the step ended at once, with `err` set if it failed.
  bool StartStep(Step& step, Error& err) {
    if (ctx_.Done()) {
      err = ContextEndedError(ctx_);
      return true;
    }
    if (step.dial) return false;
    if (step.parts > 0) {
      step.rest = tls_ || !WriteNow(step.Out(), step.sent, err);
      if (step.rest) return false;
      if (err) return true;
    }
    return step.head == nullptr;
  }
  // The rest of a step StartStep did not end.
  asio::awaitable<Error> FinishStep(const Step& step) {
    if (step.dial) return Dial(*step.dial, step.connect_timeout);
    if (step.rest) return SendRest(step);
    return ReadHead(*step.head, step.head_request, shared_->options.response_header_timeout);
  }
  asio::awaitable<Error> Run(Step step) {
    Error err;
    if (!StartStep(step, err)) err = co_await FinishStep(step);
    co_return err;
  }

  // One read from the stream, TLS or plain, into `buf`; awaited in place, with no coroutine of its own.
  auto ReadRaw(asio::mutable_buffer buf) {
    SetWaitOptions();
    Register();
    return asio::async_initiate<decltype(kTuple), void(error_code, size_t)>(
        [this, buf](auto handler) {
          if (tls_) {
            tls_->async_read_some(buf, std::move(handler));
          } else {
            socket_.async_read_some(buf, std::move(handler));
          }
        },
        kTuple);
  }

  // Reads more of the response into the input buffer; 0 at the end of the stream. On the exchange's
  // executor.
  asio::awaitable<Result<size_t>> ReadSome() {
    auto [ec, n] = co_await ReadRaw(in_.prepare(kReadChunk));
    if (ec) {
      if (aborted() != Abort::kNone) co_return Fail("read", ec);
      if (IsEof(ec)) co_return size_t{0};
      co_return Fail("read", ec);
    }
    in_.commit(n);
    if (n > 0) got_bytes_ = true;
    co_return n;
  }

  // What a read of the plain socket finds now (as ReadSome: 0 at the end of the stream); nullopt when it
  // would wait, for TLS, and for a caller not on the exchange's executor, where an abort may close the
  // socket under it.
  std::optional<Result<size_t>> TryReadSome() {
    if (tls_ || !RunningOnExchange() || !IsOpen()) return std::nullopt;
    auto [ec, n] = socket_.ReadNow(in_.prepare(kReadChunk));
    if (WouldBlock(ec)) return std::nullopt;
    if (ec) {
      if (aborted() != Abort::kNone || !IsEof(ec)) return Result<size_t>(Fail("read", ec));
      return Result<size_t>(size_t{0});
    }
    in_.commit(n);
    got_bytes_ = true;
    return Result<size_t>(n);
  }

  // The stream as the caller's after a 101: reads and writes from the caller's coroutine.
  asio::awaitable<Result<size_t>> DirectRead(std::span<char> buf) {
    if (in_.size() > 0) {
      const size_t n = std::min(buf.size(), in_.size());
      std::memcpy(buf.data(), in_.data().data(), n);
      in_.consume(n);
      co_return n;
    }
    auto [ec, n] = co_await ReadRaw(asio::buffer(buf.data(), buf.size()));
    if (ec) {
      if (IsEof(ec)) co_return size_t{0};
      co_return MakeNetOpError("read", "tcp", peer(), ec);
    }
    co_return n;
  }
  asio::awaitable<Error> DirectWrite(std::string_view data) {
    error_code ec;
    size_t n = 0;
    if (tls_) {
      std::tie(ec, n) = co_await asio::async_write(*tls_, asio::buffer(data.data(), data.size()), kTuple);
    } else {
      std::tie(ec, n) = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), kTuple);
    }
    if (ec) co_return MakeNetOpError("write", "tcp", peer(), ec);
    co_return Error();
  }
  Error ShutdownSend() {
    error_code ec;
    Lowest().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return MakeNetOpError("shutdown", "tcp", peer(), ec);
    return Error();
  }

  // Closes the socket; only for a connection no operation is pending on (idle, or the caller's).
  void CloseNow() { CloseSocket(); }

  // An idle connection is still usable when the server has sent nothing on it: a readable socket means
  // it closed its side (or misbehaves).
  bool IdleUsable() {
    if (!IsOpen()) return false;
    pollfd p{};
    p.fd = Fd();
    p.events = POLLIN;
    return ::poll(&p, 1, 0) == 0;
  }

  Abort aborted() const { return static_cast<Abort>(abort_.load()); }
  size_t written() const { return written_; }
  bool got_bytes() const { return got_bytes_; }
  const Context& ctx() const { return ctx_; }
  beast::flat_buffer& in() { return in_; }
  ResponseParser& parser() { return *parser_; }
  // The peer's address for messages ("" before the connect); made when asked for, messages being rare.
  std::string peer() const { return peer_ep_ ? EndpointText(*peer_ep_) : std::string(); }

  // The error of a failed operation: what aborted it, if something did, else the system error.
  Error Fail(std::string_view op, const error_code& ec) const {
    switch (aborted()) {
      case Abort::kContext:
        return ContextEndedError(ctx_);
      case Abort::kConnectTimeout:
        return MakeNetOpError("dial", "tcp", target_->dial_addr, std::make_error_code(std::errc::timed_out),
                              true);
      case Abort::kTlsTimeout:
        return MakeTimeoutError("http: TLS handshake timeout");
      case Abort::kHeaderTimeout:
        return MakeTimeoutError("http: timeout awaiting response headers");
      case Abort::kNone:
        break;
    }
    return MakeNetOpError(std::string(op), "tcp", peer(), ec);
  }

 private:
  tcp::socket& Lowest() { return tls_ ? tls_->next_layer() : socket_.Lowest(); }

  // Whether this thread runs the exchange's serial executor now.
  bool RunningOnExchange() const {
    using IoExecutor = asio::io_context::executor_type;
    const asio::any_io_executor& exec = HolderExec();
    if (const auto* strand = exec.target<asio::strand<IoExecutor>>()) return strand->running_in_this_thread();
    if (const auto* strand = exec.target<asio::strand<asio::any_io_executor>>()) {
      return strand->running_in_this_thread();
    }
    if (const auto* io = exec.target<IoExecutor>())
      return IsSerialExecutor(exec) && io->running_in_this_thread();
    return false;
  }

  // A plain connection's descriptor stays out of the reactor until an operation has to wait on it (see
  // Socket): an exchange answered at once, the usual one under load, then costs no registration. A TLS
  // connection's socket has gone into its stream.
  bool IsOpen() { return tls_ ? tls_->next_layer().is_open() : socket_.IsOpen(); }
  int Fd() { return tls_ ? tls_->next_layer().native_handle() : socket_.Fd(); }
  void CloseSocket() {
    if (!tls_) {
      socket_.Close();
      return;
    }
    error_code ignored;
    tls_->next_layer().close(ignored);
  }
  void Register() { socket_.Register(); }

  // The current exchange's number.
  uint64_t Gen() {
    MutexLock lock(exchange_mu_);
    return gen_;
  }
  // The exchange's number and executor change only at the holder's hand (under exchange_mu_, for
  // PostAbort's reads from elsewhere), so the holder reads them without the lock.
  uint64_t HolderGen() const NO_THREAD_SAFETY_ANALYSIS { return gen_; }
  const asio::any_io_executor& HolderExec() const NO_THREAD_SAFETY_ANALYSIS { return exec_; }

  // A time limit of the current exchange; it ends with this object (or with Stop).
  class Limit {
   public:
    Limit() = default;
    // A limit `d` from now; none when `d` is not positive.
    Limit(Conn& conn, Duration d, Abort why) {
      if (d > Duration::zero()) StartAt(conn, conn.shared_->options.clock->Monotonic() + d, why);
    }
    ~Limit() { Stop(); }
    // Starts an unset limit for time `at` of the client's clock.
    void StartAt(Conn& conn, MonoTime at, Abort why) {
      if (deadlines_) return;
      deadlines_ = conn.shared_->deadlines.get();
      key_ = deadlines_->Add(at, conn.weak_from_this(), conn.Gen(), why);
    }
    Limit(const Limit&) = delete;
    Limit& operator=(const Limit&) = delete;
    void Stop() {
      if (deadlines_) std::exchange(deadlines_, nullptr)->Cancel(key_);
    }

   private:
    Deadlines* deadlines_ = nullptr;
    Deadlines::Key key_;
  };

  // A socket is non-blocking from the start: the connect then needs no switch of its own, and writes are
  // tried at once (see WriteNow). No delay and the TCP keep-alive probes only matter once the connection
  // waits: for a second write while the first may be unacknowledged (the only one Nagle's algorithm holds
  // back), for an answer that is not there at once, idle in the pool, or handed over. A plain connection
  // gets them then (SetWaitOptions), four system calls that an exchange answered at once, the usual one
  // with a fresh connection per request, never makes. A TLS connection (or a tunnel) writes and waits
  // from the start: it gets them before it connects.
  void SetSocketOptions() {
    wait_options_pending_ = true;
    SetWaitOptions();
  }

  void SetWaitOptions() {
    if (!wait_options_pending_) return;
    wait_options_pending_ = false;
    const int fd = Fd();
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    const auto keep_alive = shared_->options.tcp_keep_alive;
    if (keep_alive > Duration::zero()) {
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
      const int secs = static_cast<int>(
          std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(keep_alive).count()));
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs));
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs));
    }
  }

  // Connects to `target` within `connect_timeout` (see Socket::StartConnect). The time limit is set only
  // before the first step that waits (a name lookup, a connect still under way, a proxy tunnel), so a
  // connect through at once costs no limit at all.
  asio::awaitable<Error> Dial(const Target& target, Duration connect_timeout) {
    Limit limit;
    const bool limited = connect_timeout > Duration::zero();
    const MonoTime until = limited ? shared_->options.clock->Monotonic() + connect_timeout : MonoTime();
    auto start_limit = [&] {
      if (limited) limit.StartAt(*this, until, Abort::kConnectTimeout);
    };
    std::vector<tcp::endpoint> resolved;
    std::span<const tcp::endpoint> endpoints;
    if (target.dial_ep) {
      endpoints = std::span<const tcp::endpoint>(&*target.dial_ep, 1);
    } else if (auto named = LookupHostsFile(target.dial_host)) {
      // The file QUARVEL_HOSTS_FILE names (kubesim's Service names) comes before the system resolver.
      resolved.emplace_back(*named, static_cast<uint16_t>(std::stoi(target.dial_port)));
      endpoints = resolved;
    } else {
      start_limit();
      if (!resolver_) resolver_.emplace(shared_->executor);
      auto [rec, results] = co_await resolver_->async_resolve(target.dial_host, target.dial_port, kTuple);
      if (aborted() != Abort::kNone) co_return Fail("dial", rec);
      if (rec) {
        co_return MakeNetOpError("dial", "tcp", target.dial_addr, rec, false, "lookup " + target.dial_host);
      }
      for (const auto& r : results) resolved.push_back(r.endpoint());
      endpoints = resolved;
    }

    error_code last;
    tcp::endpoint last_ep;
    bool connected = false;
    // TLS and tunnels run on the reactor from the start; a plain connection joins it when it first waits.
    const bool plain = target.scheme != "https" && !target.proxy.has_value();
    for (const tcp::endpoint& ep : endpoints) {
      if (aborted() != Abort::kNone) break;
      last_ep = ep;
      last = socket_.Open(ep.protocol(), /*registered=*/!plain);
      if (last) continue;
      if (plain) {
        wait_options_pending_ = true;
      } else {
        SetSocketOptions();
      }
      switch (socket_.StartConnect(ep, last)) {
        case Socket::ConnectState::kConnected:
          connected = true;
          break;
        case Socket::ConnectState::kFailed:
          break;
        case Socket::ConnectState::kWaiting:
          start_limit();
          std::tie(last) = co_await socket_.Writable();
          if (!last) last = socket_.ConnectResult();
          connected = !last;
          break;
      }
      if (connected) {
        peer_ep_ = ep;
        break;
      }
    }
    if (!connected) {
      if (aborted() != Abort::kNone) co_return Fail("dial", last);
      co_return MakeNetOpError("dial", "tcp", EndpointText(last_ep), last, false, "connect");
    }
    if (target.proxy && target.scheme == "https") {
      start_limit();
      if (Error err = co_await Tunnel(target)) co_return err;
    }
    limit.Stop();
    if (target.scheme == "https") co_return co_await Handshake(target);
    co_return Error();
  }

  // Asks the proxy for a tunnel to the target; the TLS session then runs through it.
  asio::awaitable<Error> Tunnel(const Target& target) {
    std::string head = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target.authority);
    if (!target.proxy->authorization.empty()) {
      head += fmt::format("Proxy-Authorization: {}\r\n", target.proxy->authorization);
    }
    head += "\r\n";
    const std::array<asio::const_buffer, 1> out{asio::buffer(head)};
    if (Error err = co_await WriteRest(out, 0)) co_return err;
    Response resp;
    // The answer to CONNECT has no body, whatever its head says; the connect limit covers it.
    if (Error err = co_await ReadHead(resp, /*head_request=*/true, Duration::zero())) co_return err;
    parser_.reset();
    if (resp.status / 100 != 2) {
      co_return New(fmt::format("proxy CONNECT to {} refused: {}", target.authority, resp.status_text));
    }
    if (in_.size() > 0) co_return New(fmt::format("proxy CONNECT to {}: unexpected data", target.authority));
    got_bytes_ = false;
    written_ = 0;
    co_return Error();
  }

  asio::awaitable<Error> Handshake(const Target& target) {
    const TlsClientOptions& o = shared_->options.tls;
    tls_ = std::make_unique<ssl::stream<tcp::socket>>(socket_.Release(), *shared_->ssl);
    SSL* handle = tls_->native_handle();
    const std::string name = o.server_name.empty() ? target.host : o.server_name;
    const bool is_ip = IsIpLiteral(name);
    if (!is_ip) SSL_set_tlsext_host_name(handle, name.c_str());
    if (!o.insecure_skip_verify) {
      if (is_ip) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), name.c_str());
      } else {
        SSL_set1_host(handle, name.c_str());
      }
    }
    Limit limit(*this, shared_->options.tls_handshake_timeout, Abort::kTlsTimeout);
    auto [ec] = co_await tls_->async_handshake(ssl::stream_base::client, kTuple);
    if (!ec) co_return Error();
    if (aborted() != Abort::kNone) co_return Fail("tls", ec);
    const long verify = SSL_get_verify_result(handle);
    if (verify != X509_V_OK) {
      co_return MakeRequestError(RequestError::Kind::kCertificate,
                                 fmt::format("tls: failed to verify certificate for \"{}\": {}", name,
                                             X509_verify_cert_error_string(verify)));
    }
    co_return New(fmt::format("tls: handshake with {} failed: {}", peer(), ec.message()));
  }

  // Writes what the plain socket takes without waiting: it is non-blocking, so the request goes out at
  // once when the socket takes it (the usual case), without an asynchronous operation and its trip through
  // the scheduler. True when that ends the write, with `err` set when it failed; `sent` tells how much
  // went out.
  bool WriteNow(std::span<const asio::const_buffer> out, size_t& sent, Error& err) {
    if (written_ > 0) SetWaitOptions();
    error_code ec;
    sent = socket_.WriteNow(out, ec);
    written_ += sent;
    if (ec) {
      err = Fail("write", ec);
      return true;
    }
    return sent == asio::buffer_size(out);
  }

  // Writes `out` but for its first `sent` bytes, waiting as long as it takes.
  asio::awaitable<Error> WriteRest(std::span<const asio::const_buffer> out, size_t sent) {
    SetWaitOptions();
    beast::buffers_suffix<std::span<const asio::const_buffer>> rest(out);
    rest.consume(sent);
    error_code ec;
    size_t n = 0;
    if (tls_) {
      std::tie(ec, n) = co_await asio::async_write(*tls_, rest, kTuple);
    } else {
      Register();
      std::tie(ec, n) = co_await asio::async_write(socket_, rest, kTuple);
    }
    written_ += n;
    if (ec) co_return Fail("write", ec);
    co_return Error();
  }

  // The write of a step that the socket did not take at once, then the step's read of the head.
  asio::awaitable<Error> SendRest(Step step) {
    if (Error err = co_await WriteRest(step.Out(), step.sent)) co_return err;
    if (!step.head) co_return Error();
    co_return co_await ReadHead(*step.head, step.head_request, shared_->options.response_header_timeout);
  }

  asio::awaitable<Error> ReadHead(Response& resp, bool head_request, Duration timeout) {
    // The limit is set before the first wait: an answer there at once (the usual one under load) costs
    // none. It then counts from that wait, a moment after the request went out.
    Limit limit;
    auto start_limit = [&] {
      if (timeout > Duration::zero()) {
        limit.StartAt(*this, shared_->options.clock->Monotonic() + timeout, Abort::kHeaderTimeout);
      }
    };
    const size_t header_limit = shared_->options.max_response_header_bytes;
    // Asio tries a read at once, and right after the request went out the answer is hardly ever there:
    // the try fails, one wasted system call per exchange. Behind the work queued on this thread it
    // mostly finds the answer under load; idle, it runs at once. That try is then made here, and what it
    // finds parsed in place: through the socket's asynchronous read, bytes found at once would go round
    // the queue once more.
    bool try_now = false;
    if (!tls_ && in_.size() == 0) {
      const asio::any_io_executor here = co_await asio::this_coro::executor;
      co_await YieldTo(here);
      try_now = aborted() == Abort::kNone && IsOpen();
    }
    for (;;) {
      resp.headers.Clear();
      parser_.emplace(&resp);
      parser_->header_limit(header_limit);
      if (head_request) parser_->skip(true);
      for (;;) {
        size_t used = 0;
        if (in_.size() > 0) {
          error_code ec;
          used = parser_->put(in_.data(), ec);
          in_.consume(used);
          if (!ec && parser_->is_header_done()) break;
          if (ec == bhttp::error::header_limit) {
            co_return New(fmt::format("http: server response headers exceeded {} bytes", header_limit));
          }
          if (ec && ec != bhttp::error::need_more) {
            co_return New(fmt::format("http: malformed response from {}: {}", peer(), ec.message()));
          }
          if (!ec && used > 0) continue;
        }
        // As ReadSome, in place: the head mostly takes one read, with no coroutine of its own.
        error_code ec;
        size_t n = 0;
        if (std::exchange(try_now, false)) std::tie(ec, n) = socket_.ReadNow(in_.prepare(kReadChunk));
        if (n == 0 && (!ec || WouldBlock(ec))) {
          start_limit();
          std::tie(ec, n) = co_await ReadRaw(in_.prepare(kReadChunk));
        }
        if (ec && (aborted() != Abort::kNone || !IsEof(ec))) co_return Fail("read", ec);
        in_.commit(n);
        if (n == 0)
          co_return MakeNetOpError("read", "tcp", peer(), asio::error::make_error_code(asio::error::eof));
        got_bytes_ = true;
      }
      // Interim answers (100 Continue, 103 Early Hints) precede the real one.
      if (resp.status >= 100 && resp.status < 200 && resp.status != 101) continue;
      break;
    }
    co_return Error();
  }

  std::shared_ptr<const Shared> shared_;
  std::optional<asio::strand<asio::any_io_executor>> own_strand_;
  // The current exchange; aborts name the one they are for.
  Mutex exchange_mu_;
  asio::any_io_executor exec_ GUARDED_BY(exchange_mu_);  // set by Begin
  Socket socket_;                                        // until a TLS stream takes it over
  std::unique_ptr<ssl::stream<tcp::socket>> tls_;
  std::optional<tcp::resolver> resolver_;       // made for the first name lookup
  const std::shared_ptr<const Target> target_;  // what the connection is to
  std::optional<tcp::endpoint> peer_ep_;        // once connected

  uint64_t gen_ GUARDED_BY(exchange_mu_) = 0;
  std::atomic<int> abort_{static_cast<int>(Abort::kNone)};
  Context ctx_;
  size_t written_ = 0;
  bool got_bytes_ = false;
  bool wait_options_pending_ = false;  // see SetSocketOptions
  beast::flat_buffer in_;
  std::optional<ResponseParser> parser_;
};

// Idle connections by pool key, newest last. Thread-safe.
class Pool final : public std::enable_shared_from_this<Pool> {
 public:
  Pool(ClockPtr clock, size_t max_total, size_t max_per_key, Duration idle_timeout)
      : clock_(std::move(clock)),
        max_total_(max_total),
        max_per_key_(max_per_key),
        idle_timeout_(idle_timeout) {}

  // The newest idle connection for `key`, or null. A connection the server has closed (or sent something
  // on, like a parting 408) meanwhile is skipped. The check costs a system call; it is left out for
  // connections idle only briefly when the request is sent again on a new connection should a reused
  // one fail (`probe` false): under load a connection goes back to work within microseconds.
  std::shared_ptr<Conn> Take(PoolKeyRef key, bool probe) {
    for (;;) {
      std::shared_ptr<Conn> c;
      bool expired = false;
      bool check = probe;
      {
        MutexLock lock(mu_);
        auto it = idle_.find(key);
        if (it == idle_.end()) return nullptr;
        if (it->second.empty()) return nullptr;
        const MonoTime since = it->second.back().since;
        c = std::move(it->second.back().conn);
        it->second.pop_back();
        // An emptied list stays for the connection's return (no key copied, no node made then), unless
        // lists of many peers pile up.
        if (it->second.empty() && idle_.size() > kEmptyListsKept) idle_.erase(it);
        --total_;
        const MonoTime now = clock_->Monotonic();
        expired = Expired(since, now);
        check = check || now - since >= kProbeAfter;
      }
      if (!expired && (!check || c->IdleUsable())) return c;
      c->CloseNow();
    }
  }

  void Put(std::shared_ptr<Conn> c) {
    std::shared_ptr<Conn> evicted;
    {
      MutexLock lock(mu_);
      auto it = idle_.find(c->key());
      const size_t listed = it == idle_.end() ? 0 : it->second.size();
      if (closed_ || max_per_key_ == 0 || max_total_ == 0 || listed >= max_per_key_) {
        evicted = std::move(c);
      } else {
        if (total_ >= max_total_) {
          evicted = PopOldestLocked();
          it = idle_.find(c->key());  // the oldest may have been the last of this key's list
        }
        if (it == idle_.end()) {
          const PoolKeyRef key = c->key();
          it = idle_.emplace(PoolKey{std::string(key.text), key.hash}, std::vector<Idle>()).first;
        }
        it->second.push_back(Idle{std::move(c), clock_->Monotonic()});
        ++total_;
        ArmSweepLocked();
      }
    }
    if (evicted) evicted->CloseNow();
  }

  void CloseIdle(bool for_good) {
    std::vector<std::shared_ptr<Conn>> all;
    TimerPtr sweep;
    {
      MutexLock lock(mu_);
      if (for_good) closed_ = true;
      for (auto& [key, list] : idle_) {
        for (Idle& c : list) all.push_back(std::move(c.conn));
      }
      idle_.clear();
      total_ = 0;
      sweep = std::exchange(sweep_, nullptr);
    }
    if (sweep) sweep->Stop();
    for (auto& c : all) c->CloseNow();
  }

  size_t IdleCount() const {
    MutexLock lock(mu_);
    return total_;
  }

 private:
  // An idle connection and since when it has been idle.
  struct Idle {
    std::shared_ptr<Conn> conn;
    MonoTime since;
  };

  bool Expired(MonoTime since, MonoTime now) const {
    return idle_timeout_ > Duration::zero() && now - since >= idle_timeout_;
  }

  std::shared_ptr<Conn> PopOldestLocked() REQUIRES(mu_) {
    auto oldest = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->second.empty()) continue;
      if (oldest == idle_.end() || it->second.front().since < oldest->second.front().since) oldest = it;
    }
    if (oldest == idle_.end()) return nullptr;
    auto c = std::move(oldest->second.front().conn);
    oldest->second.erase(oldest->second.begin());
    if (oldest->second.empty()) idle_.erase(oldest);
    --total_;
    return c;
  }

  void ArmSweepLocked() REQUIRES(mu_) {
    if (sweep_ || idle_timeout_ <= Duration::zero()) return;
    MonoTime next = MonoTime::max();
    for (const auto& [key, list] : idle_) {
      for (const Idle& c : list) next = std::min(next, c.since + idle_timeout_);
    }
    if (next == MonoTime::max()) return;
    sweep_ = clock_->AfterFunc(next - clock_->Monotonic(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Sweep();
    });
  }

  void Sweep() {
    std::vector<std::shared_ptr<Conn>> expired;
    {
      MutexLock lock(mu_);
      sweep_.reset();
      const MonoTime now = clock_->Monotonic();
      for (auto it = idle_.begin(); it != idle_.end();) {
        auto& list = it->second;
        for (auto c = list.begin(); c != list.end();) {
          if (Expired(c->since, now)) {
            expired.push_back(std::move(c->conn));
            c = list.erase(c);
            --total_;
          } else {
            ++c;
          }
        }
        it = list.empty() ? idle_.erase(it) : std::next(it);
      }
      if (!closed_) ArmSweepLocked();
    }
    for (auto& c : expired) c->CloseNow();
  }

  const ClockPtr clock_;
  const size_t max_total_;
  const size_t max_per_key_;
  const Duration idle_timeout_;
  mutable Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::unordered_map<PoolKey, std::vector<Idle>, PoolKeyHash, PoolKeyEq> idle_ GUARDED_BY(mu_);
  size_t total_ GUARDED_BY(mu_) = 0;
  TimerPtr sweep_ GUARDED_BY(mu_);
};

void Deadlines::Fire() {
  std::vector<Entry> due;
  TimerPtr stale;
  {
    MutexLock lock(mu_);
    timer_.reset();
    const MonoTime now = clock_->Monotonic();
    while (!entries_.empty() && entries_.begin()->first.at <= now) {
      due.push_back(std::move(entries_.begin()->second));
      entries_.erase(entries_.begin());
    }
    if (!entries_.empty()) stale = ArmLocked(entries_.begin()->first.at);
  }
  for (Entry& e : due) {
    if (auto conn = e.conn.lock()) conn->PostAbort(e.gen, e.why);
  }
}

void Conn::Release(bool keep) {
  bool reuse = false;
  {
    MutexLock lock(exchange_mu_);
    ++gen_;
    reuse = keep && aborted() == Abort::kNone && IsOpen();
  }
  ctx_ = Context();
  parser_.reset();
  if (reuse) {
    SetWaitOptions();
    shared_->pool->Put(shared_from_this());
    return;
  }
  CloseNow();
}
}  // namespace client_internal

namespace {

using client_internal::Conn;
using client_internal::Shared;

// The response body, read from the connection on demand. Reading it to the end hands the connection
// back; dropping it earlier closes the connection.
class ResponseBody final : public BodySource {
 public:
  ResponseBody(std::shared_ptr<Conn> conn, Registration reg, bool close)
      : conn_(std::move(conn)), reg_(std::move(reg)), close_(close) {}
  ~ResponseBody() override { Finish(false); }

  asio::awaitable<Result<size_t>> Read(std::span<char> buf) override {
    if (err_) co_return err_;
    if (!conn_ || buf.empty()) co_return size_t{0};
    if (conn_->ctx().Done()) co_return Fail(ContextEndedError(conn_->ctx()));
    for (;;) {
      if (std::optional<Result<size_t>> got = FromBuffer(buf)) co_return std::move(*got);
      Result<size_t> n = co_await conn_->OnExchange(conn_->ReadSome());
      if (!n.ok()) co_return Fail(n.error());
      if (*n == 0) co_return AtEnd();
    }
  }

  std::optional<Result<size_t>> TryRead(std::span<char> buf) override {
    if (err_) return Result<size_t>(err_);
    if (!conn_ || buf.empty()) return Result<size_t>(size_t{0});
    if (conn_->ctx().Done()) return std::nullopt;  // Read tells
    for (;;) {
      if (std::optional<Result<size_t>> got = FromBuffer(buf)) return got;
      std::optional<Result<size_t>> n = conn_->TryReadSome();
      if (!n) return std::nullopt;
      if (!n->ok()) return Result<size_t>(Fail(n->error()));
      if (**n == 0) return AtEnd();
    }
  }

 private:
  // What the bytes already read give `buf`: body bytes, the end, or an error; nullopt when more must be
  // read from the connection.
  std::optional<Result<size_t>> FromBuffer(std::span<char> buf) {
    ResponseParser& parser = conn_->parser();
    beast::flat_buffer& in = conn_->in();
    parser.SetBodyTarget(buf);
    for (;;) {
      size_t used = 0;
      if (in.size() > 0) {
        error_code ec;
        used = parser.put(in.data(), ec);
        in.consume(used);
        if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) {
          return Result<size_t>(Fail(
              New(fmt::format("http: malformed response body from {}: {}", conn_->peer(), ec.message()))));
        }
      }
      if (parser.is_done()) {
        const size_t n = parser.filled();
        Finish(true);
        return Result<size_t>(n);
      }
      if (parser.filled() > 0) return Result<size_t>(parser.filled());
      if (used > 0) continue;
      return std::nullopt;
    }
  }

  // The connection ended before anything more of the body came.
  Result<size_t> AtEnd() {
    ResponseParser& parser = conn_->parser();
    if (parser.need_eof()) {
      error_code ec;
      parser.put_eof(ec);
      if (!ec) {
        const size_t filled = parser.filled();
        Finish(false);  // the end of the body was the end of the connection
        return filled;
      }
    }
    return Fail(New(fmt::format("http: unexpected EOF reading the response body from {}", conn_->peer())));
  }

  Error Fail(Error err) {
    err_ = err;
    Finish(false);
    return err;
  }

  void Finish(bool clean) {
    if (!conn_) return;
    reg_.Reset();
    const bool keep = clean && !close_ && conn_->parser().keep_alive() && conn_->in().size() == 0;
    conn_->Release(keep);
    conn_.reset();
  }

  std::shared_ptr<Conn> conn_;
  Registration reg_;
  const bool close_;
  Error err_;
};

// The connection after 101 Switching Protocols, with whatever the server sent after the head first.
class UpgradedConn final : public RawConn {
 public:
  explicit UpgradedConn(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  ~UpgradedConn() override { Close(); }

  asio::awaitable<Result<size_t>> ReadSome(std::span<char> buf) override {
    co_return co_await conn_->DirectRead(buf);
  }
  asio::awaitable<Error> Write(std::string_view data) override {
    co_return co_await conn_->DirectWrite(data);
  }
  asio::awaitable<Error> CloseWrite() override { co_return conn_->ShutdownSend(); }
  void Close() override { conn_->CloseNow(); }
  asio::any_io_executor executor() const override { return conn_->executor(); }

 private:
  std::shared_ptr<Conn> conn_;
};

// Reads the request body in parts where the caller runs.
struct BodyPump {
  Body& body;
  std::optional<uint64_t> length;  // nullopt: sent chunked
  uint64_t read = 0;
  int parts = 0;
  bool done = false;

  // The next part: up to `cap` bytes. A body of known length is read until the part is full or the
  // length reached; one of unknown length gives what one read gives (empty at its end).
  asio::awaitable<Result<std::string>> Next(size_t cap) {
    std::string part;
    ++parts;
    if (length) {
      part.resize(static_cast<size_t>(std::min<uint64_t>(cap, *length - read)));
      size_t filled = 0;
      while (filled < part.size()) {
        auto n = co_await body.Read(std::span<char>(part.data() + filled, part.size() - filled));
        if (!n.ok()) co_return Errorf("http: reading request body: {}", n.error());
        if (*n == 0) {
          co_return New(fmt::format("http: ContentLength={} with Body length {}", *length, read + filled));
        }
        filled += *n;
      }
      read += filled;
      done = read == *length;
      co_return part;
    }
    part.resize(cap);
    auto n = co_await body.Read(std::span<char>(part));
    if (!n.ok()) co_return Errorf("http: reading request body: {}", n.error());
    part.resize(*n);
    read += *n;
    done = *n == 0;
    co_return part;
  }
};

// A body part as it goes on the wire: chunk framing when the length is unknown, the last chunk at the end.
void Frame(std::string& part, bool chunked, bool last) {
  if (!chunked) return;
  std::string out;
  if (!part.empty()) {
    AppendChunkHeader(out, part.size());
    out.append(part);
    out.append("\r\n");
  }
  if (last) out.append("0\r\n\r\n");
  part = std::move(out);
}

Result<Target> ResolveTarget(const Shared& shared, const Request& req) {
  Target t;
  t.scheme = req.scheme.empty() ? "http" : strconv::AsciiLower(req.scheme);
  if (t.scheme != "http" && t.scheme != "https") {
    return MakeRequestError(RequestError::Kind::kUnsupportedScheme,
                            fmt::format("unsupported protocol scheme \"{}\"", req.scheme));
  }
  if (req.host.empty())
    return MakeRequestError(RequestError::Kind::kInvalidRequest, "http: no Host in request URL");
  std::string_view hp = req.host;
  std::string_view host = hp;
  std::string_view port;
  if (hp.front() == '[') {
    const size_t close = hp.find(']');
    if (close == std::string_view::npos) {
      return MakeRequestError(RequestError::Kind::kInvalidRequest,
                              fmt::format("http: invalid host \"{}\"", hp));
    }
    host = hp.substr(1, close - 1);
    if (close + 1 < hp.size()) {
      if (hp[close + 1] != ':') {
        return MakeRequestError(RequestError::Kind::kInvalidRequest,
                                fmt::format("http: invalid host \"{}\"", hp));
      }
      port = hp.substr(close + 2);
    }
  } else if (const size_t colon = hp.rfind(':'); colon != std::string_view::npos) {
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
  }
  unsigned port_num = t.scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_num);
    if (ec != std::errc() || end != port.data() + port.size() || port_num == 0 || port_num > 65535) {
      return MakeRequestError(RequestError::Kind::kInvalidRequest,
                              fmt::format("http: invalid port \"{}\" in host \"{}\"", port, hp));
    }
  }
  if (host.empty())
    return MakeRequestError(RequestError::Kind::kInvalidRequest, "http: no Host in request URL");
  t.host = std::string(host);
  t.port = std::to_string(port_num);
  t.authority = t.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", t.host, t.port)
                                                      : fmt::format("{}:{}", t.host, t.port);
  if (shared.options.proxy) {
    auto proxy = shared.options.proxy(t.scheme, req.host);
    if (!proxy.ok()) return proxy.error();
    t.proxy = std::move(*proxy);
  }
  t.key = t.scheme + "|" + t.authority;
  if (t.proxy) t.key += "|" + t.proxy->Address() + "|" + t.proxy->authorization;
  t.key_hash = std::hash<std::string>{}(t.key);
  t.dial_host = t.proxy ? t.proxy->host : t.host;
  t.dial_port = t.proxy ? std::to_string(t.proxy->port) : t.port;
  t.dial_addr = t.proxy ? t.proxy->Address() : t.authority;
  error_code ec;
  const auto addr = asio::ip::make_address(t.dial_host, ec);
  if (!ec) t.dial_ep = tcp::endpoint(addr, static_cast<uint16_t>(std::stoi(t.dial_port)));
  return t;
}

bool SameProxy(const std::optional<ProxyURL>& a, const std::optional<ProxyURL>& b) {
  if (!a || !b) return !a && !b;
  return a->host == b->host && a->port == b->port && a->authorization == b->authorization;
}

// ResolveTarget, remembered per thread for the last scheme and host seen: a proxy or a service client
// sends request after request to the same peer, and the target's texts need not be made each time. The
// target depends on nothing but the scheme, the host and the proxy chosen for them.
Result<std::shared_ptr<const Target>> CachedTarget(const Shared& shared, const Request& req) {
  struct Entry {
    std::string scheme;
    std::string host;
    std::shared_ptr<const Target> target;
  };
  thread_local Entry last;
  if (last.target && last.scheme == req.scheme && last.host == req.host) {
    if (!shared.options.proxy && !last.target->proxy) return last.target;
    if (shared.options.proxy) {
      auto proxy = shared.options.proxy(last.target->scheme, req.host);
      if (!proxy.ok()) return proxy.error();
      if (SameProxy(*proxy, last.target->proxy)) return last.target;
    }
  }
  auto t = ResolveTarget(shared, req);
  if (!t.ok()) return t.error();
  last.scheme = req.scheme;
  last.host = req.host;
  last.target = std::make_shared<const Target>(std::move(*t));
  return last.target;
}

// Methods whose requests state an empty body rather than leave it out.
bool SendsEmptyLength(std::string_view m) {
  switch (m.size()) {
    case 3:
      return m == "PUT";
    case 4:
      return m == "POST";
    case 5:
      return m == "PATCH";
    default:
      return false;
  }
}

// A request head as it goes on the wire.
struct Head {
  std::unique_ptr<char[]> data;
  size_t size = 0;
  // The body goes chunked whatever its length: the request carries transfer codings of its own.
  bool chunked = false;
};

Result<Head> BuildHead(const Request& req, const Target& t, bool has_body, std::optional<uint64_t> length,
                       bool close) {
  using namespace std::string_view_literals;
  if (!ValidToken(req.method)) {
    return MakeRequestError(RequestError::Kind::kInvalidRequest,
                            fmt::format("http: invalid method \"{}\"", req.method));
  }
  std::string built = req.target.empty() ? req.RequestURI() : std::string();
  std::string_view target = req.target.empty() ? std::string_view(built) : std::string_view(req.target);
  if (t.proxy && t.scheme == "http" && target.starts_with('/')) {
    built = fmt::format("http://{}{}", req.host, target);
    target = built;
  }
  if (!ValidTarget(target)) {
    return MakeRequestError(RequestError::Kind::kInvalidRequest,
                            fmt::format("http: invalid request target \"{}\"", target));
  }
  // One look at the fields for the ones the head treats apart, and the size of the whole.
  const std::string* host_header = nullptr;
  bool has_proxy_auth = false;
  bool has_upgrade = false;
  bool asks_close = false;
  bool has_codings = false;
  size_t size = req.method.size() + target.size() + req.host.size() + 64;
  for (const Headers::Field& f : req.headers) {
    size += f.name.size() + f.value.size() + 4;
    switch (f.name.size()) {
      case 4:
        if (!host_header && EqualFold(f.name, "Host")) host_header = &f.value;
        break;
      case 7:
        has_upgrade = has_upgrade || EqualFold(f.name, "Upgrade");
        break;
      case 10:
        asks_close = asks_close || (EqualFold(f.name, "Connection") && HeaderHasToken(f.value, "close"));
        break;
      case 17:
        has_codings = has_codings || EqualFold(f.name, "Transfer-Encoding");
        break;
      case 19:
        has_proxy_auth = has_proxy_auth || EqualFold(f.name, "Proxy-Authorization");
        break;
      default:
        break;
    }
  }
  const std::string_view host = host_header ? std::string_view(*host_header) : std::string_view(req.host);
  if (!ValidFieldValue(host)) {
    return MakeRequestError(RequestError::Kind::kInvalidHeader,
                            "http: invalid header field value for \"Host\"");
  }
  // Codings the body already carries (a proxy passing them on) stay in front of the chunked framing.
  const std::string codings = has_body && has_codings ? BodyTransferCodings(req.headers) : std::string();
  if (!ValidFieldValue(codings)) {
    return MakeRequestError(RequestError::Kind::kInvalidHeader,
                            "http: invalid header field value for \"Transfer-Encoding\"");
  }
  // Sized once for all it may take: the texts counted above, the lines added below.
  const size_t proxy_auth =
      t.proxy && t.scheme == "http" && !has_proxy_auth ? t.proxy->authorization.size() + 32 : 0;
  Head out;
  out.chunked = !codings.empty();
  out.data.reset(new char[size + host.size() + proxy_auth + codings.size() + 128]);  // (left uninitialised)
  char* w = out.data.get();
  auto put = [&w](std::string_view s) {
    std::memcpy(w, s.data(), s.size());
    w += s.size();
  };
  put(req.method);
  put(" "sv);
  put(target);
  put(" HTTP/1.1\r\nHost: "sv);
  put(host);
  put("\r\n"sv);
  for (const Headers::Field& f : req.headers) {
    const size_t n = f.name.size();
    if ((n == 4 && EqualFold(f.name, "Host")) || (n == 14 && EqualFold(f.name, "Content-Length")) ||
        (n == 17 && EqualFold(f.name, "Transfer-Encoding"))) {
      continue;
    }
    if (!ValidToken(f.name)) {
      return MakeRequestError(RequestError::Kind::kInvalidHeader,
                              fmt::format("http: invalid header field name \"{}\"", f.name));
    }
    if (!ValidFieldValue(f.value)) {
      return MakeRequestError(RequestError::Kind::kInvalidHeader,
                              fmt::format("http: invalid header field value for \"{}\"", f.name));
    }
    put(f.name);
    put(": "sv);
    put(f.value);
    put("\r\n"sv);
  }
  if (proxy_auth > 0 && !t.proxy->authorization.empty()) {
    put("Proxy-Authorization: "sv);
    put(t.proxy->authorization);
    put("\r\n"sv);
  }
  if (has_body) {
    if (length && !out.chunked) {
      put("Content-Length: "sv);
      w = std::to_chars(w, w + 20, *length).ptr;
      put("\r\n"sv);
    } else {
      put("Transfer-Encoding: "sv);
      if (out.chunked) {
        put(codings);
        put(", "sv);
      }
      put("chunked\r\n"sv);
    }
  } else if (SendsEmptyLength(req.method)) {
    put("Content-Length: 0\r\n"sv);
  }
  if (close && !asks_close && !has_upgrade) put("Connection: close\r\n"sv);
  put("\r\n"sv);
  out.size = static_cast<size_t>(w - out.data.get());
  return out;
}

std::string MethodWord(std::string_view method) {
  std::string out = strconv::AsciiLower(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

const char kConnectTimeoutKey = 0;

}  // namespace

struct Client::State {
  std::shared_ptr<Shared> shared;
};

Client::Client(std::shared_ptr<State> state) : state_(std::move(state)) {}

Client::~Client() { state_->shared->pool->CloseIdle(/*for_good=*/true); }

Result<std::shared_ptr<Client>> Client::Make(asio::any_io_executor executor, ClientOptions options) {
  if (!options.clock) options.clock = RealClock();
  auto shared = std::make_shared<Shared>();
  shared->executor = std::move(executor);

  const TlsClientOptions& tls = options.tls;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  error_code ec;
  if (tls.insecure_skip_verify) {
    ctx->set_verify_mode(ssl::verify_none);
  } else {
    ctx->set_verify_mode(ssl::verify_peer);
    if (tls.ca_file.empty() && tls.ca_dir.empty() && tls.ca_pem.empty()) {
      ctx->set_default_verify_paths(ec);
      if (ec) return New(fmt::format("tls: loading the system's trusted roots: {}", ec.message()));
    }
    if (!tls.ca_file.empty() && (ctx->load_verify_file(tls.ca_file, ec), ec)) {
      return New(fmt::format("tls: loading CA file \"{}\": {}", tls.ca_file, ec.message()));
    }
    if (!tls.ca_dir.empty() && (ctx->add_verify_path(tls.ca_dir, ec), ec)) {
      return New(fmt::format("tls: using CA directory \"{}\": {}", tls.ca_dir, ec.message()));
    }
    if (!tls.ca_pem.empty() && (ctx->add_certificate_authority(asio::buffer(tls.ca_pem), ec), ec)) {
      return New(fmt::format("tls: loading the CA certificates given: {}", ec.message()));
    }
  }
  if (!tls.cert_file.empty() || !tls.key_file.empty()) {
    if (tls.cert_file.empty() || tls.key_file.empty()) {
      return New("tls: a client certificate needs both a certificate file and a key file");
    }
    if (ctx->use_certificate_chain_file(tls.cert_file, ec), ec) {
      return New(fmt::format("tls: loading client certificate \"{}\": {}", tls.cert_file, ec.message()));
    }
    if (ctx->use_private_key_file(tls.key_file, ssl::context::pem, ec), ec) {
      return New(fmt::format("tls: loading client key \"{}\": {}", tls.key_file, ec.message()));
    }
  }
  shared->ssl = std::move(ctx);
  shared->deadlines = std::make_shared<client_internal::Deadlines>(options.clock);
  shared->pool = std::make_shared<client_internal::Pool>(
      options.clock, options.max_idle_conns, options.max_idle_conns_per_host, options.idle_conn_timeout);
  shared->options = std::move(options);
  auto state = std::make_shared<State>();
  state->shared = std::move(shared);
  return std::shared_ptr<Client>(new Client(std::move(state)));
}

asio::awaitable<Result<Response>> Client::RoundTrip(Request& req) {
  const std::shared_ptr<Shared> shared = state_->shared;
  const ClientOptions& o = shared->options;
  if (req.method.empty()) req.method = "GET";
  if (o.on_request) o.on_request(req);
  auto resolved = CachedTarget(*shared, req);
  if (!resolved.ok()) co_return resolved.error();
  const std::shared_ptr<const Target> target = std::move(*resolved);
  if (req.ctx.Done()) co_return ContextEndedError(req.ctx);

  const bool has_body = !req.body.Empty();
  const bool close = o.disable_keep_alive || ConnectionClose(req.headers);
  auto head =
      BuildHead(req, *target, has_body, has_body ? req.body.Length() : std::optional<uint64_t>(0), close);
  if (!head.ok()) co_return head.error();
  const std::optional<uint64_t> length = !has_body       ? std::optional<uint64_t>(0)
                                         : head->chunked ? std::nullopt
                                                         : req.body.Length();
  const bool chunked = !length.has_value();
  const bool head_request = std::string_view(req.method) == "HEAD";
  const asio::any_io_executor caller = co_await asio::this_coro::executor;

  // The body is read only once a connection is there: a request whose connection could not be made keeps
  // its body whole for whoever tries again.
  BodyPump pump{.body = req.body, .length = length, .done = !has_body};
  // Whether a failure on a reused connection would be retried on a new one (see below) whatever the
  // server did: the request is idempotent and its body goes out in the first part.
  const bool replay_safe = Idempotent(req) && (!has_body || (length && *length <= kFirstBodyPart));
  bool first_read = !has_body;
  std::string first;

  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<Conn> conn;
    if (!o.disable_keep_alive && attempt == 0)
      conn = shared->pool->Take({target->key, target->key_hash}, !replay_safe);
    const bool reused = conn != nullptr;
    if (!conn) conn = std::make_shared<Conn>(shared, target);
    const uint64_t gen = conn->Begin(req.ctx, caller);
    // The registration ends before the connection can go (it is dropped first, and dropping it waits for
    // a callback running elsewhere), so a plain pointer does: the function then fits std::function's
    // own storage, with no allocation.
    Registration reg = req.ctx.OnDone([c = conn.get(), gen] { c->PostAbort(gen, Abort::kContext); });

    Error err;
    bool body_failed = false;
    // Whether the caller runs on the exchange's executor: the steps then run in place.
    const bool here = caller == conn->executor();
    Response resp;
    bool dialed = reused;
    bool head_sent = false;
    bool head_read = false;
    std::string part;
    // The steps: the connect (for a new connection), the head with the first part of the body, the other
    // parts, each read where the caller runs; after the last part the response head is read.
    while (!head_read) {
      Conn::Step step;
      if (!dialed) {
        dialed = true;
        step.dial = &*target;
        step.connect_timeout = ConnectTimeoutFrom(req.ctx).value_or(o.connect_timeout);
      } else {
        // The first part of the body goes with the head, and is kept for a replay on another connection.
        std::string& body_part = head_sent ? part : first;
        if (head_sent || !first_read) {
          auto next = co_await pump.Next(head_sent ? kBodyPart : kFirstBodyPart);
          if (!next.ok()) {
            err = next.error();
            body_failed = true;
            break;
          }
          body_part = std::move(*next);
          Frame(body_part, chunked, pump.done);
          first_read = true;
        }
        if (!head_sent) step.Send(asio::buffer(head->data.get(), head->size));
        if (!body_part.empty()) step.Send(asio::buffer(body_part));
        head_sent = true;
        head_read = pump.done;
        if (head_read) {
          step.head = &resp;
          step.head_request = head_request;
        }
      }
      if (here) {
        if (!conn->StartStep(step, err)) err = co_await conn->FinishStep(step);
      } else {
        err = co_await conn->OnExchange(conn->Run(step));
      }
      if (err) break;
    }

    if (err) {
      // A kept connection the server had closed meanwhile fails before any answer; the request goes
      // again on a new one when that cannot do harm.
      const bool replayable = pump.parts <= 1 && (conn->written() == 0 || (pump.done && Idempotent(req)));
      const bool retry = reused && !body_failed && !conn->got_bytes() && replayable && !req.ctx.Done();
      reg.Reset();
      conn->Release(false);
      if (retry) continue;
      co_return err;
    }

    if (resp.status == 101) {
      reg.Reset();
      conn->Detach();
      resp.upgraded = std::make_unique<UpgradedConn>(std::move(conn));
      co_return resp;
    }
    ResponseParser& parser = conn->parser();
    if (parser.is_done()) {
      const bool keep = !close && parser.keep_alive() && conn->in().size() == 0;
      reg.Reset();
      conn->Release(keep);
      co_return resp;
    }
    std::optional<uint64_t> body_length;
    if (auto cl = parser.content_length()) body_length = *cl;
    resp.body = Body(std::make_unique<ResponseBody>(std::move(conn), std::move(reg), close), body_length);
    co_return resp;
  }
}

asio::awaitable<Result<Response>> Client::Do(Request& req) { co_return co_await http::Do(*this, req); }

asio::awaitable<Result<Response>> Client::Get(Context ctx, std::string url) {
  auto req = NewRequest(std::move(ctx), "GET", url);
  if (!req.ok()) co_return req.error();
  co_return co_await http::Do(*this, *req);
}

asio::awaitable<Result<Response>> Client::Post(Context ctx, std::string url, std::string content_type,
                                               Body body) {
  auto req = NewRequest(std::move(ctx), "POST", url, std::move(body));
  if (!req.ok()) co_return req.error();
  req->headers.Set("Content-Type", content_type);
  co_return co_await http::Do(*this, *req);
}

void Client::CloseIdleConnections() { state_->shared->pool->CloseIdle(/*for_good=*/false); }

size_t Client::IdleConnections() const { return state_->shared->pool->IdleCount(); }

Result<Request> NewRequest(Context ctx, std::string method, std::string_view url, Body body) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return MakeRequestError(RequestError::Kind::kInvalidRequest,
                            fmt::format("parse \"{}\": {}", url, parsed.error().message()));
  }
  const auto& u = *parsed;
  Request req;
  req.method = method.empty() ? "GET" : std::move(method);
  req.scheme = strconv::AsciiLower(std::string_view(u.scheme().data(), u.scheme().size()));
  const auto host = u.encoded_host_and_port();
  req.host.assign(host.data(), host.size());
  const auto raw_path = u.encoded_path();
  req.raw_path = raw_path.empty() ? "/" : std::string(raw_path.data(), raw_path.size());
  auto path = Unescape(req.raw_path);
  if (!path.ok()) return MakeRequestError(RequestError::Kind::kInvalidRequest, path.error().Text());
  req.path = std::move(*path);
  if (u.has_query()) {
    const auto q = u.encoded_query();
    req.raw_query.assign(q.data(), q.size());
  }
  req.body = std::move(body);
  req.ctx = std::move(ctx);
  return req;
}

asio::awaitable<Result<Response>> Do(RoundTripper& rt, Request& req) {
  auto resp = co_await rt.RoundTrip(req);
  if (!resp.ok()) co_return Errorf("{} \"{}\": {}", MethodWord(req.method), RequestURL(req), resp.error());
  co_return resp;
}

std::string RequestURL(const Request& req) {
  if (!req.target.empty() && req.target.front() != '/') return req.target;
  const std::string_view scheme =
      req.scheme.empty() ? std::string_view("http") : std::string_view(req.scheme);
  return fmt::format("{}://{}{}", scheme, req.host, req.target.empty() ? req.RequestURI() : req.target);
}

Context WithConnectTimeout(const Context& ctx, Duration timeout) {
  // A caller sets the same few limits over and over (a retrying transport's first one on every request):
  // the value of the last one is kept per thread and shared, as it is never written.
  thread_local std::shared_ptr<const Duration> last;
  if (!last || *last != timeout) last = std::make_shared<const Duration>(timeout);
  return WithValue<Duration>(ctx, &kConnectTimeoutKey, last);
}

std::optional<Duration> ConnectTimeoutFrom(const Context& ctx) {
  if (auto d = ctx.Value<Duration>(&kConnectTimeoutKey)) return *d;
  return std::nullopt;
}

}  // namespace quarvel::http
