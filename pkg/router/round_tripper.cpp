#include "pkg/router/round_tripper.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "lib/core/asio_context.h"
#include "lib/core/duration.h"
#include "lib/http/client/client.h"
#include "lib/http/route_template.h"
#include "lib/otel/attribute.h"
#include "pkg/error/error.h"
#include "pkg/error/network/network.h"
#include "pkg/utils/otel/otel.h"
#include "pkg/utils/utils.h"

namespace quarvel::router {

namespace asio = boost::asio;

namespace {

// Request body bytes kept for a resend. Only failed connects are retried, and the body is read only once a
// connection is there, so a resend never needs more than was kept.
constexpr size_t kReplayLimit = 64 * 1024;

// What every function's internal route starts with (utils::UrlForFunction).
constexpr std::string_view kInternalRoutePrefix = "/quarvel-function/";

bool IsIPv6Literal(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Every IPv6 literal has a colon; names and IPv4 addresses, nearly every host seen, need no parse.
  if (host.find(':') == std::string_view::npos) return false;
  std::string text(host);
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) != 1) return false;
  return !IN6_IS_ADDR_V4MAPPED(&a6);
}

// A host with an optional port, as a request's Host may be; false for anything else.
bool ParseHostPort(std::string_view host, std::string_view& name) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() &&
        (rest.front() != ':' || rest.find_first_not_of("0123456789", 1) != std::string_view::npos)) {
      return false;
    }
    name = host.substr(0, close + 1);
    return true;
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(':') == colon) {
    if (host.substr(colon + 1).find_first_not_of("0123456789") != std::string_view::npos) return false;
    name = host.substr(0, colon);
  } else {
    name = host;
  }
  for (char c : name) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '@' || c == '?' || c == '#') return false;
  }
  return true;
}

// The head of a request or response for the debug log, with credentials blanked: a debug log is still a
// log, and bearer tokens and cookies in it would be usable by whoever reads it.
std::string DumpHeaders(const http::Headers& headers) {
  std::string out;
  for (const auto& f : headers) {
    const bool secret = http::EqualFold(f.name, "Authorization") ||
                        http::EqualFold(f.name, "Proxy-Authorization") || http::EqualFold(f.name, "Cookie") ||
                        http::EqualFold(f.name, "Set-Cookie");
    out += fmt::format("{}: {}\r\n", f.name, secret ? "[redacted]" : f.value);
  }
  return out;
}

}  // namespace

std::string RoundTripTimeoutText(Duration function_timeout) {
  return fmt::format("roundtripper timeout ({:f})s exceeded", Seconds(function_timeout));
}

namespace {

// The cause an attempt's context ends with when the function timeout cuts it off. Every attempt needs
// one but almost none reads it, and formatting its text cost about 3,400 instructions, a twentieth of a
// proxied request: the error for the last timeout seen is kept per thread (errors are immutable and
// copied by reference).
Error RoundTripTimeoutCause(Duration function_timeout) {
  thread_local Duration last = Duration::min();
  thread_local Error cause;
  if (!cause || function_timeout != last) {
    cause = New(RoundTripTimeoutText(function_timeout));
    last = function_timeout;
  }
  return cause;
}

// The attributes every span event of the round tripper carries, and room for `more`. Built only for a span
// that records (passed to SpanTrackEvent as a function), not around every event of untraced requests.
quarvel::otel::Attributes FunctionAttributes(const v1::Function& fn, size_t more = 0) {
  quarvel::otel::Attributes attributes;
  attributes.reserve(2 + more);
  attributes.emplace_back(quarvel::otel::AttributeKey("function-name"), fn.metadata.name);
  attributes.emplace_back(quarvel::otel::AttributeKey("function-namespace"), fn.metadata.namespace_);
  return attributes;
}

// The request's logger names the function in every entry (made only when an entry is written).
struct NameFunction {
  const v1::Function& fn;
  log::Logger operator()(const log::Logger& logger) const {
    return logger.With(log::String("function", fn.metadata.name),
                       log::String("namespace", fn.metadata.namespace_));
  }
};
using RequestLogger = utils::otel::LazyRequestLogger<NameFunction>;

}  // namespace

