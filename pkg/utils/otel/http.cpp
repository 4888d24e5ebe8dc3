#include "pkg/utils/otel/http.h"

#include <atomic>
#include <charconv>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/core/strconv.h"
#include "lib/core/thread_annotations.h"
#include "lib/otel/span.h"

namespace quarvel::utils::otel {

namespace sdk = ::quarvel::otel;
namespace asio = http::asio;

namespace {

constexpr std::string_view kScope = "quarvel/pkg/utils/otel";

// "host:port", "[v6]:port" or a host alone, split; the port is empty when there is none.
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view hostport) {
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return {hostport, {}};
    std::string_view host = hostport.substr(1, close - 1);
    std::string_view rest = hostport.substr(close + 1);
    return {host, rest.starts_with(':') ? rest.substr(1) : std::string_view()};
  }
  size_t colon = hostport.rfind(':');
  // More than one colon without brackets: an IPv6 address without a port.
  if (colon == std::string_view::npos || hostport.find(':') != colon) return {hostport, {}};
  return {hostport.substr(0, colon), hostport.substr(colon + 1)};
}

// Builds the attribute in its place in the list: a KeyValue made first and then moved in costs a move and
// a destruction of its value (a variant) per attribute, and a server span gets a dozen of them.
template <typename V>
void Add(sdk::Attributes& attrs, sdk::AttributeKey key, V&& value) {
  attrs.emplace_back(std::move(key), std::forward<V>(value));
}

void AddHostPort(sdk::Attributes& attrs, std::string_view hostport, const sdk::AttributeKey& name_key,
                 const sdk::AttributeKey& port_key) {
  auto [host, port] = SplitHostPort(hostport);
  if (!host.empty()) Add(attrs, name_key, std::string(host));
  if (!port.empty()) {
    if (Result<int64_t> n = strconv::ParseInt(port); n.ok()) Add(attrs, port_key, *n);
  }
}

// A server span gets up to nine attributes when it starts (ServerAttributes) and five when it ends
// (ServeTraced); the list it starts with is sized for all of them, so it is allocated once.
constexpr size_t kServerStartAttributes = 9;
constexpr size_t kServerEndAttributes = 5;

std::string ProtocolVersion(int major, int minor) {
  char buf[2 * 11 + 1];
  char* end = std::to_chars(buf, buf + 11, major).ptr;
  *end++ = '.';
  end = std::to_chars(end, end + 11, minor).ptr;
  return std::string(buf, end);
}

sdk::Attributes ServerAttributes(const http::Request& req) {
  sdk::Attributes attrs;
  attrs.reserve(kServerStartAttributes + kServerEndAttributes);
  Add(attrs, "http.method", req.method);
  Add(attrs, "http.scheme", std::string(req.tls ? "https" : "http"));
  Add(attrs, "http.target", req.RequestURI());
  Add(attrs, "net.protocol.version", ProtocolVersion(req.proto_major, req.proto_minor));
  AddHostPort(attrs, req.host, "net.host.name", "net.host.port");
  AddHostPort(attrs, req.remote_addr, "net.sock.peer.addr", "net.sock.peer.port");
  if (const std::string* agent = req.headers.Find("User-Agent")) Add(attrs, "user_agent.original", *agent);
  if (std::optional<uint64_t> length = req.body.Length(); length && *length > 0) {
    Add(attrs, "http.request_content_length", static_cast<int64_t>(*length));
  }
  return attrs;
}

std::string RequestUrl(const http::Request& req) {
  if (req.target.starts_with("http://") || req.target.starts_with("https://")) return req.target;
  std::string scheme = req.scheme.empty() ? "http" : req.scheme;
  return scheme + "://" + req.host + (req.target.empty() ? req.RequestURI() : req.target);
}

sdk::Attributes ClientAttributes(const http::Request& req, std::string_view method) {
  sdk::Attributes attrs;
  attrs.reserve(5);  // and "http.status_code" when the answer comes
  Add(attrs, "http.method", std::string(method));
  Add(attrs, "http.url", RequestUrl(req));
  AddHostPort(attrs, req.host, "net.peer.name", "net.peer.port");
  return attrs;
}

// What the request body and the response writer saw, read once the handler is done. The body may be read
// by another coroutine than the handler's (a proxy streaming it upstream), hence the atomics.
struct ServerCounters {
  std::atomic<int64_t> read{0};
  Mutex mu;
  Error read_err GUARDED_BY(mu);
};

// Counts the request body as the handler reads it.
class CountingBody final : public http::BodySource {
 public:
  CountingBody(http::Body inner, std::shared_ptr<ServerCounters> counters, sdk::SpanPtr span)
      : inner_(std::move(inner)), counters_(std::move(counters)), span_(std::move(span)) {}

