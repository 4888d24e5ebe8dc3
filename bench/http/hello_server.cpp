// A "hello" server for load tests against the HTTP server (wrk against it and against nginx):
//   quarvel_bench_http_hello <port> <threads> <seconds>
// Serves until the given number of seconds has passed.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/server.h"

int main(int argc, char** argv) {
  using namespace quarvel;
  const std::string port = argc > 1 ? argv[1] : "8099";
  const int threads = argc > 2 ? std::stoi(argv[2]) : 2;
  const int seconds = argc > 3 ? std::stoi(argv[3]) : 30;
  boost::asio::io_context io;
  http::ServerOptions o;
  o.address = "127.0.0.1:" + port;
  o.handler = [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
    w.Header().Set("Content-Type", "text/plain");
    co_await w.Write("hello");
  };
  auto server = http::Server::Listen(io, std::move(o));
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().Text().c_str());
    return 1;
  }
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  (*server)->Close();
  io.stop();
  for (auto& t : pool) t.join();
  return 0;
}
