// A response writer that keeps what a handler answered, and a way to run a handler to completion, for
// tests of handlers and middleware that need no socket.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

#include "lib/http/message.h"
#include "lib/http/url.h"

namespace quarvel::http::test_support {

class RecordingWriter final : public ResponseWriter {
 public:
  Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  asio::awaitable<Error> Write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    co_return Error();
  }
  asio::awaitable<Error> Flush() override {
    if (status == 0) status = 200;
    co_return Error();
  }
  int Status() const override { return status; }
  bool HeadSent() const override { return false; }

  Headers headers;
  int status = 0;
  std::string body;
};

// A request as the server would hand it over for `target` (origin form).
inline Request MakeRequest(std::string method, std::string_view target, std::string host = "example.com") {
  Request req;
  req.method = std::move(method);
  req.target = std::string(target);
  auto url = ParseUrl(target);
  if (url.ok()) {
    req.path = url->path;
    req.raw_path = url->raw_path;
    req.raw_query = url->raw_query;
  }
  req.host = std::move(host);
  return req;
}

// Runs `handler` for `req` on a private io_context until it finishes.
inline void Serve(const Handler& handler, ResponseWriter& w, Request& req) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, handler(w, req), boost::asio::use_future);
  io.run();
  done.get();
}

}  // namespace quarvel::http::test_support
