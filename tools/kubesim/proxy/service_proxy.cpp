#include "tools/kubesim/proxy/service_proxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <unordered_map>
#include <vector>

#include "lib/core/thread_annotations.h"
#include "lib/kube/informer/informer.h"

namespace quarvel::tools::kubesim {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using nlohmann::json;
using error_code = boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const kube::Resource kEndpoints{.group = "", .version = "v1", .resource = "endpoints", .kind = "Endpoints"};

std::string Str(const json& obj, const char* ptr) {
  const json::json_pointer p(ptr);
  return obj.contains(p) && obj[p].is_string() ? obj[p].get<std::string>() : "";
}

// The address a Service is listened on; nullopt for a headless or ExternalName one, or one not allocated.
std::optional<asio::ip::address> ClusterIP(const json& svc) {
  if (Str(svc, "/spec/type") == "ExternalName") return std::nullopt;
  const std::string ip = Str(svc, "/spec/clusterIP");
  error_code ec;
  auto a = asio::ip::make_address(ip, ec);
  if (ip.empty() || ec) return std::nullopt;
  return a;
}

// What Stop waits for: every listener's accept loop and every connection, each with the way to close it.
struct Tracker {
  Mutex mu;
  CondVar cv;  // the last closer removed
  bool closing GUARDED_BY(mu) = false;
  uint64_t next_id GUARDED_BY(mu) = 0;
  std::unordered_map<uint64_t, std::function<void()>> closers GUARDED_BY(mu);

  // 0 once closing: the caller closes what it has at once.
  uint64_t Add(std::function<void()> close) {
    MutexLock lock(mu);
    if (closing) return 0;
    closers.emplace(++next_id, std::move(close));
    return next_id;
  }
  void Remove(uint64_t id) {
    MutexLock lock(mu);
    closers.erase(id);
    if (closers.empty()) cv.NotifyAll();
  }
  void CloseAll() {
    std::vector<std::function<void()>> all;
    {
      MutexLock lock(mu);
      closing = true;
      for (auto& [id, close] : closers) all.push_back(close);
    }
    // Outside the lock: what a closer lets go of may be the last hold on a connection, whose end
    // removes it here.
    for (auto& close : all) close();
  }
  bool WaitEmpty(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    MutexLock lock(mu);
    while (!closers.empty()) {
      if (!cv.WaitUntil(lock, deadline)) return closers.empty();
    }
    return true;
  }
};

using Backends = std::vector<tcp::endpoint>;

// One accepted connection and the one it was forwarded to; both sockets live on the connection's strand.
struct Conn {
  Conn(Strand s, tcp::socket accepted, std::shared_ptr<Tracker> t)
      : strand(std::move(s)), down(std::move(accepted)), up(strand), tracker(std::move(t)) {}
  ~Conn() {
    if (id) tracker->Remove(id);
  }

  // Drops both sides with a reset, as a broken forwarded connection looks to its peers.
  void Reset() {
    error_code ec;
    for (tcp::socket* s : {&down, &up}) {
      if (!s->is_open()) continue;
      s->set_option(asio::socket_base::linger(true, 0), ec);
      s->close(ec);
    }
  }

  Strand strand;
  tcp::socket down;  // the client's
  tcp::socket up;    // the endpoint's
  std::shared_ptr<Tracker> tracker;
  uint64_t id = 0;
};

asio::awaitable<void> Pump(std::shared_ptr<Conn> c, bool upward, size_t size) {
  tcp::socket& from = upward ? c->down : c->up;
  tcp::socket& to = upward ? c->up : c->down;
  std::unique_ptr<char[]> buf(new char[size]);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf.get(), size), kTuple);
    if (n > 0) {
      auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf.get(), n), kTuple);
      (void)written;
      if (wec) {
        c->Reset();
        co_return;
      }
    }
    if (ec == asio::error::eof) {
      // Half-close: the other side may still have its answer to send.
      error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (ec) {
      c->Reset();
      co_return;
    }
  }
}

// A listening socket for one port of one Service.
struct Listener : std::enable_shared_from_this<Listener> {
  Listener(asio::io_context& io, std::string port_name, std::shared_ptr<Tracker> t, size_t buffer)
      : io(io),
        strand(asio::make_strand(io)),
        acceptor(strand),
        port_name(std::move(port_name)),
        tracker(std::move(t)),
        buffer_bytes(buffer) {}

