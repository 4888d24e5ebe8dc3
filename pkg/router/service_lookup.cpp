#include "pkg/router/service_lookup.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <functional>
#include <utility>

#include "lib/core/duration.h"
#include "pkg/error/error.h"
#include "pkg/throttler/throttler_asio.h"
#include "pkg/utils/otel/otel.h"

namespace quarvel::router {

namespace {

bool SameUrl(const http::Url& a, const http::Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.path == b.path && a.raw_query == b.raw_query;
}

}  // namespace

std::string MetadataKey::String() const {
  return fmt::format("{}/{}@{}", namespace_, name, resource_version);
}

size_t MetadataKeyHash::operator()(const MetadataKey& k) const {
  std::hash<std::string> h;
  size_t seed = h(k.name);
  seed ^= h(k.namespace_) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  seed ^= h(k.resource_version) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

std::string UrlText(const http::Url& url) {
  std::string text = url.scheme.empty() ? "http" : url.scheme;
  text += "://";
  text += url.host;
  text += url.raw_path.empty() ? url.path : url.raw_path;
  if (!url.raw_query.empty()) text += "?" + url.raw_query;
  return text;
}

// A function's requests read its address from the map again and again: each thread keeps the entries it
// read last, by function, and takes one from there while the entry it copies is alive for certain (not
// expired by its storing time, no removal since it was read). That skips the map's key copies, hashes,
// lock and clock readings: 979 instructions a lookup became 218. Slots are picked by the metadata's address,
// which one function's requests share, and checked by the key's texts.
struct FunctionServiceMap::Memo {
  // The top bits of a hash of the metadata's address pick the slot.
  static constexpr int kSlotBits = 4;
  static constexpr size_t kSlots = size_t{1} << kSlotBits;
  struct Slot {
    uint64_t map = 0;  // 0: empty (map ids start at 1)
    uint64_t removals = 0;
    MonoTime expires;
    MetadataKey key;
    ServiceUrlPtr url;
  };
  static Slot& For(const v1::ObjectMeta& meta) {
    thread_local std::array<Slot, kSlots> slots;
    // The address's bits mixed (Fibonacci hashing): objects of one size class share their low bits.
    const uint64_t mixed = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&meta)) * 0x9e3779b97f4a7c15ULL;
    return slots[mixed >> (64 - kSlotBits)];
  }
  static bool Holds(const Slot& s, const v1::ObjectMeta& meta) {
    return s.key.name == meta.name && s.key.namespace_ == meta.namespace_ &&
           s.key.resource_version == meta.resource_version;
  }
};

