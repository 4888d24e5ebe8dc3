// A reverse proxy for load tests of the proxy path (wrk against it, with another proxy beside it):
//   quarvel_bench_http_proxy <port> <threads> <upstream-url> [fresh]
// Sends every request to <upstream-url>; with "fresh", each request gets its own upstream connection
// instead of one from the pool. Serves until SIGINT or SIGTERM. Each thread runs an io_context of its own
// with its own listening socket and its own upstream client, so a request never leaves the thread that
// accepted its connection; QUARVEL_BENCH_SHARED_CONTEXT=1 shares one io_context and one client instead.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lib/core/io_pool.h"
#include "lib/http/client/client.h"
#include "lib/http/proxy/reverse_proxy.h"
#include "lib/http/server.h"

int main(int argc, char** argv) {
  using namespace quarvel;
  namespace asio = boost::asio;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <port> <threads> <upstream-url> [fresh]\n", argv[0]);
    return 2;
  }
  const std::string port = argv[1];
  const int threads = std::stoi(argv[2]);
  const std::string upstream = argv[3];
  const bool fresh = argc > 4 && std::string(argv[4]) == "fresh";
  const char* shared_env = std::getenv("QUARVEL_BENCH_SHARED_CONTEXT");
  const bool shared = shared_env != nullptr && std::string(shared_env) == "1";

  IoPool pool(
      {.io_threads = static_cast<size_t>(threads), .blocking_threads = 1, .per_thread_contexts = !shared});
  const std::vector<asio::io_context*> contexts = pool.contexts();
  // One proxy (and upstream pool) per context.
  auto handlers = std::make_shared<std::vector<http::Handler>>();
  for (asio::io_context* io : contexts) {
    http::ClientOptions co;
    co.disable_keep_alive = fresh;
    // Enough idle upstream connections for every client connection the load generator opens, so the
    // pooled mode never falls back to dialing.
    co.max_idle_conns = 1024;
    co.max_idle_conns_per_host = 1024;
    co.proxy = nullptr;
    auto client = http::Client::Make(io->get_executor(), std::move(co));
    if (!client.ok()) {
      std::fprintf(stderr, "%s\n", client.error().Text().c_str());
      return 1;
    }
    auto director = http::proxy::DirectorTo(upstream);
    if (!director.ok()) {
      std::fprintf(stderr, "%s\n", director.error().Text().c_str());
      return 1;
    }
    handlers->push_back(http::proxy::ReverseProxy::AsHandler(
        std::make_shared<const http::proxy::ReverseProxy>(http::proxy::ReverseProxyOptions{
            .transport = *client,
            .director = std::move(*director),
        })));
  }

  http::ServerOptions o;
  o.address = "127.0.0.1:" + port;
  if (handlers->size() == 1) {
    o.handler = handlers->front();
  } else {
    // The handler runs on the thread of the context that accepted the connection: use that one's proxy.
    // Picked without a coroutine of its own, which would cost a frame and a resumption per request.
    o.handler = [handlers, contexts](http::ResponseWriter& w, http::Request& req) {
      thread_local const http::Handler* mine = nullptr;
      if (mine == nullptr) {
        for (size_t i = 0; i < contexts.size(); ++i) {
          if (contexts[i]->get_executor().running_in_this_thread()) mine = &(*handlers)[i];
        }
      }
      return (*mine)(w, req);
    };
  }
  auto server = shared ? http::Server::Listen(pool.io_context(), std::move(o))
                       : http::Server::ListenEach(contexts, std::move(o));
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().Text().c_str());
    return 1;
  }
  asio::signal_set signals(pool.io_context(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    (*server)->Close();
    pool.Stop();
  });
  pool.Start();
  pool.Join();
  return 0;
}
