// Running a coroutine to its end from a plain thread (informer handlers, start-up tasks).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <utility>

namespace quarvel::executor::executortype {

// Runs `aw` on `executor` and blocks the calling thread until it returns; never call it from a thread
// that runs `executor`. T must be default-constructible (co_spawn's future needs it).
template <typename T>
T RunBlocking(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> aw) {
  return boost::asio::co_spawn(executor, std::move(aw), boost::asio::use_future).get();
}

}  // namespace quarvel::executor::executortype
