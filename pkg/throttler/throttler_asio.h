// The throttler for coroutines: waiting for a key's lock suspends the coroutine instead of blocking its
// thread, so an I/O thread keeps serving other requests meanwhile.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "lib/core/error.h"
#include "pkg/throttler/throttler.h"

namespace quarvel::throttler {

namespace internal {
template <typename A>
struct AwaitableValue;
template <typename T, typename Executor>
struct AwaitableValue<boost::asio::awaitable<T, Executor>> {
  using type = T;
};
}  // namespace internal

// Completes with no error once `lock` is released, or with `WaitTimeoutError()` once its expiry has passed,
// on the completion handler's executor (a coroutine resumes on its own executor). The executor is kept
// busy meanwhile, so an io_context does not run out of work under a waiting coroutine.
template <typename CompletionToken>
auto AsyncWait(Throttler& throttler, Throttler::LockPtr lock, CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, void(Error)>(
      [&throttler](auto handler, Throttler::LockPtr waited) {
        auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                            boost::asio::execution::outstanding_work.tracked);
        // std::function needs a copyable target; the handler is move-only.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        throttler.WaitAsync(waited, [shared, executor](Error err) {
          boost::asio::post(executor, [shared, err = std::move(err)]() mutable { std::move (*shared)(err); });
        });
      },
      token, std::move(lock));
}

// `Throttler::RunOnce` for a coroutine callback: `callback(first)` returns
// `boost::asio::awaitable<R>` where R is a `Result<T>` or an `Error`. The lock is released on every way
// out, a thrown exception or a destroyed coroutine frame included.
template <typename F>
auto RunOnceAsync(ThrottlerPtr throttler, std::string key, F callback)
    -> boost::asio::awaitable<typename internal::AwaitableValue<std::invoke_result_t<F&, bool>>::type> {
  using R = typename internal::AwaitableValue<std::invoke_result_t<F&, bool>>::type;
  static_assert(std::is_constructible_v<R, Error>, "the callback returns a Result<T> or an Error");
  Throttler::Ticket ticket = throttler->Acquire(key);
  if (!ticket.first) {
    Error err = co_await AsyncWait(*throttler, ticket.lock, boost::asio::use_awaitable);
    if (err) co_return R(std::move(err));
  }
  Throttler::Releaser releaser(*throttler, key, ticket.lock);
  co_return co_await callback(ticket.first);
}

}  // namespace quarvel::throttler
