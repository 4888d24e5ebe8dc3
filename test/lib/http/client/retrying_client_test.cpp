/*
 * Tests the retrying client on a fake clock, so that backoff waits of seconds take next to no real
 * time. A typical test gives a scripted transport its outcomes, starts the round trip on the io
 * threads, then steps the clock through the expected waits from the test thread and checks the
 * result and what the transport recorded. The clock moves only when a test advances it, so the
 * waits have to be passed before the future is collected. One test runs over a real client and
 * server instead, and the last ones check the backoff, Retry-After and log helpers alone.
 */
#include "lib/http/client/retrying_client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <mutex>

#include "lib/core/net_error.h"
#include "lib/http/client/client.h"
#include "lib/http/client/http_date.h"
#include "test/lib/http/client/test_util.h"

namespace quarvel::http {
namespace {

using namespace testutil;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// One scripted outcome of an attempt: an answer, or an error.
struct CallOutcome {
  int status = 0;
  std::string body;
  Headers headers;
  // When set, it wins: the attempt fails with it and the other fields are ignored.
  Error err;
};

CallOutcome Status(int status, std::string body = "", Headers headers = {}) {
  return CallOutcome{.status = status, .body = std::move(body), .headers = std::move(headers)};
}
CallOutcome Fails(Error err) { return CallOutcome{.err = std::move(err)}; }

// A transport that plays a script (the last outcome repeats) and records what each attempt carried.
class Scripted final : public RoundTripper {
 public:
  // The script needs at least one outcome, since the lookup of the last one subtracts 1 from its
  // size.
  explicit Scripted(std::vector<CallOutcome> script) : script_(std::move(script)) {}

  asio::awaitable<Result<Response>> RoundTrip(Request& req) override {
    // Draining the body uses it up, as a real send would, so a later attempt sees the full text
    // only if the client supplies it again. It happens before the lock is taken because the
    // coroutine may resume on another thread, and a std::mutex must be unlocked by the thread that
    // locked it.
    auto body = co_await req.body.ReadAll();
    std::lock_guard<std::mutex> lock(mu_);
    // A failed read is kept as its error text in angle brackets, so it shows up in a test's
    // comparison of bodies instead of passing for an empty one.
    bodies_.push_back(body.ok() ? *body : "<" + body.error().Text() + ">");
    // Counted before this attempt creates its own answer, so anything above zero is an earlier
    // answer still held.
    open_at_call_.push_back(open_bodies_->load());
    // With the script {503, 200}, calls_ of 0 gives 503, 1 gives 200, and 2 or more is held at
    // index 1 and gives 200 again.
    const CallOutcome& o = script_[std::min(calls_, script_.size() - 1)];
    ++calls_;
    if (o.err) co_return o.err;
    Response r;
    r.status = o.status;
    r.status_text = fmt::format("{} {}", o.status, StatusText(o.status));
    r.headers = o.headers;
    r.body = Body(std::make_unique<CountedSource>(o.body, open_bodies_), o.body.size());
    co_return r;
  }

  size_t calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::vector<std::string> bodies() {
    std::lock_guard<std::mutex> lock(mu_);
    return bodies_;
  }
  // Answer bodies still open when each attempt started.
  std::vector<int> open_at_call() {
    std::lock_guard<std::mutex> lock(mu_);
    return open_at_call_;
  }

 private:
  // An answer body that counts itself in a shared counter for as long as it lives. The count drops
  // on destruction, not on reaching the end, so it shows whether the client let go of an answer
  // and not merely whether it read it.
  class CountedSource final : public BodySource {
   public:
    CountedSource(std::string data, std::shared_ptr<std::atomic<int>> open)
        : data_(std::move(data)), open_(open) {
      ++*open_;
    }
    ~CountedSource() override { --*open_; }
    asio::awaitable<Result<size_t>> Read(std::span<char> buf) override {
      // At the end of the data this is 0, which is how a source reports that nothing is left.
      const size_t n = std::min(buf.size(), data_.size() - pos_);
      std::memcpy(buf.data(), data_.data() + pos_, n);
      pos_ += n;
      co_return n;
    }

