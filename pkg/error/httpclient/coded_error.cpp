/*
 * Turns an HTTP answer into a quarvel error: the response becomes a view whose body has already
 * been read, and MakeErrorFromHTTP makes the error from that view.
 */
#include "pkg/error/httpclient/coded_error.h"

#include <memory>
#include <string>
#include <utility>

namespace quarvel::error::httpclient {

boost::asio::awaitable<HTTPResponseView> MakeHTTPResponseView(http::Response& resp, size_t body_limit) {
  HTTPResponseView view{.status = resp.status, .status_text = resp.status_text};
  if (resp.status == 200) co_return view;
  // Text or read error, the whole Result is stored and shared, so each call of the reader returns
  // the same outcome.
  auto body = std::make_shared<Result<std::string>>(co_await resp.body.ReadAll(body_limit));
  resp.body = http::Body();
  view.read_body = [body] { return *body; };
  co_return view;
}

boost::asio::awaitable<quarvel::Error> MakeErrorFromResponse(http::Response& resp, size_t body_limit) {
  co_return MakeErrorFromHTTP(co_await MakeHTTPResponseView(resp, body_limit));
}

http::RetryPolicy ExecutorClientRetryPolicy() {
  http::RetryPolicy p;
  p.max_retries = 4;
  p.wait_min = std::chrono::seconds(1);
  p.wait_max = std::chrono::seconds(30);
  p.honor_retry_after = true;
  p.on_retry = http::StderrRetryLog();
  p.answer_error = MakeErrorFromResponse;
  return p;
}

}  // namespace quarvel::error::httpclient