namespace {

uint64_t NextMapId() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

FunctionServiceMap::FunctionServiceMap(const log::Logger& logger, Duration expiry, ClockPtr clock)
    : logger_(logger.Named("function_service_map")),
      expiry_(expiry),
      clock_(std::move(clock)),
      id_(NextMapId()),
      cache_(cache::MakeCache<MetadataKey, Stored, MetadataKeyHash>(expiry, Duration::zero(), clock_)) {}

Result<ServiceUrlPtr> FunctionServiceMap::Lookup(const v1::ObjectMeta& meta) const {
  Memo::Slot& slot = Memo::For(meta);
  // Read before the map: a removal after this reading leaves a memo made below unusable.
  const uint64_t removals = removals_.load(std::memory_order_acquire);
  if (slot.map == id_ && slot.removals == removals && Memo::Holds(slot, meta) &&
      clock_->Monotonic() <= slot.expires) {
    return slot.url;
  }
  Result<Stored> got = cache_->Get({meta.name, meta.namespace_, meta.resource_version});
  if (got.ok()) {
    slot.map = id_;
    slot.removals = removals;
    // The map keeps an entry while no more than the expiry has passed since it stored it, which was
    // no sooner than `at`.
    slot.expires = got->at + expiry_;
    if (!Memo::Holds(slot, meta)) slot.key = {meta.name, meta.namespace_, meta.resource_version};
    slot.url = got->url;
    return std::move(got->url);
  }
  if (const error::Error* coded = error::AsCoded(got.error())) {
    if (coded->code == error::ErrorNotFound) return ServiceUrlPtr();
    return error::MakeError(kCodeInternal500,
                            fmt::format("Error getting function {};s service entry from cache: {}", meta.name,
                                        got.error().Text()))
        .ToError();
  }
  return error::MakeError(kCodeInternal500,
                          fmt::format("Unknown error when looking up service entry: {}", got.error().Text()))
      .ToError();
}

void FunctionServiceMap::Assign(const v1::ObjectMeta& meta, const http::Url& url) {
  const MonoTime at = clock_->Monotonic();
  auto set = cache_->Set({meta.name, meta.namespace_, meta.resource_version},
                         Stored{std::make_shared<const http::Url>(url), at});
  if (set.error && !(set.existing_value.url && SameUrl(*set.existing_value.url, url))) {
    logger_.Error("error caching service url for function with a different value", log::Error(set.error));
  }
}

void FunctionServiceMap::Remove(const v1::ObjectMeta& meta) {
  if (Error err = cache_->Delete({meta.name, meta.namespace_, meta.resource_version})) {
    logger_.Error("Error removing key:", log::Error(err));
  }
  // Only once the entry is gone: a lookup that still found it has read the count before this.
  removals_.fetch_add(1, std::memory_order_release);
}

ServiceLookup::ServiceLookup(const log::Logger& logger, FunctionServiceMapPtr fmap,
                             executor::client::ClientPtr executor, throttler::ThrottlerPtr throttler,
                             Duration untap_timeout)
    : logger_(logger),
      fmap_(std::move(fmap)),
      executor_(std::move(executor)),
      throttler_(std::move(throttler)),
      untap_timeout_(untap_timeout),
      untap_timeout_cause_(
          New(fmt::format("unTapService timeout ({:f})s exceeded", Seconds(untap_timeout)))) {}

boost::asio::awaitable<Result<ServiceEntry>> ServiceLookup::GetServiceEntry(Context ctx, FunctionPtr fn) {
  if (fn->spec.invoke_strategy.execution_strategy.executor_type == v1::ExecutorTypePoolmgr) {
    Result<http::Url> url = co_await GetServiceEntryFromExecutor(ctx, fn);
    if (!url.ok()) co_return url.error();
    co_return ServiceEntry{std::make_shared<const http::Url>(std::move(url).value()), false};
  }
  if (std::optional<Result<ServiceEntry>> cached = CachedServiceEntry(*fn)) co_return std::move(*cached);

  const std::string key = fmt::format("{}_{}", fn->metadata.uid, fn->metadata.resource_version);
  // The callback is built in a named local: a capturing lambda made inside the co_await expression had its
  // captures destroyed twice by g++ 12 when a waiter resumed.
  auto step = [this, ctx, fn](bool first) { return LookupOnce(ctx, fn, first); };
  Result<ServiceEntry> entry = co_await throttler::RunOnceAsync(throttler_, key, std::move(step));
  if (!entry.ok()) co_return Errorf("empty service entry: {}", entry.error());
  co_return entry;
}

std::optional<Result<ServiceEntry>> ServiceLookup::CachedServiceEntry(const v1::Function& fn) {
  if (fn.spec.invoke_strategy.execution_strategy.executor_type == v1::ExecutorTypePoolmgr)
    return std::nullopt;
  Result<ServiceUrlPtr> cached = fmap_->Lookup(fn.metadata);
  if (!cached.ok()) return Result<ServiceEntry>(cached.error());
  if (*cached) return Result<ServiceEntry>(ServiceEntry{std::move(cached).value(), true});
  return std::nullopt;
}

boost::asio::awaitable<Result<ServiceEntry>> ServiceLookup::LookupOnce(Context ctx, FunctionPtr fn,
                                                                       bool first) {
  if (first) {
    Result<http::Url> url = co_await GetServiceEntryFromExecutor(ctx, fn);
    if (!url.ok()) co_return url.error();
    fmap_->Assign(fn->metadata, *url);
    co_return ServiceEntry{std::make_shared<const http::Url>(std::move(url).value()), false};
  }
  Result<ServiceUrlPtr> again = fmap_->Lookup(fn->metadata);
  if (!again.ok()) co_return again.error();
  co_return ServiceEntry{std::move(again).value(), true};
}

boost::asio::awaitable<Result<http::Url>> ServiceLookup::GetServiceEntryFromExecutor(Context ctx,
                                                                                     FunctionPtr fn) {
  // The logger with the trace named in every entry is made only for an entry that is written: building it
  // cost about 2,600 instructions, on every call to a pool-manager function.
  auto logger = [&ctx, this] { return utils::otel::LoggerWithTraceID(ctx, logger_); };
  if (logger_.Enabled(log::Level::kDebug)) {
    logger().Debug("function timeout specified", log::Int("timeout", fn->spec.function_timeout));
  }
  CancelFunc cancel;
  if (fn->spec.function_timeout > 0) {
    const Duration limit = std::chrono::seconds(fn->spec.function_timeout);
    std::tie(ctx, cancel) = WithTimeout(
        ctx, limit, New(fmt::format("function service entry timeout ({:f})s exceeded", Seconds(limit))));
  }
  Result<std::string> address = co_await executor_->GetServiceForFunction(ctx, fn);
  if (cancel) cancel();
  if (!address.ok()) {
    auto [status, message] = error::GetHTTPError(address.error());
    logger().Error("error from GetServiceForFunction", log::Error(address.error()),
                   log::String("error_message", message), log::Int("status_code", status),
                   log::String("function", fn->metadata.name));
    co_return address.error();
  }
  const std::string text = "http://" + *address;
  Result<http::Url> url = http::ParseUrl(text);
  if (!url.ok()) {
    logger().Error("error parsing service url", log::Error(url.error()), log::String("service_url", text));
    co_return url.error();
  }
  co_return url;
}

void ServiceLookup::RemoveServiceEntryFromCache(const v1::Function& fn) { fmap_->Remove(fn.metadata); }

boost::asio::awaitable<Error> ServiceLookup::UnTapService(Context ctx, FunctionPtr fn, http::Url url) {
  logger_.Debug("UnTapService Called");
  auto [untap_ctx, cancel] = WithTimeout(ctx, untap_timeout_, untap_timeout_cause_);
  Error err = co_await executor_->UnTapService(
      untap_ctx, fn->metadata, fn->spec.invoke_strategy.execution_strategy.executor_type, UrlText(url));
  cancel();
  if (err) {
    auto [status, message] = error::GetHTTPError(err);
    logger_.Error("error from UnTapService", log::Error(err), log::String("error_message", message),
                  log::String("function", fn->metadata.name), log::Int("status_code", status));
  }
  co_return err;
}

void ServiceLookup::TapService(const v1::Function& fn, const ServiceUrlPtr& url) {
  // Every request to a cached address taps it, and requests to one function share one address object:
  // its text is made once per thread while the address stays the same, not once per request.
  thread_local ServiceUrlPtr last;
  thread_local std::string text;
  if (last != url) {
    text = UrlText(*url);
    last = url;
  }
  executor_->TapService(fn.metadata, fn.spec.invoke_strategy.execution_strategy.executor_type, text);
}

}  // namespace quarvel::router
