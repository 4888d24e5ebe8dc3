#include "pkg/executor/client/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/core/thread_annotations.h"
#include "lib/http/client/client.h"
#include "pkg/apis/core/v1/codec.h"
#include "pkg/error/httpclient/coded_error.h"
#include "pkg/executor/tap_request.h"
#include "pkg/utils/otel/http.h"

namespace quarvel::executor::client {

namespace asio = boost::asio;

namespace {

constexpr size_t kAddressLimit = 1 << 20;

// Every address lookup and every release of a pool-manager address goes through this client to one host,
// two calls per request the router serves: an idle pool smaller than the calls in flight closes the
// connections that come back beyond it and opens new ones for the next calls, a TCP handshake and a
// TIME_WAIT socket per call once the router is busy.
constexpr size_t kIdleConnections = 1024;

// Encoded request bodies of the functions called last. An address lookup sends the whole function and an
// untap its metadata, the same text on every call until the function changes; encoding them was more than
// half of the router's work per call to a pool-manager function. A lookup body is kept per function object
// (shared functions are immutable); an untap body per address, with the metadata it was made from, since
// callers hand the metadata over by value. At most kBodyCacheSize of each are kept: when full, the cache
// starts again empty, and the functions in use come back at their next call.
class BodyCache {
 public:
  std::shared_ptr<const std::string> Lookup(const std::shared_ptr<const v1::Function>& fn) {
    {
      MutexLock lock(mu_);
      auto it = lookups_.find(fn.get());
      // A function object that died may have left its address to a new one: the weak pointer tells them
      // apart.
      if (it != lookups_.end() && it->second.fn.lock() == fn) return it->second.body;
    }
    auto body = std::make_shared<const std::string>(v1::Marshal(*fn));
    MutexLock lock(mu_);
    if (lookups_.size() >= kBodyCacheSize) lookups_.clear();
    lookups_[fn.get()] = LookupEntry{fn, body};
    return body;
  }

  std::shared_ptr<const std::string> UnTap(const TapServiceRequest& notice) {
    const std::string key = notice.fn_executor_type + '\n' + notice.service_url;
    {
      MutexLock lock(mu_);
      auto it = untaps_.find(key);
      if (it != untaps_.end() && it->second.fn_metadata == notice.fn_metadata) return it->second.body;
    }
    auto body = std::make_shared<const std::string>(ToJson(notice).dump());
    MutexLock lock(mu_);
    if (untaps_.size() >= kBodyCacheSize) untaps_.clear();
    untaps_[key] = UnTapEntry{notice.fn_metadata, body};
    return body;
  }

 private:
  static constexpr size_t kBodyCacheSize = 256;
  struct LookupEntry {
    std::weak_ptr<const v1::Function> fn;
    std::shared_ptr<const std::string> body;
  };
  struct UnTapEntry {
    v1::ObjectMeta fn_metadata;
    std::shared_ptr<const std::string> body;
  };

  Mutex mu_;
  std::unordered_map<const v1::Function*, LookupEntry> lookups_ GUARDED_BY(mu_);
  std::unordered_map<std::string, UnTapEntry> untaps_ GUARDED_BY(mu_);
};

// The pending taps and their ticker. Owned by the client; the ticker holds it weakly, so it stops with the
// client.
struct TapState : std::enable_shared_from_this<TapState> {
  log::Logger logger;
  std::string base_url;
  ClockPtr clock;
  asio::any_io_executor executor;
  http::RoundTripperPtr http;

  Mutex mu;
  std::map<std::string, TapServiceRequest> pending GUARDED_BY(mu);  // one notice per service URL
  TimerPtr ticker GUARDED_BY(mu);
  bool stopped GUARDED_BY(mu) = false;

  void Arm() {
    MutexLock lock(mu);
    if (stopped) return;
    ticker = clock->AfterFunc(kTapBatchInterval, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Tick();
    });
  }
  void Stop() {
    TimerPtr t;
    {
      MutexLock lock(mu);
      stopped = true;
      t = std::move(ticker);
    }
    if (t) t->Stop();
  }
  void Tick() {
    std::map<std::string, TapServiceRequest> batch;
    {
      MutexLock lock(mu);
      batch.swap(pending);
    }
    if (!batch.empty()) {
      asio::co_spawn(executor, Send(shared_from_this(), std::move(batch)), asio::detached);
    }
    Arm();
  }

  static asio::awaitable<void> Send(std::shared_ptr<TapState> self,
                                    std::map<std::string, TapServiceRequest> batch) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [url, notice] : batch) list.push_back(ToJson(notice));
    self->logger.Debug("tapped services in batch",
                       log::Int("service_count", static_cast<int64_t>(batch.size())));
    Error err = co_await self->Post(BackgroundWithClock(self->clock), list.dump());
    if (err) self->logger.Error("error tapping function service address", log::Error(err));
  }

  asio::awaitable<Error> Post(Context ctx, std::string body) {
    Result<http::Request> req =
        http::NewRequest(ctx, "POST", base_url + "/v2/tapServices", http::Body::FromString(std::move(body)));
    if (!req.ok()) co_return Errorf("could not create request for tap service request: {}", req.error());
    req->headers.Set("Content-Type", "application/json");
    Result<http::Response> resp = co_await http::Do(*http, *req);
    if (!resp.ok()) co_return resp.error();
    co_return co_await error::httpclient::MakeErrorFromResponse(*resp);
  }
};