  asio::awaitable<Result<size_t>> Read(std::span<char> buf) override {
    Result<size_t> n = co_await inner_.Read(buf);
    if (!n.ok()) {
      MutexLock lock(counters_->mu);
      if (!counters_->read_err) counters_->read_err = n.error();
    } else if (*n > 0) {
      counters_->read.fetch_add(static_cast<int64_t>(*n), std::memory_order_relaxed);
      sdk::Attributes read;
      Add(read, "http.read_bytes", static_cast<int64_t>(*n));
      span_->AddEvent("read", std::move(read));
    }
    co_return n;
  }

 private:
  http::Body inner_;
  std::shared_ptr<ServerCounters> counters_;
  sdk::SpanPtr span_;
};

// Counts what the handler writes; everything else goes straight through.
class CountingWriter final : public http::ResponseWriter {
 public:
  CountingWriter(http::ResponseWriter& inner, const sdk::SpanPtr& span) : inner_(inner), span_(span) {}

  http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  asio::awaitable<Error> Write(std::string_view data) override {
    Error err = co_await inner_.Write(data);
    if (err) {
      if (!write_err_) write_err_ = err;
    } else {
      written_ += static_cast<int64_t>(data.size());
      sdk::Attributes wrote;
      Add(wrote, "http.wrote_bytes", static_cast<int64_t>(data.size()));
      span_->AddEvent("write", std::move(wrote));
    }
    co_return err;
  }
  asio::awaitable<Error> Flush() override { return inner_.Flush(); }
  int Status() const override { return inner_.Status(); }
  bool HeadSent() const override { return inner_.HeadSent(); }
  asio::awaitable<Result<http::Hijacked>> Hijack() override { return inner_.Hijack(); }

  int64_t written() const { return written_; }
  const Error& write_err() const { return write_err_; }

 private:
  http::ResponseWriter& inner_;
  const sdk::SpanPtr& span_;
  int64_t written_ = 0;
  Error write_err_;
};

struct ServerState {
  http::Handler handler;
  std::string operation;
  std::vector<Filter> filters;
  sdk::Tracer tracer;
  sdk::TextMapPropagatorPtr propagator;
};

// The traced request, once the filters have let it through and spans are recorded. A coroutine of its own
// (not the wrapping lambda's body) so that its frame owns what it uses.
asio::awaitable<void> ServeTraced(std::shared_ptr<const ServerState> state, http::ResponseWriter& w,
                                  http::Request& req) {
  HeadersCarrier carrier(req.headers);
  Context parent = state->propagator->Extract(req.ctx, carrier);
  sdk::SpanPtr span = state->tracer.StartSpan(
      parent, state->operation, {.kind = sdk::SpanKind::kServer, .attributes = ServerAttributes(req)});
  req.ctx = sdk::ContextWithSpan(parent, span);
  if (!span->IsRecording()) {
    // Sampled out: the span only carries the trace context on to the handler.
    co_await state->handler(w, req);
    co_return;
  }

  std::shared_ptr<ServerCounters> counters;
  if (!req.body.Empty()) {
    counters = std::make_shared<ServerCounters>();
    std::optional<uint64_t> length = req.body.Length();
    req.body = http::Body(std::make_unique<CountingBody>(std::move(req.body), counters, span), length);
  }

  CountingWriter writer(w, span);
  std::exception_ptr failure;
  try {
    co_await state->handler(writer, req);
  } catch (...) {
    failure = std::current_exception();
  }

  sdk::Attributes after;
  after.reserve(kServerEndAttributes);
  if (counters) {
    if (int64_t read = counters->read.load(std::memory_order_relaxed); read > 0) {
      Add(after, "http.read_bytes", read);
    }
    MutexLock lock(counters->mu);
    if (counters->read_err) Add(after, "http.read_error", counters->read_err.Text());
  }
  if (writer.written() > 0) Add(after, "http.wrote_bytes", writer.written());
  if (writer.write_err()) Add(after, "http.write_error", writer.write_err().Text());
  // A handler that wrote nothing gets the server's implicit 200.
  const int status = w.Status() != 0 ? w.Status() : 200;
  Add(after, "http.status_code", static_cast<int64_t>(status));
  span->SetAttributes(std::move(after));
  if (status < 100 || status >= 600) {
    span->SetStatus(sdk::StatusCode::kError, "Invalid HTTP status code " + std::to_string(status));
  } else if (status >= 500) {
    span->SetStatus(sdk::StatusCode::kError, "");
  }
  if (failure) span->SetStatus(sdk::StatusCode::kError, "handler failed with an exception");
  span->End();
  if (failure) std::rethrow_exception(failure);
}

// Ends the client span once the response body is done with: read to its end, failed, or dropped.
class SpanEndingBody final : public http::BodySource {
 public:
  SpanEndingBody(http::Body inner, sdk::SpanPtr span) : inner_(std::move(inner)), span_(std::move(span)) {}
  ~SpanEndingBody() override { span_->End(); }

