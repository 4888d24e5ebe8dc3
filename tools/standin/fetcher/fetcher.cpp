/*
 * Serves the HTTP requests that bring a package into the shared directory, have the runtime load
 * it, or send a build result to the storage service. The handler parses the JSON body and passes
 * it to Fetch, Specialize or Upload; Specialize is Fetch followed by Load, and Fetch gets its
 * bytes from ArchiveBytes and stores them with Place. Network calls are coroutines, while file
 * work runs on the blocking pool. Errors built by BadRequest answer 400 and others 500. A
 * specialisation at start runs beside the server, and the two health paths report how it went.
 */
#include "tools/standin/fetcher/fetcher.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/core/asio_context.h"
#include "lib/core/base64.h"
#include "lib/core/duration.h"
#include "lib/core/strconv.h"
#include "lib/kube/rest/resource.h"
#include "tools/standin/common/standin.h"

namespace quarvel::tools::standin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kProgram = "fetcher";
// The values of "fetchType" in a fetch request. When the key is absent ArchiveBytes gets -1, which
// matches none of them and is refused.
constexpr int kFetchSource = 0, kFetchDeployment = 1, kFetchURL = 2;

// Errors of requests that cannot be carried out as sent (400); every other failure answers 500.
const Error& BadRequestSentinel() {
  // One shared value: BadRequest wraps it, and Answer looks for it with Is to choose the status.
  static const Error e = New("bad request");
  return e;
}
Error BadRequest(std::string text) { return Wrap(BadRequestSentinel(), std::move(text)); }

// A missing key and a value that is no string both give "", so {"url": 5} is treated like a
// request without a URL. When `j` is not an object, find returns end() and the result is "" too.
std::string Str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  // Taken as unsigned char because isalnum is undefined for negative values. Works byte by byte:
  // "a/b c" becomes "a%2Fb%20c".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Removes one trailing slash, so that appending a path such as "/specialize" does not double it.
std::string TrimSlash(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Places `data` at `target`, replacing what was there: unpacked when it is a zip archive and `keep` is false.
Error Place(const std::string& target, const std::string& data, bool keep, const UnzipLimits& limits) {
  // A caller that gave up and sent its request again can overlap its own earlier attempt: one placement at a
  // time, so one never removes what the other is writing.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::error_code ec;
  // Needed before either way of storing, since both Unzip and the O_EXCL open fail on an existing
  // target. An absent target is no error, and a symbolic link is removed itself, not what it
  // points to.
  fs::remove_all(target, ec);
  if (ec) return Errorf("remove old {}: {}", target, ec.message());
  // Data that is no zip archive becomes a single file even when `keep` is false, for instance one
  // source file given as a literal.
  if (!keep && LooksLikeZip(data)) return Unzip(data, target, limits);
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Errorf("create {}: {}", target, std::strerror(errno));
  size_t done = 0;
  // write may take less than it was given, so the loop goes on from `done`, and a call interrupted
  // by a signal is repeated.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == data.size() && ::close(fd) == 0;
  if (!ok) return Errorf("write {}: {}", target, std::strerror(errno));
  return {};
}

// Success is an empty body. A failure is logged here with the same text the caller receives, so
// the methods that return errors need not log them.
asio::awaitable<void> Answer(http::ResponseWriter& w, const Error& err) {
  if (!err) {
    co_await w.Write("");
    co_return;
  }
  Log(kProgram, err.Text());
  co_await http::WriteError(w, Is(err, BadRequestSentinel()) ? 400 : 500, err.Text());
}

}  // namespace

Fetcher::Fetcher(boost::asio::any_io_executor executor, BlockingPool& blocking, http::ClientPtr client,
                 FetcherOptions options)
    : executor_(std::move(executor)),
      blocking_(blocking),
      client_(std::move(client)),
      options_(std::move(options)) {
  options_.runtime_url = TrimSlash(options_.runtime_url);
}

void Fetcher::SetStarting() { ready_ = false; }

