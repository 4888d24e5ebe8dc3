// Shutdown signals. SIGINT and SIGTERM are blocked in every thread and taken by one thread of their own,
// so no other thread is interrupted by them and the reaction runs as ordinary code, not in a signal
// handler: the first signal starts the orderly shutdown, a second one ends the process at once.
#pragma once

#include <functional>
#include <memory>

namespace quarvel::bundle {

class SignalHandler final {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread; threads started afterwards inherit the mask. Call it
  // before the process starts any thread. A signal that arrives between this call and the handler's start
  // waits for the handler instead of killing the process.
  static void BlockShutdownSignals();

  // Starts the thread. `on_first` runs once, on the first signal; `on_second` on the next one.
  SignalHandler(std::function<void()> on_first, std::function<void()> on_second);
  // Stops and joins the thread; signals arriving later stay blocked and pending.
  ~SignalHandler();
  SignalHandler(const SignalHandler&) = delete;
  SignalHandler& operator=(const SignalHandler&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quarvel::bundle
