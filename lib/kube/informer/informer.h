// Informers: a local, always up-to-date cache of one kind of object, and callbacks for its changes.
//
// The reflector inside lists the objects, then watches from the list's resourceVersion (with bookmarks and
// a server-side timeout); a watch that ends normally is opened again from the last resourceVersion seen.
// A 410 Gone (answer or ERROR event) or a broken watch makes it list again after an exponential back-off;
// a relist replaces the cache and tells handlers what changed meanwhile: adds, updates, and deletes as
// DeletedFinalStateUnknown tombstones for objects that vanished while nobody watched.
//
//   kube::SharedInformerFactory factory(client, std::chrono::minutes(10));
//   auto pods = factory.InformerFor(kube::resources::kPods);
//   pods->AddEventHandler({.add_func = [](const kube::ObjectPtr& pod, bool) { ... }});
//   factory.Start(ctx);
//   if (!factory.WaitForCacheSync(ctx)[...]) ...
//   auto pod = pods->Lister().ByNamespace("default").Get("web-1");
//
// Handlers run on threads of their own, one call at a time per handler and in event order; a slow handler
// delays only itself. The objects they get are immutable and shared with the cache.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/clock.h"
#include "lib/core/context.h"
#include "lib/core/result.h"
#include "lib/kube/informer/lister.h"
#include "lib/kube/informer/store.h"
#include "lib/kube/rest/client.h"
#include "lib/kube/rest/resource.h"
#include "lib/log/logger.h"

namespace quarvel::kube {

struct ResourceEventHandlerFuncs {
  // `is_in_initial_list`: the object was there at the first list (or when a late handler was added).
  std::function<void(const ObjectPtr& obj, bool is_in_initial_list)> add_func;
  // Also on a relist and on a resync, then possibly with old_obj == new_obj.
  std::function<void(const ObjectPtr& old_obj, const ObjectPtr& new_obj)> update_func;
  std::function<void(const DeleteEvent& obj)> delete_func;
};

// Where an informer gets its objects: a list, and a watch from a resourceVersion. Pure abstract, so a
// test can script both.
class ListerWatcher {
 public:
  virtual ~ListerWatcher();
  // The list object ("items", "metadata.resourceVersion", "metadata.continue").
  virtual boost::asio::awaitable<Result<nlohmann::json>> List(Context ctx, ListOptions opts) = 0;
  virtual boost::asio::awaitable<Result<std::unique_ptr<WatchStream>>> Watch(Context ctx,
                                                                             ListOptions opts) = 0;
};
using ListerWatcherPtr = std::shared_ptr<ListerWatcher>;

// Lists and watches `resource` through `client`; namespace "" is every namespace. `tweak` edits the options
// of every list and watch (label and field selectors).
ListerWatcherPtr NewListWatchFromClient(RestClientPtr client, Resource resource, std::string ns,
                                        std::function<void(ListOptions&)> tweak = {});

// Turns the JSON of an object into the typed form kept in Object::typed; an error keeps the object out of
// the cache (it is logged and skipped).
using DecodeFunc = std::function<Result<std::shared_ptr<const void>>(const nlohmann::json&)>;

// Rewrites the JSON of an object after the decode hook has read it, before the object is cached and handed
// to handlers: an informer whose readers use only the typed form keeps a trimmed document instead of the
// whole one. Keys, indices and listers read what it leaves, so it keeps metadata.name and
// metadata.namespace (and the labels, where a lister selects by them).
using TransformFunc = std::function<void(nlohmann::json&)>;

// A transform that keeps only metadata.name, .namespace and .labels (the resourceVersion is the decoded
// record's to tell).
TransformFunc KeepOnlyMetadata();

struct InformerOptions {
  // The resync period of handlers added without one; zero: no resync.
  Duration resync_period{0};
  // Indices of the cache besides the namespace index, which every informer has.
  Indexers indexers;
  DecodeFunc decode;
  // None: the cache keeps each document whole.
  TransformFunc transform;
  // Back-offs, resyncs. Default: the clock of the context given to Run.
  ClockPtr clock;
  // Lists are read in pages of this many objects; 0 reads them whole.
  int64_t page_size = 500;
  // Each watch asks the server to end it after between this and twice this (spreads the reconnects of
  // many informers).
  Duration min_watch_timeout = std::chrono::minutes(5);
  // The wait before listing again after a failure: doubles with each failure in a row up to the cap; back
  // to the first after a watch that worked (it delivered an event or the server ended it normally).
  Duration backoff_initial = std::chrono::milliseconds(800);
  Duration backoff_max = std::chrono::seconds(30);
  // Where failures and skipped objects are reported. Default: production logging on standard error.
  std::optional<log::Logger> logger;
};

class SharedIndexInformer final {
 public:
  SharedIndexInformer(boost::asio::any_io_executor executor, ListerWatcherPtr lw, Resource resource,
                      InformerOptions opts);
  // The informer must not be running (Run has returned or was never called).
  ~SharedIndexInformer();
  SharedIndexInformer(const SharedIndexInformer&) = delete;
  SharedIndexInformer& operator=(const SharedIndexInformer&) = delete;

