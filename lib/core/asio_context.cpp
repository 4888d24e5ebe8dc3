#include "lib/core/asio_context.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>

#include "lib/core/thread_annotations.h"

namespace quarvel {

namespace {
thread_local const boost::asio::execution_context* one_thread_context = nullptr;
}  // namespace

void MarkOneThreadContext(const boost::asio::execution_context* ctx) { one_thread_context = ctx; }

bool IsSerialExecutor(const boost::asio::any_io_executor& ex) {
  using IoExecutor = boost::asio::io_context::executor_type;
  if (const auto* io = ex.target<IoExecutor>()) {
    return one_thread_context != nullptr && &io->context() == one_thread_context;
  }
  return ex.target<boost::asio::strand<IoExecutor>>() != nullptr ||
         ex.target<boost::asio::strand<boost::asio::any_io_executor>>() != nullptr;
}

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

using WaitStrand = boost::asio::strand<boost::asio::any_io_executor>;

struct WaitState;

// What the clock thread, the thread that ends the context and the coroutine's cancellation slot share
// with a wait. It holds the wait's strand only while the wait is alive and posts to it only under its
// lock, and the wait drops the strand (on the io_context's side: when it completes, or when the
// io_context's shutdown destroys it) before anything of the io_context is destroyed. So a callback the
// clock is still running, or releases late, never touches a strand, an executor or the io_context.
struct WaitLink {
  enum class Event { kNone, kTimePassed, kContextEnded };

  // Notes the event unless another came first, and wakes the wait unless it is over.
  void Wake(Event event);

  Event First() {
    MutexLock lock(mu);
    return first;
  }

  Mutex mu;
  Event first GUARDED_BY(mu) = Event::kNone;
  std::optional<WaitStrand> strand GUARDED_BY(mu);  // set while the wait is alive
  std::weak_ptr<WaitState> state;                   // set before the link is shared
};

// One SleepFor or WaitDone in flight. The waiting itself is an Asio timer that never expires and is
// cancelled when the wait is over, so a pending wait counts as work for the io_context and is destroyed
// with it at shutdown like any other operation. The timer lives on a strand of its own: the clock thread
// and the thread that ends the context only ever post to it. Only the handlers queued on the io_context
// own this state, so it always dies on the io_context's side.
struct WaitState {
  WaitState(const WaitStrand& strand, Context ctx)
      : timer(strand, boost::asio::steady_timer::time_point::max()),
        ctx(std::move(ctx)),
        link(std::make_shared<WaitLink>()) {
    link->strand = strand;
  }
  ~WaitState() { Release(); }

  // The first of: the time passed (no error), the context ended (its error); neither means the
  // coroutine's own cancellation stopped the wait.
  Error Outcome() const {
    switch (link->First()) {
      case WaitLink::Event::kTimePassed:
        return Error();
      case WaitLink::Event::kContextEnded:
        return ctx.Err();
      case WaitLink::Event::kNone:
        break;
    }
    return Canceled();
  }

  // Holds the clock timer and the context registration until Release; released at once when the wait
  // is already over (the wait can end before they are handed over).
  void Keep(TimerPtr t, Registration r) {
    {
      MutexLock lock(link->mu);
      if (!released) {
        clock_timer = std::move(t);
        registration = std::move(r);
        return;
      }
    }
    if (t) t->Stop();
  }

  // Before the result is handed to the coroutine, and when the wait is destroyed unfinished: nothing
  // wakes it any more, and nothing of it is left with the clock or the context.
  void Release() {
    TimerPtr t;
    Registration r;  // dropped unlocked: it waits for a running context callback, which takes link->mu
    std::optional<WaitStrand> s;
    {
      MutexLock lock(link->mu);
      released = true;
      t = std::move(clock_timer);
      r = std::move(registration);
      s = std::move(link->strand);
      link->strand.reset();
    }
    if (t) t->Stop();
  }

  boost::asio::steady_timer timer;  // used on its strand only
  const Context ctx;
  const std::shared_ptr<WaitLink> link;
  bool released GUARDED_BY(link->mu) = false;
  TimerPtr clock_timer GUARDED_BY(link->mu);
  Registration registration GUARDED_BY(link->mu);
};

void WaitLink::Wake(Event event) {
  MutexLock lock(mu);
  if (first == Event::kNone) first = event;
  if (!strand) return;
  boost::asio::post(*strand, [weak = state] {
    if (auto s = weak.lock()) s->timer.cancel();
  });
}

template <typename Handler>
void StartWait(Handler handler, Context ctx, std::optional<Duration> d) {
  auto executor = boost::asio::get_associated_executor(handler);
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  auto state =
      std::make_shared<WaitState>(boost::asio::make_strand(boost::asio::any_io_executor(executor)), ctx);
  // The callbacks below hold the link only: no executor, no strand, no strong hold on the state.
  std::shared_ptr<WaitLink> link = state->link;
  link->state = state;

  auto on_wait = [state, slot, handler = std::move(handler)](boost::system::error_code) mutable {
    if (slot.is_connected()) slot.clear();
    state->Release();
    Error result = state->Outcome();
    state.reset();
    std::move(handler)(std::move(result));
  };
  // The wait is started before anything can post its cancellation, so the strand runs them in that order.
  boost::asio::post(state->timer.get_executor(),
                    [state, on_wait = boost::asio::bind_executor(executor, std::move(on_wait))]() mutable {
                      state->timer.async_wait(std::move(on_wait));
                    });

  // The slot belongs to the coroutine's executor, where this runs and where the emit comes from.
  if (slot.is_connected()) {
    slot.assign([link](boost::asio::cancellation_type) { link->Wake(WaitLink::Event::kNone); });
  }
  TimerPtr clock_timer;
  if (d) clock_timer = ctx.clock()->AfterFunc(*d, [link] { link->Wake(WaitLink::Event::kTimePassed); });
  Registration registration = ctx.OnDone([link] { link->Wake(WaitLink::Event::kContextEnded); });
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
