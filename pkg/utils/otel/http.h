// HTTP instrumentation: server spans around handlers, client spans around outgoing requests, and the
// trace-context headers that link the two across services.
//
// Both the server wrapper and the round tripper take the process-wide tracer and propagator when they are
// made: make them after InitProvider (the process entry installs the provider before any service starts).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/message.h"
#include "lib/http/transport.h"
#include "lib/otel/propagator.h"
#include "lib/otel/tracer.h"

namespace quarvel::utils::otel {

// A test on an incoming request; false: leave the request untraced.
using Filter = std::function<bool(const http::Request&)>;

// A text-map carrier over HTTP header fields (names compared without regard to case).
class HeadersCarrier final : public quarvel::otel::TextMapCarrier {
 public:
  explicit HeadersCarrier(http::Headers& headers) : headers_(headers) {}

  std::string_view Get(std::string_view key) const override { return headers_.Get(key); }
  void Set(std::string_view key, std::string_view value) override { headers_.Set(key, value); }
  std::vector<std::string> Keys() const override;

 private:
  http::Headers& headers_;
};

// Wraps `handler` in a server span named `operation`, child of the trace context the request's headers
// carry. The handler sees the span in `req.ctx`. Each read of the request body adds a "read" event
// ("http.read_bytes") and each response write a "write" event ("http.wrote_bytes"); the span ends with
// the totals and "http.status_code", and an error status for a 5xx answer. When spans are not recorded
// (tracing without an exporter, or no provider) the request only gets its span context: no attributes,
// events or counting wrappers are made. A request for which any filter answers false goes to `handler`
// untouched.
http::Handler GetHandlerWithOTEL(http::Handler handler, std::string operation,
                                 std::vector<Filter> filters = {});

// A filter answering false for requests whose URL path begins with any of `prefixes`.
Filter UrlsToIgnore(std::vector<std::string> prefixes);

// Writes the trace context of `req.ctx` into `req.headers` with the process-wide propagator; usable as the
// client's `on_request` hook when no client span is wanted.
void InjectTraceContext(http::Request& req);

// A round tripper that runs each attempt in a client span ("HTTP <method>", child of `req.ctx`'s span) and
// sends that span's trace context in the request headers. The span ends when the response body has been
// read to its end or dropped (at once for an answer without a body, or a failed attempt); a failure or an
// answer of 400 and above marks it as an error. `req.ctx` is given back unchanged, so a retrying caller's
// next attempt is a sibling, not a child, of this one. When spans are not recorded (no span processor,
// or no provider) there is no client span: the request carries `req.ctx`'s trace context as it is, and
// the attempt goes straight to `next`.
class TracingRoundTripper final : public http::RoundTripper {
 public:
  explicit TracingRoundTripper(http::RoundTripperPtr next);

  http::asio::awaitable<Result<http::Response>> RoundTrip(http::Request& req) override;

 private:
  http::asio::awaitable<Result<http::Response>> RoundTripInSpan(http::Request& req);

  http::RoundTripperPtr next_;
  quarvel::otel::Tracer tracer_;
  quarvel::otel::TextMapPropagatorPtr propagator_;
};

}  // namespace quarvel::utils::otel