// After a failure ready_ is left as SetStarting set it, so the readiness path keeps answering 503
// while /healthz starts answering 500 with this text. The lock is there because the handler reads
// failure_ while this runs.
void Fetcher::SetStarted(Error err) {
  if (err) {
    std::lock_guard lock(mu_);
    failure_ = "specialisation at start failed: " + err.Text();
    return;
  }
  ready_ = true;
}

asio::awaitable<Result<std::string>> Fetcher::Download(Context ctx, std::string url) {
  auto resp = co_await client_->Get(ctx, url);
  if (!resp.ok()) co_return resp.error();
  // The body is read before the status is examined, so a failed read is reported ahead of a bad
  // status.
  auto body = co_await resp->body.ReadAll(options_.max_archive_bytes);
  if (!body.ok()) co_return Errorf("download {}: {}", url, body.error());
  if (resp->status != 200) co_return Errorf("download {}: status {}", url, resp->status_text);
  co_return std::move(*body);
}

// Finds the bytes a fetch request asks for, without touching the shared directory. A URL request
// is downloaded directly; the other two types read the package object from the cluster and take
// its source or deployment archive, where a non-empty literal wins over a URL.
asio::awaitable<Result<std::string>> Fetcher::ArchiveBytes(Context ctx, json request) {
  int type = request.value("fetchType", -1);
  if (type == kFetchURL) {
    std::string url = Str(request, "url");
    if (url.empty()) co_return BadRequest("fetch by URL without a URL");
    co_return co_await Download(ctx, url);
  }
  if (type != kFetchSource && type != kFetchDeployment)
    co_return BadRequest(fmt::format("unknown fetch type {}", type));
  json meta = request.value("package", json::object());
  std::string name = Str(meta, "name"), ns = Str(meta, "namespace");
  if (name.empty() || ns.empty()) co_return BadRequest("package name and namespace are required");
  // Without cluster access the program still runs, as fetches by URL and uploads do not need it;
  // the reason kept from start is reported here.
  if (!options_.kube) co_return Errorf("cannot read package {}/{}: {}", ns, name, options_.kube_error);
  auto pkg = co_await options_.kube->Get(ctx, kube::resources::kPackages, ns, name);
  if (!pkg.ok()) co_return Errorf("get package {}/{}: {}", ns, name, pkg.error());
  const char* which = type == kFetchSource ? "source" : "deployment";
  // The empty-object defaults let an absent "spec" or archive end in the "has no ... archive"
  // answer below rather than in an exception.
  json archive = pkg->value("spec", json::object()).value(which, json::object());
  std::string literal = Str(archive, "literal"), url = Str(archive, "url");
  if (!literal.empty()) {
    auto bytes = Base64Decode(literal);
    if (!bytes.ok()) co_return Errorf("package {}/{}: {} literal: {}", ns, name, which, bytes.error());
    co_return std::string(bytes->begin(), bytes->end());
  }
  if (url.empty()) co_return BadRequest(fmt::format("package {}/{} has no {} archive", ns, name, which));
  auto data = co_await Download(ctx, url);
  if (!data.ok()) co_return data.error();
  json checksum = archive.value("checksum", json::object());
  std::string sum = Str(checksum, "sum"), sum_type = Str(checksum, "type");
  // A package without a sum is accepted as downloaded; one with a sum of a type other than sha256
  // is refused, not skipped.
  if (!sum.empty()) {
    if (sum_type != "sha256")
      co_return Errorf("package {}/{}: unsupported checksum type {:?}", ns, name, sum_type);
    std::string got = Sha256Hex(*data);
    // Sha256Hex writes lower case, so a sum that the package gives in upper case has to be lowered
    // before the comparison.
    const std::string want = strconv::AsciiLower(sum);
    if (got != want)
      co_return Errorf("package {}/{}: checksum mismatch: archive has sha256 {}, package says {}", ns, name,
                       got, want);
  }
  co_return data;
}

