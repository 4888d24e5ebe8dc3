/*
 * Bridges a streamed response to the synchronous error decoder: the view is built first, then
 * turned into the error.
 */
#include "lib/http/client/coded_error.h"

#include <memory>
#include <string>
#include <utility>

namespace quarvel::http {

asio::awaitable<error::HTTPResponseView> MakeHTTPResponseView(Response& resp, size_t body_limit) {
  error::HTTPResponseView view{.status = resp.status, .status_text = resp.status_text};
  if (resp.status == 200) co_return view;
  // Shared so that copies of read_body use one result, a failed read included; each call returns a
  // copy.
  auto body = std::make_shared<Result<std::string>>(co_await resp.body.ReadAll(body_limit));
  resp.body = Body();
  view.read_body = [body] { return *body; };
  co_return view;
}

asio::awaitable<quarvel::Error> MakeErrorFromResponse(Response& resp, size_t body_limit) {
  co_return error::MakeErrorFromHTTP(co_await MakeHTTPResponseView(resp, body_limit));
}

}  // namespace quarvel::http
