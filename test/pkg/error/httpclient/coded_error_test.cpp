/*
 * Covers the coroutine side of coded errors: reading an HTTP response into one, and the executor
 * client's retry policy, which must keep the peer's status and message when it gives up. Responses
 * are made in memory and a stub transport plays the server, so nothing goes over a network.
 */
#include "pkg/error/httpclient/coded_error.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lib/http/client/client.h"

namespace quarvel::error::httpclient {
namespace {

namespace asio = boost::asio;

// Runs one coroutine to its end on a private io_context. run() returns when no work is left, so
// the captured locals outlive the coroutine. An exception in it is rethrown by the completion
// handler and leaves through run(). The optional spares T a default constructor.
template <typename T>
T RunAwait(asio::awaitable<T> aw) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return std::move(*out);
}

http::Response Answer(int status, std::string status_text, std::string body) {
  http::Response r;
  r.status = status;
  r.status_text = std::move(status_text);
  r.body = http::Body::FromString(std::move(body));
  return r;
}

// Always gives the same answer.
class Answers final : public http::RoundTripper {
 public:
  Answers(int status, std::string status_text, std::string body)
      : status_(status), status_text_(std::move(status_text)), body_(std::move(body)) {}
  // Builds a new response on each call, because reading a body uses it up and a retry must find it
  // full again.
  asio::awaitable<Result<http::Response>> RoundTrip(http::Request&) override {
    co_return Answer(status_, status_text_, body_);
  }

 private:
  int status_;
  std::string status_text_;
  std::string body_;
};

TEST(MakeErrorFromResponseTest, ReadsTheBodyOfErrorAnswersOnly) {
  http::Response not_found = Answer(404, "404 Not Found", " no such function \n");
  quarvel::Error err = RunAwait(MakeErrorFromResponse(not_found));
  const Error* coded = AsCoded(err);
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->code, ErrorNotFound);
  EXPECT_EQ(coded->message, "no such function");
  // The error path has consumed the body; the 200 below keeps its own for the caller.
  EXPECT_TRUE(not_found.body.Empty());

  http::Response ok = Answer(200, "200 OK", "address");
  EXPECT_FALSE(RunAwait(MakeErrorFromResponse(ok)));
  EXPECT_EQ(RunAwait(ok.body.ReadAll(100)).value(), "address");
}

TEST(ExecutorClientRetryPolicyTest, GivingUpKeepsThePeersStatusAndMessage) {
  struct Case {
    int status;
    std::string status_text;
    std::string body;
    int want_status;
    std::string want_message;
  };
  // A 503 comes out as 500 because it maps to the internal error code, which has no memory of the
  // first status. Its empty body is replaced by the status text.
  const Case cases[] = {
      {429, "429 Too Many Requests", "slow down\n", 429, "slow down"},
      {500, "500 Internal Server Error", "  creating pod failed \n", 500, "creating pod failed"},
      {503, "503 Service Unavailable", "", 500, "503 Service Unavailable"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.status);
    http::RetryPolicy p = ExecutorClientRetryPolicy();
    p.max_retries = 0;  // gives up after the first answer: no waits
    p.on_retry = nullptr;
    http::RetryingClient client(std::make_shared<Answers>(tc.status, tc.status_text, tc.body), p);
    auto req =
        http::NewRequest(Context::Background(), "POST", "http://executor:8888/v2/getServiceForFunction");
    ASSERT_TRUE(req.ok());
    auto resp = RunAwait(client.RoundTrip(*req));
    ASSERT_FALSE(resp.ok());
    // One attempt is the first request plus zero retries. The coded error sits behind this prefix
    // in the chain, where GetHTTPError finds it.
    EXPECT_TRUE(resp.error().Text().starts_with(
        "POST http://executor:8888/v2/getServiceForFunction giving up after 1 attempt(s): "))
        << resp.error().Text();
    EXPECT_EQ(GetHTTPError(resp.error()), std::make_pair(tc.want_status, tc.want_message));
  }
}

}  // namespace
}  // namespace quarvel::error::httpclient
