// The metrics of the HTTP APIs of the system's services, and the per-request helper the HTTP metrics
// middleware counts with.
#pragma once

#include <string>
#include <string_view>

#include "lib/core/clock.h"
#include "lib/core/result.h"
#include "pkg/utils/metrics/metric_registry.h"

namespace quarvel::utils::metrics {

struct HTTPMetrics {
  // "http_requests_total" {path, method, code}.
  CounterVec requests_total;
  // "http_requests_duration_seconds" {path, method}, with the default objectives.
  SummaryVec requests_duration;
  // "http_requests_in_flight" {path, method}.
  GaugeVec requests_in_flight;

  // Creates the three in `registry`, in this order.
  static Result<HTTPMetrics> Register(MetricRegistry& registry);
};

// The HTTP metrics of the shared `Registry()`.
const HTTPMetrics& SharedHTTPMetrics();

// One request being served: counted in flight and timed from construction; on destruction, whether the
// handler returned or is unwinding, the elapsed seconds are observed, the in-flight count goes back down
// and the request is counted in the total under its status code. Belongs to one request.
class InFlightRequest final {
 public:
  // `status_code` is read on destruction (so it can be the response wrapper's own field, set as the
  // handler writes its header); null counts 200. It must outlive this object.
  InFlightRequest(std::string_view path, std::string_view method, const int* status_code);
  // The same against other metrics, which must outlive this object; a null `clock` times with the steady
  // clock.
  InFlightRequest(const HTTPMetrics& metrics, ClockPtr clock, std::string_view path, std::string_view method,
                  const int* status_code);
  ~InFlightRequest();
  InFlightRequest(const InFlightRequest&) = delete;
  InFlightRequest& operator=(const InFlightRequest&) = delete;

 private:
  MonoTime Now() const;

  const CounterVec& total_;
  ClockPtr clock_;
  std::string path_;
  std::string method_;
  const int* status_code_;
  Gauge in_flight_;
  Summary duration_;
  MonoTime start_;
};

namespace internal {
// Creates the shared HTTP metrics in the shared registry as it is made.
void InitSharedHTTPMetrics(MetricRegistry& registry);
}  // namespace internal

}  // namespace quarvel::utils::metrics
