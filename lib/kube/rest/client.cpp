/*
 * Talks to a Kubernetes API server over HTTP and hands back JSON or an error. Make checks the
 * configuration and prepares the shared state; Send then issues one request after waiting for the
 * rate limiter, and Do adds the timeout, reads the whole answer and turns a status outside 2xx
 * into an error. Most resource methods only build a path and a body for Do. Watch calls Send
 * directly and gives the open response to a WatchStream, whose Next cuts events out of the bytes
 * as they arrive.
 */
#include "lib/kube/rest/client.h"

// GCC 12 reports a mismatched new/delete on Asio's coroutine frames (its recycling allocator) in some of
// the coroutines below; the allocation and the release are the frame's own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "lib/core/thread_annotations.h"
#include "lib/http/client/client.h"
#include "lib/kube/rest/rate_limiter.h"

namespace quarvel::kube {
namespace {

namespace fs = std::filesystem;
// Do reads at most 256 MiB of an answer.
constexpr size_t kMaxBody = 256u << 20;

// Inline PEM material of the configuration, in files of a private directory while the HTTP client is made:
// it loads TLS material from files, and only then. Removed right after, a key does not stay on disk, and
// nothing is left behind however the process ends.
class PemDir {
 public:
  ~PemDir() {
    if (!dir_.empty()) {
      // The error code overload keeps a failed removal from throwing out of the destructor.
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }
  Result<std::string> Write(const std::string& name, const std::string& data) {
    // The directory is made by the first write, so a configuration that names only files never
    // creates one.
    if (dir_.empty()) {
      std::string tmpl = (fs::temp_directory_path() / "quarvel-kube-XXXXXX").string();
      // mkdtemp fills in the X characters inside `tmpl` itself. The directory it makes is open to
      // its owner alone, which covers the files until their own permissions are narrowed below.
      if (mkdtemp(tmpl.data()) == nullptr) return New("creating a directory for inline TLS material failed");
      dir_ = tmpl;
    }
    std::string path = (fs::path(dir_) / name).string();
    {
      // The inner block closes the stream, so buffered data has been handed to the file before its
      // path is returned.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << data;
      if (!out) return Errorf("writing inline {} failed", name);
    }
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    return path;
  }

 private:
  std::string dir_;
};

}  // namespace

// What one client works with. The configuration is not changed after Make, so it is read without a
// lock; the cached token and the file stamp beside it change during requests and belong to
// `token_mu`.
struct RestClient::State {
  boost::asio::any_io_executor executor;
  RestConfig config;
  http::RoundTripperPtr transport;
  std::unique_ptr<TokenBucket> limiter;
  std::string scheme, host, prefix;

  Mutex token_mu;
  std::string file_token GUARDED_BY(token_mu);
  struct timespec file_mtime GUARDED_BY(token_mu) {};
  // No file has this size, so the first call to Token always finds a difference and reads the
  // file.
  off_t file_size GUARDED_BY(token_mu) = -1;

