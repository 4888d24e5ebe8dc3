// A reverse proxy for load tests of the proxy path (wrk against it, with another proxy beside it):
//   quarvel_bench_http_proxy <port> <threads> <upstream-url> [fresh]
// Sends every request to <upstream-url>; with "fresh", each request gets its own upstream connection
// instead of one from the pool. Serves until SIGINT or SIGTERM.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/client/client.h"
#include "lib/http/proxy/reverse_proxy.h"
#include "lib/http/server.h"

int main(int argc, char** argv) {
  using namespace quarvel;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <port> <threads> <upstream-url> [fresh]\n", argv[0]);
    return 2;
  }
  const std::string port = argv[1];
  const int threads = std::stoi(argv[2]);
  const std::string upstream = argv[3];
  const bool fresh = argc > 4 && std::string(argv[4]) == "fresh";

  boost::asio::io_context io(threads);
  http::ClientOptions co;
  co.disable_keep_alive = fresh;
  // Enough idle upstream connections for every client connection the load generator opens, so the
  // pooled mode never falls back to dialing.
  co.max_idle_conns = 1024;
  co.max_idle_conns_per_host = 1024;
  co.proxy = nullptr;
  auto client = http::Client::Make(io.get_executor(), std::move(co));
  if (!client.ok()) {
    std::fprintf(stderr, "%s\n", client.error().Text().c_str());
    return 1;
  }
  auto director = http::proxy::DirectorTo(upstream);
  if (!director.ok()) {
    std::fprintf(stderr, "%s\n", director.error().Text().c_str());
    return 1;
  }
  auto proxy = std::make_shared<const http::proxy::ReverseProxy>(http::proxy::ReverseProxyOptions{
      .transport = *client,
      .director = std::move(*director),
  });

  http::ServerOptions o;
  o.address = "127.0.0.1:" + port;
  o.handler = http::proxy::ReverseProxy::AsHandler(proxy);
  auto server = http::Server::Listen(io, std::move(o));
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().Text().c_str());
    return 1;
  }
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    (*server)->Close();
    io.stop();
  });
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  for (auto& t : pool) t.join();
  return 0;
}