namespace {

// What the forwarded-host fields say for one request Host.
struct ForwardedValues {
  std::string host;
  // Whether `host` is a host with an optional port; the fields are added only then.
  bool valid = false;
  // The Forwarded value: "host=<host>;", the host quoted when it is an IPv6 literal.
  std::string forwarded;
};

// A client sends the same Host on every request of a connection, and nearly always across connections:
// the values of the last host seen are kept per thread, and a request with that host takes them as they
// are instead of reading the host and building the Forwarded text again.
const ForwardedValues& ForwardedValuesOf(std::string_view host) {
  // Starts as the values of an empty host, which is not valid.
  thread_local ForwardedValues last;
  if (host == last.host) return last;
  last.host.assign(host);
  std::string_view name;
  last.valid = ParseHostPort(host, name);
  last.forwarded.clear();
  if (last.valid) {
    const bool quoted = IsIPv6Literal(name);
    last.forwarded += quoted ? "host=\"" : "host=";
    last.forwarded += host;
    last.forwarded += quoted ? "\";" : ";";
  }
  return last;
}

// AddForwardedHostHeader without the log line: the host it could not read, if any.
std::optional<std::string> AddForwardedHost(http::Request& req) {
  // One pass for the three fields (the first of each counts, as Get would have it).
  const std::string* forwarded = nullptr;
  const std::string* forwarded_host = nullptr;
  const std::string* host_field = nullptr;
  for (const http::Headers::Field& f : req.headers) {
    switch (f.name.size()) {
      case 4:
        if (host_field == nullptr && http::EqualFold(f.name, "Host")) host_field = &f.value;
        break;
      case 9:
        if (forwarded == nullptr && http::EqualFold(f.name, "Forwarded")) forwarded = &f.value;
        break;
      case 16:
        if (forwarded_host == nullptr && http::EqualFold(f.name, "X-Forwarded-Host"))
          forwarded_host = &f.value;
        break;
      default:
        break;
    }
  }
  if ((forwarded != nullptr && !forwarded->empty()) ||
      (forwarded_host != nullptr && !forwarded_host->empty())) {
    return std::nullopt;
  }
  const ForwardedValues& v =
      ForwardedValuesOf(host_field != nullptr ? std::string_view(*host_field) : std::string_view(req.host));
  if (!v.valid) return v.host;
  // The values are the thread's, not the request's: adding the fields below cannot move them.
  // An empty field of either name is replaced; an absent one is simply added.
  if (forwarded != nullptr) {
    req.headers.Set("Forwarded", v.forwarded);
  } else {
    req.headers.Add("Forwarded", v.forwarded);
  }
  if (forwarded_host != nullptr) {
    req.headers.Set("X-Forwarded-Host", v.host);
  } else {
    req.headers.Add("X-Forwarded-Host", v.host);
  }
  return std::nullopt;
}

template <typename Logger>
void LogBadForwardedHost(Logger& logger, const std::string& host) {
  logger.Error("error parsing request url while adding forwarded host headers",
               log::Error(Errorf("invalid host {:?}", host)), log::String("url", host));
}

}  // namespace

void AddForwardedHostHeader(http::Request& req, const log::Logger& logger) {
  if (std::optional<std::string> bad = AddForwardedHost(req)) LogBadForwardedHost(logger, *bad);
}

