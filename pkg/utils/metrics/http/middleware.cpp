/*
 * Wraps an HTTP handler so that each request other than a websocket upgrade is counted, timed and
 * tracked while in flight. Every wrapped handler keeps a cache of metric children by path and
 * method, with a nested one by status code, so repeated requests skip the label lookup. A scope
 * object raises the in-flight gauge before the inner handler runs; when the scope ends, by return
 * or exception, it records the duration and counts the status that the response wrapper captured.
 */
#include "pkg/utils/metrics/http/middleware.h"

#include <charconv>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "pkg/router/util/websocket.h"
#include "pkg/utils/metrics/series_cache.h"

namespace quarvel::utils::metrics {

void ResponseWriterWrapper::WriteHeader(int status) {
  // Checked before forwarding, since forwarding can itself mark the header as written, and the
  // status would then go unrecorded.
  if (!inner_.HeaderWritten()) status_code_ = status;
  inner_.WriteHeader(status);
}

http::Handler HTTPMetricMiddleware(http::Handler next) {
  return HTTPMetricMiddleware(std::move(next), SharedHTTPMetrics());
}

namespace {

// The children one route has counted into, per method and then per status (see SeriesCache): a route sees
// few methods and statuses, and resolving the three children through their vectors on every request cost
// more than the counting itself.
struct CodeSeries {
  int code = 0;
  Counter total;
};

struct MethodSeries {
  MethodSeries(const HTTPMetrics& metrics, std::string_view path, std::string_view method)
      : path(path),
        method(method),
        in_flight(metrics.requests_in_flight.WithLabelValues(path, method)),
        duration(metrics.requests_duration.WithLabelValues(path, method)) {}

  Counter Total(const HTTPMetrics& metrics, int code) const {
    if (const CodeSeries* c = codes.Find([code](const CodeSeries& c) { return c.code == code; })) {
      return c->total;
    }
    // An int of 32 bits needs at most 11 characters ("-2147483648"). to_chars writes no
    // terminator, so the length comes from the returned end pointer.
    char buf[16];
    const std::string_view code_text(buf, std::to_chars(buf, buf + sizeof(buf), code).ptr - buf);
    auto made = std::make_unique<CodeSeries>(
        CodeSeries{.code = code, .total = metrics.requests_total.WithLabelValues(path, method, code_text)});
    // Taken before the insert, so the result does not depend on what Insert does with `made`.
    const Counter total = made->total;
    codes.Insert(made);
    return total;
  }

  std::string path;
  std::string method;
  Gauge in_flight;
  Summary duration;
  SeriesCache<CodeSeries, 8> codes;
};

using RouteSeries = SeriesCache<MethodSeries, 8>;

// InFlightRequest over children resolved beforehand.
class TimedRequest final {
 public:
  TimedRequest(const HTTPMetrics& metrics, const MethodSeries& series, const ClockPtr& clock,
               const int* status_code)
      : metrics_(metrics), series_(series), clock_(clock), status_code_(status_code) {
    series_.in_flight.Inc();
    start_ = Now();
  }
  ~TimedRequest() {
    // Observed as fractional seconds: 250 ms is recorded as 0.25.
    series_.duration.Observe(std::chrono::duration<double>(Now() - start_).count());
    series_.in_flight.Dec();
    // The status is read only now, because the handler may set it at any time before the scope
    // ends.
    series_.Total(metrics_, *status_code_).Inc();
  }
  TimedRequest(const TimedRequest&) = delete;
  TimedRequest& operator=(const TimedRequest&) = delete;

 private:
  MonoTime Now() const {
    if (clock_) return clock_->Monotonic();
    return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
  }

  // The request scope owns none of these; the metrics, the series, the clock pointer and the
  // status must all outlive it.
  const HTTPMetrics& metrics_;
  const MethodSeries& series_;
  const ClockPtr& clock_;
  const int* status_code_;
  MonoTime start_;
};

}  // namespace

http::Handler HTTPMetricMiddleware(http::Handler next, const HTTPMetrics& metrics, ClockPtr clock) {
  // The cache sits behind a shared pointer, so copies of this handler use the same one.
  return [next = std::move(next), &metrics, clock = std::move(clock),
          route = std::make_shared<RouteSeries>()](http::ResponseWriter& w,
                                                   http::Request& req) -> boost::asio::awaitable<void> {
    if (router::util::IsWebsocketRequest(req)) {
      co_await next(w, req);
      co_return;
    }
    const std::string_view path =
        req.route.matched && !req.route.path_template.empty() ? req.route.path_template : kUnmatchedPathLabel;
    const std::string_view method = req.method;
    const MethodSeries* series =
        route->Find([&](const MethodSeries& s) { return s.method == method && s.path == path; });
    // Declared outside the branch, so a series it still owns after Insert lives until the request
    // ends.
    std::unique_ptr<MethodSeries> made;
    if (series == nullptr) {
      made = std::make_unique<MethodSeries>(metrics, path, method);
      series = route->Insert(made);
    }
    // The declaration order matters: `timed` is destroyed first, while the wrapper's status and
    // the series it uses still exist.
    ResponseWriterWrapper wrapper(w);
    TimedRequest timed(metrics, *series, clock, wrapper.status_code_ptr());
    co_await next(wrapper, req);
  };
}

}  // namespace quarvel::utils::metrics
