// Coroutine tasks in a group: a coroutine is counted from the moment it is added until its frame is gone
// (it returned, threw, or was destroyed with its io_context), without a thread of its own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <utility>

#include "lib/core/context.h"
#include "pkg/utils/manager/manager.h"

namespace quarvel::utils::manager {

namespace internal {
// The token lives in the coroutine frame, so the count drops when the frame is destroyed.
template <typename F>
boost::asio::awaitable<void> RunCounted([[maybe_unused]] TaskToken token, Context ctx, F fn) {
  co_await fn(ctx);
}
}  // namespace internal

// Counts one more task, then starts the coroutine `fn(ctx)` (returning `boost::asio::awaitable<void>`) on
// `executor`. Returns at once. An exception that escapes the coroutine is rethrown on the thread running
// the executor, like a failing thread task it ends the process.
template <typename Executor, typename F>
void AddCoroutine(Interface& group, const Context& ctx, const Executor& executor, F fn) {
  boost::asio::co_spawn(executor, internal::RunCounted(group.Track(), ctx, std::move(fn)),
                        [](std::exception_ptr e) {
                          if (e) std::rethrow_exception(e);
                        });
}

}  // namespace quarvel::utils::manager
