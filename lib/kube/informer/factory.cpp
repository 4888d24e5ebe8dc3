/*
 * Keeps one informer for each resource and owns the threads they run on. InformerFor creates
 * informers, Start gives each new one a thread that blocks in Run, and Shutdown joins those
 * threads. One mutex guards the informers, the record of which were started and the threads. When
 * no executor is given, the factory also runs an I/O context on a thread of its own.
 */
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <thread>

#include "lib/core/thread_annotations.h"
#include "lib/kube/informer/informer.h"

namespace quarvel::kube {

namespace asio = boost::asio;

namespace {

// Pods of the core group give "pods", deployments of "apps" give "apps/deployments". Nothing else
// in the Resource counts, so two that differ elsewhere share an informer.
std::string FactoryKey(const Resource& r) {
  return r.group.empty() ? r.resource : r.group + "/" + r.resource;
}

}  // namespace

struct SharedInformerFactory::State {
  Duration default_resync;
  FactoryOptions opts;
  log::Logger logger;

  // The factory's own I/O thread, when no executor was given.
  std::unique_ptr<asio::io_context> io;
  // Keeps the I/O context's run() from returning while no informer has work pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread io_thread;
  // Declared after the I/O context so that it goes first: the client's idle connections made on the
  // factory's thread hold that context's executor, and a factory may hold the client's last reference.
  RestClientPtr client;

  Mutex mu;
  std::map<std::string, SharedIndexInformerPtr> informers GUARDED_BY(mu);
  std::map<std::string, bool> started GUARDED_BY(mu);
  std::vector<std::thread> threads GUARDED_BY(mu);
  bool shut_down GUARDED_BY(mu) = false;

  asio::any_io_executor Executor() {
    if (opts.executor) return *opts.executor;
    return io->get_executor();
  }
};

SharedInformerFactory::SharedInformerFactory(RestClientPtr client, Duration default_resync,
                                             FactoryOptions opts)
    : state_(std::make_unique<State>()) {
  state_->client = std::move(client);
  state_->default_resync = default_resync;
  // Read from `opts` before the move below empties it.
  state_->logger = opts.logger ? *opts.logger : log::New(log::ProductionConfig());
  state_->opts = std::move(opts);
  if (!state_->opts.executor) state_->io = std::make_unique<asio::io_context>(1);
}

SharedInformerFactory::~SharedInformerFactory() { Shutdown(); }

SharedIndexInformerPtr SharedInformerFactory::InformerFor(const Resource& r, InformerOptions opts) {
  State& s = *state_;
  MutexLock lock(s.mu);
  auto& informer = s.informers[FactoryKey(r)];
  // The options of the first call for a resource win; those of later calls are ignored.
  if (informer) return informer;
  if (opts.resync_period <= Duration::zero()) opts.resync_period = s.default_resync;
  if (!opts.clock) opts.clock = s.opts.clock;
  if (!opts.logger) opts.logger = s.logger;
  auto lw = NewListWatchFromClient(s.client, r, s.opts.ns, s.opts.tweak_list_options);
  informer = std::make_shared<SharedIndexInformer>(s.Executor(), std::move(lw), r, std::move(opts));
  return informer;
}

// May be called again to start informers added since; those already running keep the context they
// got first.
void SharedInformerFactory::Start(const Context& ctx) {
  State& s = *state_;
  MutexLock lock(s.mu);
  if (s.shut_down) return;
  if (s.io && !s.io_thread.joinable()) {
    s.work.emplace(s.io->get_executor());
    s.io_thread = std::thread([io = s.io.get()] { io->run(); });
  }
  for (const auto& [key, informer] : s.informers) {
    if (s.started[key]) continue;
    s.started[key] = true;
    // The thread holds its own references to the informer and the context.
    s.threads.emplace_back([informer = informer, ctx] { informer->Run(ctx); });
  }
}

std::map<std::string, bool> SharedInformerFactory::WaitForCacheSync(const Context& ctx) {
  std::map<std::string, SharedIndexInformerPtr> started;
  {
    // The lock covers only this copy, so that InformerFor and Start are not held up during the
    // wait. Informers not yet started are left out, as they would not sync.
    MutexLock lock(state_->mu);
    for (const auto& [key, informer] : state_->informers) {
      if (state_->started[key]) started.emplace(key, informer);
    }
  }
  std::map<std::string, bool> out;
  for (const auto& [key, informer] : started) {
    out[key] = kube::WaitForCacheSync(ctx, {[&informer = informer] { return informer->HasSynced(); }});
  }
  return out;
}

// Waits for every Run to return, which happens only once the contexts given to Start have ended;
// it does not end them itself.
void SharedInformerFactory::Shutdown() {
  State& s = *state_;
  std::vector<std::thread> threads;
  {
    MutexLock lock(s.mu);
    s.shut_down = true;
    threads.swap(s.threads);
  }
  // Joined without the lock, since a handler still finishing may call into the factory.
  for (auto& t : threads) t.join();
  // The I/O thread goes last because the informers' coroutines need it to finish. Dropping the
  // work guard lets run() return.
  if (s.io_thread.joinable()) {
    s.work.reset();
    s.io_thread.join();
  }
}

}  // namespace quarvel::kube
