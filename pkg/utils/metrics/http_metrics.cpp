/*
 * Creates the three HTTP request metrics, keeps one shared set for the process and counts single
 * requests through a scope object. The shared set is made while the shared registry is being
 * constructed, and its accessor goes through that registry first, so the pointer is set before it
 * is read. A request's scope raises the gauge at construction and settles duration, gauge and
 * total at destruction.
 */
#include "pkg/utils/metrics/http_metrics.h"

#include <chrono>
#include <string>
#include <utility>

namespace quarvel::utils::metrics {

Result<HTTPMetrics> HTTPMetrics::Register(MetricRegistry& registry) {
  HTTPMetrics m;
  auto total =
      registry.NewCounterVec("http_requests_total", "Number of requests by path, method and status code.",
                             {"path", "method", "code"});
  // Vectors created before a failure stay registered, so another call on the same registry fails
  // on the first name.
  if (!total.ok()) return total.error();
  m.requests_total = *std::move(total);
  auto duration =
      registry.NewSummaryVec("http_requests_duration_seconds",
                             "Time taken to serve the request by path and method.", {"path", "method"});
  if (!duration.ok()) return duration.error();
  m.requests_duration = *std::move(duration);
  auto in_flight = registry.NewGaugeVec("http_requests_in_flight",
                                        "Number of requests currently being served by path and method.",
                                        {"path", "method"});
  if (!in_flight.ok()) return in_flight.error();
  m.requests_in_flight = *std::move(in_flight);
  return m;
}

namespace {
const HTTPMetrics* shared_http_metrics = nullptr;
}  // namespace

void internal::InitSharedHTTPMetrics(MetricRegistry& registry) {
  // Runs inside the initialiser of the static in Registry(), so it must use the registry passed
  // in; calling Registry() here would re-enter that initialisation.
  shared_http_metrics = new HTTPMetrics(Must(HTTPMetrics::Register(registry)));
}

const HTTPMetrics& SharedHTTPMetrics() {
  // The shared registry's construction sets the pointer, and its one-time initialisation orders the read.
  Registry();
  return *shared_http_metrics;
}

InFlightRequest::InFlightRequest(std::string_view path, std::string_view method, const int* status_code)
    : InFlightRequest(SharedHTTPMetrics(), nullptr, path, method, status_code) {}

// Path and method are copied because the destructor needs them again for the total, when the
// caller's views may be gone.
InFlightRequest::InFlightRequest(const HTTPMetrics& metrics, ClockPtr clock, std::string_view path,
                                 std::string_view method, const int* status_code)
    : total_(metrics.requests_total),
      clock_(std::move(clock)),
      path_(path),
      method_(method),
      status_code_(status_code),
      in_flight_(metrics.requests_in_flight.WithLabelValues(path, method)),
      duration_(metrics.requests_duration.WithLabelValues(path, method)) {
  in_flight_.Inc();
  start_ = Now();
}

InFlightRequest::~InFlightRequest() {
  duration_.Observe(std::chrono::duration<double>(Now() - start_).count());
  in_flight_.Dec();
  const int code = status_code_ != nullptr ? *status_code_ : 200;
  // The code label is known only at the end, so this child cannot be resolved in the constructor
  // like the other two.
  total_.WithLabelValues(path_, method_, std::to_string(code)).Inc();
}

MonoTime InFlightRequest::Now() const {
  if (clock_) return clock_->Monotonic();
  return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
}

}  // namespace quarvel::utils::metrics
