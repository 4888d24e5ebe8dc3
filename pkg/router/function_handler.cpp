#include "pkg/router/function_handler.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <random>
#include <utility>

#include "lib/http/proxy/reverse_proxy.h"
#include "pkg/error/error.h"
#include "pkg/utils/otel/otel.h"

namespace quarvel::router {

namespace asio = boost::asio;

namespace {

constexpr Duration kDefaultFunctionTimeout = std::chrono::seconds(60);

// What a route keeps besides its FunctionHandler: what every request would otherwise work out again.
struct HandlerState {
  explicit HandlerState(FunctionHandler handler)
      : h(std::move(handler)),
        weighted(h.http_trigger &&
                 h.http_trigger->spec.function_reference.type == v1::FunctionReferenceTypeFunctionWeights),
        timeout(h.function ? FunctionTimeout(h, *h.function) : kDefaultFunctionTimeout) {
    if (h.deps->metrics) calls.emplace(h.deps->metrics, MetricPath(h.http_trigger.get()));
    // Only a weighted route calls other functions than its own, whose timeouts it looks up per request.
    // The map has an entry per function; the tables' routes need not keep it alive for nothing.
    if (!weighted) h.function_timeout_map.reset();
  }

  static Duration FunctionTimeout(const FunctionHandler& h, const v1::Function& fn) {
    if (h.function_timeout_map) {
      auto it = h.function_timeout_map->find(fn.metadata.uid);
      if (it != h.function_timeout_map->end() && it->second > 0) return std::chrono::seconds(it->second);
    }
    return kDefaultFunctionTimeout;
  }
  // The timeout of the function a request is sent to.
  Duration TimeoutOf(const v1::Function& fn) const {
    return &fn == h.function.get() ? timeout : FunctionTimeout(h, fn);
  }

