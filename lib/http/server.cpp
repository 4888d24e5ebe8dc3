#include "lib/http/server.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/core/strconv.h"
#include "lib/core/thread_annotations.h"
#include "lib/http/server_internal.h"

namespace quarvel::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string EndpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6() && !addr.to_v6().is_v4_mapped())
    return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  if (addr.is_v6()) return fmt::format("{}:{}", addr.to_v6().to_v4().to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

Result<HostPort> SplitAddress(std::string_view address) {
  HostPort hp;
  std::string_view port_text = address;
  if (const size_t colon = address.rfind(':'); colon != std::string_view::npos) {
    std::string_view host = address.substr(0, colon);
    port_text = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    hp.host = std::string(host);
  }
  auto port = strconv::ParseUint(port_text, 16);
  if (!port.ok()) return Errorf("listen tcp {}: invalid port", std::string(address));
  hp.port = static_cast<uint16_t>(*port);
  return hp;
}

Result<std::unique_ptr<asio::ssl::context>> LoadTlsContext(const ServerOptions& o) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                   asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
  boost::system::error_code ec;
  ctx->use_certificate_chain_file(o.tls_cert_file, ec);
  if (ec) return Errorf("tls: loading certificate {}: {}", o.tls_cert_file, ec.message());
  ctx->use_private_key_file(o.tls_key_file, asio::ssl::context::pem, ec);
  if (ec) return Errorf("tls: loading key {}: {}", o.tls_key_file, ec.message());
  return ctx;
}

// What tells one version of a file from the next: a rotation writes it anew or renames another over it.
struct FileStamp {
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{};
  friend bool operator==(const FileStamp& a, const FileStamp& b) {
    return a.ino == b.ino && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec;
  }
};

FileStamp Stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_size, st.st_mtim};
}

// The pair of files behind a server's TLS context, loaded again when either changes. Owned by the context
// it was made for (freed with it); its client-hello callback moves each handshake onto the newest pair.
class TlsReloader {
 public:
  explicit TlsReloader(const ServerOptions& o)
      : options_(o), stamps_{Stamp(o.tls_cert_file), Stamp(o.tls_key_file)} {}

