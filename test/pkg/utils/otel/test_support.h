// Pieces shared by the tracing tests: a clean OTEL_* environment, captured log entries, the process-wide
// tracer globals reset after each test, and ways to run handlers and round trips without a socket.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/http/message.h"
#include "lib/http/transport.h"
#include "lib/log/logger.h"
#include "lib/log/sink.h"
#include "lib/otel/propagator.h"
#include "lib/otel/tracer.h"

namespace quarvel::utils::otel::testing {

namespace asio = boost::asio;

// Unsets every OTEL_* variable for the test's duration and puts the original environment back afterwards.
class OtelEnv {
 public:
  OtelEnv() {
    for (char** e = ::environ; *e != nullptr; ++e) {
      std::string entry(*e);
      if (!entry.starts_with("OTEL_")) continue;
      size_t eq = entry.find('=');
      if (eq == std::string::npos) continue;
      saved_.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    for (const auto& [name, value] : saved_) ::unsetenv(name.c_str());
  }
  ~OtelEnv() {
    for (const std::string& name : touched_) ::unsetenv(name.c_str());
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  OtelEnv(const OtelEnv&) = delete;
  OtelEnv& operator=(const OtelEnv&) = delete;

  void Set(const std::string& name, const std::string& value) {
    touched_.push_back(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) { ::unsetenv(name.c_str()); }

 private:
  std::map<std::string, std::string> saved_;
  std::vector<std::string> touched_;
};

// A JSON logger writing into memory.
class LogCapture {
 public:
  log::Logger logger() const {
    log::Config config = log::ProductionConfig();
    config.sampling.reset();
    config.sink = sink_;
    return log::New(std::move(config));
  }
  std::vector<nlohmann::json> Entries() const {
    std::vector<nlohmann::json> out;
    for (const std::string& e : sink_->Entries()) out.push_back(nlohmann::json::parse(e));
    return out;
  }
  // Entries with the given message.
  std::vector<nlohmann::json> WithMessage(std::string_view msg) const {
    std::vector<nlohmann::json> out;
    for (nlohmann::json& e : Entries()) {
      if (e.value("msg", "") == msg) out.push_back(std::move(e));
    }
    return out;
  }

 private:
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
};

// Uninstalls whatever provider and propagator a test installed.
class TracingGlobals : public ::testing::Test {
 protected:
  void TearDown() override {
    quarvel::otel::SetTracerProvider(nullptr);
    quarvel::otel::SetTextMapPropagator(nullptr);
  }
};

// Runs a coroutine to its end on a private io_context.
inline void RunCoroutine(asio::awaitable<void> aw) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  done.get();
}
template <typename T>
T RunCoroutine(asio::awaitable<T> aw) {
  std::optional<T> out;
  RunCoroutine([](asio::awaitable<T> aw, std::optional<T>& out) -> asio::awaitable<void> {
    out.emplace(co_await std::move(aw));
  }(std::move(aw), out));
  return std::move(*out);
}

// Keeps what a handler answered.
class TestWriter final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers; }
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

  http::Headers headers;
  int status = 0;
  std::string body;
};

inline void Serve(const http::Handler& handler, http::ResponseWriter& w, http::Request& req) {
  RunCoroutine([&]() -> asio::awaitable<void> { co_await handler(w, req); }());
}

// Answers every request with `status` and `body` (or fails with `error`), keeping the headers it was sent.
class FakeRoundTripper final : public http::RoundTripper {
 public:
  int status = 200;
  std::string body;
  Error error;
  std::vector<http::Headers> seen;

  asio::awaitable<Result<http::Response>> RoundTrip(http::Request& req) override {
    seen.push_back(req.headers);
    if (error) co_return error;
    http::Response resp;
    resp.status = status;
    if (!body.empty()) resp.body = http::Body::FromString(body);
    co_return resp;
  }
};

}  // namespace quarvel::utils::otel::testing