  FunctionHandler h;
  bool weighted;
  // The timeout of `h.function`.
  Duration timeout;
  std::optional<FunctionCallSite> calls;
};

// One answer: the metrics, the tap of a cached address, and the debug line.
void CollectFunctionMetric(const HandlerState& s, const v1::Function& fn, MonoTime start,
                           const RetryingRoundTripper& rt, const http::Request& req, int status,
                           std::optional<uint64_t> content_length) {
  const FunctionHandler& h = s.h;
  const Duration took = h.deps->clock->Monotonic() - start;
  if (s.calls) {
    s.calls->Record(fn.metadata.namespace_, fn.metadata.name, req.method, status,
                    std::chrono::duration<double>(took).count());
  }
  if (rt.url_from_cache() && rt.service_url() && h.deps->round_trip.lookup &&
      h.deps->round_trip.lookup->executor()) {
    h.deps->round_trip.lookup->TapService(fn, rt.service_url());
  }
  if (h.logger.Enabled(log::Level::kDebug)) {
    h.logger.Debug("Request complete", log::String("function", fn.metadata.name),
                   log::Int("retry", rt.total_retry()), log::Duration("total-time", took),
                   log::Int("content-length", content_length ? static_cast<int64_t>(*content_length) : -1));
  }
}

constexpr std::string_view kParamsPrefix = "X-Quarvel-Params-";

// Whether `headers` holds a field whose name starts with "X-Quarvel-" (in any case), the only ones the
// handler's headers could replace; `has_agent` tells whether it holds a User-Agent. One pass, where
// looking each name up would take one per header set.
bool HasQuarvelHeader(const http::Headers& headers, bool& has_agent) {
  static constexpr std::string_view kPrefix = "X-Quarvel-";
  bool found = false;
  for (const http::Headers::Field& f : headers) {
    const std::string_view name = f.name;
    if (name.size() > kPrefix.size() && http::EqualFold(name.substr(0, kPrefix.size()), kPrefix)) {
      found = true;
    } else if (!has_agent && http::EqualFold(name, "User-Agent")) {
      has_agent = true;
    }
  }
  return found;
}

// How the function's headers are written: Set, or Add where the caller knows none of them is there yet
// (no lookup).
using PutHeader = void (http::Headers::*)(std::string_view, std::string_view);

void PutPathInfo(const http::Request& from, http::Request& to, PutHeader put) {
  for (const auto& [name, value] : from.route.vars) {
    std::string key(kParamsPrefix);
    key += name;
    (to.headers.*put)(CanonicalHeaderKey(key), value);
  }
  if (from.target.empty()) {
    (to.headers.*put)("X-Quarvel-Full-Url", from.RequestURI());
  } else {
    (to.headers.*put)("X-Quarvel-Full-Url", from.target);  // not copied first, as the ?: made it
  }
}

void PutFunctionMetadata(const v1::ObjectMeta& meta, http::Request& to, PutHeader put) {
  // The canonical forms of the names, written out.
  (to.headers.*put)("X-Quarvel-Function-Uid", meta.uid);
  (to.headers.*put)("X-Quarvel-Function-Name", meta.name);
  (to.headers.*put)("X-Quarvel-Function-Namespace", meta.namespace_);
  (to.headers.*put)("X-Quarvel-Function-Resourceversion", meta.resource_version);
}

// SetPathInfoToHeader and SetFunctionMetadataToHeader for a request that has none of their fields yet
// and at most one route variable: each is appended, in the order those would have appended it.
void AddFunctionHeaders(const http::Request& from, const v1::ObjectMeta& meta, http::Request& to) {
  PutPathInfo(from, to, &http::Headers::Add);
  PutFunctionMetadata(meta, to, &http::Headers::Add);
}

asio::awaitable<void> Serve(std::shared_ptr<const HandlerState> state, http::ResponseWriter& w,
                            http::Request& req) {
  const HandlerState& s = *state;
  const FunctionHandler& handler = s.h;
  // A weighted route's pick; any other route's function is the route's own, which `state` keeps alive.
  FunctionPtr picked;
  const FunctionPtr& fn = s.weighted ? std::as_const(picked) : handler.function;
  if (s.weighted) {
    static const std::map<std::string, FunctionPtr> kNoFunctions;
    static const std::vector<FunctionWeightDistribution> kNoWeights;
    picked = GetCanaryBackend(handler.resolved.function_map ? *handler.resolved.function_map : kNoFunctions,
                              handler.resolved.distribution ? *handler.resolved.distribution : kNoWeights,
                              handler.deps->random);
    if (!fn) {
      handler.logger.Error("could not get canary backend",
                           log::String("trigger", handler.http_trigger->metadata.name));
      // Nothing can serve the request: say so, rather than let an empty 200 pass for the function's answer.
      Error err = co_await http::WriteError(w, 503, "no function available for this trigger");
      err.IgnoreError();  // the client is gone; nobody to tell
      co_return;
    }
    handler.logger.Debug("chosen function backend's metadata", log::String("metadata", fn->metadata.name));
  }
  if (!fn) {
    Error err = co_await http::WriteError(w, 500, "route has no function");
    err.IgnoreError();  // the client is gone; nobody to tell
    co_return;
  }

  RetryingRoundTripper rt(handler.deps->round_trip, fn, handler.http_trigger.get(), s.TimeoutOf(*fn));
  const MonoTime start = handler.deps->clock->Monotonic();

  // What the proxy's hooks need, behind one pointer: hooks that capture no more than that are kept inside
  // their std::function, with no allocation per request.
  struct Call {
    const HandlerState& s;
    const FunctionPtr& fn;
    MonoTime start;
    RetryingRoundTripper& rt;
    http::Request& req;
  } call{s, fn, start, rt, req};

  http::proxy::ReverseProxyOptions options;
  // The round tripper lives on this frame for the whole proxy run; the pointer does not own it.
  options.transport = http::RoundTripperPtr(std::shared_ptr<void>(), &rt);
  // The function's headers go onto the outgoing request, which the proxy has just copied from `req`:
  // set on `req` they would be copied once more. Nothing reads them from `req` afterwards.
  options.director = [c = &call](http::Request& out) {
    // Room for these and what the proxy and the round tripper add after them (X-Forwarded-For, Forwarded,
    // X-Forwarded-Host, Te, Connection, Upgrade, Transfer-Encoding), so that the block moves only once.
    out.headers.Reserve(out.headers.size() + c->req.route.vars.size() + 13);
    bool has_agent = false;
    const bool replaces = HasQuarvelHeader(out.headers, has_agent);
    // Two route variables may name one header (names differing only in case): the later replaces it.
    if (replaces || c->req.route.vars.size() > 1) {
      SetPathInfoToHeader(c->req, out);
      SetFunctionMetadataToHeader(c->fn->metadata, out);
    } else {
      AddFunctionHeaders(c->req, c->fn->metadata, out);
    }
    // No agent text of our own: an absent header stays empty rather than naming the router.
    if (!has_agent) out.headers.Add("User-Agent", "");
  };
  options.modify_response = [c = &call](http::Response& res) -> Error {
    CollectFunctionMetric(c->s, *c->fn, c->start, c->rt, c->req, res.status, res.body.Length());
    return Error();
  };
  options.error_handler = [c = &call](http::ResponseWriter& ew, http::Request& ereq,
                                      Error err) -> asio::awaitable<void> {
    const FunctionPtr& fn = c->fn;
    const log::Logger logger = utils::otel::LoggerWithTraceID(ereq.ctx, c->s.h.logger);
    int status;
    std::string body;
    if (ereq.ctx.Done() || Is(err, Canceled())) {
      logger.Debug("client closes the connection", log::String("function", fn->metadata.name),
                   log::String("status", "Client Closed Request"));
      status = 499;
      body = "client closes the connection";
    } else if (Is(err, DeadlineExceeded())) {
      logger.Error("no response from function before timeout", log::String("function", fn->metadata.name),
                   log::String("status", "Gateway Timeout"));
      status = 504;
    } else {
      status = error::GetHTTPError(err).first;
      logger.Error("error sending request to function", log::Error(err),
                   log::String("function", fn->metadata.name),
                   log::String("status", http::StatusText(status)), log::Int("code", status));
      body = "error sending request to function";
    }
    CollectFunctionMetric(c->s, *fn, c->start, c->rt, ereq, status, ereq.body.Length());
    ew.WriteHeader(status);
    if (!body.empty()) {
      Error werr = co_await ew.Write(body);
      if (werr && status != 499) {
        logger.Error("error writing HTTP response", log::Error(werr),
                     log::String("function", fn->metadata.name));
      }
    }
  };
  options.logger = handler.logger;

  utils::otel::SpanTrackEvent(req.ctx, "functionRequestProxy",
                              [&] { return utils::otel::GetAttributesForFunction(fn.get()); });
  http::proxy::ReverseProxy proxy(std::move(options));
  co_await proxy.ServeHTTP(w, req);
  rt.CloseContext();
}

}  // namespace

RandomSource DefaultRandomSource() {
  return [](int64_t max) -> int64_t {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_int_distribution<int64_t>(0, max)(engine);
  };
}

http::Handler MakeFunctionHandler(FunctionHandler h) {
  auto shared = std::make_shared<const HandlerState>(std::move(h));
  return [shared](http::ResponseWriter& w, http::Request& req) { return Serve(shared, w, req); };
}

FunctionPtr GetCanaryBackend(const std::map<std::string, FunctionPtr>& function_map,
                             const std::vector<FunctionWeightDistribution>& list,
                             const RandomSource& random) {
  if (list.empty()) return nullptr;
  const int64_t total = list.back().sum_prefix;
  if (total < 0) return nullptr;
  const int64_t r = random(total);
  size_t low = 0;
  size_t high = list.size() - 1;
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (list[mid].sum_prefix > r) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  if (list[low].sum_prefix < r) return nullptr;
  auto it = function_map.find(list[low].name);
  return it == function_map.end() ? nullptr : it->second;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void SetPathInfoToHeader(const http::Request& from, http::Request& to) {
  PutPathInfo(from, to, &http::Headers::Set);
}

void SetPathInfoToHeader(http::Request& req) { SetPathInfoToHeader(req, req); }

void SetFunctionMetadataToHeader(const v1::ObjectMeta& meta, http::Request& req) {
  PutFunctionMetadata(meta, req, &http::Headers::Set);
}

std::string MetricPath(const v1::HTTPTrigger* trigger) {
  if (trigger == nullptr) return "";
  if (trigger->spec.prefix.has_value() && !trigger->spec.prefix->empty()) return *trigger->spec.prefix;
  return trigger->spec.relative_url;
}

}  // namespace quarvel::router
