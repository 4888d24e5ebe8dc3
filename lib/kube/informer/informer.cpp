/*
 * Keeps a local cache of one resource in step with the API server and tells handlers about each
 * change. Run starts the Reflect coroutine, which lists, then watches from the version it reached,
 * and lists again when the watch cannot go on. ApplyList and ApplyEvent change the cache and queue
 * notes under the state's mutex, and each Listener delivers its queue on its own thread. Once the
 * context ends, Run closes the listeners and waits until their queues are empty.
 */
#include "lib/kube/informer/informer.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <unordered_map>
#include <variant>

#include "lib/core/asio_context.h"
#include "lib/core/thread_annotations.h"
#include "lib/kube/rest/errors.h"

namespace quarvel::kube {

namespace asio = boost::asio;

ListerWatcher::~ListerWatcher() = default;

namespace {

// How often WaitForCacheSync checks the caches.
constexpr Duration kCacheSyncPeriod = std::chrono::milliseconds(10);

// --- The list and watch of a REST client ---

class ClientListWatch final : public ListerWatcher {
 public:
  ClientListWatch(RestClientPtr client, Resource resource, std::string ns,
                  std::function<void(ListOptions&)> tweak)
      : client_(std::move(client)),
        resource_(std::move(resource)),
        ns_(std::move(ns)),
        tweak_(std::move(tweak)) {}

  asio::awaitable<Result<nlohmann::json>> List(Context ctx, ListOptions opts) override {
    // `opts` is this call's own copy. The hook runs after the reflector has filled it in, so it
    // can override anything set there.
    if (tweak_) tweak_(opts);
    co_return co_await client_->List(std::move(ctx), resource_, ns_, std::move(opts));
  }
  asio::awaitable<Result<std::unique_ptr<WatchStream>>> Watch(Context ctx, ListOptions opts) override {
    if (tweak_) tweak_(opts);
    co_return co_await client_->Watch(std::move(ctx), resource_, ns_, std::move(opts));
  }

