/*
 * Sends a request through another transport and repeats it while the answer or error counts as
 * retryable and retries are left. A request body is first read into memory so that each attempt
 * can send it afresh; one over the limit is put back together and sent once. Between attempts the
 * old answer is drained and closed, then the wait runs on the policy's clock and ends early with
 * the request's context. An answer that calls for no retry goes back to the caller unchanged,
 * while running out of retries turns the last answer or error into one error naming the method,
 * URL and attempts.
 */
#include "lib/http/client/retrying_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "lib/core/asio_context.h"
#include "lib/core/duration.h"
#include "lib/http/client/client.h"
#include "lib/http/client/errors.h"
#include "lib/http/client/http_date.h"

namespace quarvel::http {
namespace {

// Bytes of a retried answer's body read before it is closed, so that a short answer frees its connection
// for the next attempt.
constexpr size_t kDrainLimit = 4096;

// The part of a body read ahead, then the rest of it.
class PrefixedSource final : public BodySource {
 public:
  PrefixedSource(std::string prefix, Body rest) : prefix_(std::move(prefix)), rest_(std::move(rest)) {}
  asio::awaitable<Result<size_t>> Read(std::span<char> buf) override {
    // A read never spans both parts: the one that uses up the prefix returns short, so for a
    // non-empty buffer the 0 that marks the end can only come from `rest_`.
    if (pos_ < prefix_.size()) {
      const size_t n = std::min(buf.size(), prefix_.size() - pos_);
      std::memcpy(buf.data(), prefix_.data() + pos_, n);
      pos_ += n;
      co_return n;
    }
    co_return co_await rest_.Read(buf);
  }

 private:
  std::string prefix_;
  size_t pos_ = 0;
  Body rest_;
};

// Reads the body into memory when it fits `limit`; otherwise leaves in `body` what was read and the rest.
asio::awaitable<Result<std::optional<std::string>>> BufferBody(Body& body, size_t limit) {
  const std::optional<uint64_t> length = body.Length();
  // A declared length over the limit is refused before anything is read, which leaves `body`
  // untouched.
  if (length && *length > limit) co_return std::optional<std::string>();
  std::string data;
  if (length) data.reserve(static_cast<size_t>(*length));
  char chunk[16 * 1024];
  for (;;) {
    auto n = co_await body.Read(std::span<char>(chunk, sizeof(chunk)));
    if (!n.ok()) co_return Errorf("http: reading request body: {}", n.error());
    if (*n == 0) co_return std::optional<std::string>(std::move(data));
    data.append(chunk, *n);
    // Checked after each chunk, so a body of exactly `limit` bytes still fits and at most one
    // chunk is held beyond it. The old body moves into the new source before `body` is assigned,
    // and a declared length is carried over.
    if (data.size() > limit) {
      body = Body(std::make_unique<PrefixedSource>(std::move(data), std::move(body)), length);
      co_return std::optional<std::string>();
    }
  }
}

// Waits `d` on `clock`, cut short when `ctx` ends (its error then).
asio::awaitable<Error> Wait(const ClockPtr& clock, const Context& ctx, Duration d) {
  if (clock == ctx.clock()) co_return co_await SleepFor(ctx, d);
  // The policy's clock differs from the context's, so the sleep gets its own context on that
  // clock, and the end of `ctx` cancels it.
  auto [wait_ctx, cancel] = WithCancel(BackgroundWithClock(clock));
  Registration reg = ctx.OnDone(cancel);
  Error err = co_await SleepFor(wait_ctx, d);
  reg.Reset();
  cancel();
  // Asked first, so that the caller sees the error of `ctx` and not the cancellation passed on to
  // `wait_ctx`.
  if (ctx.Done()) co_return ctx.Err();
  co_return err;
}

asio::awaitable<void> DrainAndClose(Response& resp) {
  char buf[1024];
  for (size_t total = 0; total < kDrainLimit;) {
    auto n = co_await resp.body.Read(std::span<char>(buf, sizeof(buf)));
    if (!n.ok() || *n == 0) break;
    total += *n;
  }
  resp.body = Body();
  resp.upgraded.reset();
}

}  // namespace

Duration ExponentialBackoff(Duration min, Duration max, int retry) {
  if (min >= max) return max;
  if (retry < 0) retry = 0;
  Duration d = min;
  // Comparing with half of `max` before doubling keeps the product from overflowing. With 1s and
  // 30s, retries 0 to 5 give 1, 2, 4, 8, 16 and 30s.
  for (int i = 0; i < retry && d < max; ++i) d = d > max / 2 ? max : d * 2;
  return std::min(d, max);
}

bool DefaultShouldRetry(const Context& ctx, const Response* resp, const Error& err) {
  // Comes first because a request whose context has ended would otherwise have its error taken for
  // a retryable one.
  if (ctx.Done()) return false;
  if (err) return As<RequestError>(err) == nullptr;
  if (resp == nullptr) return false;
  return resp->status == 429 || resp->status == 0 || (resp->status >= 500 && resp->status != 501);
}

std::optional<Duration> ParseRetryAfter(std::string_view value, WallTime now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  // A leading digit means seconds, since an HTTP date starts with a day name. The whole value must
  // be the number: "120" is two minutes, "12x" gives nullopt and the caller keeps its backoff.
  if (value.front() >= '0' && value.front() <= '9') {
    int64_t secs = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
    // Beyond this a wait means nothing anyway; keeps the product in range.
    constexpr int64_t kMaxSeconds = int64_t{1} << 32;
    if (ec != std::errc() || end != value.data() + value.size() || secs > kMaxSeconds) return std::nullopt;
    return std::chrono::seconds(secs);
  }
  auto when = ParseHTTPDate(value);
  if (!when.ok()) return std::nullopt;
  // A date already past gives a zero wait, not a negative one.
  return std::max(Duration::zero(), *when - now);
}

std::function<void(const RetryEvent&)> StderrRetryLog() {
  return [](const RetryEvent& e) {
    std::string line;
    if (e.status != 0) {
      line = fmt::format("[DEBUG] {} {} (status: {}): retrying in {} ({} left)\n", e.method, e.url, e.status,
                         FormatDuration(e.wait), e.remaining);
    } else {
      line = fmt::format("[ERR] {} {} request failed: {}; retrying in {} ({} left)\n", e.method, e.url,
                         e.error.Text(), FormatDuration(e.wait), e.remaining);
    }
    std::fputs(line.c_str(), stderr);
  };
}

asio::awaitable<Error> PlainAnswerError(Response& resp, size_t body_limit) {
  auto body = co_await resp.body.ReadAll(body_limit);
  resp.body = Body();
  std::string_view text;
  // `text` is a view into `body`, which has to outlive it. If reading fails, the status text
  // stands alone; otherwise the result reads like "503 Service Unavailable: try later".
  if (body.ok()) text = *body;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) co_return New(resp.status_text);
  co_return Errorf("{}: {}", resp.status_text, text);
}