std::string TargetPath(const std::string& path, const v1::Function& fn, const v1::HTTPTrigger* trigger) {
  std::string prefix;
  bool keep = false;
  if (trigger != nullptr && trigger->spec.prefix.has_value() && !trigger->spec.prefix->empty()) {
    prefix = *trigger->spec.prefix;
    keep = trigger->spec.keep_prefix;
  } else if (path.starts_with(kInternalRoutePrefix)) {
    // Only a path under the internal routes can start with the function's one; others (a trigger's
    // relative URL, the usual case) need not build it.
    std::string internal = utils::UrlForFunction(fn.metadata.name, fn.metadata.namespace_);
    if (path.starts_with(internal)) prefix = std::move(internal);
  }
  if (prefix.empty()) return "/";
  std::string out = path;
  if (!keep && out.starts_with(prefix)) out.erase(0, prefix.size());
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

Result<std::shared_ptr<PerThreadTransport>> PerThreadTransport::Make(std::shared_ptr<IoPool> pool,
                                                                     const http::ClientOptions& options) {
  std::shared_ptr<PerThreadTransport> t(new PerThreadTransport());
  t->pool_ = std::move(pool);
  const std::vector<asio::io_context*> contexts = t->pool_->contexts();
  for (asio::io_context* io : contexts) {
    Result<std::shared_ptr<http::Client>> client = http::Client::Make(io->get_executor(), options);
    if (!client.ok()) return client.error();
    t->clients_.push_back(std::move(client).value());
  }
  return t;
}

asio::awaitable<Result<http::Response>> PerThreadTransport::RoundTrip(http::Request& req) {
  // Not a coroutine: the client's own is the only layer. Off the pool's threads (taps go out from the shared
  // context), the first thread's client.
  return clients_[pool_->CurrentContext().value_or(0)]->RoundTrip(req);
}

RetryingRoundTripper::RetryingRoundTripper(const RoundTripperDeps& deps, FunctionPtr fn,
                                           const v1::HTTPTrigger* trigger, Duration function_timeout)
    : deps_(deps), fn_(std::move(fn)), trigger_(trigger), function_timeout_(function_timeout) {}

RetryingRoundTripper::~RetryingRoundTripper() { CloseContext(); }

void RetryingRoundTripper::CloseContext() {
  if (!close_context_) return;
  close_context_();
  // Ended once is enough: a second call (the destructor's, after the handler's) still took the context's
  // lock, about 140 instructions a request.
  close_context_ = nullptr;
}

asio::awaitable<Result<http::Response>> RetryingRoundTripper::RoundTrip(http::Request& req) {
  const Context ctx = req.ctx;
  const TransportParams& params = *deps_.params;
  RequestLogger logger(ctx, deps_.logger, NameFunction{*fn_});
  if (std::optional<std::string> bad = AddForwardedHost(req)) LogBadForwardedHost(logger, *bad);
  // Every attempt sends the path the request came with, whatever an earlier attempt made of it.
  const std::string path = TargetPath(req.path, *fn_, trigger_);
  logger.Debug("function invoke url", log::String("hitURL", path));
  if (!req.body.Empty()) {
    body_ = std::make_unique<http::proxy::ReplayableBody>(std::move(req.body), kReplayLimit);
  }

  const bool poolmgr = fn_->spec.invoke_strategy.execution_strategy.executor_type == v1::ExecutorTypePoolmgr;
  std::vector<http::Url> to_untap;
  const auto ex = co_await asio::this_coro::executor;
  auto untap_all = [&] {
    for (http::Url& url : to_untap) {
      // The release runs on its own: the response does not wait for it, and its failure is logged by it.
      asio::co_spawn(ex, deps_.lookup->UnTapService(Context::Background(), fn_, std::move(url)),
                     [](std::exception_ptr, Error) {});
    }
    to_untap.clear();
  };

  const int64_t factor = params.timeout_exponent < 1 ? 1 : params.timeout_exponent;
  Duration backoff = params.timeout;
  int64_t retry_counter = 0;
  for (int64_t i = 0; i < params.max_retries; ++i) {
    bool have_address = true;
    if (retry_counter == 0) {
      utils::otel::SpanTrackEvent(ctx, "getServiceEntry", [&] { return FunctionAttributes(*fn_); });
      std::optional<Result<ServiceEntry>> cached = deps_.lookup->CachedServiceEntry(*fn_);
      if (!cached) {
        Result<ServiceEntry> looked = co_await deps_.lookup->GetServiceEntry(ctx, fn_);
        cached.emplace(std::move(looked));
      }
      Result<ServiceEntry>& entry = *cached;
      if (!entry.ok()) {
        untap_all();
        auto [status, message] = error::GetHTTPError(entry.error());
        if (status == 429) co_return entry.error();
        if (deps_.is_debug_env) {
          http::Response made_up;
          made_up.status = status;
          made_up.status_text = fmt::format("{} {}", status, http::StatusText(status));
          made_up.proto_major = req.proto_major;
          made_up.proto_minor = req.proto_minor;
          made_up.body = http::Body::FromString(message);
          co_return made_up;
        }
        co_return error::MakeError(kCodeInternal500, entry.error().Text()).ToError();
      }
      service_url_ = std::move(entry->url);
      url_from_cache_ = entry->from_cache;
      if (!service_url_) {
        logger.Warn("serviceURL is empty for function, retrying", log::Duration("executingTimeout", backoff));
        have_address = false;
      } else {
        utils::otel::SpanTrackEvent(ctx, "serviceEntryReceived", [&] {
          quarvel::otel::Attributes attributes = FunctionAttributes(*fn_, 1);
          attributes.emplace_back(quarvel::otel::AttributeKey("service-entry"), UrlText(*service_url_));
          return attributes;
        });
        if (poolmgr) to_untap.push_back(*service_url_);
        // Assigned in place: the conditional of a literal and a string made a copy first.
        if (service_url_->scheme.empty()) {
          req.scheme = "http";
        } else {
          req.scheme = service_url_->scheme;
        }
        req.host = service_url_->host;
        req.headers.Set("Host", service_url_->host);
        req.path = path;
        req.raw_path.clear();
        if (req.target != "*") req.target.clear();
      }
    }

    if (have_address) {
      CloseContext();
      auto [attempt_ctx, cancel] =
          WithTimeout(ctx, function_timeout_, RoundTripTimeoutCause(function_timeout_));
      close_context_ = cancel;
      req.ctx = http::WithConnectTimeout(attempt_ctx, backoff);
      if (body_) {
        if (i > 0 && !body_->Rewind()) {
          untap_all();
          co_return New("request body cannot be sent again");
        }
        req.body = body_->Borrow();
      }
      if (deps_.is_debug_env) {
        logger.Debug("round tripper request",
                     log::String("request", fmt::format("{} {} {}\r\n{}", req.method, req.RequestURI(),
                                                        req.Proto(), DumpHeaders(req.headers))));
      }
      utils::otel::SpanTrackEvent(ctx, "roundtrip", [&] {
        quarvel::otel::Attributes attributes = FunctionAttributes(*fn_, 2);
        attributes.emplace_back(quarvel::otel::AttributeKey("function-url"),
                                req.scheme + "://" + req.host + req.RequestURI());
        attributes.emplace_back(quarvel::otel::AttributeKey("retryCounter"), std::to_string(retry_counter));
        return attributes;
      });
      Result<http::Response> res = co_await deps_.transport->RoundTrip(req);
      if (res.ok()) {
        if (deps_.is_debug_env) {
          logger.Debug(
              "round tripper response",
              log::String("response", fmt::format("{}\r\n{}", res->status_text, DumpHeaders(res->headers))));
        }
        untap_all();
        co_return res;
      }
      ++total_retry_;
      const Error err = res.error();
      if (i >= params.max_retries - 1) {
        logger.Error("error getting response from function", log::Error(err));
        untap_all();
        co_return err;
      }
      std::optional<error::network::Error> net = error::network::Adapter(err);
      if (!net || !net->IsDialError()) {
        logger.Error("encountered non-network dial error", log::Error(err));
        untap_all();
        co_return err;
      }
      if (net->IsTimeoutError()) {
        logger.Debug("request errored out - backing off before retrying", log::String("url", req.host),
                     log::Error(err));
        ++retry_counter;
      }
      if (retry_counter >= params.svc_addr_retry_count) {
        logger.Debug(
            fmt::format("retry counter exceeded pre-defined threshold of {}", params.svc_addr_retry_count));
        // The address is in the router's cache whether this request read it from there or stored it there
        // itself: drop it either way, or every request would keep dialling it until the entry expires.
        if (!poolmgr) deps_.lookup->RemoveServiceEntryFromCache(*fn_);
        retry_counter = 0;
      }
      logger.Debug("Backing off before retrying", log::Duration("backoff_time", backoff), log::Error(err));
    }
    // A client that leaves ends the pause, and the next attempt then fails at once on its context.
    Error slept = co_await SleepFor(ctx, backoff);
    slept.IgnoreError();
    backoff *= factor;
  }
  logger.Error("unable to get service url for connection");
  untap_all();
  co_return New("unable to get service url for connection");
}

}  // namespace quarvel::router