   private:
    std::string data_;
    size_t pos_ = 0;
    // Shared with the transport, so a body that outlives it can still count itself out.
    std::shared_ptr<std::atomic<int>> open_;
  };

  std::vector<CallOutcome> script_;
  std::mutex mu_;
  size_t calls_ = 0;
  std::vector<std::string> bodies_;
  std::vector<int> open_at_call_;
  std::shared_ptr<std::atomic<int>> open_bodies_ = std::make_shared<std::atomic<int>>(0);
};

// Holds the fake clock, the threads that run the client, and a log of the retries reported through
// the policy's callback.
class RetryingClientTest : public ::testing::Test {
 protected:
  // Takes a test's own settings and replaces their clock and on_retry, so setting either of those
  // beforehand has no effect. The callback holds `this`, so a client built with the policy must
  // not retry after the fixture is gone.
  RetryPolicy Policy(RetryPolicy p = {}) {
    p.clock = clock_;
    p.on_retry = [this](const RetryEvent& e) {
      std::lock_guard<std::mutex> lock(mu_);
      waits_.push_back(e.wait);
      events_.push_back(fmt::format("{} {} #{} ({} left) status={} err={}", e.method, e.url, e.attempt,
                                    e.remaining, e.status, e.error.Text()));
    };
    return p;
  }

  // Lets the client run through its waits: each must be exactly `waits` (checked on the clock), in order.
  void PassWaits(const std::vector<Duration>& waits) {
    // For a wait of 1s the clock goes forward 999ms, the timer must still be pending, and the last
    // 1ms lets it fire. A wait of zero can't be passed here, as the first step would be negative.
    // A failed assertion leaves only this function and not the test, which is why callers follow
    // with a bounded wait on the future.
    for (Duration w : waits) {
      ASSERT_TRUE(clock_->WaitForTimers(1)) << "no wait started";
      clock_->Advance(w - 1ms);
      ASSERT_EQ(clock_->PendingTimers(), 1u) << "waited less than " << w.count() << "ns";
      clock_->Advance(1ms);
    }
  }

