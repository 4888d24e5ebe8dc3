// The handler of every route that leads to a function: an HTTP trigger's route or a function's internal
// route. Per request it settles which function is called (a weighted trigger picks one at random in
// proportion to the weights), adds the function's identity and the route's variables as headers, and hands
// the request to the reverse proxy over a RetryingRoundTripper. Proxy failures become answers (499 for a
// client that left, 504 for a function that did not answer within its timeout, else the error's status),
// and every answer is counted in the function-call metrics.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/core/clock.h"
#include "lib/http/message.h"
#include "lib/log/logger.h"
#include "pkg/router/function_call_metrics.h"
#include "pkg/router/function_reference_resolver.h"
#include "pkg/router/round_tripper.h"

namespace quarvel::router {

// Draws a uniformly distributed integer from 0 to `max` inclusive.
using RandomSource = std::function<int64_t(int64_t max)>;
// The process-wide source, safe for concurrent use.
RandomSource DefaultRandomSource();

// What every function route of the router shares.
struct HandlerDeps {
  RoundTripperDeps round_trip;
  FunctionCallMetricsPtr metrics;
  RandomSource random = DefaultRandomSource();
  // Start and end of the time the metrics record.
  ClockPtr clock = RealClock();
};

using FunctionTimeoutMap = std::unordered_map<std::string, int64_t>;

// One route's state, filled at each rebuild of the route table and only read afterwards.
struct FunctionHandler {
  log::Logger logger;
  std::shared_ptr<const HandlerDeps> deps;
  // The function called; null for a weighted trigger, which picks one per request.
  FunctionPtr function;
  // Absent on a function's internal route.
  TriggerPtr http_trigger;
  ResolveResult resolved;
  // Function UID to its timeout in seconds; 0 or absent means 60.
  std::shared_ptr<const FunctionTimeoutMap> function_timeout_map;
};

// The handler serving requests through `h`.
http::Handler MakeFunctionHandler(FunctionHandler h);

// The weighted pick: r from `random(total)`, then the first entry whose running sum exceeds r. Null when
// the list is empty, the total is negative, or the pick is not in the map.
FunctionPtr GetCanaryBackend(const std::map<std::string, FunctionPtr>& function_map,
                             const std::vector<FunctionWeightDistribution>& list, const RandomSource& random);

// "x-quarvel-params-id" -> "X-Quarvel-Params-Id".
std::string CanonicalHeaderKey(std::string_view name);
// "X-Quarvel-Params-<Var>" for every route variable, and "X-Quarvel-Full-Url" (the target as received).
void SetPathInfoToHeader(http::Request& req);
// The same with the variables and target of `from`, set on `to`.
void SetPathInfoToHeader(const http::Request& from, http::Request& to);
// "X-Quarvel-Function-Uid", "-Name", "-Namespace" and "-Resourceversion".
void SetFunctionMetadataToHeader(const v1::ObjectMeta& meta, http::Request& req);

// The "path" label of a call: the trigger's prefix when set and non-empty, else its relative URL; empty on
// an internal route.
std::string MetricPath(const v1::HTTPTrigger* trigger);

}  // namespace quarvel::router