  std::shared_ptr<const Backends> Current() {
    MutexLock lock(mu);
    return backends;
  }
  void Set(std::shared_ptr<const Backends> b) {
    MutexLock lock(mu);
    backends = std::move(b);
  }
  void Close() {
    asio::post(strand, [self = shared_from_this()] {
      error_code ec;
      self->acceptor.close(ec);
    });
  }

  asio::io_context& io;
  Strand strand;
  tcp::acceptor acceptor;
  const std::string port_name;  // of the Service port, matched against the Endpoints' ports
  std::shared_ptr<Tracker> tracker;
  const size_t buffer_bytes;
  std::atomic<size_t> turn{0};  // round robin
  Mutex mu;
  std::shared_ptr<const Backends> backends GUARDED_BY(mu) = std::make_shared<Backends>();
};

asio::awaitable<void> Forward(std::shared_ptr<Listener> l, std::shared_ptr<Conn> c) {
  const std::shared_ptr<const Backends> backends = l->Current();
  const size_t n = backends->size();
  const size_t first = n ? l->turn.fetch_add(1, std::memory_order_relaxed) : 0;
  for (size_t i = 0; i < n; ++i) {
    const tcp::endpoint& ep = (*backends)[(first + i) % n];
    auto [ec] = co_await c->up.async_connect(ep, kTuple);
    if (!ec) {
      error_code ignored;
      const asio::ip::tcp::no_delay nodelay(true);
      c->up.set_option(nodelay, ignored);
      c->down.set_option(nodelay, ignored);
      asio::co_spawn(c->strand, Pump(c, true, l->buffer_bytes), asio::detached);
      asio::co_spawn(c->strand, Pump(c, false, l->buffer_bytes), asio::detached);
      co_return;
    }
    if (!c->down.is_open()) co_return;  // closed by Stop meanwhile
    error_code ignored;
    c->up.close(ignored);
  }
  c->Reset();  // nobody to forward to: refused
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<Listener> l, uint64_t id) {
  for (;;) {
    Strand cs = asio::make_strand(l->io);
    auto [ec, socket] = co_await l->acceptor.async_accept(cs, kTuple);
    if (ec == asio::error::operation_aborted || !l->acceptor.is_open()) break;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      asio::steady_timer t(l->strand, std::chrono::milliseconds(50));
      co_await t.async_wait(kTuple);
      continue;
    }
    auto c = std::make_shared<Conn>(cs, std::move(socket), l->tracker);
    std::weak_ptr<Conn> weak = c;
    c->id = l->tracker->Add([weak] {
      if (auto conn = weak.lock()) asio::post(conn->strand, [conn] { conn->Reset(); });
    });
    if (!c->id) {
      c->Reset();
      continue;
    }
    asio::co_spawn(cs, Forward(l, c), asio::detached);
  }
  l->tracker->Remove(id);
}

Error WriteAtomically(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return Errorf("write {}: cannot open", tmp);
    out << text;
    out.flush();
    if (!out) return Errorf("write {}: failed", tmp);
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return Errorf("rename {} to {}: {}", tmp, path, ec.message());
  return {};
}

}  // namespace

struct ServiceProxy::State {
  State(asio::io_context& io) : io(io) {}

  asio::io_context& io;
  kube::RestClientPtr client;
  ServiceProxyOptions opts;
  Context ctx;
  CancelFunc cancel;
  std::unique_ptr<kube::SharedInformerFactory> factory;
  kube::SharedIndexInformerPtr services, endpoints;
  std::shared_ptr<Tracker> tracker = std::make_shared<Tracker>();
  std::atomic<bool> stopped{false};

  struct Entry {
    std::optional<asio::ip::address> ip;
    std::map<uint16_t, std::shared_ptr<Listener>> listeners;  // by port
  };
  Mutex mu;                                             // the informers' handlers run on threads of their own
  std::map<std::string, Entry> entries GUARDED_BY(mu);  // by "ns/name"
  std::string hosts_text GUARDED_BY(mu);                // as last written

  void Log(const std::string& text) const {
    if (opts.log) opts.log(text);
  }