  // The bearer token: the configured one, or the file's, re-read when the file changes.
  std::string Token() {
    if (config.bearer_token_file.empty()) return config.bearer_token;
    MutexLock lock(token_mu);
    struct stat st {};
    if (stat(config.bearer_token_file.c_str(), &st) != 0) {
      // When the file cannot be examined, for instance while it is being replaced, the last token
      // read stays in use; the configured one serves if none was read.
      return file_token.empty() ? config.bearer_token : file_token;
    }
    // The stamp was taken before the read. If the file changes in between, its newer time differs
    // from the stored one and the next call reads again.
    if (file_size != st.st_size || file_mtime.tv_sec != st.st_mtim.tv_sec ||
        file_mtime.tv_nsec != st.st_mtim.tv_nsec) {
      std::ifstream in(config.bearer_token_file, std::ios::binary);
      // If the file does not open, the stamp stays as it was, so the next call tries again.
      if (in) {
        std::ostringstream s;
        s << in.rdbuf();
        // Token files often end in a newline, which must not get into the Authorization header.
        std::string t = s.str();
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
        file_token = t;
        file_mtime = st.st_mtim;
        file_size = st.st_size;
      }
    }
    return file_token.empty() ? config.bearer_token : file_token;
  }
};

std::string_view PatchContentType(PatchType type) {
  switch (type) {
    case PatchType::kJsonMerge:
      return "application/merge-patch+json";
    case PatchType::kStrategicMerge:
      return "application/strategic-merge-patch+json";
    case PatchType::kJsonPatch:
      return "application/json-patch+json";
  }
  // Reached only for a value outside the enumerators. Without a default case in the switch, the
  // compiler can warn when a new patch type is not handled.
  return "application/merge-patch+json";
}

// Gives the query without a leading "?", which Send adds. Only values are escaped; the keys are
// fixed words. Unset options are left out, so a list for label app=web has just the labelSelector
// part.
std::string ListQuery(const ListOptions& o, bool watch) {
  std::vector<std::string> parts;
  auto add = [&](std::string_view k, std::string_view v) {
    parts.push_back(fmt::format("{}={}", k, EscapeQuery(v)));
  };
  if (!o.label_selector.empty()) add("labelSelector", o.label_selector);
  if (!o.field_selector.empty()) add("fieldSelector", o.field_selector);
  if (!o.resource_version.empty()) add("resourceVersion", o.resource_version);
  if (o.limit > 0) add("limit", std::to_string(o.limit));
  if (!o.continue_token.empty()) add("continue", o.continue_token);
  // The timeout and bookmark options have no effect on a plain list, even when the caller set
  // them.
  if (watch) {
    add("watch", "true");
    if (o.timeout_seconds > 0) add("timeoutSeconds", std::to_string(o.timeout_seconds));
    if (o.allow_watch_bookmarks) add("allowWatchBookmarks", "true");
  }
  std::string q;
  for (const auto& p : parts) q += (q.empty() ? "" : "&") + p;
  return q;
}

Result<std::shared_ptr<RestClient>> RestClient::Make(boost::asio::any_io_executor executor, RestConfig config,
                                                     RestClientOptions options) {
  auto st = std::make_shared<State>();
  st->executor = executor;
  // `h` is a view into config.host, so `config` must not be moved from until the parsing is done;
  // that happens near the end.
  std::string_view h = config.host;
  size_t sep = h.find("://");
  if (sep == std::string_view::npos) {
    st->scheme = "https";
  } else {
    st->scheme = std::string(h.substr(0, sep));
    h.remove_prefix(sep + 3);
  }
  if (st->scheme != "http" && st->scheme != "https")
    return Errorf("kubernetes host \"{}\": unsupported scheme \"{}\"", config.host, st->scheme);
  size_t slash = h.find('/');
  st->host = std::string(h.substr(0, slash));
  if (slash != std::string_view::npos) st->prefix = std::string(h.substr(slash));
  while (!st->prefix.empty() && st->prefix.back() == '/') st->prefix.pop_back();
  if (st->host.empty()) return Errorf("kubernetes host \"{}\" names no server", config.host);
  if (config.qps > 0 && config.burst < 1)
    return Errorf("burst must be at least 1 when a QPS limit is set (burst {})", config.burst);

  ClockPtr clock = options.clock ? options.clock : RealClock();
  st->limiter = std::make_unique<TokenBucket>(config.qps, config.burst, clock);
  // A transport supplied by the caller is used as it is; the TLS and proxy settings are then not
  // consulted.
  if (options.transport) {
    st->transport = options.transport;
  } else {
    // Must stay alive until http::Client::Make has returned, because its destructor deletes the
    // files whose paths are passed there.
    PemDir pem;
    http::ClientOptions co;
    co.proxy = http::ProxyFromEnvironment();
    co.tls.insecure_skip_verify = config.tls.insecure;
    co.tls.server_name = config.tls.server_name;
    // Inline data wins over a file path. With neither set, the path stays empty.
    auto pick = [&](const std::string& data, const std::string& file,
                    const char* name) -> Result<std::string> {
      if (!data.empty()) return pem.Write(name, data);
      return file;
    };
    auto ca = pick(config.tls.ca_data, config.tls.ca_file, "ca.crt");
    if (!ca.ok()) return ca.error();
    auto cert = pick(config.tls.cert_data, config.tls.cert_file, "client.crt");
    if (!cert.ok()) return cert.error();
    auto key = pick(config.tls.key_data, config.tls.key_file, "client.key");
    if (!key.ok()) return key.error();
    co.tls.ca_file = *ca;
    co.tls.cert_file = *cert;
    co.tls.key_file = *key;
    auto client = http::Client::Make(executor, std::move(co));
    if (!client.ok()) return Errorf("kubernetes client: {}", client.error());
    st->transport = *client;
  }
  if (config.user_agent.empty()) config.user_agent = "quarvel";
  st->config = std::move(config);
  return std::shared_ptr<RestClient>(new RestClient(std::move(st)));
}

RestClient::RestClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
RestClient::~RestClient() = default;
const RestConfig& RestClient::config() const { return state_->config; }
const boost::asio::any_io_executor& RestClient::executor() const { return state_->executor; }

// The strings are taken by value so that they live in the coroutine's frame while it is suspended.
// An answer with any HTTP status counts as success here; callers check the status themselves.
boost::asio::awaitable<Result<http::Response>> RestClient::Send(Context ctx, std::string method,
                                                                std::string path, std::string query,
                                                                std::optional<std::string> body,
                                                                std::string content_type) {
  // The wait uses the request's context, so time spent in the limiter counts against the timeout
  // set in Do. On an error nothing is sent.
  if (Error err = co_await state_->limiter->Wait(ctx)) co_return err;
  std::string url = fmt::format("{}://{}{}{}", state_->scheme, state_->host, state_->prefix, path);
  if (!query.empty()) url += "?" + query;
  http::Body b;
  // Moving the string out leaves the optional engaged, so the test for Content-Type further down
  // still sees that there is a body.
  if (body) b = http::Body::FromString(std::move(*body));
  auto req = http::NewRequest(ctx, method, url, std::move(b));
  if (!req.ok()) co_return req.error();
  req->headers.Set("Accept", "application/json");
  req->headers.Set("User-Agent", state_->config.user_agent);
  if (body) req->headers.Set("Content-Type", content_type);
  // Read after the limiter's wait, so a token file replaced during that wait is noticed. An empty
  // token sends no Authorization header.
  std::string token = state_->Token();
  if (!token.empty()) req->headers.Set("Authorization", "Bearer " + token);
  co_return co_await http::Do(*state_->transport, *req);
}

boost::asio::awaitable<Result<json>> RestClient::Do(Context ctx, std::string method, std::string path,
                                                    std::string query, std::optional<std::string> body,
                                                    std::string content_type) {
  // Stays empty when no timeout is configured, which is why each use is guarded. It is declared
  // out here because the structured binding below ends with its block.
  std::function<void()> cancel;
  if (state_->config.timeout > Duration{0}) {
    auto [tctx, c] = WithTimeout(ctx, state_->config.timeout);
    ctx = tctx;
    cancel = c;
  }
  auto resp =
      co_await Send(ctx, method, std::move(path), std::move(query), std::move(body), std::move(content_type));
  if (!resp.ok()) {
    if (cancel) cancel();
    co_return resp.error();
  }
  auto text = co_await resp->body.ReadAll(kMaxBody);
  // Comes after the body has been read, since the read still belongs to the request's context, and
  // before the checks, so that every later return has released the timer.
  if (cancel) cancel();
  if (!text.ok()) co_return Errorf("reading the answer to {}: {}", method, text.error());
  // The body is read before the status is judged because the error is built from its text.
  if (resp->status < 200 || resp->status > 299) co_return StatusErrorFromResponse(resp->status, *text);
  // With exceptions turned off, bad input gives a discarded value. An empty body counts as bad
  // input too, even with a 2xx status.
  json j = json::parse(*text, nullptr, false);
  if (j.is_discarded()) co_return Errorf("the server's answer to {} is not JSON", method);
  co_return j;
}

// An Asio awaitable does not start until it is awaited, and `r` is held by reference, so the
// resource must live at least until then. The same goes for the methods below.
boost::asio::awaitable<Result<json>> RestClient::Get(Context ctx, const Resource& r, std::string ns,
                                                     std::string name) {
  co_return co_await Do(ctx, "GET", ResourcePath(r, ns, name), "", std::nullopt);
}

boost::asio::awaitable<Result<json>> RestClient::List(Context ctx, const Resource& r, std::string ns,
                                                      ListOptions opts) {
  co_return co_await Do(ctx, "GET", ResourcePath(r, ns), ListQuery(opts, false), std::nullopt);
}

boost::asio::awaitable<Result<std::unique_ptr<WatchStream>>> RestClient::Watch(Context ctx, const Resource& r,
                                                                               std::string ns,
                                                                               ListOptions opts) {
  // Goes past Do on purpose: its timeout would cut a long-lived stream, and it reads the body to
  // the end before returning.
  auto resp = co_await Send(ctx, "GET", ResourcePath(r, ns), ListQuery(opts, true), std::nullopt, "");
  if (!resp.ok()) co_return resp.error();
  if (resp->status < 200 || resp->status > 299) {
    auto text = co_await resp->body.ReadAll(1 << 20);
    // A body that cannot be read still yields an error that carries the status, only without the
    // server's text.
    co_return StatusErrorFromResponse(resp->status, text.ok() ? *text : std::string());
  }
  co_return std::make_unique<WatchStream>(std::move(*resp), ctx);
}

boost::asio::awaitable<Result<json>> RestClient::Create(Context ctx, const Resource& r, std::string ns,
                                                        json obj) {
  co_return co_await Do(ctx, "POST", ResourcePath(r, ns), "", obj.dump());
}

namespace {
// nlohmann's const operator[] must not be given a missing key, so each access comes after a
// contains check.
std::string NameOf(const json& obj) {
  if (!obj.is_object() || !obj.contains("metadata") || !obj["metadata"].is_object()) return {};
  const json& m = obj["metadata"];
  return m.contains("name") && m["name"].is_string() ? m["name"].get<std::string>() : std::string();
}
}  // namespace

boost::asio::awaitable<Result<json>> RestClient::Update(Context ctx, const Resource& r, std::string ns,
                                                        json obj) {
  std::string name = NameOf(obj);
  // The name is part of the request path, so an object without one is refused before anything is
  // sent.
  if (name.empty()) co_return New("update: the object has no metadata.name");
  co_return co_await Do(ctx, "PUT", ResourcePath(r, ns, name), "", obj.dump());
}

boost::asio::awaitable<Result<json>> RestClient::UpdateStatus(Context ctx, const Resource& r, std::string ns,
                                                              json obj) {
  std::string name = NameOf(obj);
  if (name.empty()) co_return New("update status: the object has no metadata.name");
  co_return co_await Do(ctx, "PUT", ResourcePath(r, ns, name, "status"), "", obj.dump());
}

// The patch text is sent as given; `type` only selects the Content-Type, so the two must agree.
boost::asio::awaitable<Result<json>> RestClient::Patch(Context ctx, const Resource& r, std::string ns,
                                                       std::string name, PatchType type, std::string patch,
                                                       std::string subresource) {
  std::string ct(PatchContentType(type));
  co_return co_await Do(ctx, "PATCH", ResourcePath(r, ns, name, subresource), "", std::move(patch), ct);
}

boost::asio::awaitable<Result<json>> RestClient::Delete(Context ctx, const Resource& r, std::string ns,
                                                        std::string name, DeleteOptions opts) {
  // Options left unset are not written, which leaves the server's defaults in force.
  json body = {{"kind", "DeleteOptions"}, {"apiVersion", "v1"}};
  if (!opts.propagation_policy.empty()) body["propagationPolicy"] = opts.propagation_policy;
  // Tests for presence, not value: a grace period of 0 is a real request to delete at once and
  // must be sent.
  if (opts.grace_period_seconds) body["gracePeriodSeconds"] = *opts.grace_period_seconds;
  // operator[] creates "preconditions" on first use, so either condition can stand alone. The
  // server refuses the deletion when the live object does not match.
  if (!opts.precondition_uid.empty()) body["preconditions"]["uid"] = opts.precondition_uid;
  if (!opts.precondition_resource_version.empty())
    body["preconditions"]["resourceVersion"] = opts.precondition_resource_version;
  co_return co_await Do(ctx, "DELETE", ResourcePath(r, ns, name), "", body.dump());
}

boost::asio::awaitable<Result<json>> RestClient::GetScale(Context ctx, const Resource& r, std::string ns,
                                                          std::string name) {
  co_return co_await Do(ctx, "GET", ResourcePath(r, ns, name, "scale"), "", std::nullopt);
}

boost::asio::awaitable<Result<json>> RestClient::UpdateScale(Context ctx, const Resource& r, std::string ns,
                                                             std::string name, json scale) {
  co_return co_await Do(ctx, "PUT", ResourcePath(r, ns, name, "scale"), "", scale.dump());
}

// Merges two discovery answers into one APIGroupList. "/api" lists only versions of the core
// group, so a group entry with an empty name is built for it and placed first; the groups from
// "/apis" follow unchanged. If either request fails, the whole call fails.
boost::asio::awaitable<Result<json>> RestClient::ServerGroups(Context ctx) {
  auto legacy = co_await Do(ctx, "GET", "/api", "", std::nullopt);
  if (!legacy.ok()) co_return legacy.error();
  auto groups = co_await Do(ctx, "GET", "/apis", "", std::nullopt);
  if (!groups.ok()) co_return groups.error();
  json out = {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", json::array()}};
  if (legacy->contains("versions") && (*legacy)["versions"].is_array() && !(*legacy)["versions"].empty()) {
    json core = {{"name", ""}, {"versions", json::array()}};
    for (const json& v : (*legacy)["versions"]) {
      // The core group has no name to prefix, so both fields hold the same text, for example "v1".
      if (v.is_string()) core["versions"].push_back({{"groupVersion", v}, {"version", v}});
    }
    // The first version listed is taken as the preferred one.
    core["preferredVersion"] = core["versions"][0];
    out["groups"].push_back(core);
  }
  if (groups->contains("groups") && (*groups)["groups"].is_array()) {
    for (const json& g : (*groups)["groups"]) out["groups"].push_back(g);
  }
  co_return out;
}

boost::asio::awaitable<Result<json>> RestClient::ServerResourcesForGroupVersion(Context ctx,
                                                                                std::string group_version) {
  std::string path;
  // A name without a slash belongs to the core group: "v1" leads to "/api/v1" and "apps/v1" to
  // "/apis/apps/v1". The two parts are escaped separately so that the slash between them stays a
  // separator.
  if (group_version.find('/') == std::string::npos) {
    path = "/api/" + EscapePathSegment(group_version);
  } else {
    size_t s = group_version.find('/');
    path = "/apis/" + EscapePathSegment(group_version.substr(0, s)) + "/" +
           EscapePathSegment(group_version.substr(s + 1));
  }
  co_return co_await Do(ctx, "GET", path, "", std::nullopt);
}

// Watch streams.

Error WatchEventError(const WatchEvent& event) {
  // Other event types give an empty error, so a caller can pass every event through here.
  if (event.type != "ERROR") return {};
  // The object of an ERROR event is normally a Status. Its code, say 410, is treated as if it had
  // been the HTTP status; 500 stands in when there is no integer code.
  int code =
      event.object.is_object() && event.object.contains("code") && event.object["code"].is_number_integer()
          ? event.object["code"].get<int>()
          : 500;
  return StatusErrorFromResponse(code, event.object.dump());
}

WatchStream::WatchStream(http::Response response, Context ctx) : response_(std::move(response)), ctx_(ctx) {}

namespace {
// The length of the first complete JSON value at the start of `s` (after white space), 0 when it is not
// all there yet.
size_t CompleteValue(const std::string& s, size_t& start) {
  start = 0;
  while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start]))) ++start;
  int depth = 0;
  // Brackets inside strings must not count, and an escaped quote must not end a string. For
  // {"a":"}"} the brace in the string is skipped and the length is 9.
  bool in_string = false, escaped = false;
  for (size_t i = start; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1 - start;
    } else if (depth == 0) {
      // One more than what is there, so it cannot be mistaken for 0, "not yet complete". Next cuts
      // it back to the size of the buffer: for "abc" this returns 4 and 3 characters are parsed.
      return s.size() - start + 1;  // not an object: let the parser reject it
    }
  }
  return 0;
}
}  // namespace