asio::awaitable<Error> Fetcher::Fetch(Context ctx, json request) {
  if (!request.is_object()) co_return BadRequest("fetch request is not a JSON object");
  std::string filename = Str(request, "filename");
  // Checked before the download: the name is joined to the shared directory, and a plain name
  // keeps the target directly inside it.
  if (!IsPlainName(filename))
    co_return BadRequest(fmt::format("file name {:?} is not a plain file name", filename));
  auto data = co_await ArchiveBytes(ctx, request);
  if (!data.ok()) co_return data.error();
  std::string target = (fs::path(options_.shared_dir) / filename).string();
  bool keep = request.value("keeparchive", false);
  const UnzipLimits limits = options_.unzip_limits;
  std::string bytes = std::move(*data);
  // The lambda may capture by reference because the coroutine, which owns these locals, stays
  // suspended until the placement has ended.
  Error err = co_await blocking_.Run([&] { return Place(target, bytes, keep, limits); });
  if (err) co_return Errorf("store {}: {}", filename, err);
  Log(kProgram, fmt::format("fetched {} ({} bytes)", filename, bytes.size()));
  co_return Error{};
}

// Posts the load request until the runtime answers. Only a failed connection or exchange is tried
// again; an HTTP answer of any status ends the loop, so a function the runtime rejects is not sent
// twice.
asio::awaitable<Error> Fetcher::Load(Context ctx, json load_request) {
  // An envVersion of 2 or more selects /v2/specialize; 1, or none at all, selects /specialize.
  std::string path = load_request.value("envVersion", 0) >= 2 ? "/v2/specialize" : "/specialize";
  std::string url = options_.runtime_url + path;
  auto [load_ctx, cancel] = WithTimeout(ctx, options_.load_timeout);
  std::string body = load_request.dump();
  Error last;
  while (true) {
    auto resp = co_await client_->Post(load_ctx, url, "application/json", http::Body::FromString(body));
    if (resp.ok()) {
      auto text = co_await resp->body.ReadAll(1 << 20);
      if (resp->status == 200) co_return Error{};
      co_return Errorf("runtime did not load the function: {}: {}", resp->status_text, text.value_or(""));
    }
    last = resp.error();
    // The runtime container may still be starting: try again until the load timeout.
    if (Error e = co_await SleepFor(load_ctx, std::chrono::milliseconds(100)))
      co_return Errorf("runtime at {} cannot be reached: {}", url, last);
  }
}

asio::awaitable<Error> Fetcher::Specialize(Context ctx, json request) {
  if (!request.is_object() || !request.contains("FetchReq") || !request.contains("LoadReq"))
    co_return BadRequest("specialize request needs FetchReq and LoadReq");
  // Fetch comes first because the runtime loads what it places. When it fails, the runtime is not
  // called.
  if (Error e = co_await Fetch(ctx, request["FetchReq"])) co_return e;
  if (Error e = co_await Load(ctx, request["LoadReq"])) co_return e;
  Log(kProgram, "function loaded from " + Str(request["LoadReq"], "filepath"));
  co_return Error{};
}

