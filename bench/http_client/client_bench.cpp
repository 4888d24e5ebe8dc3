// Requests through the client against a local server on loopback: one kept-alive connection, a fresh
// connection per request, concurrent callers sharing the pool, and a 64 KiB body each way.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/client/client.h"
#include "lib/http/server.h"

namespace quarvel::http {
namespace {

namespace asio = boost::asio;

// A loopback server and its clients on one io_context, run by four threads. The benchmark's own
// thread only starts batches through Run and blocks until they finish.
class Fixture {
 public:
  // The work guard keeps io_.run() from returning while there is nothing to do, as between two
  // batches.
  Fixture() : work_(asio::make_work_guard(io_)) {
    auto s = Server::Listen(io_, {.address = "127.0.0.1:0",
                                  .handler = [](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
                                    // A request without a body gets a short fixed answer; one with
                                    // a body gets the same bytes back, which is how the 64 KiB
                                    // benchmark moves data both ways.
                                    if (req.body.Empty()) {
                                      co_await w.Write("hello");
                                      co_return;
                                    }
                                    auto body = co_await req.body.ReadAll();
                                    if (body.ok()) co_await w.Write(*body);
                                  }});
    server_ = std::move(s).value();
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
    url_ = "http://" + server_->address() + "/";
  }
  // The threads have to be joined before the members go, since destroying a joinable std::thread
  // terminates the process. Dropping the guard and stopping the context make run() return even if
  // connections still have pending work, so the joins can finish.
  ~Fixture() {
    server_->Close();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // The client works on this fixture's io_context and so must go first; the benchmarks ensure that
  // by declaring it after the fixture.
  ClientPtr MakeClient(ClientOptions o = {}) {
    o.proxy = nullptr;
    return Client::Make(io_.get_executor(), std::move(o)).value();
  }

  // `callers` coroutines, each sending `each` requests one after the other; the number that failed.
  int Run(Client& client, int callers, int each, std::string body = "") {
    // The coroutines use failed, each and client by reference, so Run must not return before the
    // last of them is done. The promise and the body are captured by copy, as the promise pointer
    // is local to one pass of the loop.
    std::atomic<int> failed{0};
    std::vector<std::future<void>> done;
    for (int c = 0; c < callers; ++c) {
      auto p = std::make_shared<std::promise<void>>();
      done.push_back(p->get_future());
      asio::co_spawn(
          io_,
          [&, p, body]() -> asio::awaitable<void> {
            for (int i = 0; i < each; ++i) {
              // The optional lets either branch construct the result in place, without an empty
              // one to start from.
              std::optional<Result<Response>> resp;
              if (body.empty()) {
                resp.emplace(co_await client.Get(Context::Background(), url_));
              } else {
                resp.emplace(co_await client.Post(Context::Background(), url_, "application/octet-stream",
                                                  Body::FromString(body)));
              }
              if (!resp->ok()) {
                // Counted once per request: continue skips the body read, which could otherwise
                // add a second failure.
                ++failed;
                continue;
              }
              auto all = co_await (*resp)->body.ReadAll();
              if (!all.ok()) ++failed;
            }
            // Comes after the last use of Run's locals, because it may release the wait below. The
            // coroutine is detached, so this promise is the only sign that it has finished.
            p->set_value();
          },
          asio::detached);
    }
    for (auto& f : done) f.wait();
    return failed;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<Server> server_;
  std::vector<std::thread> threads_;
  std::string url_;
};

void BM_KeepAliveGet(benchmark::State& state) {
  Fixture f;
  auto client = f.MakeClient();
  for (auto _ : state) {
    if (f.Run(*client, 1, 100) != 0) state.SkipWithError("request failed");
  }
  // An iteration is a batch of 100 requests, so 10 iterations report 1000 items.
  state.SetItemsProcessed(state.iterations() * 100);
}
// Wall time is used because the requests run on the fixture's threads while the benchmark thread
// sleeps; its own CPU time would miss most of the work.
BENCHMARK(BM_KeepAliveGet)->UseRealTime();

void BM_FreshConnectionGet(benchmark::State& state) {
  Fixture f;
  auto client = f.MakeClient({.disable_keep_alive = true});
  for (auto _ : state) {
    if (f.Run(*client, 1, 100) != 0) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_FreshConnectionGet)->UseRealTime();

void BM_ConcurrentGet(benchmark::State& state) {
  Fixture f;
  const int callers = static_cast<int>(state.range(0));
  // Sized to the number of callers, so that with 64 of them the pool may keep 64 idle connections
  // to the one host.
  auto client = f.MakeClient({.max_idle_conns_per_host = static_cast<size_t>(callers)});
  for (auto _ : state) {
    if (f.Run(*client, callers, 50) != 0) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations() * callers * 50);
}
BENCHMARK(BM_ConcurrentGet)->Arg(8)->Arg(64)->UseRealTime();

void BM_Echo64KiB(benchmark::State& state) {
  Fixture f;
  auto client = f.MakeClient();
  // Being non-empty, it makes Run send a POST and the server echo.
  const std::string body(64 * 1024, 'x');
  for (auto _ : state) {
    if (f.Run(*client, 1, 20, body) != 0) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations() * 20);
  // The factor 2 counts both directions: 20 requests of 65,536 bytes each way make 2,621,440 bytes
  // per iteration.
  state.SetBytesProcessed(state.iterations() * 20 * 2 * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_Echo64KiB)->UseRealTime();

}  // namespace
}  // namespace quarvel::http
