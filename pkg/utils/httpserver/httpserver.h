// The runner every HTTP-serving service uses: one server for the life of the process context.
#pragma once

#include <string>
#include <string_view>

#include "lib/core/context.h"
#include "lib/core/error.h"
#include "lib/http/message.h"
#include "lib/log/logger.h"
#include "pkg/utils/manager/manager.h"

namespace boost::asio {
class io_context;
}

namespace quarvel::utils::httpserver {

// The listen address for a port text: the text itself when it holds a ":" ("127.0.0.1:8080", ":9090"),
// otherwise ":" and the text (every interface).
std::string ListenAddress(std::string_view port);

// Serves `handler` at ListenAddress(port) until `ctx` ends, then shuts the server down; blocks the caller
// until then, so run it inside a task of `group`. Listening happens in a task of `group` of its own.
//
// Logs, with the fields "service" and "addr": "starting server" (info); "server error" (error, with
// "error") when the server cannot listen; "shutting down server" (info) once `ctx` has ended; "server
// shutdown error" (error) when the shutdown fails for another reason than the ended context. The shutdown
// runs with the ended context itself: idle connections close at once, and requests still being served
// are left to finish on their own.
//
// A server that cannot listen does not stop the service: the call still waits for `ctx` and then returns
// the listen error, so a caller that cares (the process entry) can act on it; no error otherwise.
//
// `io` is the process's I/O context (IoPool::io_context()); there is no process-wide accessor for it, so
// it is passed explicitly. The server keeps the library's default limits (header size, header and idle
// time-outs) and sets no body or whole-request time limit.
Error StartServer(const Context& ctx, const log::Logger& logger, manager::Interface& group,
                  std::string_view service_name, std::string_view port, http::Handler handler,
                  boost::asio::io_context& io);

}  // namespace quarvel::utils::httpserver