 private:
  RestClientPtr client_;
  Resource resource_;
  std::string ns_;
  std::function<void(ListOptions&)> tweak_;
};

// --- Handlers: each has a queue of its own, drained by a thread of its own ---

struct AddNote {
  // The note shares the cached object rather than copying it, so a long queue costs pointers but
  // keeps old versions alive until they are delivered.
  ObjectPtr obj;
  bool initial;
};
// On a resync both pointers name the same object.
struct UpdateNote {
  ObjectPtr old_obj;
  ObjectPtr new_obj;
};
// Holds either the last known object or, when the deletion was only noticed by a new list, a
// DeletedFinalStateUnknown.
struct DeleteNote {
  DeleteEvent obj;
};
using Note = std::variant<AddNote, UpdateNote, DeleteNote>;

// The floor for handlers that ask for a resync; a period of zero still means none.
constexpr Duration kMinimumResyncPeriod = std::chrono::seconds(1);

// One handler with its queue and thread. Notes arrive through Push in the order of the cache
// changes and are delivered one at a time in that order. Close and then Join end it.
class Listener final {
 public:
  Listener(ResourceEventHandlerFuncs funcs, Duration resync_period, log::Logger logger)
      : funcs_(std::move(funcs)), resync_period_(resync_period), logger_(std::move(logger)) {
    // Started in the body, when all the members exist, because Loop uses the lock and the queue at
    // once.
    thread_ = std::thread([this] { Loop(); });
  }
  // Close must come first, or Join would wait for a thread that has no reason to end. It must not
  // run on the listener's own thread, which cannot join itself.
  ~Listener() {
    Close();
    Join();
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  Duration resync_period() const { return resync_period_; }

  // Never blocks on the handler: the queue has no bound, so a slow handler holds up only itself.
  void Push(Note note) {
    {
      MutexLock lock(mu_);
      // Notes that come after Close are dropped.
      if (closed_) return;
      queue_.push_back(std::move(note));
    }
    cv_.NotifyOne();
  }

  // The handler gets what is queued, then the thread ends.
  void Close() {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    cv_.NotifyOne();
  }
  void Join() {
    // Run joins and the destructor joins again; the check makes the second call do nothing.
    if (thread_.joinable()) thread_.join();
  }

  // Guarded by the informer's lock.
  TimerPtr resync_timer;

 private:
  void Loop() {
    MutexLock lock(mu_);
    for (;;) {
      while (!(closed_ || !queue_.empty())) cv_.Wait(lock);
      // The wait ends on either condition, so an empty queue here means the listener was closed.
      // As long as notes remain, a closed listener goes on delivering.
      if (queue_.empty()) return;
      Note note = std::move(queue_.front());
      queue_.pop_front();
      // The handler runs without the lock, so Push can go on queuing while it works.
      lock.Unlock();
      Deliver(note);
      note = Note();  // the objects are released before the lock is taken again
      lock.Lock();
    }
  }

  // Handlers are optional: a note whose function is not set is simply used up.
  void Deliver(const Note& note) {
    try {
      if (const auto* add = std::get_if<AddNote>(&note)) {
        if (funcs_.add_func) funcs_.add_func(add->obj, add->initial);
      } else if (const auto* update = std::get_if<UpdateNote>(&note)) {
        if (funcs_.update_func) funcs_.update_func(update->old_obj, update->new_obj);
      } else if (const auto* del = std::get_if<DeleteNote>(&note)) {
        if (funcs_.delete_func) funcs_.delete_func(del->obj);
      }
    } catch (const std::exception& e) {
      // A handler that throws loses that one event, not the informer.
      logger_.Error("event handler failed", log::String("error", e.what()));
    }
  }

  ResourceEventHandlerFuncs funcs_;
  Duration resync_period_;
  log::Logger logger_;
  Mutex mu_;
  CondVar cv_;
  std::deque<Note> queue_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// Returns a pointer into `obj`, good only while `obj` is neither changed nor moved. A missing or
// wrongly typed level gives nullptr instead of an exception.
const std::string* MetaString(const nlohmann::json& obj, const char* field) {
  if (!obj.is_object()) return nullptr;
  auto meta = obj.find("metadata");
  if (meta == obj.end() || !meta->is_object()) return nullptr;
  auto it = meta->find(field);
  if (it == meta->end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Returns a copy, so the caller may move the object away afterwards.
std::string ResourceVersionOf(const nlohmann::json& obj) {
  const std::string* rv = MetaString(obj, "resourceVersion");
  return rv ? *rv : std::string();
}

// Doubles from `initial` up to `max` with each failure in a row.
class Backoff {
 public:
  Backoff(Duration initial, Duration max) : initial_(initial), max_(max) {}
  Duration Next() {
    // A zero `next_` marks a fresh start. With 1 s and a maximum of 30 s the waits are 1, 2, 4, 8,
    // 16, 30, 30.
    Duration d = next_.count() > 0 ? next_ : initial_;
    next_ = std::min(d * 2, max_);
    // The cap applies here too, for an initial wait longer than the maximum.
    return std::min(d, max_);
  }
  void Reset() { next_ = Duration::zero(); }

 private:
  Duration initial_;
  Duration max_;
  Duration next_{0};
};

// Tells Reflect how to go on: the two "ended" outcomes watch again from the last version, kGone
// and kBroken need a new list, and kStopped means the context is over.
enum class WatchOutcome { kEnded, kEndedQuietly, kGone, kBroken, kStopped };

}  // namespace

// Shrinks each cached object to its name, namespace and labels. Name and namespace must stay,
// since ApplyList computes the cache key from the transformed object; kind, apiVersion and
// resourceVersion are lost.
TransformFunc KeepOnlyMetadata() {
  return [](nlohmann::json& raw) {
    nlohmann::json meta = nlohmann::json::object();
    auto from = raw.find("metadata");
    if (from != raw.end() && from->is_object()) {
      for (const char* field : {"name", "namespace", "labels"}) {
        auto it = from->find(field);
        if (it != from->end()) meta[field] = std::move(*it);
      }
    }
    nlohmann::json kept = nlohmann::json::object();
    kept["metadata"] = std::move(meta);
    // Replaced last, because `from` points into the old value until then.
    raw = std::move(kept);
  };
}

ListerWatcherPtr NewListWatchFromClient(RestClientPtr client, Resource resource, std::string ns,
                                        std::function<void(ListOptions&)> tweak) {
  return std::make_shared<ClientListWatch>(std::move(client), std::move(resource), std::move(ns),
                                           std::move(tweak));
}

// Shared between the informer, a running Run and its coroutine. Resync timers hold it weakly,
// which is why it needs weak_from_this.
struct SharedIndexInformer::State : std::enable_shared_from_this<State> {
  asio::any_io_executor executor;
  ListerWatcherPtr lw;
  Resource resource;
  InformerOptions opts;
  log::Logger logger;
  IndexerPtr indexer = std::make_shared<Indexer>();

  // Guards the listeners and the phase, and makes "change the cache, queue the change for every handler"
  // one step, so that a handler added meanwhile sees each change either in its snapshot or as an event.
  Mutex mu;
  std::vector<std::shared_ptr<Listener>> listeners GUARDED_BY(mu);
  bool started GUARDED_BY(mu) = false;
  bool stopped GUARDED_BY(mu) = false;
  // Set by Run under `mu` before the first timer is scheduled.
  ClockPtr clock;

  // Turns true after the first list and is not reset, even when later lists fail. Atomic, so
  // HasSynced needs no lock.
  std::atomic<bool> synced{false};
  // A separate lock, so that reading the version does not wait for a cache change. It may be taken
  // while `mu` is held, as ApplyList does, but not the other way round.
  mutable Mutex rv_mu;
  std::string last_rv GUARDED_BY(rv_mu);

  void SetLastRV(std::string rv) {
    MutexLock lock(rv_mu);
    last_rv = std::move(rv);
  }
  std::string LastRV() const {
    MutexLock lock(rv_mu);
    return last_rv;
  }

  // Holding `mu` across the loop gives every listener the changes in the same order.
  void Broadcast(const Note& note) REQUIRES(mu) {
    for (const auto& l : listeners) l->Push(note);
  }

  // The object as the cache keeps it: kind and apiVersion filled in (list items come without them), the
  // decode hook and then the transform applied.
  Result<ObjectPtr> MakeObject(nlohmann::json raw) const {
    if (!raw.is_object()) return New("not an object");
    if (!raw.contains("kind") && !resource.kind.empty()) raw["kind"] = resource.kind;
    if (!raw.contains("apiVersion")) raw["apiVersion"] = resource.GroupVersion();
    auto obj = std::make_shared<Object>();
    obj->raw = std::move(raw);
    // Decoding comes before the transform, so the typed form is built from the full object even
    // when the transform strips the raw one.
    if (opts.decode) {
      auto typed = opts.decode(obj->raw);
      if (!typed.ok()) return typed.error();
      obj->typed = std::move(typed).value();
    }
    if (opts.transform) opts.transform(obj->raw);
    return ObjectPtr(std::move(obj));
  }

  void LogSkipped(const std::string& key, const Error& err) const {
    logger.Warn("skipping an object that could not be decoded", log::String("resource", resource.resource),
                log::String("key", key), log::Error(err));
  }

  // A list (all pages), decoded; objects that do not decode are left out.
  asio::awaitable<Result<std::pair<std::vector<ObjectPtr>, std::string>>> ListAll(Context ctx) {
    std::vector<ObjectPtr> objs;
    std::string rv;
    ListOptions o;
    // A limit of 0 asks for everything in one answer.
    o.limit = opts.page_size > 0 ? opts.page_size : 0;
    for (;;) {
      auto page = co_await lw->List(ctx, o);
      if (!page.ok()) {
        // Only a request that carried a continue token gets this second chance. The fresh options
        // have neither token nor limit, so if that request is gone too, the error is returned and
        // the loop cannot repeat.
        if (!o.continue_token.empty() && IsGone(page.error())) {
          // The continue token expired between pages: read it again, whole this time.
          objs.clear();
          o = ListOptions();
          continue;
        }
        co_return page.error();
      }
      nlohmann::json& list = *page;
      if (!list.is_object()) co_return New("list: the answer is not an object");
      // Each page overwrites the version, so the last page's is the one returned.
      rv = ResourceVersionOf(list);
      auto items = list.find("items");
      if (items != list.end() && items->is_array()) {
        objs.reserve(objs.size() + items->size());
        for (auto& item : *items) {
          // The key is taken before the item is moved from, as the log line below still needs it.
          std::string key = MetaNamespaceKeyFunc(item).value_or("");
          auto obj = MakeObject(std::move(item));
          if (!obj.ok()) {
            LogSkipped(key, obj.error());
            continue;
          }
          objs.push_back(std::move(obj).value());
        }
      }
      const std::string* next = MetaString(list, "continue");
      // Without a limit the answer is complete, so a continue token in it is ignored.
      if (next == nullptr || next->empty() || o.limit == 0) break;
      o.continue_token = *next;
    }
    co_return std::make_pair(std::move(objs), std::move(rv));
  }

  // Replaces the cache with a list and queues what changed for the handlers: tombstones for what vanished,
  // updates for what is still there, adds for what is new (in the first list: the initial adds).
  void ApplyList(std::vector<ObjectPtr> objs, std::string rv) {
    MutexLock lock(mu);
    // True until the first list is applied, so only that list's adds are marked initial.
    const bool initial = !synced.load();
    std::unordered_map<std::string, ObjectPtr> old;
    // With {a, b} cached and {b, c} listed, b becomes an update and leaves `old`, c becomes an
    // add, and the a left over becomes a delete. The handlers get them as delete a, update b, add
    // c.
    for (auto& obj : indexer->List()) {
      auto key = MetaNamespaceKeyFunc(obj->raw);
      if (key.ok()) old.emplace(std::move(key).value(), std::move(obj));
    }
    std::vector<Note> notes;
    notes.reserve(objs.size());
    for (const auto& obj : objs) {
      auto key = MetaNamespaceKeyFunc(obj->raw);
      if (!key.ok()) continue;
      auto it = old.find(*key);
      if (it == old.end()) {
        notes.push_back(AddNote{obj, initial});
      } else {
        // Queued even when the object did not change, because versions are not compared.
        notes.push_back(UpdateNote{it->second, obj});
        old.erase(it);
      }
    }
    for (auto& [key, obj] : old) Broadcast(DeleteNote{DeletedFinalStateUnknown{key, obj}});
    indexer->Replace(std::move(objs), rv);
    // Adds and updates are queued only after the cache is replaced: listeners run at once on their
    // own threads, and a handler that looks up the object it was given should find it.
    for (const auto& note : notes) Broadcast(note);
    SetLastRV(std::move(rv));
    // Set last, so whoever sees true finds a filled cache and the initial adds queued, though
    // perhaps not yet handled.
    synced.store(true);
  }

  void ApplyEvent(const std::string& type, nlohmann::json raw) {
    // Version and key are read first, because `raw` is moved into the object below.
    const std::string rv = ResourceVersionOf(raw);
    auto key = MetaNamespaceKeyFunc(raw);
    if (!key.ok()) {
      logger.Warn("watch event for an object without a name", log::String("resource", resource.resource),
                  log::String("type", type));
    } else {
      // Decoded before the lock is taken, so a slow decode hook does not hold up others.
      auto obj = MakeObject(std::move(raw));
      MutexLock lock(mu);
      ObjectPtr old = indexer->GetByKey(*key);
      if (type == "DELETED") {
        // Deleting something that is not cached tells the handlers nothing.
        if (old) {
          indexer->DeleteByKey(*key).IgnoreError();  // never fails
          // The final state as the server sent it; the cached one when that does not decode.
          Broadcast(DeleteNote{obj.ok() ? *obj : old});
        }
      } else if (!obj.ok()) {
        // The cache keeps the previous version of an object whose new one does not decode.
        LogSkipped(*key, obj.error());
      } else {
        indexer->Update(*obj).IgnoreError();  // fails only for an object without a key; this one has one
        // The cache decides the kind of note, not the event's type: ADDED for a cached key is an
        // update, and MODIFIED for an unknown key is an add.
        if (old) {
          Broadcast(UpdateNote{std::move(old), *obj});
        } else {
          Broadcast(AddNote{*obj, false});
        }
      }
    }
    // Moves on even when the event was skipped, or the next watch would start before it and
    // receive it again.
    if (!rv.empty()) SetLastRV(rv);
  }

  asio::awaitable<WatchOutcome> HandleWatch(const Context& ctx, WatchStream& stream, Backoff& backoff) {
    bool delivered = false;
    for (;;) {
      auto next = co_await stream.Next();
      // Checked before the result, since ending the context can make Next fail and that is no
      // broken watch.
      if (ctx.Done()) co_return WatchOutcome::kStopped;
      if (!next.ok()) {
        if (IsGone(next.error())) co_return WatchOutcome::kGone;
        logger.Warn("watch broke", log::String("resource", resource.resource), log::Error(next.error()));
        co_return WatchOutcome::kBroken;
      }
      // No value means the server closed the stream in the normal way.
      if (!next->has_value()) co_return delivered ? WatchOutcome::kEnded : WatchOutcome::kEndedQuietly;
      WatchEvent& ev = **next;
      if (ev.type == "ERROR") {
        Error err = WatchEventError(ev);
        if (IsGone(err)) {
          logger.Info("watch expired, listing again", log::String("resource", resource.resource),
                      log::Error(err));
          co_return WatchOutcome::kGone;
        }
        logger.Warn("watch error", log::String("resource", resource.resource), log::Error(err));
        co_return WatchOutcome::kBroken;
      }
      // A bookmark changes no object; it only moves the version forward, so that a later watch
      // resumes from a recent point.
      if (ev.type == "BOOKMARK") {
        std::string rv = ResourceVersionOf(ev.object);
        if (!rv.empty()) SetLastRV(std::move(rv));
      } else if (ev.type == "ADDED" || ev.type == "MODIFIED" || ev.type == "DELETED") {
        ApplyEvent(ev.type, std::move(ev.object));
      } else {
        logger.Warn("watch sent an event of unknown type", log::String("resource", resource.resource),
                    log::String("type", ev.type));
        co_return WatchOutcome::kBroken;
      }
      // The back-off starts over on the first good event, not on opening, so a watch that opens
      // and fails at once keeps waiting longer each time.
      if (!delivered) {
        delivered = true;
        backoff.Reset();
      }
    }
  }

  int64_t WatchTimeoutSeconds() {
    const int64_t min = std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(opts.min_watch_timeout).count());
    thread_local std::minstd_rand rng(std::random_device{}());
    // Picks a value from min to twice min, for example 300 to 600 seconds, so that many watches
    // opened together do not all end together. The generator is per thread because the coroutine
    // may run on any thread of the executor.
    return min + static_cast<int64_t>(rng() % static_cast<uint64_t>(min + 1));
  }

  // List, then watch, until the context ends.
  asio::awaitable<void> Reflect(Context ctx, Context sleep_ctx) {
    Backoff backoff(opts.backoff_initial, opts.backoff_max);
    // Stays true until a list succeeds and is set again when a watch can no longer be resumed.
    bool need_list = true;
    while (!ctx.Done()) {
      if (need_list) {
        auto listed = co_await ListAll(ctx);
        // The context is checked after the long waits so that a failure caused by shutdown is
        // neither logged nor retried.
        if (ctx.Done()) break;
        if (!listed.ok()) {
          Duration wait = backoff.Next();
          logger.Warn("failed to list", log::String("resource", resource.resource),
                      log::Error(listed.error()), log::Duration("retry_in", wait));
          (co_await SleepFor(sleep_ctx, wait)).IgnoreError();
          continue;
        }
        ApplyList(std::move(listed->first), std::move(listed->second));
        need_list = false;
      }

      ListOptions o;
      // Watching from the version of the list or of the last event leaves no gap between the two.
      o.resource_version = LastRV();
      o.allow_watch_bookmarks = true;
      o.timeout_seconds = WatchTimeoutSeconds();
      const MonoTime opened = clock->Monotonic();
      auto stream = co_await lw->Watch(ctx, o);
      if (ctx.Done()) break;
      WatchOutcome outcome;
      if (!stream.ok()) {
        if (IsGone(stream.error())) {
          outcome = WatchOutcome::kGone;
        } else {
          logger.Warn("failed to watch", log::String("resource", resource.resource),
                      log::Error(stream.error()));
          outcome = WatchOutcome::kBroken;
        }
      } else {
        outcome = co_await HandleWatch(ctx, **stream, backoff);
        // The stream is released before any wait below, so it is not held during a back-off.
        stream->reset();
      }
      switch (outcome) {
        case WatchOutcome::kStopped:
          co_return;
        case WatchOutcome::kEnded:
          break;  // the server's timeout: go on from where it stopped
        case WatchOutcome::kEndedQuietly:
          // A quiet watch that lasted is healthy; one the server ends at once again and again is not, and
          // must not become a busy loop.
          if (clock->Monotonic() - opened >= std::chrono::seconds(1)) {
            backoff.Reset();
          } else {
            (co_await SleepFor(sleep_ctx, backoff.Next())).IgnoreError();
          }
          break;
        case WatchOutcome::kGone:
        case WatchOutcome::kBroken:
          // The last version can no longer be relied on, so the next round lists. The wait comes
          // first for kGone too, to keep a server that expires every watch from being asked
          // without pause.
          need_list = true;
          (co_await SleepFor(sleep_ctx, backoff.Next())).IgnoreError();
          break;
      }
    }
  }

  // Every `period`, an update (old == new) for each cached object, to this listener only.
  void ScheduleResync(const std::shared_ptr<Listener>& l) {
    // Called with `mu` held, which guards `resync_timer`. The timer fires once, and Resync
    // schedules the next one.
    if (l->resync_period() <= Duration::zero()) return;
    l->resync_timer =
        clock->AfterFunc(l->resync_period(), [weak = weak_from_this(), wl = std::weak_ptr<Listener>(l)] {
          auto self = weak.lock();
          auto listener = wl.lock();
          // The state owns the listener and the listener owns the timer, so strong pointers here
          // would keep all three alive; if either is gone, nothing happens.
          if (self && listener) self->Resync(listener);
        });
  }

  void Resync(const std::shared_ptr<Listener>& l) {
    MutexLock lock(mu);
    // Returning without scheduling again is what ends the chain of timers.
    if (stopped) return;
    // Before the first list there is nothing to repeat, but the timer is still set again below.
    if (synced.load()) {
      for (const auto& obj : indexer->List()) l->Push(UpdateNote{obj, obj});
    }
    ScheduleResync(l);
  }
};

SharedIndexInformer::SharedIndexInformer(asio::any_io_executor executor, ListerWatcherPtr lw,
                                         Resource resource, InformerOptions opts)
    : state_(std::make_shared<State>()) {
  state_->executor = std::move(executor);
  state_->lw = std::move(lw);
  state_->resource = std::move(resource);
  state_->logger = opts.logger ? *opts.logger : log::New(log::ProductionConfig());
  Indexers indexers = std::move(opts.indexers);
  // Adds the namespace index only when the caller's indexers have none of that name.
  indexers.try_emplace(std::string(kNamespaceIndex), MetaNamespaceIndexFunc());
  Error err = state_->indexer->AddIndexers(std::move(indexers));
  // Rejected indexers are logged and construction goes on.
  if (err) state_->logger.Error("invalid indexers", log::Error(err));
  state_->opts = std::move(opts);
}

SharedIndexInformer::~SharedIndexInformer() {
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    MutexLock lock(state_->mu);
    state_->stopped = true;
    for (auto& l : state_->listeners) {
      if (l->resync_timer) l->resync_timer->Stop();
    }
    // Taken out under the lock but destroyed after it, because draining runs handlers, and one
    // that calls IsStopped would otherwise wait for this lock forever.
    listeners.swap(state_->listeners);
  }
  // Each listener's destructor drains its queue and joins its thread.
  listeners.clear();
}

Error SharedIndexInformer::AddEventHandler(ResourceEventHandlerFuncs handler, Duration resync_period) {
  State& s = *state_;
  Duration period = resync_period > Duration::zero() ? resync_period : s.opts.resync_period;
  // A request for 200 ms becomes 1 s; zero passes through and means no resync.
  if (period > Duration::zero() && period < kMinimumResyncPeriod) period = kMinimumResyncPeriod;
  // Held until the listener is in the list, so no change can fall between the snapshot it gets and
  // the events that follow.
  MutexLock lock(s.mu);
  if (s.stopped) {
    return New(fmt::format("handler was not added to shared informer for {} because it has stopped already",
                           s.resource.resource));
  }
  auto listener = std::make_shared<Listener>(std::move(handler), period, s.logger);
  // Before Run there is nothing to replay: the first list brings the adds, and Run sets the
  // timers.
  if (s.started) {
    for (auto& obj : s.indexer->List()) listener->Push(AddNote{std::move(obj), true});
    s.ScheduleResync(listener);
  }
  s.listeners.push_back(std::move(listener));
  return {};
}

IndexerPtr SharedIndexInformer::GetIndexer() const { return state_->indexer; }

GenericLister SharedIndexInformer::Lister() const { return GenericLister(state_->indexer, state_->resource); }

const Resource& SharedIndexInformer::resource() const { return state_->resource; }

bool SharedIndexInformer::HasSynced() const { return state_->synced.load(); }

std::string SharedIndexInformer::LastSyncResourceVersion() const { return state_->LastRV(); }

bool SharedIndexInformer::IsStopped() const {
  MutexLock lock(state_->mu);
  return state_->stopped;
}

// Blocks its thread until `ctx` has ended and the handlers have finished. It must not be called on
// a thread the executor depends on, as the coroutine could then not run.
void SharedIndexInformer::Run(const Context& ctx) {
  // This reference keeps the state alive even if the informer object is destroyed while Run is
  // going on.
  auto s = state_;
  {
    MutexLock lock(s->mu);
    // An informer runs once; a second call, or one after the destructor marked it stopped, returns
    // at once.
    if (s->started || s->stopped) return;
    s->started = true;
    s->clock = s->opts.clock ? s->opts.clock : ctx.clock();
    for (const auto& l : s->listeners) s->ScheduleResync(l);
  }

  // Back-offs wait on the informer's clock but end with `ctx`.
  auto [sleep_ctx, cancel_sleep] = WithCancel(BackgroundWithClock(s->clock));
  // Must live as long as Run does, since it is what cuts a back-off short when `ctx` ends.
  Registration stop_sleeping = ctx.OnDone(cancel_sleep);

  std::promise<void> finished;
  // The strand keeps the reflector and the work that cancels it from running at the same time on
  // an executor with several threads.
  auto strand = asio::make_strand(s->executor);
  asio::co_spawn(
      strand,
      [s, ctx, sleep_ctx = sleep_ctx]() -> asio::awaitable<void> {
        // Ending the context aborts whatever the reflector is waiting on.
        ContextCancellation cancellation(ctx, co_await asio::this_coro::executor);
        co_await asio::co_spawn(co_await asio::this_coro::executor, s->Reflect(ctx, sleep_ctx),
                                BindContext(cancellation, asio::use_awaitable));
      },
      [s, &finished](std::exception_ptr e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            s->logger.Error("informer stopped by an exception", log::String("resource", s->resource.resource),
                            log::String("error", ex.what()));
          } catch (...) {
            s->logger.Error("informer stopped by an exception",
                            log::String("resource", s->resource.resource));
          }
        }
        // Reached with or without an exception, since the wait below depends on it. The reference
        // to `finished` stays valid because Run does not leave its frame before that.
        finished.set_value();
      });
  finished.get_future().wait();
  // The reflector may have stopped on an exception; the informer still lives until ctx ends.
  ctx.Wait();
  cancel_sleep();