  std::vector<Duration> waits() {
    std::lock_guard<std::mutex> lock(mu_);
    return waits_;
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  IoThreads io_;
  // Guards waits_ and events_, which the callback fills on an io thread while the test thread may
  // read them.
  std::mutex mu_;
  std::vector<Duration> waits_;
  std::vector<std::string> events_;
};

Request Post(std::string_view url, std::string body) {
  auto req = NewRequest(Context::Background(), "POST", url, Body::FromString(std::move(body)));
  EXPECT_TRUE(req.ok());
  return std::move(req).value();
}

TEST_F(RetryingClientTest, DefaultPolicyBacksOffThenGivesUpWithTheLastAnswer) {
  auto transport =
      std::make_shared<Scripted>(std::vector<CallOutcome>{Status(500, "  creating pod failed \n")});
  RetryingClient client(transport, Policy());
  Request req = Post("http://executor:8888/v2/getServiceForFunction", "{\"fn\":1}");
  auto f = io_.Start(client.RoundTrip(req));
  // Four waits separate five attempts, each twice the one before. The wait_for that follows is in
  // real time and only bounds how long the client may take to finish.
  PassWaits({1s, 2s, 4s, 8s});
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  auto resp = f.get();
  ASSERT_FALSE(resp.ok());
  // The answer's body ends up in the error with its surrounding blanks and newline trimmed.
  EXPECT_EQ(resp.error().Text(),
            "POST http://executor:8888/v2/getServiceForFunction giving up after 5 attempt(s): "
            "500 Internal Server Error: creating pod failed");
  EXPECT_EQ(transport->calls(), 5u);
  EXPECT_THAT(transport->bodies(), ElementsAreArray(std::vector<std::string>(5, "{\"fn\":1}")));
  // All zeros: each failed answer was released before the next attempt began.
  EXPECT_THAT(transport->open_at_call(), ElementsAre(0, 0, 0, 0, 0));
  // Four events for five attempts, because the last failure is followed by no retry and so is not
  // reported.
  EXPECT_THAT(events(),
              ElementsAre("POST http://executor:8888/v2/getServiceForFunction #1 (4 left) status=500 err=",
                          "POST http://executor:8888/v2/getServiceForFunction #2 (3 left) status=500 err=",
                          "POST http://executor:8888/v2/getServiceForFunction #3 (2 left) status=500 err=",
                          "POST http://executor:8888/v2/getServiceForFunction #4 (1 left) status=500 err="));
}

TEST_F(RetryingClientTest, WhichOutcomesAreRetried) {
  struct Case {
    const char* name;
    CallOutcome first;
    bool retried;
  };
  // Server errors are not all alike: 500, 502 and 503 are retried but 501 is not. Among the
  // errors, connection failures are retried, while those a repeat could not cure are not.
  const Case cases[] = {
      {"404", Status(404, "no such function"), false},
      {"400", Status(400), false},
      {"501", Status(501), false},
      {"429", Status(429), true},
      {"500", Status(500), true},
      {"502", Status(502), true},
      {"503", Status(503), true},
      {"refused connection",
       Fails(
           MakeNetOpError("dial", "tcp", "10.0.0.1:80", std::make_error_code(std::errc::connection_refused))),
       true},
      {"reset connection",
       Fails(MakeNetOpError("read", "tcp", "10.0.0.1:80", std::make_error_code(std::errc::connection_reset))),
       true},
      {"untrusted certificate",
       Fails(MakeRequestError(RequestError::Kind::kCertificate, "tls: failed to verify certificate")), false},
      {"unsupported scheme",
       Fails(MakeRequestError(RequestError::Kind::kUnsupportedScheme, "unsupported protocol scheme \"ftp\"")),
       false},
      {"invalid header",
       Fails(MakeRequestError(RequestError::Kind::kInvalidHeader, "http: invalid header field name")), false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto transport = std::make_shared<Scripted>(std::vector<CallOutcome>{tc.first, Status(200, "ok")});
    RetryingClient client(transport, Policy());
    auto req = NewRequest(Context::Background(), "GET", "http://peer/x");
    ASSERT_TRUE(req.ok());
    auto f = io_.Start(client.RoundTrip(*req));
    // In the other cases the clock stays still, so a client that wrongly started a wait would
    // never finish and the check on the future below would fail.
    if (tc.retried) PassWaits({1s});
    ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
    auto resp = f.get();
    EXPECT_EQ(transport->calls(), tc.retried ? 2u : 1u);
    if (tc.retried) {
      ASSERT_TRUE(resp.ok());
      EXPECT_EQ(resp->status, 200);
    } else if (tc.first.err) {
      ASSERT_FALSE(resp.ok());
      EXPECT_EQ(resp.error(), tc.first.err);  // handed back as it came
    } else {
      ASSERT_TRUE(resp.ok());
      EXPECT_EQ(resp->status, tc.first.status);
      EXPECT_EQ(io_.Run(ReadBody(resp->body)), tc.first.body);
    }
  }
}

// The format has whole seconds only, so any fraction is dropped. The expected waits for dates are
// exact only while the fake clock stands on a whole second.
std::string HttpDate(WallTime t) {
  const std::time_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

TEST_F(RetryingClientTest, RetryAfterSetsTheWaitAfter429And503) {
  // Dates are made when the case runs, against the fake clock's time then.
  auto in = [this](Duration d) { return [this, d] { return HttpDate(clock_->Now() + d); }; };
  auto text = [](std::string v) { return [v] { return v; }; };
  struct Case {
    const char* name;
    int status;
    std::function<std::string()> retry_after;
    bool honor;
    Duration want;
  };
  // An accepted Retry-After replaces the computed backoff entirely, even when it is longer than
  // the backoff's cap or zero. Where it is unreadable, switched off or on a 500, the wait is the
  // ordinary first backoff of 1s.
  const Case cases[] = {
      {"429, seconds", 429, text("7"), true, 7s},
      {"503, date", 503, in(3s), true, 3s},
      {"503, date passed", 503, in(-10s), true, 0s},
      {"429, beyond the cap", 429, text("120"), true, 120s},
      {"429, not a wait", 429, text("soon"), true, 1s},
      {"500 carries it, but it does not count", 500, text("7"), true, 1s},
      {"not honoured", 429, text("7"), false, 1s},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Headers h;
    // The clock is shared by the cases and the first one moves it 7s. A date fixed at "3s from
    // now" when the table was built would by the next case lie 4s in the past and give a wait of
    // 0.
    h.Set("Retry-After", tc.retry_after());
    auto transport =
        std::make_shared<Scripted>(std::vector<CallOutcome>{Status(tc.status, "", h), Status(200)});
    RetryPolicy p;
    p.honor_retry_after = tc.honor;
    RetryingClient client(transport, Policy(p));
    auto req = NewRequest(Context::Background(), "GET", "http://peer/x");
    ASSERT_TRUE(req.ok());
    // The fixture is shared by the cases too, so the waits of the previous one have to go. Its
    // call has already finished, so nothing is adding to the list now.
    waits_.clear();
    auto f = io_.Start(client.RoundTrip(*req));
    // A wait of zero leaves nothing to step through, yet it is still reported as a retry, which
    // the check on waits() below relies on.
    if (tc.want > Duration::zero()) PassWaits({tc.want});
    ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
    auto resp = f.get();
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->status, 200);
    EXPECT_THAT(waits(), ElementsAre(tc.want));
  }
}

TEST_F(RetryingClientTest, GivingUpTellsTheLastAnswer) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // The last body is nothing but blanks, so the message ends after the status text, without a
  // colon.
  const Case cases[] = {
      {429, "slow down\n", "429 Too Many Requests: slow down"},
      {404, "function not found", "404 Not Found: function not found"},
      {503, " \r\n", "503 Service Unavailable"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.status);
    auto transport = std::make_shared<Scripted>(std::vector<CallOutcome>{Status(tc.status, tc.body)});
    RetryPolicy p;
    p.max_retries = 1;
    // Replaces the default choice, which would hand the 404 back after one attempt. The response
    // pointer is null when the attempt ended in an error, hence the test before it is used.
    p.should_retry = [](const Context&, const Response* resp, const Error&) {
      return resp && resp->status != 200;
    };
    RetryingClient client(transport, Policy(p));
    auto req = NewRequest(Context::Background(), "GET", "http://peer/x");
    ASSERT_TRUE(req.ok());
    auto f = io_.Start(client.RoundTrip(*req));
    PassWaits({1s});
    ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
    auto resp = f.get();
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().Text(), "GET http://peer/x giving up after 2 attempt(s): " + tc.want);
  }
}

TEST_F(RetryingClientTest, GivingUpAfterErrorsWrapsTheLastError) {
  const Error refused = MakeNetOpError("dial", "tcp", "10.0.0.1:80",
                                       std::make_error_code(std::errc::connection_refused), false, "connect");
  auto transport = std::make_shared<Scripted>(std::vector<CallOutcome>{Fails(refused)});
  RetryPolicy p;
  // No retries still means one attempt, and its failure is reported in the same "giving up" form.
  // As no wait starts, the call can run to its end without the clock being moved.
  p.max_retries = 0;
  RetryingClient client(transport, Policy(p));
  auto req = NewRequest(Context::Background(), "GET", "http://peer/x");
  ASSERT_TRUE(req.ok());
  auto resp = io_.Run(client.RoundTrip(*req));
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(
      resp.error().Text(),
      "GET http://peer/x giving up after 1 attempt(s): dial tcp 10.0.0.1:80: connect: connection refused");
  // The text alone would not show this: the original error stays reachable inside the new one, so
  // callers can still test for it.
  EXPECT_TRUE(Is(resp.error(), refused));
}

TEST_F(RetryingClientTest, ContextEndDuringAWaitStopsAtOnce) {
  auto transport = std::make_shared<Scripted>(std::vector<CallOutcome>{Status(500)});
  RetryingClient client(transport, Policy());
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto req = NewRequest(ctx, "GET", "http://peer/x");
  ASSERT_TRUE(req.ok());
  auto f = io_.Start(client.RoundTrip(*req));
  // Cancelling only once a timer is pending makes sure the context ends during the wait and not
  // during the attempt.
  ASSERT_TRUE(clock_->WaitForTimers(1));
  cancel();
  // The fake clock is never advanced, so only the cancellation can have ended the wait.
  ASSERT_EQ(f.wait_for(1s), std::future_status::ready);
  auto resp = f.get();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(Is(resp.error(), Canceled()));
  EXPECT_EQ(transport->calls(), 1u);
  // The abandoned wait must also take its timer off the clock.
  EXPECT_EQ(clock_->PendingTimers(), 0u);
}

// A body of unknown length, handed out in two reads.
class TwoParts final : public BodySource {
 public:
  asio::awaitable<Result<size_t>> Read(std::span<char> buf) override {
    // Reads give "ab", "cd", then 0 from there on. The source can't be rewound, so whoever needs
    // the bytes twice has to keep them.
    if (step_ == 2) co_return size_t{0};
    const char* part = step_++ == 0 ? "ab" : "cd";
    std::memcpy(buf.data(), part, 2);
    co_return size_t{2};
  }