  asio::awaitable<Result<size_t>> Read(std::span<char> buf) override {
    Result<size_t> n = co_await inner_.Read(buf);
    if (!n.ok()) {
      span_->RecordError(n.error());
      span_->SetStatus(sdk::StatusCode::kError, n.error().Text());
      span_->End();
    } else if (*n == 0) {
      span_->End();
    }
    co_return n;
  }

 private:
  http::Body inner_;
  sdk::SpanPtr span_;
};

}  // namespace

std::vector<std::string> HeadersCarrier::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(headers_.size());
  for (const http::Headers::Field& field : headers_) keys.push_back(field.name);
  return keys;
}

http::Handler GetHandlerWithOTEL(http::Handler handler, std::string operation, std::vector<Filter> filters) {
  auto state = std::make_shared<const ServerState>(ServerState{std::move(handler), std::move(operation),
                                                               std::move(filters), sdk::GetTracer(kScope),
                                                               sdk::GetTextMapPropagator()});
  // Not a coroutine: a request that is not traced, or whose span is not recorded, goes straight on to the
  // handler's own coroutine, with no frame of this layer between them.
  return [state = std::move(state)](http::ResponseWriter& w, http::Request& req) -> asio::awaitable<void> {
    for (const Filter& filter : state->filters) {
      if (!filter(req)) return state->handler(w, req);
    }
    if (!state->tracer.recording()) {
      // Tracing without export (no OTLP endpoint) or without a provider: the span gives the request its
      // trace context for logs and downstream calls and nothing else, so nothing is built or counted.
      HeadersCarrier carrier(req.headers);
      const Context parent = state->propagator->Extract(req.ctx, carrier);
      req.ctx = state->tracer.Start(parent, state->operation, {.kind = sdk::SpanKind::kServer}).first;
      return state->handler(w, req);
    }
    return ServeTraced(state, w, req);
  };
}

Filter UrlsToIgnore(std::vector<std::string> prefixes) {
  return [prefixes = std::move(prefixes)](const http::Request& req) {
    for (const std::string& prefix : prefixes) {
      if (req.path.starts_with(prefix)) return false;
    }
    return true;
  };
}

void InjectTraceContext(http::Request& req) {
  HeadersCarrier carrier(req.headers);
  sdk::GetTextMapPropagator()->Inject(req.ctx, carrier);
}

TracingRoundTripper::TracingRoundTripper(http::RoundTripperPtr next)
    : next_(std::move(next)), tracer_(sdk::GetTracer(kScope)), propagator_(sdk::GetTextMapPropagator()) {}

asio::awaitable<Result<http::Response>> TracingRoundTripper::RoundTrip(http::Request& req) {
  if (tracer_.recording()) return RoundTripInSpan(req);
  // A client span that is not recorded would only put a span id nobody sees between this service's span
  // and the downstream one; each sampler the SDK offers decides a child as it decided the parent (same
  // trace id, or the parent's flag), so the trace id and the sampled flag that go out are the same without
  // it. The headers are written before the caller awaits, which it does at once.
  HeadersCarrier carrier(req.headers);
  propagator_->Inject(req.ctx, carrier);
  return next_->RoundTrip(req);
}

asio::awaitable<Result<http::Response>> TracingRoundTripper::RoundTripInSpan(http::Request& req) {
  const std::string_view method = req.method.empty() ? std::string_view("GET") : std::string_view(req.method);
  const Context original = req.ctx;
  auto [span_ctx, span] =
      tracer_.Start(original, "HTTP " + std::string(method),
                    {.kind = sdk::SpanKind::kClient, .attributes = ClientAttributes(req, method)});
  req.ctx = std::move(span_ctx);
  HeadersCarrier carrier(req.headers);
  propagator_->Inject(req.ctx, carrier);

  std::optional<Result<http::Response>> resp;
  std::exception_ptr failure;
  try {
    resp.emplace(co_await next_->RoundTrip(req));
  } catch (...) {
    failure = std::current_exception();
  }
  req.ctx = original;
  if (failure) {
    span->SetStatus(sdk::StatusCode::kError, "round trip failed with an exception");
    span->End();
    std::rethrow_exception(failure);
  }

  if (!resp->ok()) {
    span->RecordError(resp->error());
    span->SetStatus(sdk::StatusCode::kError, resp->error().Text());
    span->End();
    co_return std::move(*resp);
  }
  http::Response& response = **resp;
  span->SetAttribute("http.status_code", static_cast<int64_t>(response.status));
  if (response.status >= 400 || response.status < 100) span->SetStatus(sdk::StatusCode::kError, "");
  if (!span->IsRecording() || response.upgraded || response.body.Empty()) {
    span->End();
  } else {
    std::optional<uint64_t> length = response.body.Length();
    response.body = http::Body(std::make_unique<SpanEndingBody>(std::move(response.body), span), length);
  }
  co_return std::move(*resp);
}

}  // namespace quarvel::utils::otel
