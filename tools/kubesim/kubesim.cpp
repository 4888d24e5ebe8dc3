/*
 * Puts the simulator together from its parts and runs it, either inside a host process through
 * Server or as a program through Main. Start fills one Impl step by step: store, journal,
 * manifests, API, HTTP listener, and then the parts that are clients of that listener. Requests go
 * from the HTTP handler through the API to the store, whose changes also go to the journal when
 * there is a state file. Save folds snapshot and journal together, and is reached from the saver
 * thread, SaveState, Start and Shutdown. Shutdown stops the clients while the listener still
 * answers, then closes it, and only then takes the final snapshot.
 */
#include "tools/kubesim/kubesim.h"

#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "lib/core/duration.h"
#include "lib/core/io_pool.h"
#include "lib/core/strconv.h"
#include "lib/core/thread_annotations.h"
#include "lib/http/server.h"
#include "tools/kubesim/apiserver/api.h"
#include "tools/kubesim/apiserver/journal.h"
#include "tools/kubesim/apiserver/manifest.h"
#include "tools/kubesim/apiserver/store.h"
#include "tools/kubesim/apiserver/tls.h"
#include "tools/kubesim/apiserver/util.h"
#include "tools/kubesim/controllers/endpoints.h"
#include "tools/kubesim/controllers/manager.h"
#include "tools/kubesim/kubelet/kubelet.h"
#include "tools/kubesim/proxy/service_proxy.h"

namespace quarvel::tools::kubesim {

namespace {

// A reader of `path` meets the old file until the rename. The temporary lies beside the target
// because a rename cannot cross file systems. Two writers of one path would share the temporary,
// so callers must not overlap.
Error WriteFileAtomic(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  {
    // The block ends the stream's life, and so flushes and closes it, before the rename publishes
    // the file.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return Errorf("write {}: cannot open", tmp);
    out.write(data.data(), std::streamsize(data.size()));
    if (!out) return Errorf("write {}: failed", tmp);
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return Errorf("rename {}: {}", tmp, ec.message());
  return {};
}

// Serves one request; the frame keeps the API and its store alive until the handler returns.
http::asio::awaitable<void> ServeHolding(std::shared_ptr<Api> api, std::shared_ptr<Store> store,
                                         http::ResponseWriter& w, http::Request& req) {
  (void)store;
  // The API holds only a raw pointer to the store, which is why `store` travels in the frame
  // although nothing here reads it.
  co_await api->Serve(w, req);
}

}  // namespace

// Everything a running server owns. Until Start has wrapped it in a Server, a failed step destroys
// it with later members still null, without a Shutdown.
struct Server::Impl {
  Options opts;
  // Shared with the request handlers: a handler still unwinding on an I/O thread after Shutdown (a watch
  // it just ended) must find both alive.
  std::shared_ptr<Store> store;
  std::shared_ptr<Api> api;
  // With a state file: every change, durable before its write is acknowledged.
  std::shared_ptr<Journal> journal;
  std::unique_ptr<http::Server> http;
  std::unique_ptr<controllers::ControllerManager> controllers;
  // PEM text of the self-signed certificate; empty without TLS, which Kubeconfig tests for.
  std::string ca;
  // Empty means there is no directory to remove.
  std::string cert_dir;
  std::string scheme;
  // Services at work (Options::endpoints_controller, service_proxy): clients of the server above.
  std::unique_ptr<EndpointsController> endpoints;
  std::unique_ptr<ServiceProxy> proxy;

  Mutex save_mu;  // one writer of the state file at a time
  // Guards only the stop flag, never a save in progress; that is what save_mu is for.
  Mutex saver_mu;
  CondVar saver_cv;
  bool stopping GUARDED_BY(saver_mu) = false;
  std::thread saver;
  bool shut = false;
  std::unique_ptr<kubelet::Kubelet> kubelet;

  // A start that fails half-way leaves no certificate directory either.
  ~Impl() { RemoveCertDir(); }

  void Log(std::string_view text) const { opts.log(text); }

