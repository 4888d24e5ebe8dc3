#include "pkg/utils/metrics/http/middleware.h"

#include <utility>

#include "pkg/router/util/websocket.h"

namespace quarvel::utils::metrics {

void ResponseWriterWrapper::WriteHeader(int status) {
  if (!inner_.HeaderWritten()) status_code_ = status;
  inner_.WriteHeader(status);
}

http::Handler HTTPMetricMiddleware(http::Handler next) {
  return HTTPMetricMiddleware(std::move(next), SharedHTTPMetrics());
}

http::Handler HTTPMetricMiddleware(http::Handler next, const HTTPMetrics& metrics, ClockPtr clock) {
  return [next = std::move(next), &metrics, clock = std::move(clock)](
             http::ResponseWriter& w, http::Request& req) -> boost::asio::awaitable<void> {
    if (router::util::IsWebsocketRequest(req)) {
      co_await next(w, req);
      co_return;
    }
    const std::string_view path =
        req.route.matched && !req.route.path_template.empty() ? req.route.path_template : kUnmatchedPathLabel;
    ResponseWriterWrapper wrapper(w);
    InFlightRequest in_flight(metrics, clock, path, req.method, wrapper.status_code_ptr());
    co_await next(wrapper, req);
  };
}

}  // namespace quarvel::utils::metrics
