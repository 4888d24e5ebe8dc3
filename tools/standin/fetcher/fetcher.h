// The stand-in fetcher: the sidecar that brings code into a pod's shared directory and has the runtime load
// it.
//
// HTTP (port 8000 unless -listen says otherwise):
//   GET  /healthz            200 while alive; 500 once a specialisation requested at start has failed.
//   GET  /readiness-healthz  200 once requests can be taken (after the start-up specialisation, if any).
//   POST /specialize         {"FetchReq": {...}, "LoadReq": {...}}: fetch, then ask the runtime to load; 200
//   only
//                            once the runtime answered that it has loaded.
//   POST /fetch              {"fetchType", "package", "url", "filename", "keeparchive", ...}: fetch only.
//   POST /upload             {"filename", "storagesvcurl", "archivepackage"}: send shared content to the
//   storage
//                            service; answers {"archiveDownloadUrl", "checksum": {"type", "sum"}}.
// Failures answer 400 (the request is unusable) or 500 (the work failed) with the reason as a text body.
//
// Fetching: fetch type 0 and 1 read the named Package through the API server (service-account token) and take
// its source or deployment archive: literal bytes as they are, a URL archive downloaded, and checked against
// its sha256 checksum when the Package gives one (literals carry no checksum of their own). Type 2 downloads
// "url". The content lands at <shared dir>/<filename>; "filename" must be a plain file name. With
// "keeparchive" the archive is stored whole; otherwise a zip archive is unpacked into a directory of that
// name (see archive.h for the safety rules) and anything else is stored as one file. Content already there is
// replaced.
//
// Loading: POST <runtime>/v2/specialize (environment version 2 and later) or <runtime>/specialize with the
// load request as its JSON body; a runtime that cannot be reached yet is tried again until the load timeout.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "lib/core/io_pool.h"
#include "lib/http/client/client.h"
#include "lib/http/message.h"
#include "lib/kube/rest/client.h"
#include "tools/standin/fetcher/archive.h"

namespace quarvel::tools::standin {

namespace asio = boost::asio;

struct FetcherOptions {
  // The shared code directory as this process reaches it.
  std::string shared_dir;
  // Base address of the runtime container, "http://host:8888".
  std::string runtime_url;
  // Null when no cluster configuration was found: Package fetches then fail with `kube_error`.
  std::shared_ptr<kube::RestClient> kube;
  std::string kube_error;
  Duration load_timeout = std::chrono::seconds(60);
  uint64_t max_archive_bytes = 256ull << 20;
  UnzipLimits unzip_limits;
};

class Fetcher final {
 public:
  Fetcher(boost::asio::any_io_executor executor, BlockingPool& blocking, http::ClientPtr client,
          FetcherOptions options);

  http::Handler Handler();

  // The work of POST /specialize; an error's text is what the caller is told.
  asio::awaitable<Error> Specialize(Context ctx, nlohmann::json request);
  // The work of POST /fetch.
  asio::awaitable<Error> Fetch(Context ctx, nlohmann::json request);

  // Readiness: starts true; a start-up specialisation holds it false until done, and a failed one marks the
  // fetcher unhealthy with its reason.
  void SetStarting();
  void SetStarted(Error err);

 private:
  asio::awaitable<Result<std::string>> ArchiveBytes(Context ctx, nlohmann::json request);
  asio::awaitable<Result<std::string>> Download(Context ctx, std::string url);
  asio::awaitable<Error> Load(Context ctx, nlohmann::json load_request);
  asio::awaitable<Result<nlohmann::json>> Upload(Context ctx, nlohmann::json request);

  boost::asio::any_io_executor executor_;
  BlockingPool& blocking_;
  http::ClientPtr client_;
  FetcherOptions options_;
  std::atomic<bool> ready_{true};
  std::mutex mu_;
  std::string failure_;  // guarded by mu_
};

// The fetcher's main: "fetcher [-listen ADDR] [-runtime-url URL] [-kubeconfig FILE] -secret-dir DIR
// -cfgmap-dir DIR
// [-specialize-on-startup -specialize-request JSON] SHARED_DIR". Paths are the pod's (see PodPath).
int FetcherMain(int argc, char** argv);

}  // namespace quarvel::tools::standin