  // Brings the listeners of one Service, and the endpoints they forward to, in line with the caches.
  void Sync(const std::string& key) {
    const auto [ns, name] = kube::SplitMetaNamespaceKey(key);
    // The caches are read under the lock too: the Service's handler and the Endpoints' run on threads
    // of their own, and whichever applies last must apply what the caches hold last.
    MutexLock lock(mu);
    auto svc = services->Lister().ByNamespace(ns).Get(name);
    std::optional<asio::ip::address> ip;
    std::map<uint16_t, std::string> want;  // port -> its name
    if (svc.ok()) {
      const json& s = (*svc)->raw;
      ip = ClusterIP(s);
      const json::json_pointer pp("/spec/ports");
      if (ip && s.contains(pp) && s[pp].is_array()) {
        for (const json& p : s[pp]) {
          if (!p.is_object() || p.value("protocol", "TCP") != "TCP") continue;
          const int64_t port =
              p.contains("port") && p["port"].is_number_integer() ? p["port"].get<int64_t>() : 0;
          if (port > 0 && port < 65536) want[uint16_t(port)] = p.value("name", "");
        }
      }
    }
    Entry& e = entries[key];
    if (e.ip != ip) {
      for (auto& [port, l] : e.listeners) l->Close();
      e.listeners.clear();
      e.ip = ip;
    }
    for (auto it = e.listeners.begin(); it != e.listeners.end();) {
      auto w = want.find(it->first);
      if (w == want.end() || w->second != it->second->port_name) {
        it->second->Close();
        it = e.listeners.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [port, port_name] : want) {
      if (e.listeners.count(port)) continue;
      auto l = std::make_shared<Listener>(io, port_name, tracker, opts.buffer_bytes);
      const tcp::endpoint at(*ip, port);
      error_code ec;
      l->acceptor.open(at.protocol(), ec);
      if (!ec) l->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) l->acceptor.bind(at, ec);
      if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        Log(fmt::format("kubesim: service {} port {}: listen on {}:{}: {}", key, port, ip->to_string(), port,
                        ec.message()));
        continue;
      }
      std::weak_ptr<Listener> weak = l;
      const uint64_t id = tracker->Add([weak] {
        if (auto lis = weak.lock()) lis->Close();
      });
      if (!id) continue;
      asio::co_spawn(l->strand, AcceptLoop(l, id), asio::detached);
      e.listeners.emplace(port, std::move(l));
    }
    auto eps = endpoints->Lister().ByNamespace(ns).Get(name);
    for (auto& [port, l] : e.listeners) l->Set(BackendsFor(eps.ok() ? &(*eps)->raw : nullptr, l->port_name));
    if (!e.ip && e.listeners.empty()) entries.erase(key);
  }

  // The ready addresses of the Endpoints with the port of that name.
  static std::shared_ptr<const Backends> BackendsFor(const json* eps, const std::string& port_name) {
    auto out = std::make_shared<Backends>();
    if (!eps || !eps->contains("subsets") || !(*eps)["subsets"].is_array()) return out;
    for (const json& subset : (*eps)["subsets"]) {
      if (!subset.is_object() || !subset.contains("ports") || !subset.contains("addresses")) continue;
      int64_t port = 0;
      for (const json& p : subset["ports"]) {
        if (p.is_object() && p.value("name", "") == port_name && p.value("protocol", "TCP") == "TCP" &&
            p.contains("port") && p["port"].is_number_integer()) {
          port = p["port"].get<int64_t>();
        }
      }
      if (port <= 0 || port > 65535) continue;
      for (const json& a : subset["addresses"]) {
        error_code ec;
        auto addr = asio::ip::make_address(a.is_object() ? a.value("ip", "") : "", ec);
        if (!ec) out->emplace_back(addr, uint16_t(port));
      }
    }
    return out;
  }

  // The hosts file as the Services are now: their names in a stable order.
  Error WriteHosts() {
    if (opts.hosts_file.empty()) return {};
    std::vector<std::pair<std::string, std::string>> lines;  // (ns/name, line)
    for (const kube::ObjectPtr& svc : services->Lister().List(kube::labels::Selector())) {
      auto ip = ClusterIP(svc->raw);
      if (!ip) continue;
      const std::string ns = Str(svc->raw, "/metadata/namespace");
      const std::string name = Str(svc->raw, "/metadata/name");
      const std::string base = name + "." + ns;
      lines.emplace_back(ns + "/" + name, fmt::format("{} {} {}.svc {}.svc.cluster.local\n", ip->to_string(),
                                                      base, base, base));
    }
    std::sort(lines.begin(), lines.end());
    std::string text = "# Service names, kept by kubesim\n";
    for (const auto& [key, line] : lines) text += line;
    MutexLock lock(mu);
    if (text == hosts_text) return {};
    if (Error e = WriteAtomically(opts.hosts_file, text)) return e;
    hosts_text = std::move(text);
    return {};
  }

  void OnService(const kube::ObjectPtr& svc) {
    if (!svc) return;
    auto key = kube::MetaNamespaceKeyFunc(svc->raw);
    if (!key.ok()) return;
    Guarded(*key, [&] { Sync(*key); });
    Guarded(*key, [&] {
      if (Error e = WriteHosts()) Log(fmt::format("kubesim: hosts file: {}", e));
    });
  }

  void OnEndpoints(const kube::ObjectPtr& eps) {
    if (!eps) return;
    auto key = kube::MetaNamespaceKeyFunc(eps->raw);
    if (key.ok()) Guarded(*key, [&] { Sync(*key); });
  }

  // An object of a shape no API server would have stored is logged and passed over, not let through
  // to end the process.
  void Guarded(const std::string& key, const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      Log(fmt::format("kubesim: service proxy: {}: {}", key, e.what()));
    }
  }
};

