// Resolves an HTTP trigger's function reference into the function records its routes serve: one function
// by name, or several with weights between which requests are shared. Answers are kept for 60 s per trigger
// version, so a rebuild of the route table does not look every trigger up again.
//
//   FunctionReferenceResolver resolver(logger, caches);
//   Result<ResolveResult> rr = resolver.Resolve(trigger);   // during a rebuild only
//   resolver.InvalidateFunction("ns", "fn");                // the function changed or went away
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/clock.h"
#include "lib/core/result.h"
#include "lib/log/logger.h"
#include "pkg/apis/core/v1/types.h"
#include "pkg/cache/cache.h"

namespace quarvel::router {

using FunctionPtr = std::shared_ptr<const v1::Function>;
using TriggerPtr = std::shared_ptr<const v1::HTTPTrigger>;

// The function watch caches of the watched namespaces, as the resolver reads them.
class FunctionCaches {
 public:
  virtual ~FunctionCaches() = default;
  // False when no function cache watches `ns`.
  virtual bool HasNamespace(const std::string& ns) const = 0;
  // The cached function, null when the cache has none of that name; an error when the lookup failed.
  virtual Result<FunctionPtr> Get(const std::string& ns, const std::string& name) const = 0;
};

enum class ResolveResultType : int {
  kSingleFunction = 0,     // the map holds the one function; the list is empty
  kMultipleFunctions = 1,  // weighted: the list says how requests are shared
};

struct FunctionWeightDistribution {
  std::string name;
  int64_t weight = 0;
  // The weights of this entry and of every entry before it; the last entry's is the total.
  int64_t sum_prefix = 0;
};

// Shared by every handler of a rebuild and only read afterwards.
struct ResolveResult {
  ResolveResultType type = ResolveResultType::kSingleFunction;
  std::shared_ptr<const std::map<std::string, FunctionPtr>> function_map;
  std::shared_ptr<const std::vector<FunctionWeightDistribution>> distribution;
};

// The cache key: one version of one trigger.
struct NamespacedTriggerReference {
  std::string namespace_;
  std::string trigger_name;
  std::string trigger_resource_version;
  bool operator==(const NamespacedTriggerReference&) const = default;
  std::string String() const;
};
struct NamespacedTriggerReferenceHash {
  size_t operator()(const NamespacedTriggerReference& k) const;
};

inline constexpr Duration kResolverCacheExpiry = std::chrono::seconds(60);

class FunctionReferenceResolver final {
 public:
  FunctionReferenceResolver(const log::Logger& logger, std::shared_ptr<const FunctionCaches> caches,
                            ClockPtr clock = RealClock());

  // The trigger's functions: from the cache while its entry for this trigger version is younger than 60 s,
  // otherwise looked up afresh and kept. Failures are not kept. Errors: "unrecognized function reference
  // type <type>", "informer for namespace <ns> not found", "function <ns>/<name> does not exist" (one
  // missing function fails a whole weighted reference).
  Result<ResolveResult> Resolve(const v1::HTTPTrigger& trigger);

  // Drops every kept answer that holds the function `ns`/`name` at another resource version than
  // `resource_version` (empty: at any version, for a function that went away), so that the next rebuild
  // routes the function's triggers to its current record. Returns how many were dropped.
  size_t InvalidateFunction(const std::string& ns, const std::string& name,
                            const std::string& resource_version);

  // Drops the answer kept for one trigger version, if any.
  void Delete(const NamespacedTriggerReference& key);

 private:
  Result<ResolveResult> ResolveByName(const std::string& ns, const std::string& name);
  Result<ResolveResult> ResolveByFunctionWeights(const std::string& ns, const v1::FunctionReference& ref);
  Result<FunctionPtr> Lookup(const std::string& ns, const std::string& name);

  log::Logger logger_;
  std::shared_ptr<const FunctionCaches> caches_;
  cache::CachePtr<NamespacedTriggerReference, ResolveResult, NamespacedTriggerReferenceHash> ref_cache_;
};

}  // namespace quarvel::router