 private:
  int step_ = 0;
};

TEST_F(RetryingClientTest, RequestBodyIsSentWholeOnEveryAttempt) {
  {
    SCOPED_TRACE("streamed body, kept in memory");
    auto transport = std::make_shared<Scripted>(std::vector<CallOutcome>{Status(503), Status(200)});
    RetryingClient client(transport, Policy());
    auto req = NewRequest(Context::Background(), "PUT", "http://peer/x",
                          Body(std::make_unique<TwoParts>(), std::nullopt));
    ASSERT_TRUE(req.ok());
    auto f = io_.Start(client.RoundTrip(*req));
    PassWaits({1s});
    ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(f.get().ok());
    // The first attempt used up the source, so the second "abcd" can only come from the client's
    // copy.
    EXPECT_THAT(transport->bodies(), ElementsAre("abcd", "abcd"));
  }
  {
    SCOPED_TRACE("body over the buffer limit: one attempt");
    auto transport = std::make_shared<Scripted>(std::vector<CallOutcome>{Status(503), Status(200)});
    RetryPolicy p;
    // The body has 4 bytes: "ab" fits within 3, "cd" goes past it. The length is not declared, so
    // the client can find this out only by reading.
    p.max_buffered_body = 3;
    RetryingClient client(transport, Policy(p));
    auto req = NewRequest(Context::Background(), "PUT", "http://peer/x",
                          Body(std::make_unique<TwoParts>(), std::nullopt));
    ASSERT_TRUE(req.ok());
    auto resp = io_.Run(client.RoundTrip(*req));
    ASSERT_TRUE(resp.ok());
    // Without a copy to resend, the 503 is handed back as an ordinary answer, not as a "giving up"
    // error.
    EXPECT_EQ(resp->status, 503);
    // The single attempt still carries the whole body, including whatever was read before the
    // limit was passed.
    EXPECT_THAT(transport->bodies(), ElementsAre("abcd"));
  }
}

TEST_F(RetryingClientTest, OverARealClientAndServer) {
  // These three are declared before the server because its handler refers to them, and locals are
  // destroyed in reverse order.
  std::mutex mu;
  std::vector<std::string> bodies;
  std::set<std::string> peers;
  auto server = StartServer(io_.io(), [&](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
    auto body = co_await req.body.ReadAll();
    size_t n;
    {
      std::lock_guard<std::mutex> lock(mu);
      bodies.push_back(body.ok() ? *body : body.error().Text());
      peers.insert(req.remote_addr);
      // Taken under the lock and used after it, so that the mutex is not held across the writes
      // below, where the coroutine may change threads.
      n = bodies.size();
    }
    // Requests 1 and 2 get a 503 asking for 2s, the third gets the answer. The waits are therefore
    // 2s and 2s, where plain backoff would give 1s and 2s.
    if (n < 3) {
      w.Header().Set("Retry-After", "2");
      w.WriteHeader(503);
      (co_await w.Write("busy")).IgnoreError();
      co_return;
    }
    (co_await w.Write("done")).IgnoreError();
  });
  ASSERT_NE(server, nullptr);
  auto http = Client::Make(io_.executor(), {.proxy = nullptr});
  ASSERT_TRUE(http.ok());
  RetryingClient client(*http, Policy());
  Request req = Post(fmt::format("http://127.0.0.1:{}/v2/tapServices", server->port()), "[1,2]");
  auto f = io_.Start(client.RoundTrip(req));
  PassWaits({2s, 2s});
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  auto resp = f.get();
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(io_.Run(ReadBody(resp->body)), "done");
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_THAT(bodies, ElementsAre("[1,2]", "[1,2]", "[1,2]"));
  // The retried answers were read to their end, so every attempt went over the same connection.
  EXPECT_EQ(peers.size(), 1u);
}

TEST(ExponentialBackoffTest, DoublesUpToTheCap) {
  std::vector<Duration> got;
  // The exponent counts from 0, so n = 4 gives 16s, and n = 5 would give 32s but is held at 30s.
  for (int n = 0; n <= 6; ++n) got.push_back(ExponentialBackoff(1s, 30s, n));
  EXPECT_THAT(got, ElementsAre(1s, 2s, 4s, 8s, 16s, 30s, 30s));
  // Doubling 1000 times would overflow the duration long before, and the result must still be the
  // cap.
  EXPECT_EQ(ExponentialBackoff(1s, 30s, 1000), 30s);
  // The cap also holds for a starting wait that is already above it.
  EXPECT_EQ(ExponentialBackoff(5s, 2s, 0), 2s);
}

TEST(ParseRetryAfterTest, SecondsAndDates) {
  const WallTime now = WallTime(std::chrono::seconds(784111777));  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    const char* value;
    std::optional<Duration> want;
  };
  // A time already past gives 0, meaning retry at once, while no value means the header can't be
  // used. The three accepted date forms are 60s, 10s and 20s after `now`; in the second, the
  // two-digit year has to come out as 1994 for that. Signs, fractions, a day the month lacks and a
  // zone other than GMT are refused.
  const Case cases[] = {
      {"0", 0s},
      {" 120 ", 120s},
      {"Sun, 06 Nov 1994 08:50:37 GMT", 60s},
      {"Sunday, 06-Nov-94 08:49:47 GMT", 10s},
      {"Sun Nov  6 08:49:57 1994", 20s},
      {"Sun, 06 Nov 1994 08:00:00 GMT", 0s},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"tomorrow", std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.value);
    EXPECT_EQ(ParseRetryAfter(tc.value, now), tc.want);
  }
  auto date = ParseHTTPDate("Thu, 01 Jan 1970 00:00:00 GMT");
  ASSERT_TRUE(date.ok());
  EXPECT_EQ(date->time_since_epoch(), Duration::zero());
}

TEST(StderrRetryLogTest, OneLinePerRetry) {
  ::testing::internal::CaptureStderr();
  auto log = StderrRetryLog();
  // With no error set, the line names the status and is marked DEBUG. The second event has an
  // error, so its line is marked ERR and gives the error text in place of a status.
  log(RetryEvent{
      .method = "POST", .url = "http://x/y", .attempt = 1, .remaining = 4, .wait = 1s, .status = 500});
  log(RetryEvent{.method = "GET",
                 .url = "http://x/z",
                 .attempt = 2,
                 .remaining = 3,
                 .wait = 2500ms,
                 .error = New("dial tcp 10.0.0.1:80: connect: connection refused")});
  EXPECT_EQ(
      ::testing::internal::GetCapturedStderr(),
      "[DEBUG] POST http://x/y (status: 500): retrying in 1s (4 left)\n"
      "[ERR] GET http://x/z request failed: dial tcp 10.0.0.1:80: connect: connection refused; retrying in "
      "2.5s (3 left)\n");
}

}  // namespace
}  // namespace quarvel::http
