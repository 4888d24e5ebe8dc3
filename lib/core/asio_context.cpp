#include "lib/core/asio_context.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>

namespace quarvel {

struct ContextCancellation::Shared {
  boost::asio::cancellation_signal signal;
};

ContextCancellation::ContextCancellation(Context ctx, boost::asio::any_io_executor executor)
    : ctx_(std::move(ctx)), executor_(std::move(executor)), shared_(std::make_shared<Shared>()) {
  // Declared last, so it is dropped first: once it is gone no callback can touch this object (the drop
  // waits for one running on another thread).
  registration_ = ctx_.OnDone([this] { PostEmit(); });
}

ContextCancellation::~ContextCancellation() = default;

boost::asio::cancellation_slot ContextCancellation::slot() { return shared_->signal.slot(); }

void ContextCancellation::CancelNextIfDone() {
  if (ctx_.Done()) PostEmit();
}

void ContextCancellation::PostEmit() {
  boost::asio::post(executor_, [weak = std::weak_ptr<Shared>(shared_)] {
    if (auto shared = weak.lock()) shared->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

namespace {

// One SleepFor or WaitDone in flight. The waiting itself is an Asio timer that never expires and is
// cancelled when the wait is over, so a pending wait counts as work for the io_context and is destroyed
// with it at shutdown like any other operation. The timer lives on a strand of its own: the clock thread
// and the thread that ends the context only ever post to it.
struct WaitState {
  WaitState(const boost::asio::any_io_executor& strand, Context ctx)
      : timer(strand, boost::asio::steady_timer::time_point::max()), ctx(std::move(ctx)) {}
  ~WaitState() { Release(); }

  // The first of: the time passed (no error), the context ended (its error).
  void Settle(Error err) {
    std::lock_guard<std::mutex> lock(mu);
    if (!outcome) outcome = std::move(err);
  }
  // Unsettled means the coroutine's own cancellation stopped the wait.
  Error Outcome() {
    std::lock_guard<std::mutex> lock(mu);
    return outcome ? *outcome : Canceled();
  }

  // Holds the clock timer and the context registration until Release; released at once when the wait
  // is already over (the wait can end before they are handed over).
  void Keep(TimerPtr t, Registration r) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!released) {
        clock_timer = std::move(t);
        registration = std::move(r);
        return;
      }
    }
    if (t) t->Stop();
  }
  // Before the result is handed to the coroutine, so that nothing of the wait is left when it resumes.
  void Release() {
    TimerPtr t;
    Registration r;  // dropped outside the lock: it may wait for the context's callback, which locks mu
    {
      std::lock_guard<std::mutex> lock(mu);
      released = true;
      t = std::move(clock_timer);
      r = std::move(registration);
    }
    if (t) t->Stop();
  }

  boost::asio::steady_timer timer;  // used on its strand only
  const Context ctx;
  std::mutex mu;
  std::optional<Error> outcome;  // guarded by mu
  bool released = false;         // guarded by mu
  TimerPtr clock_timer;          // guarded by mu
  Registration registration;     // guarded by mu
};

template <typename Handler>
void StartWait(Handler handler, Context ctx, std::optional<Duration> d) {
  auto executor = boost::asio::get_associated_executor(handler);
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  auto strand = boost::asio::make_strand(executor);
  auto state = std::make_shared<WaitState>(boost::asio::any_io_executor(strand), ctx);
  std::weak_ptr<WaitState> weak = state;
  auto wake = [weak, strand] {
    boost::asio::post(strand, [weak] {
      if (auto s = weak.lock()) s->timer.cancel();
    });
  };

  auto on_wait = [state, slot, handler = std::move(handler)](boost::system::error_code) mutable {
    if (slot.is_connected()) slot.clear();
    state->Release();
    Error result = state->Outcome();
    state.reset();
    std::move(handler)(std::move(result));
  };
  // The wait is started before anything can post its cancellation, so the strand runs them in that order.
  boost::asio::post(strand,
                    [state, on_wait = boost::asio::bind_executor(executor, std::move(on_wait))]() mutable {
                      state->timer.async_wait(std::move(on_wait));
                    });

  // The slot belongs to the coroutine's executor, where this runs and where the emit comes from.
  if (slot.is_connected()) slot.assign([wake](boost::asio::cancellation_type) { wake(); });
  TimerPtr clock_timer;
  if (d) {
    clock_timer = ctx.clock()->AfterFunc(*d, [weak, wake] {
      if (auto s = weak.lock()) s->Settle(Error());
      wake();
    });
  }
  Registration registration = ctx.OnDone([weak, wake] {
    if (auto s = weak.lock()) s->Settle(s->ctx.Err());
    wake();
  });
  state->Keep(std::move(clock_timer), std::move(registration));
}

boost::asio::awaitable<Error> Wait(Context ctx, std::optional<Duration> d) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Error)>(
      [](auto handler, Context ctx, std::optional<Duration> d) {
        StartWait(std::move(handler), std::move(ctx), d);
      },
      boost::asio::use_awaitable, std::move(ctx), d);
}

}  // namespace

boost::asio::awaitable<Error> SleepFor(Context ctx, Duration d) {
  if (ctx.Done()) co_return ctx.Err();
  if (d <= Duration::zero()) co_return Error();
  co_return co_await Wait(std::move(ctx), d);
}

boost::asio::awaitable<Error> WaitDone(Context ctx) {
  if (ctx.Done()) co_return ctx.Err();
  co_return co_await Wait(std::move(ctx), std::nullopt);
}

}  // namespace quarvel