asio::awaitable<Result<json>> Fetcher::Upload(Context ctx, json request) {
  if (!request.is_object()) co_return BadRequest("upload request is not a JSON object");
  std::string filename = Str(request, "filename"), storage = TrimSlash(Str(request, "storagesvcurl"));
  if (!IsPlainName(filename))
    co_return BadRequest(fmt::format("file name {:?} is not a plain file name", filename));
  if (storage.empty()) co_return BadRequest("upload request without storagesvcurl");
  std::string path = (fs::path(options_.shared_dir) / filename).string();
  bool pack = request.value("archivepackage", false);
  // Reads the file or packs the path on the blocking pool. The references to `path`, `pack` and
  // `filename` stay valid because this coroutine waits for the result.
  auto data = co_await blocking_.Run([&]() -> Result<std::string> {
    if (pack) return ZipPath(path);
    std::error_code ec;
    // symlink_status does not follow links, so a symbolic link in the shared directory is refused,
    // as ZipPath refuses one given as its path.
    if (!fs::is_regular_file(fs::symlink_status(path, ec)))
      return Errorf("{} is not a regular file", filename);
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in) return Errorf("read {}", filename);
    return ss.str();
  });
  if (!data.ok()) co_return data.error();
  // Taken from the hash of the content, so the content is very unlikely to contain it, and the
  // same upload always gets the same boundary.
  std::string boundary = "quarvel-standin-" + Sha256Hex(*data).substr(0, 16);
  std::string body = fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"uploadfile\"; filename=\"{}\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      boundary, filename);
  body += *data;
  body += fmt::format("\r\n--{}--\r\n", boundary);
  auto req = http::NewRequest(ctx, "POST", storage + "/v1/archive", http::Body::FromString(std::move(body)));
  if (!req.ok()) co_return req.error();
  req->headers.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
  // Counts the bytes of the file itself, without the multipart framing around them.
  req->headers.Set("X-File-Size", std::to_string(data->size()));
  auto resp = co_await client_->Do(*req);
  if (!resp.ok()) co_return resp.error();
  auto text = co_await resp->body.ReadAll(1 << 20);
  if (!text.ok()) co_return text.error();
  if (resp->status != 200) co_return Errorf("storage service answered {}: {}", resp->status_text, *text);
  // Parsing without exceptions turns bad JSON into a value that is no object, so it ends in the
  // "without an id" error below, which quotes the answer.
  json answer = json::parse(*text, nullptr, false);
  std::string id = answer.is_object() ? Str(answer, "id") : "";
  if (id.empty()) co_return Errorf("storage service answered without an id: {}", *text);
  // The checksum covers the bytes as sent, after any packing, and has the "type" and "sum" keys
  // that ArchiveBytes reads from a package. The id is escaped because it becomes part of a query.
  co_return json{{"archiveDownloadUrl", storage + "/v1/archive?id=" + QueryEscape(id)},
                 {"checksum", {{"type", "sha256"}, {"sum", Sha256Hex(*data)}}}};
}

// The returned handler keeps a bare `this`, so the Fetcher must outlive the server; FetcherMain
// holds it until Serve has returned.
http::Handler Fetcher::Handler() {
  return [this](http::ResponseWriter& w, http::Request& req) -> asio::awaitable<void> {
    if (req.method == "GET" && req.path == "/healthz") {
      std::string failure;
      {
        // The text is copied and the lock released before the first co_await, since a coroutine
        // may resume on another thread and a mutex must be unlocked by the thread that locked it.
        std::lock_guard lock(mu_);
        failure = failure_;
      }
      if (!failure.empty()) {
        co_await http::WriteError(w, 500, failure);
      } else {
        co_await w.Write("");
      }
      co_return;
    }
    if (req.method == "GET" && req.path == "/readiness-healthz") {
      if (ready_) {
        co_await w.Write("");
      } else {
        co_await http::WriteError(w, 503, "not ready");
      }
      co_return;
    }
    // The path is judged before the method, so GET /fetch answers 405 and an unknown path 404
    // whatever the method.
    if (req.path != "/specialize" && req.path != "/fetch" && req.path != "/upload") {
      co_await http::WriteError(w, 404, "404 page not found");
      co_return;
    }
    if (req.method != "POST") {
      co_await http::WriteError(w, 405, "method not allowed");
      co_return;
    }
    auto text = co_await req.body.ReadAll(1 << 20);
    json body = text.ok() ? json::parse(*text, nullptr, false) : json();
    // A failed read leaves `body` as JSON null, which does not count as discarded, so text.ok()
    // has to be tested as well.
    if (!text.ok() || body.is_discarded()) {
      co_await Answer(w, BadRequest("request body is not JSON"));
      co_return;
    }
    if (req.path == "/specialize") {
      Error err = co_await Specialize(req.ctx, std::move(body));
      co_await Answer(w, err);
    } else if (req.path == "/fetch") {
      Error err = co_await Fetch(req.ctx, std::move(body));
      co_await Answer(w, err);
    } else {
      auto answer = co_await Upload(req.ctx, std::move(body));
      if (!answer.ok()) {
        co_await Answer(w, answer.error());
        co_return;
      }
      w.Header().Set("Content-Type", "application/json");
      co_await w.Write(answer->dump());
    }
  };
}

