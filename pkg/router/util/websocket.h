// Request tests the router and the services' HTTP middleware share.
#pragma once

#include "lib/http/message.h"

namespace quarvel::router::util {

// True exactly when the first "Upgrade" value is "websocket" and the first "Connection" value is "Upgrade".
// The values are compared byte for byte, with no token-list parsing: a "Connection: keep-alive, Upgrade"
// request or a "WebSocket" upgrade is not one. Header names are looked up case-insensitively.
bool IsWebsocketRequest(const http::Request& req);

}  // namespace quarvel::router::util