  std::vector<std::shared_ptr<Listener>> listeners;
  {
    MutexLock lock(s->mu);
    // From here on new handlers are refused and a resync that fires late does nothing.
    s->stopped = true;
    for (auto& l : s->listeners) {
      if (l->resync_timer) l->resync_timer->Stop();
      l->Close();
    }
    // Copied so that the joins happen without the lock, which a handler still draining may need.
    listeners = s->listeners;
  }
  for (auto& l : listeners) l->Join();
}

// Polls until every function returns true, or returns false once the context ends. An empty list
// is synced at once, and an unset function counts as synced.
bool WaitForCacheSync(const Context& ctx, const std::vector<std::function<bool()>>& synced) {
  // Shared with the clock's timer, which may fire after this returns.
  struct Waiter {
    Mutex mu;
    CondVar cv;
    bool done GUARDED_BY(mu) = false;
    bool woken GUARDED_BY(mu) = false;
  };
  auto w = std::make_shared<Waiter>();
  Registration reg = ctx.OnDone([w] {
    MutexLock lock(w->mu);
    w->done = true;
    w->cv.NotifyAll();
  });
  for (;;) {
    bool all = true;
    for (const auto& fn : synced) {
      if (fn && !fn()) {
        all = false;
        break;
      }
    }
    // Tested before the context, so caches that are ready give true even when `ctx` has already
    // ended.
    if (all) return true;
    // The pause between checks runs on the context's clock, so a test's fake clock drives it.
    {
      MutexLock lock(w->mu);
      // Cleared before the timer is set, so that its signal cannot be wiped out and lost.
      w->woken = false;
    }
    TimerPtr timer = ctx.clock()->AfterFunc(kCacheSyncPeriod, [w] {
      MutexLock lock(w->mu);
      w->woken = true;
      w->cv.NotifyAll();
    });
    MutexLock lock(w->mu);
    while (!w->done && !w->woken) w->cv.Wait(lock);
    if (w->done) {
      // Stop is called without the lock, which the timer's own callback also takes.
      lock.Unlock();
      timer->Stop();
      return false;
    }
  }
}

}  // namespace quarvel::kube