  static int OnClientHello(SSL* ssl, int*, void* arg) {
    SSL_CTX* newest = static_cast<TlsReloader*>(arg)->Newest();
    if (newest != nullptr && newest != SSL_get_SSL_CTX(ssl)) SSL_set_SSL_CTX(ssl, newest);
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  // Index of the reloader in its context's extra data; the context frees it.
  static int Index() {
    static const int index = SSL_CTX_get_ex_new_index(
        0, nullptr, nullptr, nullptr,
        [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<TlsReloader*>(ptr); });
    return index;
  }

 private:
  SSL_CTX* Newest() {
    const std::array<FileStamp, 2> now{Stamp(options_.tls_cert_file), Stamp(options_.tls_key_file)};
    MutexLock lock(mu_);
    if (now != stamps_) {
      stamps_ = now;
      auto loaded = LoadTlsContext(options_);
      if (loaded.ok()) {
        // Earlier contexts stay alive while handshakes and connections hold them (OpenSSL counts them).
        current_ = std::shared_ptr<asio::ssl::context>(std::move(loaded).value());
      } else if (options_.on_error) {
        options_.on_error(fmt::format("http: reloading the TLS certificate: {}", loaded.error()));
      }
    }
    return current_ ? current_->native_handle() : nullptr;
  }

  const ServerOptions options_;
  Mutex mu_;
  std::array<FileStamp, 2> stamps_ GUARDED_BY(mu_);
  // Null until the files change: the server's own context is then the newest.
  std::shared_ptr<asio::ssl::context> current_ GUARDED_BY(mu_);
};

Result<std::unique_ptr<asio::ssl::context>> MakeTlsContext(const ServerOptions& o) {
  auto ctx = LoadTlsContext(o);
  if (!ctx.ok() || !o.tls_reload) return ctx;
  SSL_CTX* base = (*ctx)->native_handle();
  auto* reloader = new TlsReloader(o);
  SSL_CTX_set_ex_data(base, TlsReloader::Index(), reloader);
  SSL_CTX_set_client_hello_cb(base, &TlsReloader::OnClientHello, reloader);
  return ctx;
}

std::chrono::nanoseconds SweepPeriod(const ServerOptions& o) {
  // Deadlines are enforced to within one period; a closing connection's short linger is among them.
  std::chrono::nanoseconds shortest = std::chrono::milliseconds(250);
  for (Duration d :
       {o.read_header_timeout, o.read_body_idle_timeout, o.read_timeout, o.write_timeout, o.idle_timeout}) {
    if (d > Duration::zero()) shortest = std::min(shortest, d / 4);
  }
  return std::max<std::chrono::nanoseconds>(shortest, std::chrono::milliseconds(5));
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<Server::State> s, size_t index) {
  Server::State::Listener& l = *s->listeners[index];
  auto stopped = [&] { return s->closed.load() || s->shutting_down.load() || !l.acceptor.is_open(); };
  // At most this many connections are taken per wake-up before the thread serves its own again.
  constexpr int kAcceptBatch = 64;
  boost::system::error_code ec;
  if (l.acceptor.non_blocking(true, ec); ec) {
    s->ReportError(fmt::format("http: accept error: {}", ec.message()));
    co_return;
  }
  for (;;) {
    auto [wec] =
        co_await l.acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (stopped()) co_return;
    if (wec == asio::error::operation_aborted) co_return;
    ec = wec;
    for (int i = 0; i < kAcceptBatch && !ec; ++i) {
      // The kernel spreads connections over the listening sockets by a hash of their addresses, so a
      // few long-lived connections can land unevenly: one thread then serves more of them and their
      // requests wait longer. A connection goes to the context serving the fewest instead when this one
      // serves two more than that. Not always: handing one over wakes the other thread, which costs
      // about a tenth of a short connection's whole cost, and under churn the counts even out anyway.
      // Each gets its executor here: a strand of its own, or the context as it is.
      const size_t target = s->ServingContext(index);
      Server::State::Listener& t = *s->listeners[target];
      asio::any_io_executor ex = t.io.get_executor();
      if (t.strands) ex = asio::make_strand(t.io);
      tcp::socket socket = l.acceptor.accept(ex, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec.clear();
        break;
      }
      // The client gave up before it was taken; nothing to serve.
      if (ec == asio::error::connection_aborted) {
        ec.clear();
        continue;
      }
      if (ec) break;
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      if (s->ssl) {
        internal::StartTlsConnection(s, target, std::move(socket));
      } else {
        internal::StartPlainConnection(s, target, std::move(socket));
      }
    }
    if (!ec) continue;
    // Out of descriptors and the like: say so and give the process a moment instead of spinning.
    s->ReportError(fmt::format("http: accept error: {}", ec.message()));
    asio::steady_timer pause(l.io, std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    if (stopped()) co_return;
    ec.clear();
  }
}

}  // namespace

Server::State::Listener::Listener(asio::io_context& io_ctx, bool use_strands)
    // Close and Shutdown reach the acceptor and the sweeper from other threads, hence the strands when
    // the io_context has several.
    : io(io_ctx),
      strands(use_strands),
      acceptor(use_strands ? asio::any_io_executor(asio::make_strand(io_ctx))
                           : asio::any_io_executor(io_ctx.get_executor())),
      sweeper(use_strands ? asio::any_io_executor(asio::make_strand(io_ctx))
                          : asio::any_io_executor(io_ctx.get_executor())) {}

Server::State::State(ServerOptions opts) : options(std::move(opts)) {
  if (options.idle_timeout <= Duration::zero()) options.idle_timeout = options.read_header_timeout;
  std::tie(base_ctx, cancel_base) = WithCancel(options.base_context);
  sweep_period = SweepPeriod(options);
}

void Server::State::ReportError(std::string_view text) const {
  if (options.on_error) options.on_error(text);
}

void Server::State::Register(internal::ConnectionBase* conn) {
  Listener& l = *listeners[conn->listener];
  live.fetch_add(1);
  MutexLock lock(l.mu);
  l.conns.insert(conn);
  l.count.store(l.conns.size(), std::memory_order_relaxed);
}

void Server::State::Unregister(internal::ConnectionBase* conn) {
  Listener& l = *listeners[conn->listener];
  {
    MutexLock lock(l.mu);
    if (l.conns.erase(conn) == 0) return;
    l.count.store(l.conns.size(), std::memory_order_relaxed);
  }
  if (live.fetch_sub(1) != 1) return;
  std::vector<std::function<void()>> to_run;
  {
    MutexLock lock(drain_mu);
    if (live.load() != 0) return;
    to_run.swap(drained);
  }
  for (auto& fn : to_run) fn();
}

std::vector<std::shared_ptr<internal::ConnectionBase>> Server::State::Live() const {
  std::vector<std::shared_ptr<internal::ConnectionBase>> out;
  for (const auto& l : listeners) {
    MutexLock lock(l->mu);
    for (auto* c : l->conns) {
      // A connection being destroyed is still listed until its destructor unregisters it.
      if (auto sp = c->weak_from_this().lock()) out.push_back(std::move(sp));
    }
  }
  return out;
}

void Server::State::StartSweeper(size_t index) {
  Listener& l = *listeners[index];
  l.sweeper.expires_after(sweep_period);
  l.sweeper.async_wait([self = shared_from_this(), index](boost::system::error_code ec) {
    if (ec || self->closed.load()) return;
    self->Sweep(index);
    self->StartSweeper(index);
  });
}

void Server::State::Sweep(size_t index) {
  Listener& l = *listeners[index];
  const int64_t now = internal::NowNanos();
  std::vector<std::shared_ptr<internal::ConnectionBase>> expired;
  std::vector<std::shared_ptr<internal::ConnectionBase>> unwatched;
  {
    MutexLock lock(l.mu);
    for (internal::ConnectionBase* c : l.conns) {
      const int64_t d = c->deadline.load(std::memory_order_relaxed);
      const bool due = d != 0 && d <= now;
      const bool watch = c->unwatched_since.load(std::memory_order_relaxed) != 0;
      if (!due && !watch) continue;
      // A connection being destroyed is still listed until its destructor unregisters it.
      if (auto sp = c->weak_from_this().lock()) (due ? expired : unwatched).push_back(std::move(sp));
    }
  }
  for (auto& c : expired) c->Expire();
  for (auto& c : unwatched) c->WatchClient();
}

void Server::State::StopAccepting(std::function<void()> closed) {
  for (auto& l : listeners) {
    asio::post(l->acceptor.get_executor(), [self = shared_from_this(), a = &l->acceptor, closed] {
      boost::system::error_code ignored;
      a->close(ignored);
      if (closed) closed();
    });
  }
}

size_t Server::State::ServingContext(size_t own) const {
  size_t fewest = own;
  size_t fewest_count = listeners[own]->count.load(std::memory_order_relaxed);
  const size_t own_count = fewest_count;
  for (size_t i = 0; i < listeners.size(); ++i) {
    const size_t n = listeners[i]->count.load(std::memory_order_relaxed);
    if (n < fewest_count) {
      fewest = i;
      fewest_count = n;
    }
  }
  return own_count >= fewest_count + 2 ? fewest : own;
}

Result<std::unique_ptr<Server>> Server::Listen(asio::io_context& io, ServerOptions options) {
  return Listen(std::vector<asio::io_context*>{&io}, std::move(options), true);
}

Result<std::unique_ptr<Server>> Server::ListenEach(const std::vector<asio::io_context*>& contexts,
                                                   ServerOptions options) {
  return Listen(contexts, std::move(options), false);
}

Result<std::unique_ptr<Server>> Server::Listen(const std::vector<asio::io_context*>& contexts,
                                               ServerOptions options, bool strands) {
  if (!options.handler) return New("http: server needs a handler");
  if (contexts.empty()) return New("http: server needs an io_context");
  auto hp = SplitAddress(options.address);
  if (!hp.ok()) return hp.error();
  asio::io_context& io = *contexts.front();
  auto state = std::make_shared<State>(std::move(options));
  for (asio::io_context* c : contexts)
    state->listeners.push_back(std::make_unique<State::Listener>(*c, strands));
  const bool reuse_port = contexts.size() > 1;
  const ServerOptions& o = state->options;
  if (!o.tls_cert_file.empty() || !o.tls_key_file.empty()) {
    auto ssl = MakeTlsContext(o);
    if (!ssl.ok()) return ssl.error();
    state->ssl = std::move(ssl).value();
  }

  std::vector<tcp::endpoint> candidates;
  boost::system::error_code ec;
  if (hp->host.empty()) {
    candidates.emplace_back(asio::ip::address_v6::any(), hp->port);
    candidates.emplace_back(asio::ip::address_v4::any(), hp->port);
  } else if (auto addr = asio::ip::make_address(hp->host, ec); !ec) {
    candidates.emplace_back(addr, hp->port);
  } else {
    tcp::resolver resolver(io);
    auto results = resolver.resolve(hp->host, std::to_string(hp->port), tcp::resolver::passive, ec);
    if (ec) return Errorf("listen tcp {}: {}", o.address, ec.message());
    for (const auto& r : results) candidates.push_back(r.endpoint());
  }

  // Every listener binds the address the first one got (its port, when the port was 0); with several, the
  // kernel spreads incoming connections over their sockets.
  auto bind = [&](tcp::acceptor& a, const tcp::endpoint& ep) {
    boost::system::error_code err;
    a.open(ep.protocol(), err);
    if (!err && ep.address().is_v6() && ep.address().is_unspecified())
      a.set_option(asio::ip::v6_only(false), err);
    if (!err) a.set_option(tcp::acceptor::reuse_address(true), err);
    if (!err && reuse_port) {
      const int one = 1;
      if (::setsockopt(a.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0)
        err.assign(errno, boost::system::system_category());
    }
    if (!err) a.bind(ep, err);
    if (!err) a.listen(asio::socket_base::max_listen_connections, err);
    if (err) {
      boost::system::error_code ignored;
      a.close(ignored);
    }
    return err;
  };
  Error last;
  for (const tcp::endpoint& ep : candidates) {
    tcp::acceptor& a = state->listeners.front()->acceptor;
    boost::system::error_code err = bind(a, ep);
    if (!err) state->bound = a.local_endpoint(err);
    if (!err) {
      last = Error();
      break;
    }
    last = Errorf("listen tcp {}: {}", o.address, err.message());
    boost::system::error_code ignored;
    a.close(ignored);
  }
  if (last) return last;
  for (size_t i = 1; i < state->listeners.size(); ++i) {
    if (boost::system::error_code err = bind(state->listeners[i]->acceptor, state->bound)) {
      for (auto& l : state->listeners) {
        boost::system::error_code ignored;
        l->acceptor.close(ignored);
      }
      return Errorf("listen tcp {}: {}", o.address, err.message());
    }
  }

  for (size_t i = 0; i < state->listeners.size(); ++i) {
    asio::co_spawn(state->listeners[i]->acceptor.get_executor(), AcceptLoop(state, i), asio::detached);
    state->StartSweeper(i);
  }
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() { Close(); }

uint16_t Server::port() const { return state_->bound.port(); }

std::string Server::address() const {
  tcp::endpoint ep = state_->bound;
  if (ep.address().is_unspecified()) ep.address(asio::ip::address_v4::loopback());
  return EndpointText(ep);
}

size_t Server::ActiveConnections() const { return state_->live.load(); }

void Server::ShutdownAsync(const Context& ctx, std::function<void(Error)> done) {
  auto s = state_;
  s->shutting_down.store(true);

  // Done once every acceptor is closed and the connections have drained (or the context ended): a caller
  // told the server has shut down can count on nothing being accepted any more.
  struct Gate {
    Mutex mu;
    size_t waiting GUARDED_BY(mu) = 0;
    Error result GUARDED_BY(mu);
    std::function<void(Error)> done GUARDED_BY(mu);
    void Arrive(Error err) {
      std::function<void(Error)> fn;
      Error r;
      {
        MutexLock lock(mu);
        if (err && !result) result = std::move(err);
        if (--waiting > 0) return;
        fn = std::move(done);
        r = std::move(result);
      }
      fn(std::move(r));
    }
  };
  auto gate = std::make_shared<Gate>();
  {
    MutexLock lock(gate->mu);
    gate->waiting = s->listeners.size() + 1;  // the acceptors and the drain
    gate->done = std::move(done);
  }
  s->StopAccepting([gate] { gate->Arrive(Error()); });
  done = [gate](Error err) { gate->Arrive(std::move(err)); };

  struct Once {
    Mutex mu;
    std::function<void(Error)> done GUARDED_BY(mu);
    Registration reg GUARDED_BY(mu);
    void Finish(Error err) {
      std::function<void(Error)> fn;
      Registration drop;
      {
        MutexLock lock(mu);
        fn = std::move(done);
        done = nullptr;
        drop = std::move(reg);  // breaks the cycle through the context's callback list
      }
      if (fn) fn(std::move(err));
    }
  };
  auto once = std::make_shared<Once>();
  {
    MutexLock lock(once->mu);
    once->done = std::move(done);
  }

  bool empty;
  {
    MutexLock lock(s->drain_mu);
    empty = s->live.load() == 0;
    if (!empty) s->drained.push_back([once] { once->Finish(Error()); });
  }
  for (auto& c : s->Live()) c->CloseIfIdle();
  if (empty) {
    once->Finish(Error());
    return;
  }
  Registration reg = ctx.OnDone([once, ctx] { once->Finish(ctx.Err()); });
  MutexLock lock(once->mu);
  if (once->done) once->reg = std::move(reg);
}

Error Server::Shutdown(const Context& ctx) {
  // The wait's state: on this stack, the callback may run on another thread.
  struct Wait {
    Mutex mu;
    CondVar cv;
    bool finished GUARDED_BY(mu) = false;
    Error result GUARDED_BY(mu);
  } wait;
  ShutdownAsync(ctx, [&wait](Error err) {
    MutexLock lock(wait.mu);
    wait.result = std::move(err);
    wait.finished = true;
    wait.cv.NotifyAll();
  });
  MutexLock lock(wait.mu);
  while (!wait.finished) wait.cv.Wait(lock);
  return wait.result;
}

void Server::Close() {
  auto s = state_;
  if (s->closed.exchange(true)) return;
  s->shutting_down.store(true);
  s->StopAccepting();
  for (auto& l : s->listeners) {
    asio::post(l->sweeper.get_executor(), [s, t = &l->sweeper] { t->cancel(); });
  }
  s->cancel_base();
  for (auto& c : s->Live()) c->ForceClose();
}

}  // namespace quarvel::http