// A POST of JSON to one of the executor's URLs. The URL is parsed once: parsing it for every call was about
// a twelfth of the router's work per call to a pool-manager function, which makes two calls.
class Endpoint {
 public:
  explicit Endpoint(std::string_view url) : parsed_(http::NewRequest(Context::Background(), "POST", url)) {}

  // The request, or the error parsing the URL gave.
  Result<http::Request> Make(Context ctx, std::string body) const {
    if (!parsed_.ok()) return parsed_.error();
    http::Request req;
    req.method = parsed_->method;
    req.scheme = parsed_->scheme;
    req.host = parsed_->host;
    req.path = parsed_->path;
    req.raw_path = parsed_->raw_path;
    req.raw_query = parsed_->raw_query;
    req.headers.Set("Content-Type", "application/json");
    req.body = http::Body::FromString(std::move(body));
    req.ctx = std::move(ctx);
    return req;
  }

 private:
  Result<http::Request> parsed_;
};

class Client final : public ClientInterface {
 public:
  explicit Client(std::shared_ptr<TapState> state)
      : state_(std::move(state)),
        lookup_(state_->base_url + "/v2/getServiceForFunction"),
        untap_(state_->base_url + "/v2/unTapService") {
    state_->Arm();
  }
  ~Client() override { state_->Stop(); }

  asio::awaitable<Result<std::string>> GetServiceForFunction(
      Context ctx, std::shared_ptr<const v1::Function> fn) override {
    Result<http::Request> req = lookup_.Make(ctx, *bodies_.Lookup(fn));
    if (!req.ok())
      co_return Errorf("could not create request for getting service for function: {}", req.error());
    Result<http::Response> resp = co_await http::Do(*state_->http, *req);
    if (!resp.ok()) co_return Errorf("error posting to getting service for function: {}", resp.error());
    if (resp->status != 200) {
      Error coded = co_await error::httpclient::MakeErrorFromResponse(*resp);
      co_return coded;
    }
    Result<std::string> address = co_await resp->body.ReadAll(kAddressLimit);
    if (!address.ok()) {
      co_return Errorf("error reading response body from getting service for function: {}", address.error());
    }
    co_return std::move(address).value();
  }

  void TapService(const v1::ObjectMeta& fn_meta, const std::string& executor_type,
                  const std::string& service_url) override {
    MutexLock lock(state_->mu);
    auto [it, added] = state_->pending.try_emplace(service_url);
    TapServiceRequest& notice = it->second;
    // Every request to a cached address taps it, so the notice held for it nearly always says this already:
    // it is left as it is rather than built anew (six strings) to the same effect.
    v1::ObjectMeta& held = notice.fn_metadata;
    if (!added && held.name == fn_meta.name && held.namespace_ == fn_meta.namespace_ &&
        held.uid == fn_meta.uid && held.resource_version == fn_meta.resource_version &&
        notice.fn_executor_type == executor_type) {
      return;
    }
    // Only these fields are ever set on a held notice: the last tap of the address wins.
    held.name = fn_meta.name;
    held.namespace_ = fn_meta.namespace_;
    held.uid = fn_meta.uid;
    held.resource_version = fn_meta.resource_version;
    notice.fn_executor_type = executor_type;
    notice.service_url = service_url;
  }

  asio::awaitable<Error> UnTapService(Context ctx, v1::ObjectMeta fn_meta, std::string executor_type,
                                      std::string service_url) override {
    TapServiceRequest notice;
    notice.fn_metadata = std::move(fn_meta);
    notice.fn_executor_type = std::move(executor_type);
    notice.service_url = std::move(service_url);
    if (notice.service_url.starts_with("http://")) notice.service_url.erase(0, 7);
    Result<http::Request> req = untap_.Make(ctx, *bodies_.UnTap(notice));
    if (!req.ok())
      co_return Errorf("could not create request for untap service for function: {}", req.error());
    Result<http::Response> resp = co_await http::Do(*state_->http, *req);
    if (!resp.ok()) co_return Errorf("error posting to getting service for function: {}", resp.error());
    co_return co_await error::httpclient::MakeErrorFromResponse(*resp);
  }

 private:
  std::shared_ptr<TapState> state_;
  const Endpoint lookup_;
  const Endpoint untap_;
  BodyCache bodies_;
};

}  // namespace

http::ClientOptions TransportOptions() {
  http::ClientOptions options;
  options.max_idle_conns = kIdleConnections;
  options.max_idle_conns_per_host = kIdleConnections;
  return options;
}

ClientPtr MakeClient(const log::Logger& logger, std::string executor_url, ClientOptions options) {
  auto state = std::make_shared<TapState>();
  state->logger = logger.Named("executor_client");
  if (executor_url.ends_with('/')) executor_url.pop_back();
  state->base_url = std::move(executor_url);
  state->clock = options.clock ? options.clock : RealClock();
  state->executor = options.executor;
  http::RoundTripperPtr transport = options.transport;
  if (transport == nullptr) {
    transport = http::Client::Make(options.executor, TransportOptions()).value();
  }
  http::RetryPolicy policy =
      options.retry_policy ? *options.retry_policy : error::httpclient::ExecutorClientRetryPolicy();
  if (!policy.clock) policy.clock = state->clock;
  state->http = std::make_shared<http::RetryingClient>(
      std::make_shared<utils::otel::TracingRoundTripper>(std::move(transport)), std::move(policy));
  return std::make_shared<Client>(std::move(state));
}

}  // namespace quarvel::executor::client
