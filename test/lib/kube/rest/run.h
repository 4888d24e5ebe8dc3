// Runs a coroutine to its end on a private io_context thread (tests only).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace quarvel::kube::testing {

class IoThread {
 public:
  IoThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts `aw`; the future holds its result.
  template <typename T>
  std::future<T> Start(boost::asio::awaitable<T> aw) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(
        io_,
        [](boost::asio::awaitable<T> aw, std::shared_ptr<std::promise<T>> p) -> boost::asio::awaitable<void> {
          p->set_value(co_await std::move(aw));
        }(std::move(aw), promise),
        boost::asio::detached);
    return future;
  }
  // Start(aw) and its result; a test that would hang aborts after ten seconds.
  template <typename T>
  T Run(boost::asio::awaitable<T> aw) {
    auto f = Start(std::move(aw));
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish";
      std::abort();
    }
    return f.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace quarvel::kube::testing
