// The merged cold start: N concurrent first requests for one "newdeploy" version (default 1000) against
// the executor's API on loopback, with a creation that takes 200 ms. Prints how many creations ran, how
// many distinct addresses and statuses came back, and the wall time.
//   quarvel_bench_executor_coldstart [requests]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "bench/executor/cached_type.h"
#include "lib/core/io_pool.h"
#include "lib/http/client/client.h"
#include "lib/http/server.h"
#include "pkg/apis/core/v1/codec.h"
#include "pkg/executor/executor.h"

namespace {

using namespace quarvel;

// One request's outcome. A status of -1 means that no response came back, and body then holds the
// error text.
struct Answer {
  int status = 0;
  std::string body;
};

// Client, URL and body are taken by value, so the coroutine owns them while it runs on the pool's
// threads.
boost::asio::awaitable<Answer> Call(http::ClientPtr client, std::string url, std::string body) {
  auto req = http::NewRequest(Context::Background(), "POST", url, http::Body::FromString(std::move(body)));
  auto resp = co_await client->RoundTrip(*req);
  if (!resp.ok()) co_return Answer{-1, resp.error().Text()};
  auto text = co_await resp->body.ReadAll();
  // If reading the body fails, the HTTP status is kept and the body is left empty.
  co_return Answer{resp->status, text.ok() ? *text : ""};
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::stoi(argv[1]) : 1000;
  // The coroutines run on the pool's threads, which leaves the main thread free to block on the
  // futures below.
  IoPool pool({.io_threads = 2, .blocking_threads = 1});
  pool.Start();
  // The 200 ms delay holds the first creation open while the other requests arrive, so that there
  // is something to merge.
  auto type = std::make_shared<executor::bench::CachedType>(std::chrono::milliseconds(200));
  auto exec = executor::Executor::Make(Context::Background(), log::Logger(),
                                       executor::ExecutorTypes{{"newdeploy", type}});
  // Port 0 lets the system pick a free port; the URL below is built from server->address(), which
  // has the real one.
  auto server =
      http::Server::Listen(pool.io_context(), {.address = "127.0.0.1:0", .handler = exec->GetHandler()})
          .value();
  http::ClientOptions co;
  co.proxy = nullptr;
  co.max_idle_conns = static_cast<size_t>(n);
  co.max_idle_conns_per_host = static_cast<size_t>(n);
  auto client = http::Client::Make(pool.io_context().get_executor(), co).value();
  v1::Function fn;
  fn.metadata.name = "hello";
  fn.metadata.namespace_ = "default";
  fn.metadata.uid = "u1";
  fn.metadata.resource_version = "1";
  fn.spec.invoke_strategy.execution_strategy.executor_type = "newdeploy";
  // Marshalled once, so the requests all carry the same function, UID and resource version.
  const std::string body = v1::Marshal(fn);
  const std::string url = "http://" + server->address() + "/v2/getServiceForFunction";
  // Started before the first request is spawned, so the wall time includes connecting as well as
  // the creation's delay.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<Answer>> calls;
  for (int i = 0; i < n; ++i) {
    calls.push_back(
        boost::asio::co_spawn(pool.io_context(), Call(client, url, body), boost::asio::use_future));
  }
  std::map<std::string, int> addresses;
  std::map<int, int> statuses;
  for (auto& c : calls) {
    // Waits in the order of spawning. That does not affect the result, as the loop only tallies
    // and the clock is read after the last answer.
    Answer a = c.get();
    ++statuses[a.status];
    // Keyed by the whole body, so the error text of a failed call counts as a distinct address
    // too.
    ++addresses[a.body];
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("requests=%d creations=%d distinct_addresses=%zu wall_ms=%.1f\n", n, type->creations(),
              addresses.size(), ms);
  for (auto& [status, count] : statuses) std::printf("  status %d: %d\n", status, count);
  for (auto& [address, count] : addresses)
    std::printf("  address %s: %d\n", address.substr(0, 60).c_str(), count);
  server->Close();
  pool.Stop();
  pool.Join();
  // Exits with 0 only for one creation and one distinct body. An unmerged second creation would
  // fail both checks, with a count of 2 and an extra hello-2.default.
  return type->creations() == 1 && addresses.size() == 1 ? 0 : 1;
}
