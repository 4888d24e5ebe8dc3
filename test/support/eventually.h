// Polling helpers for tests that wait on work other threads do.
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <thread>

namespace quarvel::test_support {

// Blocks until `pred` holds or `limit` passes.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(2)) {
  using namespace std::chrono_literals;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// True once `f` has its value, waiting at most `within`.
template <typename T>
bool Ready(const std::future<T>& f, std::chrono::milliseconds within = std::chrono::seconds(10)) {
  return f.wait_for(within) == std::future_status::ready;
}

// A latch coroutines wait on (polling keeps it free of executor affinity).
class Gate {
 public:
  void Open() { open_ = true; }
  bool IsOpen() const { return open_; }
  boost::asio::awaitable<void> Wait() {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    while (!open_) {
      t.expires_after(std::chrono::milliseconds(2));
      co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

 private:
  std::atomic<bool> open_{false};
};

}  // namespace quarvel::test_support
