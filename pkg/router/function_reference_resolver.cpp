/*
 * Turns a trigger's function reference into the records its routes serve, and remembers each
 * answer under the trigger's namespace, name and resource version. A resolve that misses the cache
 * goes through one of two builders, by name or by weights, and both fetch records through the same
 * lookup. That lookup turns a missing record into an error, so the maps built here hold no null
 * function. Invalidation works from the other side: it searches the kept answers for a function
 * and drops those that hold an outdated record.
 */
#include "pkg/router/function_reference_resolver.h"

#include <fmt/format.h>

#include <functional>
#include <utility>

namespace quarvel::router {

std::string NamespacedTriggerReference::String() const {
  return fmt::format("{}/{}@{}", namespace_, trigger_name, trigger_resource_version);
}

// Each step mixes the shifted seed back in, so the order of the fields counts. It covers the same
// three fields that equality compares, as equal keys must hash alike.
size_t NamespacedTriggerReferenceHash::operator()(const NamespacedTriggerReference& k) const {
  std::hash<std::string> h;
  size_t seed = h(k.namespace_);
  seed ^= h(k.trigger_name) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  seed ^= h(k.trigger_resource_version) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

FunctionReferenceResolver::FunctionReferenceResolver(const log::Logger& logger,
                                                     std::shared_ptr<const FunctionCaches> caches,
                                                     ClockPtr clock)
    : logger_(logger.Named("function_ref_resolver")),
      caches_(std::move(caches)),
      ref_cache_(cache::MakeCache<NamespacedTriggerReference, ResolveResult, NamespacedTriggerReferenceHash>(
          kResolverCacheExpiry, Duration::zero(), std::move(clock))) {}

Result<ResolveResult> FunctionReferenceResolver::Resolve(const v1::HTTPTrigger& trigger) {
  // The resource version is part of the key, so an edited trigger misses the cache and is resolved
  // from its new spec.
  NamespacedTriggerReference key{trigger.metadata.namespace_, trigger.metadata.name,
                                 trigger.metadata.resource_version};
  // An expired entry is answered as missing and dropped by the cache itself.
  if (Result<ResolveResult> cached = ref_cache_->Get(key); cached.ok()) return std::move(cached).value();

  const v1::FunctionReference& ref = trigger.spec.function_reference;
  Result<ResolveResult> rr = [&]() -> Result<ResolveResult> {
    if (ref.type == v1::FunctionReferenceTypeFunctionName) {
      return ResolveByName(trigger.metadata.namespace_, ref.name);
    }
    if (ref.type == v1::FunctionReferenceTypeFunctionWeights) {
      return ResolveByFunctionWeights(trigger.metadata.namespace_, ref);
    }
    return Errorf("unrecognized function reference type {}", ref.type);
  }();
  // Returning before the store keeps failures out of the cache, so a function that appears later
  // is found by the next call.
  if (!rr.ok()) return rr;
  // A concurrent store for the same key keeps the first answer; either is as good.
  ref_cache_->Set(key, *rr).error.IgnoreError();
  return rr;
}

// Tells three failures apart: a namespace without a cache, a failed lookup, and a lookup that
// succeeded but found nothing, which arrives as a null pointer.
Result<FunctionPtr> FunctionReferenceResolver::Lookup(const std::string& ns, const std::string& name) {
  if (!caches_->HasNamespace(ns)) return Errorf("informer for namespace {} not found", ns);
  Result<FunctionPtr> fn = caches_->Get(ns, name);
  if (!fn.ok()) return fn.error();
  if (*fn == nullptr) {
    logger_.Error("function does not exists", log::String("name", name), log::String("namespace", ns));
    return Errorf("function {}/{} does not exist", ns, name);
  }
  return fn;
}

Result<ResolveResult> FunctionReferenceResolver::ResolveByName(const std::string& ns,
                                                               const std::string& name) {
  Result<FunctionPtr> fn = Lookup(ns, name);
  if (!fn.ok()) return fn.error();
  auto map = std::make_shared<std::map<std::string, FunctionPtr>>();
  map->emplace(name, std::move(fn).value());
  // Every answer by name shares one empty list rather than holding its own.
  static const auto kNoDistribution = std::make_shared<const std::vector<FunctionWeightDistribution>>();
  return ResolveResult{ResolveResultType::kSingleFunction, std::move(map), kNoDistribution};
}

// Fills the map and the list from the same loop, so that each name in the list has its record in
// the map.
Result<ResolveResult> FunctionReferenceResolver::ResolveByFunctionWeights(const std::string& ns,
                                                                          const v1::FunctionReference& ref) {
  auto map = std::make_shared<std::map<std::string, FunctionPtr>>();
  auto list = std::make_shared<std::vector<FunctionWeightDistribution>>();
  int64_t sum = 0;
  for (const auto& [name, weight] : ref.function_weights) {
    Result<FunctionPtr> fn = Lookup(ns, name);
    if (!fn.ok()) return fn.error();
    map->emplace(name, std::move(fn).value());
    // Weights 30 and 70 give running sums 30 and 100. An entry of weight 0 repeats the sum before
    // it, so it is not the first to exceed a drawn number.
    sum += weight;
    list->push_back({name, weight, sum});
  }
  return ResolveResult{ResolveResultType::kMultipleFunctions, std::move(map), std::move(list)};
}

size_t FunctionReferenceResolver::InvalidateFunction(const std::string& ns, const std::string& name,
                                                     const std::string& resource_version) {
  size_t dropped = 0;
  // Walks a copy, so entries can be deleted from the cache during the loop.
  for (const auto& [key, rr] : ref_cache_->Copy()) {
    // Functions are looked up in the trigger's own namespace, so answers of other namespaces
    // cannot hold this one.
    if (key.namespace_ != ns || rr.function_map == nullptr) continue;
    auto it = rr.function_map->find(name);
    if (it == rr.function_map->end() || it->second == nullptr) continue;
    // An answer already holding the given version is current and stays: with "7" passed, a record
    // at "7" is kept and one at "6" dropped.
    if (!resource_version.empty() && it->second->metadata.resource_version == resource_version) continue;
    logger_.Debug("invalidating resolver cache", log::String("trigger", key.String()));
    ref_cache_->Delete(key).IgnoreError();
    ++dropped;
  }
  return dropped;
}

void FunctionReferenceResolver::Delete(const NamespacedTriggerReference& key) {
  ref_cache_->Delete(key).IgnoreError();
}

}  // namespace quarvel::router
