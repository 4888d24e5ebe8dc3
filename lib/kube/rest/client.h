// The REST client of a Kubernetes API server: JSON objects in and out, Status answers as StatusError.
//
//   auto c = kube::RestClient::Make(pool.io_context().get_executor(), config);
//   auto pod = co_await (*c)->Get(ctx, kube::resources::kPods, "default", "web-1");
//   if (kube::IsNotFound(pod.error())) ...
//
// Every call first takes a token of the client's rate limiter (waiting on the context's clock).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "lib/core/clock.h"
#include "lib/core/context.h"
#include "lib/core/result.h"
#include "lib/http/transport.h"
#include "lib/kube/config/config.h"
#include "lib/kube/rest/errors.h"
#include "lib/kube/rest/resource.h"

namespace quarvel::kube {

using nlohmann::json;

struct ListOptions {
  std::string label_selector;
  std::string field_selector;
  std::string resource_version;
  int64_t limit = 0;
  std::string continue_token;
  // Watch only.
  int64_t timeout_seconds = 0;
  bool allow_watch_bookmarks = false;
};

enum class PatchType { kJsonMerge, kStrategicMerge, kJsonPatch };
std::string_view PatchContentType(PatchType type);

struct DeleteOptions {
  std::string propagation_policy;  // "Background", "Foreground", "Orphan" or empty
  std::optional<int64_t> grace_period_seconds;
  std::string precondition_uid;
  std::string precondition_resource_version;
};

struct WatchEvent {
  std::string type;  // ADDED, MODIFIED, DELETED, BOOKMARK, ERROR
  json object;
};
// The StatusError an ERROR event carries.
Error WatchEventError(const WatchEvent& event);

class WatchStream {
 public:
  WatchStream(http::Response response, Context ctx);
  // The next event; nullopt once the server ended the stream; an error when the connection broke, the
  // stream held something that is no event, or the context ended.
  boost::asio::awaitable<Result<std::optional<WatchEvent>>> Next();

 private:
  http::Response response_;
  Context ctx_;
  std::string buffer_;
  bool ended_ = false;
};

struct RestClientOptions {
  // Drives the rate limiter's refill. Default: the real clock.
  ClockPtr clock;
  // Replaces the HTTP client (tests). Default: lib/http's client with the configuration's TLS.
  http::RoundTripperPtr transport;
};

class RestClient {
 public:
  // Fails when the TLS material cannot be loaded or the limiter is set with a burst below 1.
  static Result<std::shared_ptr<RestClient>> Make(boost::asio::any_io_executor executor, RestConfig config,
                                                  RestClientOptions options = {});
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  const RestConfig& config() const;
  // The executor the client was made with; informers and other helpers over this client run their I/O on it.
  const boost::asio::any_io_executor& executor() const;

  // (Texts by value: a coroutine outlives its caller's temporaries. Defaults are written `T()`, never `{}`:
  // g++ 12 copies a braced default of a coroutine parameter bitwise, leaving its strings pointing into the
  // caller's frame.)
  boost::asio::awaitable<Result<json>> Get(Context ctx, const Resource& r, std::string ns, std::string name);
  // The list object ("items", "metadata.resourceVersion", "metadata.continue").
  boost::asio::awaitable<Result<json>> List(Context ctx, const Resource& r, std::string ns,
                                            ListOptions opts = ListOptions());
  boost::asio::awaitable<Result<std::unique_ptr<WatchStream>>> Watch(Context ctx, const Resource& r,
                                                                     std::string ns,
                                                                     ListOptions opts = ListOptions());
  boost::asio::awaitable<Result<json>> Create(Context ctx, const Resource& r, std::string ns, json obj);
  // PUT of the whole object, named by its metadata.name.
  boost::asio::awaitable<Result<json>> Update(Context ctx, const Resource& r, std::string ns, json obj);
  boost::asio::awaitable<Result<json>> UpdateStatus(Context ctx, const Resource& r, std::string ns, json obj);
  boost::asio::awaitable<Result<json>> Patch(Context ctx, const Resource& r, std::string ns, std::string name,
                                             PatchType type, std::string patch, std::string subresource = "");
  // The server's answer (the object while finalizers hold it, or a Status).
  boost::asio::awaitable<Result<json>> Delete(Context ctx, const Resource& r, std::string ns,
                                              std::string name, DeleteOptions opts = DeleteOptions());
  boost::asio::awaitable<Result<json>> GetScale(Context ctx, const Resource& r, std::string ns,
                                                std::string name);
  boost::asio::awaitable<Result<json>> UpdateScale(Context ctx, const Resource& r, std::string ns,
                                                   std::string name, json scale);

  // An APIGroupList of /apis with the core group (from /api) first.
  boost::asio::awaitable<Result<json>> ServerGroups(Context ctx);
  // The APIResourceList of "v1" or "group/version".
  boost::asio::awaitable<Result<json>> ServerResourcesForGroupVersion(Context ctx, std::string group_version);

  // One request: `path` already escaped, `query` without "?"; a JSON answer or a StatusError.
  boost::asio::awaitable<Result<json>> Do(Context ctx, std::string method, std::string path,
                                          std::string query, std::optional<std::string> body,
                                          std::string content_type = "application/json");

  struct State;

 private:
  explicit RestClient(std::shared_ptr<State> state);
  boost::asio::awaitable<Result<http::Response>> Send(Context ctx, std::string method, std::string path,
                                                      std::string query, std::optional<std::string> body,
                                                      std::string content_type);
  std::shared_ptr<State> state_;
};
using RestClientPtr = std::shared_ptr<RestClient>;

// The query of a list or watch.
std::string ListQuery(const ListOptions& opts, bool watch);

}  // namespace quarvel::kube