// Exits with 2 for a bad command line and with 1 when the HTTP client cannot be made; otherwise
// the status is that of Serve.
int FetcherMain(int argc, char** argv) {
  auto flags = ParseFlags(argc, argv,
                          {"listen", "runtime-url", "kubeconfig", "secret-dir", "cfgmap-dir",
                           "specialize-request", "load-timeout"},
                          {"specialize-on-startup"});
  if (!flags.ok()) {
    Log(kProgram, flags.error().Text());
    return 2;
  }
  if (flags->positional.size() != 1) {
    Log(kProgram, "usage: fetcher [flags] SHARED_DIR");
    return 2;
  }
  FetcherOptions options;
  options.shared_dir = PodPath(flags->positional[0]);
  // By default the runtime is looked for on port 8888 of this same pod.
  options.runtime_url = flags->Get("runtime-url", fmt::format("http://{}:8888", PodHost()));
  Result<Duration> load_timeout = flags->GetDuration("load-timeout", options.load_timeout);
  if (!load_timeout.ok()) {
    Log(kProgram, load_timeout.error().Text());
    return 2;
  }
  options.load_timeout = *load_timeout;
  // Stays null unless -specialize-on-startup is given, and null is what the code below takes to
  // mean that there is nothing to do at start.
  json startup;
  if (flags->Has("specialize-on-startup")) {
    startup = json::parse(flags->Get("specialize-request"), nullptr, false);
    if (!startup.is_object()) {
      Log(kProgram, "-specialize-on-startup needs -specialize-request with a JSON object");
      return 2;
    }
  }
  IoPool pool(IoPool::Options{.io_threads = 2});
  auto executor = pool.io_context().get_executor();
  // A failure here is kept in kube_error and logged but does not stop the program.
  if (auto cfg = ClusterConfig(*flags); cfg.ok()) {
    auto kube = kube::RestClient::Make(executor, *cfg);
    if (kube.ok()) {
      options.kube = *kube;
    } else {
      options.kube_error = kube.error().Text();
    }
  } else {
    options.kube_error = cfg.error().Text();
  }
  if (!options.kube) Log(kProgram, "no cluster access, packages cannot be fetched: " + options.kube_error);
  auto client = http::Client::Make(executor, {.connect_timeout = std::chrono::seconds(5)});
  if (!client.ok()) {
    Log(kProgram, client.error().Text());
    return 1;
  }
  auto fetcher = std::make_shared<Fetcher>(executor, pool.blocking(), *client, std::move(options));
  // Must come before Serve, or a readiness probe could find the pod ready before its function is
  // loaded.
  if (!startup.is_null()) fetcher->SetStarting();
  return Serve(pool, kProgram, ListenAddress(*flags, 8000), fetcher->Handler(), [&] {
    if (startup.is_null()) return;
    // Started once the socket is bound, so health requests are answered while the function loads.
    // co_spawn returns at once and Serve goes on to wait for a signal. The coroutine's lambda
    // holds its own copies of `fetcher` and `startup`, and co_spawn keeps that lambda until the
    // coroutine ends.
    asio::co_spawn(
        executor,
        [fetcher, startup]() -> asio::awaitable<void> {
          Error err = co_await fetcher->Specialize(Context::Background(), startup);
          if (err) Log(kProgram, "specialisation at start failed: " + err.Text());
          fetcher->SetStarted(err);
        },
        asio::detached);
  });
}

}  // namespace quarvel::tools::standin
