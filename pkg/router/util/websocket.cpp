/*
 * Decides whether a request asks for a WebSocket upgrade by exact header matches; a missing header
 * means no.
 */
#include "pkg/router/util/websocket.h"

namespace quarvel::router::util {

bool IsWebsocketRequest(const http::Request& req) {
  const std::string* upgrade = req.headers.Find("Upgrade");
  const std::string* connection = req.headers.Find("Connection");
  return upgrade != nullptr && connection != nullptr && *upgrade == "websocket" && *connection == "Upgrade";
}

}  // namespace quarvel::router::util
