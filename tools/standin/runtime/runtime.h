// The stand-in runtime: the container on port 8888 that loads one function and then answers every request
// with it. Its functions are small text files, so tests and scripts/run can make any behaviour they need.
//
// HTTP:
//   GET  /healthz                      200 while alive.
//   POST /specialize, /v2/specialize   load: JSON body {"filepath": F, "functionName": N} (the fetcher's load
//                                      request; an empty body loads -code-path). F is a path as the pod sees
//                                      it; when it is a directory the function file is F/N (N a plain file
//                                      name), or F/function when N is empty. 200 once loaded; a runtime loads
//                                      once, a second load is refused with 409.
//   anything else                      the function; 503 "not specialized" before a load.
//
// Function file: UTF-8 text, one "key: value" per line; blank lines and lines starting with "#" are skipped.
//   action: echo | fail | stream | websocket      what the function does (default echo)
//   header: Name: Value                           added to every answer (repeatable)
//   sleep: DURATION                               waits this long ("250ms", "2s") before answering
//   status: CODE                                  status of "fail" (default 500)
//   body: TEXT                                    body of "fail"; the text of each "stream" chunk
//   chunks: N                                     number of chunks of "stream" (default 3)
//   interval: DURATION                            pause between chunks of "stream" (default 0)
// echo      200 with a JSON body {"function", "method", "path", "query", "headers": {name: first value},
// "body"}. fail      `status` with `body`. stream    200, chunked: `chunks` lines "TEXT N\n" (N counting from
// 0), each flushed at once. websocket a websocket upgrade (RFC 6455) that echoes every text and binary
// message; other requests get 400.
//
// Connection events: when a websocket connection opens the runtime records a pod event of type Normal with
// the reason "WsConnectionStarted"; once the last open connection has closed and none opened for
// -inactive-after (default 30s), one with the reason "NoActiveConnections". Events are named "<pod>.<unique
// suffix>" and refer to the pod (KUBESIM_POD_NAME / POD_NAME, KUBESIM_POD_NAMESPACE / POD_NAMESPACE); they
// are written through the API server with the pod's service account, or only logged when there is no cluster
// access.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/core/clock.h"
#include "lib/core/result.h"
#include "lib/http/message.h"
#include "lib/kube/rest/client.h"

namespace quarvel::tools::standin {

namespace asio = boost::asio;

enum class FunctionAction { kEcho, kFail, kStream, kWebsocket };

struct FunctionSpec {
  FunctionAction action = FunctionAction::kEcho;
  std::vector<std::pair<std::string, std::string>> headers;
  Duration sleep{0};
  int status = 500;
  std::string body;
  int chunks = 3;
  Duration interval{0};
};

Result<FunctionSpec> ParseFunctionFile(std::string_view text);

struct RuntimeOptions {
  // Loaded by a load request without a body (pod path).
  std::string code_path = "/userfunc/user";
  std::string pod_name;
  std::string pod_namespace;
  // Null: events are only logged.
  std::shared_ptr<kube::RestClient> kube;
  Duration inactive_after = std::chrono::seconds(30);
};

class Runtime final : public std::enable_shared_from_this<Runtime> {
 public:
  Runtime(asio::any_io_executor executor, RuntimeOptions options);
  http::Handler Handler();

 private:
  struct Loaded {
    std::string name;
    FunctionSpec spec;
  };
  asio::awaitable<void> LoadHandler(http::ResponseWriter& w, http::Request& req);
  asio::awaitable<void> Call(http::ResponseWriter& w, http::Request& req, std::shared_ptr<const Loaded> fn);
  asio::awaitable<void> Websocket(http::ResponseWriter& w, http::Request& req);
  void ConnectionOpened();
  void ConnectionClosed();
  void RecordEvent(std::string reason, std::string message);

  asio::any_io_executor executor_;
  RuntimeOptions options_;
  std::mutex mu_;
  std::shared_ptr<const Loaded> loaded_;  // guarded by mu_
  int active_connections_ = 0;            // guarded by mu_
  uint64_t generation_ = 0;  // guarded by mu_: counts openings, so a stale idle timer does nothing
  std::atomic<uint64_t> event_seq_{0};
};

// The runtime's main: "runtime [-listen ADDR] [-code-path PATH] [-kubeconfig FILE] [-inactive-after
// DURATION]".
int RuntimeMain(int argc, char** argv);

}  // namespace quarvel::tools::standin
