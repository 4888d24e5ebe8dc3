/*
 * Turns SIGINT and SIGTERM into ordinary calls on a dedicated thread. The constructor blocks both
 * signals, opens a signalfd to receive them and an eventfd to stop, and starts a thread that polls
 * the two; the destructor writes to the eventfd and joins. The callbacks run on that thread, one
 * at a time.
 */
#include "cmd/quarvel-bundle/signal_handler.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>

namespace quarvel::bundle {
namespace {

// One set serves both the mask and the signalfd, which must agree: a signal left unblocked would
// take its default action instead of being read.
sigset_t ShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

struct SignalHandler::State {
  int signal_fd = -1;
  // Written by the destructor to wake the thread; a signalfd alone cannot be interrupted portably.
  int stop_fd = -1;
  std::thread thread;
};

void SignalHandler::BlockShutdownSignals() {
  const sigset_t set = ShutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalHandler::SignalHandler(std::function<void()> on_first, std::function<void()> on_second)
    : state_(std::make_unique<State>()) {
  BlockShutdownSignals();
  const sigset_t set = ShutdownSignals();
  state_->signal_fd = signalfd(-1, &set, SFD_CLOEXEC);
  state_->stop_fd = eventfd(0, EFD_CLOEXEC);
  if (state_->signal_fd < 0 || state_->stop_fd < 0) {
    // Saved because close may overwrite errno before the exception is built.
    const int err = errno;
    if (state_->signal_fd >= 0) close(state_->signal_fd);
    if (state_->stop_fd >= 0) close(state_->stop_fd);
    errno = err;
    throw std::system_error(errno, std::generic_category(), "signal handler");
  }
  state_->thread =
      std::thread([state = state_.get(), on_first = std::move(on_first), on_second = std::move(on_second)] {
        int seen = 0;
        for (;;) {
          pollfd fds[2] = {{state->signal_fd, POLLIN, 0}, {state->stop_fd, POLLIN, 0}};
          if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
          }
          // Stopping comes first, so a signal that is ready at the same moment stays unread.
          if (fds[1].revents != 0) return;
          signalfd_siginfo info;
          if (read(state->signal_fd, &info, sizeof(info)) != static_cast<ssize_t>(sizeof(info))) continue;
          // Every signal after the first calls `on_second`, though identical signals still pending
          // merge into one.
          if (seen++ == 0) {
            on_first();
          } else {
            on_second();
          }
        }
      });
}

SignalHandler::~SignalHandler() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(state_->stop_fd, &one, sizeof(one));
  // Joining must precede the closes and the release of `state_`, since the thread uses both
  // descriptors through a raw pointer.
  state_->thread.join();
  close(state_->signal_fd);
  close(state_->stop_fd);
}

}  // namespace quarvel::bundle
