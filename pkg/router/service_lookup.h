// Where a function's requests go: the executor is the authority for addresses. Pool-manager functions ask
// it on every request and release each address after the request (untap); the other executor types keep
// the answer in the router's own cache, the FunctionServiceMap, for 60 s per function version, and merge
// concurrent misses of one version so that only one of them asks.
//
//   ServiceLookup lookup(logger, fmap, executor, throttler, untap_timeout);
//   Result<ServiceEntry> entry = co_await lookup.GetServiceEntry(ctx, fn);
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/core/clock.h"
#include "lib/core/context.h"
#include "lib/core/result.h"
#include "lib/http/url.h"
#include "lib/log/logger.h"
#include "pkg/cache/cache.h"
#include "pkg/executor/client/client.h"
#include "pkg/router/function_reference_resolver.h"
#include "pkg/throttler/throttler.h"

namespace quarvel::router {

// The coded-error code of the router's own failures that have no named code: it maps to HTTP 500.
inline constexpr int kCodeInternal500 = 500;

// One version of one function.
struct MetadataKey {
  std::string name;
  std::string namespace_;
  std::string resource_version;
  bool operator==(const MetadataKey&) const = default;
  std::string String() const;
};
struct MetadataKeyHash {
  size_t operator()(const MetadataKey& k) const;
};

inline constexpr Duration kServiceMapExpiry = std::chrono::seconds(60);

// A service address as the router hands it around: shared, because every request to a function reads the
// same one and copying its texts cost more than the rest of the lookup.
using ServiceUrlPtr = std::shared_ptr<const http::Url>;

// The router's cache of service addresses; entries expire a fixed time after they were stored, however
// often they are read, and are never replaced while alive.
class FunctionServiceMap final {
 public:
  FunctionServiceMap(const log::Logger& logger, Duration expiry, ClockPtr clock = RealClock());

  // The cached address, null on a miss (an expired entry is one); a coded 500 for any other failure.
  Result<ServiceUrlPtr> Lookup(const v1::ObjectMeta& meta) const;
  // Stores `url` unless the key has an entry; a different address already there stays, and is logged.
  void Assign(const v1::ObjectMeta& meta, const http::Url& url);
  void Remove(const v1::ObjectMeta& meta);

 private:
  // An address with the time it was stored, read before storing it: the entry expires no sooner than
  // `expiry_` after that.
  struct Stored {
    ServiceUrlPtr url;
    MonoTime at;
  };
  struct Memo;

  log::Logger logger_;
  Duration expiry_;
  ClockPtr clock_;
  // Names this map in the threads' memos (addresses of maps may be reused; these are not).
  uint64_t id_;
  // Counts removals, each counted once its entry is gone: a memo made before one is not used after it.
  std::atomic<uint64_t> removals_{0};
  cache::CachePtr<MetadataKey, Stored, MetadataKeyHash> cache_;
};
using FunctionServiceMapPtr = std::shared_ptr<FunctionServiceMap>;

struct ServiceEntry {
  // Null when a merged lookup found nothing (the first caller failed): the caller tries again later.
  ServiceUrlPtr url;
  bool from_cache = false;
};

// The text of a service URL as the executor's tap and untap calls take it: "http://host[/path]".
std::string UrlText(const http::Url& url);

class ServiceLookup final {
 public:
  ServiceLookup(const log::Logger& logger, FunctionServiceMapPtr fmap, executor::client::ClientPtr executor,
                throttler::ThrottlerPtr throttler, Duration untap_timeout);

  // The address to send `fn`'s request to. Pool-manager functions: the executor's answer, never from the
  // cache. Others: the cached one, else under the throttler (key "<uid>_<rv>") the first caller asks the
  // executor and stores the answer while the others wait and then read the cache. Errors keep the
  // executor's coded error reachable, so a 429 stays a 429.
  boost::asio::awaitable<Result<ServiceEntry>> GetServiceEntry(Context ctx, FunctionPtr fn);
  // GetServiceEntry's answer when it needs no waiting (a cached address, or the cache's error); nullopt
  // when GetServiceEntry must run (a pool-manager function, or a miss). Spares a request to a cached
  // address the coroutine.
  std::optional<Result<ServiceEntry>> CachedServiceEntry(const v1::Function& fn);
  // The executor's answer as "http://<address>", under a deadline of the function's timeout when it has one.
  boost::asio::awaitable<Result<http::Url>> GetServiceEntryFromExecutor(Context ctx, FunctionPtr fn);
  // Drops the function's cached address (after repeated connect timeouts on it).
  void RemoveServiceEntryFromCache(const v1::Function& fn);
  // Releases a pool-manager address, under the untap time limit.
  boost::asio::awaitable<Error> UnTapService(Context ctx, FunctionPtr fn, http::Url url);
  // Reports a cached address as used (queued by the executor client; no I/O here).
  void TapService(const v1::Function& fn, const ServiceUrlPtr& url);

  const executor::client::ClientPtr& executor() const { return executor_; }

 private:
  // One caller's step under the throttler: the first asks the executor and stores the answer, the others
  // read what was stored.
  boost::asio::awaitable<Result<ServiceEntry>> LookupOnce(Context ctx, FunctionPtr fn, bool first);

  log::Logger logger_;
  FunctionServiceMapPtr fmap_;
  executor::client::ClientPtr executor_;
  throttler::ThrottlerPtr throttler_;
  Duration untap_timeout_;
  // The cause an untap call's context ends with at its time limit, made once: every call to a pool-manager
  // function makes one untap call, and formatting the text each time cost about 3,900 instructions.
  Error untap_timeout_cause_;
};
using ServiceLookupPtr = std::shared_ptr<ServiceLookup>;

}  // namespace quarvel::router
