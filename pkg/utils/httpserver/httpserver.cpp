#include "pkg/utils/httpserver/httpserver.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "lib/core/thread_annotations.h"
#include "lib/http/server.h"

namespace quarvel::utils::httpserver {
namespace {

// What the runner and its listening task share.
struct Shared {
  Mutex mu;
  CondVar cv;
  bool stopping GUARDED_BY(mu) = false;
  std::unique_ptr<http::Server> server GUARDED_BY(mu);
  Error listen_err GUARDED_BY(mu);
};

// Keeps a server whose shutdown ran out of time alive until its last connection is done, so the requests
// still being served finish instead of being cut off.
void LetFinish(std::unique_ptr<http::Server> server) {
  auto holder = std::make_shared<std::unique_ptr<http::Server>>(std::move(server));
  http::Server& s = **holder;
  s.ShutdownAsync(Context::Background(), [holder](Error) { holder->reset(); });
}

}  // namespace

std::string ListenAddress(std::string_view port) {
  if (port.find(':') != std::string_view::npos) return std::string(port);
  return ":" + std::string(port);
}

Error StartServer(const Context& ctx, const log::Logger& logger, manager::Interface& group,
                  std::string_view service_name, std::string_view port, http::Handler handler,
                  boost::asio::io_context& io) {
  const std::string addr = ListenAddress(port);
  const log::Logger server_logger =
      logger.With(log::String("service", service_name), log::String("addr", addr));

  http::ServerOptions options;
  options.address = addr;
  options.handler = std::move(handler);
  options.on_error = [server_logger](std::string_view text) {
    server_logger.Error("http server problem", log::String("error", text));
  };

  server_logger.Info("starting server");
  auto shared = std::make_shared<Shared>();
  group.Add(ctx, [shared, server_logger, &io, options = std::move(options)](const Context&) mutable {
    auto server = http::Server::Listen(io, std::move(options));
    MutexLock lock(shared->mu);
    if (!server.ok()) {
      shared->listen_err = server.error();
      lock.Unlock();
      server_logger.Error("server error", log::Error(server.error()));
      return;
    }
    if (shared->stopping) {
      (*server)->Close();
      return;
    }
    shared->server = *std::move(server);
    // Serving happens on the I/O threads; this task stands for the server until the runner takes it back.
    while (!(shared->stopping)) shared->cv.Wait(lock);
  });

  ctx.Wait();

  std::unique_ptr<http::Server> server;
  Error listen_err;
  {
    MutexLock lock(shared->mu);
    shared->stopping = true;
    server = std::move(shared->server);
    listen_err = shared->listen_err;
  }
  shared->cv.NotifyAll();

  server_logger.Info("shutting down server");
  if (server) {
    const Error err = server->Shutdown(ctx);
    if (err && !(err == Canceled() || err == DeadlineExceeded())) {
      server_logger.Error("server shutdown error", log::Error(err));
    }
    if (err) LetFinish(std::move(server));
  }
  return listen_err;
}

}  // namespace quarvel::utils::httpserver