Result<std::unique_ptr<ServiceProxy>> ServiceProxy::Start(asio::io_context& io, kube::RestClientPtr client,
                                                          ServiceProxyOptions options) {
  auto s = std::make_shared<State>(io);
  s->client = std::move(client);
  s->opts = std::move(options);
  if (s->opts.buffer_bytes == 0) s->opts.buffer_bytes = 64 << 10;
  if (!s->opts.hosts_file.empty()) {
    MutexLock lock(s->mu);
    s->hosts_text = "# Service names, kept by kubesim\n";
    if (Error e = WriteAtomically(s->opts.hosts_file, s->hosts_text)) return e;
  }
  std::tie(s->ctx, s->cancel) = WithCancel(Context::Background());
  s->factory = std::make_unique<kube::SharedInformerFactory>(
      s->client, Duration::zero(),
      kube::FactoryOptions{.executor = s->client->executor(), .logger = log::Logger()});
  s->services = s->factory->InformerFor(kube::resources::kServices);
  s->endpoints = s->factory->InformerFor(kEndpoints);
  State* st = s.get();
  // The state outlives the informers: Stop joins them before it lets go. A handler added before the
  // informers start cannot fail.
  s->services
      ->AddEventHandler(
          {.add_func = [st](const kube::ObjectPtr& o, bool) { st->OnService(o); },
           .update_func = [st](const kube::ObjectPtr&, const kube::ObjectPtr& n) { st->OnService(n); },
           .delete_func = [st](const kube::DeleteEvent& e) { st->OnService(kube::DeletedObject(e)); }})
      .IgnoreError();
  s->endpoints
      ->AddEventHandler(
          {.add_func = [st](const kube::ObjectPtr& o, bool) { st->OnEndpoints(o); },
           .update_func = [st](const kube::ObjectPtr&, const kube::ObjectPtr& n) { st->OnEndpoints(n); },
           .delete_func = [st](const kube::DeleteEvent& e) { st->OnEndpoints(kube::DeletedObject(e)); }})
      .IgnoreError();
  s->factory->Start(s->ctx);
  return std::unique_ptr<ServiceProxy>(new ServiceProxy(std::move(s)));
}

ServiceProxy::ServiceProxy(std::shared_ptr<State> state) : state_(std::move(state)) {}

ServiceProxy::~ServiceProxy() { Stop(); }

bool ServiceProxy::HasSynced() const {
  return state_->services->HasSynced() && state_->endpoints->HasSynced();
}

void ServiceProxy::Stop() {
  State& s = *state_;
  if (s.stopped.exchange(true)) return;
  s.cancel();
  s.factory->Shutdown();
  s.tracker->CloseAll();
  if (!s.tracker->WaitEmpty(std::chrono::seconds(5)))
    s.Log("kubesim: service proxy: connections still closing");
  MutexLock lock(s.mu);
  s.entries.clear();
}

}  // namespace quarvel::tools::kubesim