  // Adds a handler; `resync_period` zero takes the informer's, and a period below one second is raised to
  // it. Before or after Run: one added while running first gets an add for every object already stored.
  // Fails once the informer has stopped.
  Error AddEventHandler(ResourceEventHandlerFuncs handler, Duration resync_period = {});

  IndexerPtr GetIndexer() const;
  GenericLister Lister() const;
  const Resource& resource() const;

  // True once the first list is in the cache and its adds are queued for every handler.
  bool HasSynced() const;
  // The resourceVersion of the last list, watch event or bookmark seen.
  std::string LastSyncResourceVersion() const;
  bool IsStopped() const;

  // Lists and watches until `ctx` ends, then waits until every handler has had its queued calls. Blocks
  // the calling thread throughout; the I/O runs on the executor. Once only: a second call returns at once.
  void Run(const Context& ctx);

  struct State;

 private:
  std::shared_ptr<State> state_;
};
using SharedIndexInformerPtr = std::shared_ptr<SharedIndexInformer>;

// Waits until every function returns true (checking every few milliseconds); false when `ctx` ended
// first.
bool WaitForCacheSync(const Context& ctx, const std::vector<std::function<bool()>>& synced);

struct FactoryOptions {
  // Namespace of every informer; "" for all.
  std::string ns;
  // Edits the options of every list and watch.
  std::function<void(ListOptions&)> tweak_list_options;
  // For the informers' back-offs and resyncs. Default: the context's clock.
  ClockPtr clock;
  // Where the informers' I/O runs. Default: a thread of the factory's own, from Start to Shutdown.
  std::optional<boost::asio::any_io_executor> executor;
  std::optional<log::Logger> logger;
};

class SharedInformerFactory final {
 public:
  SharedInformerFactory(RestClientPtr client, Duration default_resync, FactoryOptions opts = {});
  // Shutdown().
  ~SharedInformerFactory();
  SharedInformerFactory(const SharedInformerFactory&) = delete;
  SharedInformerFactory& operator=(const SharedInformerFactory&) = delete;

  // The one informer of `r` (created by the first call, with `opts`; later calls return it as it is). An
  // `opts.resync_period` of zero takes the factory's default.
  SharedIndexInformerPtr InformerFor(const Resource& r, InformerOptions opts = {});
  // Runs every informer not started yet on a thread of its own until `ctx` ends; returns at once.
  void Start(const Context& ctx);
  // Waits for the caches of the started informers; keyed by the resource's plural ("pods"), prefixed with
  // "group/" outside the core group ("apps/deployments").
  std::map<std::string, bool> WaitForCacheSync(const Context& ctx);
  // Waits until the started informers have returned (their context must end for that).
  void Shutdown();

  struct State;

 private:
  std::unique_ptr<State> state_;
};
using SharedInformerFactoryPtr = std::shared_ptr<SharedInformerFactory>;

}  // namespace quarvel::kube