RetryingClient::RetryingClient(RoundTripperPtr transport, RetryPolicy policy)
    : transport_(std::move(transport)), policy_(std::move(policy)) {}

asio::awaitable<Result<Response>> RetryingClient::RoundTrip(Request& req) {
  const RetryPolicy& p = policy_;
  const ClockPtr clock = p.clock ? p.clock : RealClock();
  if (req.method.empty()) req.method = "GET";
  const std::string url = RequestURL(req);

  // Stays empty both for a request without a body and for one too large to keep; `can_retry` tells
  // them apart.
  std::optional<std::string> body;
  bool can_retry = true;
  if (!req.body.Empty()) {
    auto buffered = co_await BufferBody(req.body, p.max_buffered_body);
    if (!buffered.ok()) co_return buffered.error();
    body = std::move(*buffered);
    can_retry = body.has_value();
  }

  std::optional<Result<Response>> last;
  int attempt = 1;
  for (;; ++attempt) {
    // The previous attempt may have consumed the body, so each one starts from the kept text.
    if (body) req.body = Body::FromString(*body);
    last.emplace(co_await transport_->RoundTrip(req));
    // Points into `last`, so it must not be used after the reset below.
    const Response* resp = last->ok() ? &**last : nullptr;
    const Error err = last->ok() ? Error() : last->error();
    const bool retry = can_retry && (p.should_retry ? p.should_retry(req.ctx, resp, err)
                                                    : DefaultShouldRetry(req.ctx, resp, err));
    if (!retry) co_return std::move(*last);
    // `attempt` counts from 1: with `max_retries` 2, attempts 1 and 2 go on to a wait and the
    // third ends the loop, three sends in all.
    if (attempt > p.max_retries) break;

    Duration wait = p.backoff ? p.backoff(p.wait_min, p.wait_max, attempt - 1)
                              : ExponentialBackoff(p.wait_min, p.wait_max, attempt - 1);
    if (resp && p.honor_retry_after && (resp->status == 429 || resp->status == 503)) {
      // Replaces the backoff outright, without applying `wait_min` or `wait_max`; an absent or
      // unreadable header leaves the backoff in place.
      if (auto after = ParseRetryAfter(resp->headers.Get("Retry-After"), clock->Now())) wait = *after;
    }
    if (p.on_retry) {
      p.on_retry(RetryEvent{.method = req.method,
                            .url = url,
                            .attempt = attempt,
                            .remaining = p.max_retries - attempt + 1,
                            .wait = wait,
                            .status = resp ? resp->status : 0,
                            .error = err});
    }
    // Done before the wait, so the old answer is not held open while sleeping.
    if (last->ok()) co_await DrainAndClose(**last);
    last.reset();
    Error waited = co_await Wait(clock, req.ctx, wait);
    if (waited) co_return ContextEndedError(req.ctx);
  }

  // (Not a conditional expression: the compiler mishandles co_await inside one.)
  Error cause;
  if (last->ok() && p.answer_error) {
    cause = co_await p.answer_error(**last, p.error_body_limit);
  } else if (last->ok()) {
    cause = co_await PlainAnswerError(**last, p.error_body_limit);
  } else {
    cause = last->error();
  }
  const std::string text = fmt::format("{} {} giving up after {} attempt(s)", req.method, url, attempt);
  // An `answer_error` that returns an empty error leaves just the summary.
  if (!cause) co_return New(text);
  co_return Errorf("{}: {}", text, cause);
}

}  // namespace quarvel::http