  // Runs from Shutdown and again from the destructor: clearing the path makes the second call do
  // nothing. A failed removal is ignored, as neither caller could act on it.
  void RemoveCertDir() {
    if (cert_dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(cert_dir, ec);
    cert_dir.clear();
  }

  // Folds the journal into the snapshot.
  Error Save() {
    if (opts.state_file.empty()) return {};
    MutexLock lock(save_mu);
    // The dirty mark is taken before the snapshot, so a change that lands between the two leaves
    // the store marked and is saved again. The other way round, the mark of a change missing from
    // the snapshot could be cleared.
    auto write = [this] {
      (void)store->TakeDirty();
      return WriteFileDurably(opts.state_file, store->Snapshot().dump());
    };
    return journal ? journal->Compact(write) : write();
  }

  Error StartKubelet(boost::asio::io_context& io) {
    kubelet::KubeletOptions ko;
    ko.api.host = fmt::format("{}://127.0.0.1:{}", scheme, http->port());
    ko.api.tls.ca_data = ca;
    ko.api.bearer_token = "kubesim-kubelet";
    ko.service_port = std::to_string(http->port());
    ko.ca_pem = ca;
    for (const std::string& rule : opts.kubelet.images) {
      auto r = kubelet::ParseImageRule(rule);
      if (!r.ok()) return r.error();
      ko.images.push_back(std::move(r).value());
    }
    ko.max_pods = opts.kubelet.max_pods;
    ko.pods_dir = opts.kubelet.pods_dir;
    ko.hosts_file = opts.hosts_file;
    ko.backoff_base = opts.kubelet.backoff_base;
    ko.metrics_interval = opts.kubelet.metrics_interval;
    ko.log = opts.log;
    // The callbacks below copy the store pointer and the log function instead of capturing `this`,
    // so a late call does not depend on the Impl.
    std::shared_ptr<Store> s = store;
    std::function<void(std::string_view)> log = opts.log;
    // Metrics go straight into the store rather than over HTTP, since clients may only read them.
    ko.publish_metrics = [s, log](json metrics) {
      if (Error e = s->Apply(std::move(metrics))) log(fmt::format("kubesim: pod metrics: {}", e));
    };
    ko.drop_metrics = [s](const std::string& ns, const std::string& name) {
      // When the store does not know the resource, there is nothing to delete.
      if (ResourcePtr info = s->Find("metrics.k8s.io", "v1beta1", "pods")) {
        // Gone already is as good as removed now.
        if (auto r = s->Delete(Target{info, "v1beta1", ns, name}, DeleteOptions{}); !r.ok())
          r.error().IgnoreError();
      }
    };
    auto k = kubelet::Kubelet::Start(io.get_executor(), std::move(ko));
    if (!k.ok()) return k.error();
    kubelet = std::move(k).value();
    return {};
  }

  // Wakes once per interval, or early when Shutdown notifies, and saves only if something changed.
  // With the default 1000 ms, a change made 300 ms after a wake-up is folded in about 700 ms
  // later. An early wake-up without a stop merely checks sooner.
  void SaverLoop() {
    MutexLock lock(saver_mu);
    while (!stopping) {
      saver_cv.WaitFor(lock, opts.state_save_interval);
      // Leaves without saving: Shutdown joins this thread and then saves itself.
      if (stopping) break;
      // Released during the save, so Shutdown can set the flag without waiting for the disk; it
      // waits in the join instead.
      lock.Unlock();
      if (store->TakeDirty()) {
        if (Error e = Save()) Log(fmt::format("kubesim: saving state: {}", e));
      }
      lock.Lock();
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Drops the error of the final save; a caller who needs it calls Shutdown first, which turns this
// call into a no-op.
Server::~Server() { (void)Shutdown(); }

// State and manifests are in the store before the port opens, so no client sees a half-loaded
// server. Until `sim` is built, an early return destroys the Impl alone; after that it runs the
// whole Shutdown.
Result<std::unique_ptr<Server>> Server::Start(boost::asio::io_context& io, Options options) {
  auto impl = std::make_unique<Impl>();
  if (!options.clock) options.clock = RealClock();
  if (!options.log) {
    options.log = [](std::string_view text) {
      std::string line(text);
      // The newline is joined to the text so that one fwrite carries the whole line and lines from
      // several threads do not mix.
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), stderr);
    };
  }
  impl->opts = std::move(options);
  // Refers into the Impl on the heap, so it stays valid when `impl` is moved into the Server
  // further down. `options` has been moved from and must not be read again.
  Options& o = impl->opts;
  impl->store = std::make_shared<Store>(
      StoreOptions{o.clock, o.event_window, o.watcher_queue_limit, o.log, o.kubelet.enabled});

  // Decided before the Save below creates the file; asked later, a first run would also count as
  // restored.
  const bool restoring = !o.state_file.empty() && std::filesystem::exists(o.state_file);
  if (restoring) {
    std::ifstream in(o.state_file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // With exceptions turned off, a parse failure, an empty file included, comes back as a
    // discarded value.
    json snapshot = json::parse(ss.str(), nullptr, false);
    if (snapshot.is_discarded()) return Errorf("state {}: malformed JSON", o.state_file);
    if (Error e = impl->store->Restore(snapshot)) return Errorf("state {}: {}", o.state_file, e);
  }
  if (!o.state_file.empty()) {
    const std::string path = o.state_file + ".journal";
    // Read even when there is no snapshot, since the journal may hold changes that were never
    // folded into one.
    auto changes = Journal::Read(path);
    if (!changes.ok()) return changes.error();
    impl->store->Replay(*changes);
    auto journal = Journal::Open(path);
    if (!journal.ok()) return journal.error();
    impl->journal = std::move(journal).value();
    std::shared_ptr<Journal> j = impl->journal;
    // Attached after the replay, so replayed changes are not appended a second time, and before
    // the manifests, so those are recorded. A reservation up to 2000 is written as {"reserved":
    // 2000}, and its error goes back to the store.
    impl->store->SetDurability(Durability{.on_change = [j](const json& change) { j->Append(change); },
                                          .reserve_versions =
                                              [j](uint64_t to) {
                                                return j->AppendDurable(json{{"reserved", to}});
                                              }});
    // What was replayed goes into the snapshot at once; the journal starts empty.
    if (Error e = impl->Save()) return Errorf("state {}: {}", o.state_file, e);
    if (restoring) {
      impl->Log(fmt::format("kubesim: restored {} (resourceVersion {})", o.state_file,
                            impl->store->ResourceVersion()));
    }
  }
  // Definitions from every directory go first, so objects may come in any order.
  std::vector<json> definitions, objects;
  for (const std::string& dir : o.load_dirs) {
    auto docs = ReadManifestDir(dir);
    if (!docs.ok()) return docs.error();
    // is_object is tested first because value() throws on any other JSON type.
    for (json& d : *docs) {
      (d.is_object() && d.value("kind", "") == "CustomResourceDefinition" ? definitions : objects)
          .push_back(std::move(d));
    }
  }
  const size_t applied = definitions.size() + objects.size();
  // Goes directly to the store, past the API, so admission webhooks do not see these objects. The
  // first refused document ends the start.
  for (std::vector<json>* docs : {&definitions, &objects}) {
    for (json& d : *docs) {
      if (Error e = impl->store->Apply(std::move(d))) return Errorf("load: {}", e);
    }
  }
  if (!o.load_dirs.empty()) {
    impl->Log(fmt::format("kubesim: applied {} manifests from {}", applied, fmt::join(o.load_dirs, ", ")));
  }

  Api::Options ao;
  // Not owning: the store must outlive the API, which the member order in Impl and the handler's
  // captures ensure.
  ao.store = impl->store.get();
  ao.clock = o.clock;
  ao.bookmark_interval = o.bookmark_interval;
  ao.log = o.log;
  ao.log_requests = o.log_requests;
  if (impl->journal) {
    // Set only with a journal; the lambda shares ownership of it for as long as the API keeps the
    // callback.
    ao.sync = [j = impl->journal](std::function<void(Error)> done) { j->SyncAsync(std::move(done)); };
  }
  if (o.admission) {
    ao.admission =
        std::make_shared<Admission>(Admission::Options{impl->store.get(), io.get_executor(), o.clock, o.log});
  }
  impl->api = std::make_shared<Api>(ao);
  for (const std::string& rule : o.allow) {
    auto r = ParseAccessRule(rule);
    if (!r.ok()) return r.error();
    impl->api->AddRule(std::move(r).value());
  }

  http::ServerOptions so;
  so.address = o.address;
  // The handlers' own limit (16 MiB) answers 413 for declared and chunked bodies alike; this one only
  // stops a body far past it from being read at all.
  so.max_body_bytes = 32 << 20;
  so.idle_timeout = std::chrono::seconds(90);
  so.on_error = o.log;
  so.handler = [api = impl->api, store = impl->store](http::ResponseWriter& w, http::Request& req) {
    return ServeHolding(api, store, w, req);
  };
  if (o.tls) {
    auto cert = MakeSelfSignedCertificate();
    if (!cert.ok()) return cert.error();
    char tmpl[] = "/tmp/kubesim-tls-XXXXXX";
    const char* tmpdir = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. TMPDIR=/var/tmp gives "/var/tmp/kubesim-tls-XXXXXX".
    std::string pattern = tmpdir && *tmpdir ? std::string(tmpdir) + "/kubesim-tls-XXXXXX" : std::string(tmpl);
    // mkdtemp replaces the X's in place, so it needs a writable buffer with its own terminating
    // null.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return Errorf("tls: cannot make a directory for the certificate");
    // Recorded before the files are written, so a failure from here on still removes the
    // directory.
    impl->cert_dir = buf.data();
    so.tls_cert_file = impl->cert_dir + "/tls.crt";
    so.tls_key_file = impl->cert_dir + "/tls.key";
    if (Error e = WriteFileAtomic(so.tls_cert_file, cert->cert)) return e;
    if (Error e = WriteFileAtomic(so.tls_key_file, cert->key)) return e;
    // The key file exists for a moment with the default mode, but mkdtemp made its directory
    // accessible to the owner alone.
    std::filesystem::permissions(so.tls_key_file,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Being self-signed, the certificate is also the authority that clients have to trust.
    impl->ca = cert->cert;
  }
  impl->scheme = o.tls ? "https" : "http";
  // The port is known only from here on, so everything that dials the server starts below.
  auto server = http::Server::Listen(io, std::move(so));
  if (!server.ok()) return server.error();
  impl->http = std::move(server).value();
  if (o.kubelet.enabled) {
    if (Error e = impl->StartKubelet(io)) return e;
  }
  // Both parts share one REST client, made only if at least one of them is wanted.
  if (o.endpoints_controller || o.service_proxy) {
    kube::RestConfig rc{.host = fmt::format("{}://127.0.0.1:{}", impl->scheme, impl->http->port()),
                        .bearer_token = "kubesim-token"};
    rc.tls.ca_data = impl->ca;
    auto client = kube::RestClient::Make(io.get_executor(), std::move(rc));
    if (!client.ok()) return client.error();
    if (o.endpoints_controller) impl->endpoints = EndpointsController::Start(*client, {.log = o.log});
    if (o.service_proxy) {
      auto proxy = ServiceProxy::Start(io, *client, {.hosts_file = o.hosts_file, .log = o.log});
      if (!proxy.ok()) return proxy.error();
      impl->proxy = std::move(proxy).value();
    }
  }
  // The last step before the Server exists. Destroying a joinable std::thread ends the process, so
  // no failing return may stand between this and `sim`, whose Shutdown joins the thread.
  if (!impl->opts.state_file.empty() && impl->opts.state_save_interval.count() > 0) {
    Impl* p = impl.get();
    impl->saver = std::thread([p] { p->SaverLoop(); });
  }
  std::unique_ptr<Server> sim(new Server(std::move(impl)));
  // Started through `sim`, so that a failure here runs Shutdown and stops everything started
  // above.
  if (o.controllers) {
    kube::RestConfig rc{.host = sim->url(), .bearer_token = "kubesim-token"};
    rc.tls.ca_data = sim->ca_pem();
    controllers::ManagerOptions mo;
    mo.clock = o.clock;
    mo.hpa_options = {.clock = o.clock,
                      .sync_period = o.hpa_sync_period,
                      .downscale_stabilization = o.hpa_downscale_stabilization};
    mo.log = o.log;
    auto m = controllers::ControllerManager::Start(io.get_executor(), std::move(rc), std::move(mo));
    if (!m.ok()) return Errorf("controllers: {}", m.error());
    sim->impl_->controllers = std::move(m).value();
  }
  return sim;
}

uint16_t Server::port() const { return impl_->http->port(); }

// The host is fixed whatever Options::address says, so the listener has to be reachable on
// loopback. The clients made in Start rely on the same.
std::string Server::url() const { return fmt::format("{}://127.0.0.1:{}", impl_->scheme, port()); }

const std::string& Server::ca_pem() const { return impl_->ca; }

std::string Server::Kubeconfig() const {
  // Built apart because the certificate line is optional; the four spaces place both fields below
  // "cluster:".
  std::string cluster = fmt::format("    server: {}\n", url());
  if (!impl_->ca.empty())
    cluster += fmt::format("    certificate-authority-data: {}\n", Base64Encode(impl_->ca));
  // The doubled braces after "preferences" are fmt's escape for a literal {}; the single pair
  // takes the cluster fields.
  return fmt::format(
      "apiVersion: v1\n"
      "kind: Config\n"
      "clusters:\n"
      "- name: kubesim\n"
      "  cluster:\n"
      "{}"
      "users:\n"
      "- name: kubesim\n"
      "  user:\n"
      "    token: kubesim-token\n"
      "contexts:\n"
      "- name: kubesim\n"
      "  context:\n"
      "    cluster: kubesim\n"
      "    user: kubesim\n"
      "    namespace: default\n"
      "current-context: kubesim\n"
      "preferences: {{}}\n",
      cluster);
}

Error Server::WriteKubeconfig(const std::string& path) const { return WriteFileAtomic(path, Kubeconfig()); }

// Not a transaction: if the second of three documents is refused, the first stays applied and the
// third is not tried. Documents go in as they come, without the sorting Start does, so a
// definition has to precede its objects.
Error Server::Apply(std::string_view manifest) {
  auto docs = ParseYamlDocuments(manifest);
  if (!docs.ok()) return docs.error();
  for (json& d : *docs) {
    if (Error e = impl_->store->Apply(std::move(d))) return e;
  }
  return {};
}

Error Server::Allow(std::string_view rule) {
  auto r = ParseAccessRule(rule);
  if (!r.ok()) return r.error();
  impl_->api->AddRule(std::move(r).value());
  return {};
}

uint64_t Server::ResourceVersion() const { return impl_->store->ResourceVersion(); }

Error Server::SaveState() { return impl_->Save(); }

// The order matters: writers stop first, then the watches and the listener, then the state is
// saved. A second call returns no error even if the first one's save failed.
Error Server::Shutdown() {
  if (impl_->shut) return {};
  impl_->shut = true;
  // First, so that controllers do not answer the changes of the steps below with new writes.
  if (impl_->controllers) impl_->controllers->Stop();
  {
    // Set under the mutex, so the saver cannot test the flag, miss the notification and sleep
    // through another interval.
    MutexLock lock(impl_->saver_mu);
    impl_->stopping = true;
  }
  impl_->saver_cv.NotifyAll();
  // Not joinable when there is no state file or the save interval is zero.
  if (impl_->saver.joinable()) impl_->saver.join();
  // Pods' processes go first, while the API still answers.
  if (impl_->kubelet) impl_->kubelet->Stop();
  if (impl_->proxy) impl_->proxy->Stop();
  if (impl_->endpoints) impl_->endpoints->Stop();
  // Watches are long-lived requests; left open, they would use up the whole grace period.
  impl_->store->CloseWatchers();
  // Requests in progress get shutdown_grace, 2 s by default, to finish; Close then cuts off what
  // remains.
  auto [ctx, cancel] = WithTimeout(Context::Background(), impl_->opts.shutdown_grace);
  (void)impl_->http->Shutdown(ctx);
  cancel();
  impl_->http->Close();
  // Comes before Save, so that the snapshot includes its effect.
  impl_->store->SettleReservation();
  // The error is kept rather than returned at once, so the certificate directory goes even when
  // the save fails.
  Error err = impl_->Save();
  impl_->RemoveCertDir();
  return err;
}

// Exit status: 2 for a bad command line, 1 when the start, the kubeconfig or the final save fails,
// otherwise 0.
int Main(int argc, char** argv) {
  Options o;
  o.controllers = true;
  o.kubelet.enabled = true;
  o.endpoints_controller = o.service_proxy = true;
  std::string port = "0";
  std::string kubeconfig;
  auto usage = [] {
    std::fputs(
        "usage: kubesim --port N [--tls] --kubeconfig FILE [--load DIR]... [--state FILE] "
        "[--allow SUBJECT:VERB:GROUP/RESOURCE]... [--controllers=BOOL] [--hpa-sync-period D] "
        "[--hpa-downscale-stabilization D] [--admission=BOOL] [--kubelet=BOOL] [--image PATTERN=COMMAND]... "
        "[--max-pods N] [--pods-dir DIR] "
        "[--endpoints-controller=BOOL] [--service-proxy=BOOL] [--hosts-file FILE]\n",
        stderr);
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    const bool has_value = i + 1 < argc;
    // Splits at the first '=' only, so "--image=web*=run me" gives the option "--image" and the
    // value "web*=run me". Without an '=', the next argument is the value, even if it starts with
    // dashes.
    if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (arg != "--tls" && arg != "--help" && arg != "-h") {
      if (!has_value) return usage();
      value = argv[++i];
    }
    if (arg == "--port") {
      port = value;
    } else if (arg == "--tls") {
      o.tls = true;
    } else if (arg == "--kubeconfig") {
      kubeconfig = value;
    } else if (arg == "--load") {
      o.load_dirs.push_back(value);
    } else if (arg == "--state") {
      o.state_file = value;
    } else if (arg == "--allow") {
      o.allow.push_back(value);
    } else if (arg == "--controllers" || arg == "--admission" || arg == "--kubelet") {
      auto b = strconv::ParseBool(value);
      if (!b.ok()) return usage();
      (arg == "--controllers" ? o.controllers : arg == "--admission" ? o.admission : o.kubelet.enabled) = *b;
    } else if (arg == "--hpa-sync-period" || arg == "--hpa-downscale-stabilization") {
      auto d = ParseDuration(value);
      // Zero and negative periods are refused here.
      if (!d.ok() || d->count() <= 0) return usage();
      (arg == "--hpa-sync-period" ? o.hpa_sync_period : o.hpa_downscale_stabilization) = *d;
    } else if (arg == "--image") {
      o.kubelet.images.push_back(value);
    } else if (arg == "--max-pods") {
      char* end = nullptr;
      const long n = std::strtol(value.c_str(), &end, 10);
      // The empty string needs its own test, since strtol would leave `end` at the terminator and
      // return 0. "12x" stops at the 'x', and an overflowing number comes back as LONG_MIN or
      // LONG_MAX, outside the range. 0 is accepted.
      if (value.empty() || *end != '\0' || n < 0 || n > 1000000) return usage();
      o.kubelet.max_pods = int(n);
    } else if (arg == "--pods-dir") {
      o.kubelet.pods_dir = value;
    } else if (arg == "--endpoints-controller" || arg == "--service-proxy") {
      auto b = strconv::ParseBool(value);
      if (!b.ok()) return usage();
      (arg == "--service-proxy" ? o.service_proxy : o.endpoints_controller) = *b;
    } else if (arg == "--hosts-file") {
      o.hosts_file = value;
    } else {
      // --help and -h end here too, and so also exit with status 2.
      return usage();
    }
  }
  if (kubeconfig.empty()) return usage();
  o.address = "127.0.0.1:" + port;

  // Signals are taken by this thread alone: block them before any other thread starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Threads inherit the mask of their creator. A signal that arrives during the start stays
  // pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Its threads run the io_context on which the server and its clients work, so it has to keep
  // running until the server is gone.
  IoPool pool(IoPool::Options{.io_threads = 4, .blocking_threads = 1});
  pool.Start();
  auto server = Server::Start(pool.io_context(), o);
  if (!server.ok()) {
    std::fprintf(stderr, "kubesim: %s\n", server.error().Text().c_str());
    pool.Stop();
    pool.Join();
    return 1;
  }
  if (Error e = (*server)->WriteKubeconfig(kubeconfig)) {
    std::fprintf(stderr, "kubesim: %s\n", e.Text().c_str());
    pool.Stop();
    pool.Join();
    return 1;
  }
  // Printed after the kubeconfig is written, so whoever waits for this line can read that file.
  std::fprintf(stderr, "kubesim listening on %s\n", (*server)->url().c_str());
  std::fflush(stderr);

  int sig = 0;
  sigwait(&set, &sig);
  // The set holds just these two signals, so anything but SIGTERM is SIGINT.
  std::fprintf(stderr, "kubesim: %s, shutting down\n", sig == SIGTERM ? "SIGTERM" : "SIGINT");
  Error err = (*server)->Shutdown();
  if (err) std::fprintf(stderr, "kubesim: %s\n", err.Text().c_str());
  // Destroyed while the pool still runs, because the server's parts are bound to its io_context.
  server->reset();
  pool.Stop();
  pool.Join();
  return err ? 1 : 0;
}

}  // namespace quarvel::tools::kubesim