// Returns one event per call, or an empty optional once the stream has ended. ERROR events come
// back like others; WatchEventError turns them into errors.
boost::asio::awaitable<Result<std::optional<WatchEvent>>> WatchStream::Next() {
  char chunk[16384];
  for (;;) {
    size_t start = 0;
    // The buffer is tried before any read, because one chunk may carry several events. Those
    // already received are delivered even after the stream has ended or the context is done.
    size_t n = CompleteValue(buffer_, start);
    if (n > 0) {
      size_t take = std::min(n, buffer_.size() - start);
      json j = json::parse(buffer_.substr(start, take), nullptr, false);
      // Removed before the check below, so text that is no event is not met again by the next
      // call.
      buffer_.erase(0, start + take);
      if (!j.is_object() || !j.contains("type") || !j["type"].is_string())
        co_return New("watch: the stream holds something that is no event");
      WatchEvent ev{j["type"].get<std::string>(), j.contains("object") ? j["object"] : json()};
      co_return std::optional<WatchEvent>(std::move(ev));
    }
    if (ended_) {
      // Only white space may remain after the last event; anything else is an event that was cut
      // off.
      if (buffer_.find_first_not_of(" \t\r\n") != std::string::npos)
        co_return New("watch: the stream ended in the middle of an event");
      co_return std::optional<WatchEvent>();
    }
    if (ctx_.Done()) co_return ctx_.Err();
    auto got = co_await response_.body.Read(std::span<char>(chunk, sizeof chunk));
    if (!got.ok()) {
      // A cancelled context can make the read fail, so its own error is reported in preference to
      // the transport's.
      if (ctx_.Done()) co_return ctx_.Err();
      co_return Errorf("watch: {}", got.error());
    }
    if (*got == 0) {
      // The loop runs once more after this, so the end is judged in one place, against what is
      // left in the buffer.
      ended_ = true;
    } else {
      buffer_.append(chunk, *got);
    }
  }
}

}  // namespace quarvel::kube
