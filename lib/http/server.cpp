#include "lib/http/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>

#include "lib/core/strconv.h"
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

Result<std::unique_ptr<asio::ssl::context>> MakeTlsContext(const ServerOptions& o) {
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

std::chrono::nanoseconds SweepPeriod(const ServerOptions& o) {
  // Deadlines are enforced to within one period; a closing connection's short linger is among them.
  std::chrono::nanoseconds shortest = std::chrono::milliseconds(250);
  for (Duration d : {o.read_header_timeout, o.read_timeout, o.write_timeout, o.idle_timeout}) {
    if (d > Duration::zero()) shortest = std::min(shortest, d / 4);
  }
  return std::max<std::chrono::nanoseconds>(shortest, std::chrono::milliseconds(5));
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<Server::State> s) {
  for (;;) {
    auto [ec, socket] =
        co_await s->acceptor.async_accept(asio::make_strand(s->io), asio::as_tuple(asio::use_awaitable));
    if (s->closed.load() || s->shutting_down.load() || !s->acceptor.is_open()) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: say so and give the process a moment instead of spinning.
      s->ReportError(fmt::format("http: accept error: {}", ec.message()));
      asio::steady_timer pause(s->io, std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (s->ssl) {
      internal::StartTlsConnection(s, std::move(socket));
    } else {
      internal::StartPlainConnection(s, std::move(socket));
    }
  }
}

}  // namespace

Server::State::State(asio::io_context& io_ctx, ServerOptions opts)
    // The acceptor and the sweeper each get a strand: Close and Shutdown reach them from other threads.
    : io(io_ctx),
      options(std::move(opts)),
      acceptor(asio::make_strand(io_ctx)),
      sweeper(asio::make_strand(io_ctx)) {
  if (options.idle_timeout <= Duration::zero()) options.idle_timeout = options.read_header_timeout;
  std::tie(base_ctx, cancel_base) = WithCancel(options.base_context);
  sweep_period = SweepPeriod(options);
}

void Server::State::ReportError(std::string_view text) const {
  if (options.on_error) options.on_error(text);
}

void Server::State::Register(internal::ConnectionBase* conn) {
  std::lock_guard<std::mutex> lock(mu);
  conns.insert(conn);
}

void Server::State::Unregister(internal::ConnectionBase* conn) {
  std::vector<std::function<void()>> to_run;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (conns.erase(conn) == 0 || !conns.empty()) return;
    to_run.swap(drained);
  }
  for (auto& fn : to_run) fn();
}

void Server::State::StartSweeper() {
  sweeper.expires_after(sweep_period);
  sweeper.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->closed.load()) return;
    self->Sweep();
    self->StartSweeper();
  });
}

void Server::State::Sweep() {
  const int64_t now = internal::NowNanos();
  std::vector<std::shared_ptr<internal::ConnectionBase>> expired;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (internal::ConnectionBase* c : conns) {
      const int64_t d = c->deadline.load(std::memory_order_relaxed);
      if (d != 0 && d <= now) {
        // A connection being destroyed is still listed until its destructor unregisters it.
        if (auto sp = c->weak_from_this().lock()) expired.push_back(std::move(sp));
      }
    }
  }
  for (auto& c : expired) c->Expire();
}

void Server::State::StopAccepting() {
  asio::post(acceptor.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor.close(ignored);
  });
}

Result<std::unique_ptr<Server>> Server::Listen(asio::io_context& io, ServerOptions options) {
  if (!options.handler) return New("http: server needs a handler");
  auto hp = SplitAddress(options.address);
  if (!hp.ok()) return hp.error();
  auto state = std::make_shared<State>(io, std::move(options));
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

  Error last;
  for (const tcp::endpoint& ep : candidates) {
    tcp::acceptor& a = state->acceptor;
    boost::system::error_code err;
    a.open(ep.protocol(), err);
    if (!err && ep.address().is_v6() && ep.address().is_unspecified())
      a.set_option(asio::ip::v6_only(false), err);
    if (!err) a.set_option(tcp::acceptor::reuse_address(true), err);
    if (!err) a.bind(ep, err);
    if (!err) a.listen(asio::socket_base::max_listen_connections, err);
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

  asio::co_spawn(state->acceptor.get_executor(), AcceptLoop(state), asio::detached);
  state->StartSweeper();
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

size_t Server::ActiveConnections() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->conns.size();
}

void Server::ShutdownAsync(const Context& ctx, std::function<void(Error)> done) {
  auto s = state_;
  s->shutting_down.store(true);
  s->StopAccepting();

  struct Once {
    std::mutex mu;
    std::function<void(Error)> done;
    Registration reg;
    void Finish(Error err) {
      std::function<void(Error)> fn;
      Registration drop;
      {
        std::lock_guard<std::mutex> lock(mu);
        fn = std::move(done);
        done = nullptr;
        drop = std::move(reg);  // breaks the cycle through the context's callback list
      }
      if (fn) fn(std::move(err));
    }
  };
  auto once = std::make_shared<Once>();
  once->done = std::move(done);

  std::vector<std::shared_ptr<internal::ConnectionBase>> live;
  bool empty;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    empty = s->conns.empty();
    if (!empty) s->drained.push_back([once] { once->Finish(Error()); });
    for (auto* c : s->conns) {
      if (auto sp = c->weak_from_this().lock()) live.push_back(std::move(sp));
    }
  }
  for (auto& c : live) c->CloseIfIdle();
  if (empty) {
    once->Finish(Error());
    return;
  }
  Registration reg = ctx.OnDone([once, ctx] { once->Finish(ctx.Err()); });
  std::lock_guard<std::mutex> lock(once->mu);
  if (once->done) once->reg = std::move(reg);
}

Error Server::Shutdown(const Context& ctx) {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  Error result;
  ShutdownAsync(ctx, [&](Error err) {
    std::lock_guard<std::mutex> lock(mu);
    result = std::move(err);
    finished = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return finished; });
  return result;
}

void Server::Close() {
  auto s = state_;
  if (s->closed.exchange(true)) return;
  s->shutting_down.store(true);
  s->StopAccepting();
  asio::post(s->sweeper.get_executor(), [s] { s->sweeper.cancel(); });
  s->cancel_base();
  std::vector<std::shared_ptr<internal::ConnectionBase>> live;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    for (auto* c : s->conns) {
      if (auto sp = c->weak_from_this().lock()) live.push_back(std::move(sp));
    }
  }
  for (auto& c : live) c->ForceClose();
}

}  // namespace quarvel::http
