// Request metrics of the services' HTTP APIs: a middleware for the route table that counts every request
// in "http_requests_total", times it in "http_requests_duration_seconds" and keeps "http_requests_in_flight"
// current, by path template and method.
#pragma once

#include <string_view>

#include "lib/core/clock.h"
#include "lib/http/message.h"
#include "pkg/utils/metrics/http_metrics.h"

namespace quarvel::utils::metrics {

// The path label of requests that matched no route or whose route has no path template. Their raw paths
// are never used as labels: every distinct path would be a new series for as long as the process lives,
// so a client could grow the metrics without bound. Routes give a bounded set of templates (a prefix
// route's template is its prefix), and everything else shares this one label.
inline constexpr std::string_view kUnmatchedPathLabel = "<unmatched>";

// Wraps the response writer of one request and records the status its handler answered with: 200 until
// the handler sets one (a body written without a status goes out as 200). Everything else passes through.
class ResponseWriterWrapper final : public http::ResponseWriter {
 public:
  explicit ResponseWriterWrapper(http::ResponseWriter& inner) : inner_(inner) {}

  http::Headers& Header() override { return inner_.Header(); }
  // Records `status` when it is the one the client gets: a later call, or one after the body started,
  // changes nothing on the wire and so nothing here.
  void WriteHeader(int status) override;
  boost::asio::awaitable<Error> Write(std::string_view data) override { return inner_.Write(data); }
  boost::asio::awaitable<Error> Flush() override { return inner_.Flush(); }
  int Status() const override { return inner_.Status(); }
  bool HeadSent() const override { return inner_.HeadSent(); }
  boost::asio::awaitable<Result<http::Hijacked>> Hijack() override { return inner_.Hijack(); }

  int status_code() const { return status_code_; }
  const int* status_code_ptr() const { return &status_code_; }

 private:
  http::ResponseWriter& inner_;
  int status_code_ = 200;
};

// The metrics middleware over the shared HTTP metrics. Add it with RouterBuilder::Use, so it runs after the
// route is matched: the path label is the matched route's path template. Websocket upgrade requests pass
// straight through, counted nowhere. A handler that fails by throwing is still counted (with the status
// recorded so far) and the exception goes on.
http::Handler HTTPMetricMiddleware(http::Handler next);
// The same over other metrics (which must outlive the handler), timed with `clock` (null: steady clock).
http::Handler HTTPMetricMiddleware(http::Handler next, const HTTPMetrics& metrics, ClockPtr clock = nullptr);

}  // namespace quarvel::utils::metrics
