// A "hello" server for load tests against the HTTP server (wrk against it and against nginx):
//   quarvel_bench_http_hello <port> <threads> <seconds>
// Serves until the given number of seconds has passed. Each thread runs an io_context of its own with its
// own listening socket; QUARVEL_BENCH_SHARED_CONTEXT=1 shares one io_context between the threads instead.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "lib/core/io_pool.h"
#include "lib/http/server.h"

int main(int argc, char** argv) {
  using namespace quarvel;
  const std::string port = argc > 1 ? argv[1] : "8099";
  const int threads = argc > 2 ? std::stoi(argv[2]) : 2;
  const int seconds = argc > 3 ? std::stoi(argv[3]) : 30;
  const char* shared_env = std::getenv("QUARVEL_BENCH_SHARED_CONTEXT");
  const bool shared = shared_env != nullptr && std::string(shared_env) == "1";
  IoPool pool(
      {.io_threads = static_cast<size_t>(threads), .blocking_threads = 1, .per_thread_contexts = !shared});
  http::ServerOptions o;
  o.address = "127.0.0.1:" + port;
  o.handler = [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
    w.Header().Set("Content-Type", "text/plain");
    co_await w.Write("hello");
  };
  auto server = shared ? http::Server::Listen(pool.io_context(), std::move(o))
                       : http::Server::ListenEach(pool.contexts(), std::move(o));
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().Text().c_str());
    return 1;
  }
  pool.Start();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  (*server)->Close();
  pool.Stop();
  pool.Join();
  return 0;
}
