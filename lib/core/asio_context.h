// Context on Asio: a context that ends aborts the operation a coroutine is waiting on, at once.
//
//   ContextCancellation cancellation(ctx, co_await boost::asio::this_coro::executor);
//   auto [ec, n] = co_await socket.async_read_some(buffer, BindContext(cancellation,
//   as_tuple(use_awaitable)));
//   // ec == boost::asio::error::operation_aborted once ctx has ended
//
// Binding a whole coroutine works the same way: co_spawn(strand, Task(), BindContext(cancellation, detached))
// makes every operation it awaits with use_awaitable see the cancellation.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <memory>
#include <utility>

#include "lib/core/context.h"

namespace quarvel {

// Emits a terminal cancellation on its slot when the context ends, from whichever thread ends it.
//
// Asio's cancellation slots are not thread-safe, so the emit is posted to `executor`, which must be where
// the bound operations complete and must not run two handlers at once: the coroutine's own executor when
// the coroutine runs on a strand or on an io_context with one thread. Create, use and destroy it there.
// One bound operation at a time (a slot holds one handler); bind the next one when the previous is done.
class ContextCancellation final {
 public:
  ContextCancellation(Context ctx, boost::asio::any_io_executor executor);
  ~ContextCancellation();
  ContextCancellation(const ContextCancellation&) = delete;
  ContextCancellation& operator=(const ContextCancellation&) = delete;

  const Context& context() const { return ctx_; }
  boost::asio::cancellation_slot slot();

  // For an operation about to start: when the context has already ended, emits once more after the
  // current handler returns, i.e. once the operation is in place. BindContext calls it.
  void CancelNextIfDone();

 private:
  struct Shared;
  void PostEmit();

  Context ctx_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<Shared> shared_;
  Registration registration_;
};

// `token` with the cancellation's slot bound: the operation ends with operation_aborted when the context
// ends, including when it had ended before the operation started.
template <typename CompletionToken>
auto BindContext(ContextCancellation& cancellation, CompletionToken&& token) {
  cancellation.CancelNextIfDone();
  return boost::asio::bind_cancellation_slot(cancellation.slot(), std::forward<CompletionToken>(token));
}

// True when `ex` never runs two handlers at once: a strand, or the executor of an io_context that one thread
// runs (an IoPool per-thread context, asked about from that thread). Work bound to such an executor needs
// no strand of its own.
bool IsSerialExecutor(const boost::asio::any_io_executor& ex);

// Marks the io_context the calling thread runs, and no other thread does, for IsSerialExecutor (null
// clears the mark). IoPool calls it for its per-thread contexts.
void MarkOneThreadContext(const boost::asio::execution_context* ctx);

// Waits `d` on the context's clock (a FakeClock drives it). No error when the time passed; `ctx.Err()` when
// the context ended first (at once when it already had); `Canceled()` when the coroutine's own Asio
// cancellation stopped the wait.
boost::asio::awaitable<Error> SleepFor(Context ctx, Duration d);

// Waits until the context ends and returns `ctx.Err()`; `Canceled()` when the coroutine's own Asio
// cancellation stopped the wait.
boost::asio::awaitable<Error> WaitDone(Context ctx);

}  // namespace quarvel
