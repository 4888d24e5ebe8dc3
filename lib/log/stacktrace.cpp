#include "lib/log/stacktrace.h"

// The library variant selected in CMake (libbacktrace-based) reads function names and source lines from
// the debug information itself, without starting other programs (the helper below is a fork of this one).
#define BOOST_STACKTRACE_LINK
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "lib/core/thread_annotations.h"

namespace quarvel::log::internal {
namespace {

constexpr size_t kMaxFrames = 64;

// How long the helper process outlives the last stack it answered. Entries with stacks tend to come in
// bursts (one failure reported at several levels, a rebuild that meets several broken triggers), and each
// new helper loads the debug information again.
std::atomic<int64_t> helper_idle_ms{5000};

bool IsLoggerFrame(std::string_view name) {
  // Names of template instances start with their return type.
  if (name.starts_with("void ")) name.remove_prefix(5);
  for (std::string_view prefix :
       {"boost::stacktrace::", "quarvel::log::internal::", "quarvel::log::Logger::"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// The frames' text, innermost first.
std::string FramesText(std::span<void* const> addresses) {
  std::string out;
  bool leading = true;
  for (void* address : addresses) {
    const boost::stacktrace::frame frame(address);
    std::string name = frame.name();
    if (leading && IsLoggerFrame(name)) continue;
    leading = false;
    if (!out.empty()) out += '\n';
    if (name.empty()) {
      char addr[2 + 16 + 1];
      std::snprintf(addr, sizeof(addr), "%p", frame.address());
      out += addr;
    } else {
      out += name;
    }
    std::string file = frame.source_file();
    if (!file.empty()) {
      out += "\n\t";
      out += file;
      out += ':';
      out += std::to_string(frame.source_line());
    }
    // What lies below main is the C runtime's start-up.
    if (name == "main") break;
  }
  return out;
}

bool ReadAll(int fd, void* data, size_t size, std::chrono::steady_clock::time_point deadline) {
  auto* at = static_cast<char*>(data);
  while (size > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    const ssize_t n = read(fd, at, size);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = send(fd, at, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The library keeps its symbolizer state (the executable's debug information, tens of MiB) until the
// process ends and has no way to free it. A process that logs one error entry would carry that for good;
// so the text is made in a helper process, a fork of this one (same code at the same addresses), which
// loads the state, answers stacks while they come and is ended once none came for a while.
//
// Used by the symbolizer thread alone.
class HelperProcess {
 public:
  // The frames' text; nullopt when no helper could make it.
  std::optional<std::string> Symbolize(std::span<void* const> addresses) {
    if (pid_ < 0 && !Start()) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + kAnswerWithin;
    const auto count = static_cast<uint32_t>(addresses.size());
    uint64_t size = 0;
    std::string text;
    bool ok = WriteAll(fd_, &count, sizeof(count)) &&
              WriteAll(fd_, addresses.data(), addresses.size() * sizeof(void*)) &&
              ReadAll(fd_, &size, sizeof(size), deadline) && size <= kMaxText;
    if (ok) {
      text.resize(size);
      ok = ReadAll(fd_, text.data(), text.size(), deadline);
    }
    if (!ok) {
      Stop();
      return std::nullopt;
    }
    return text;
  }

  bool running() const { return pid_ >= 0; }

  // Ends the helper, with its state.
  void Stop() {
    if (pid_ < 0) return;
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    close(fd_);
    pid_ = -1;
    fd_ = -1;
  }

  // In the child of a fork: the helper is the parent's, not ours to use or end.
  void ForgetInChild() {
    if (fd_ >= 0) close(fd_);
    pid_ = -1;
    fd_ = -1;
  }

 private:
  // A first answer loads the debug information: a fraction of a second, longer under sanitizers.
  static constexpr std::chrono::seconds kAnswerWithin{60};
  static constexpr uint64_t kMaxText = uint64_t{1} << 24;

  bool Start() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) {
      close(fds[0]);
      close(fds[1]);
      return false;
    }
    if (pid == 0) Serve(fds[1]);
    close(fds[1]);
    pid_ = pid;
    fd_ = fds[0];
    return true;
  }

  // The helper: a copy of this process with this thread alone (every signal blocked, as here). It keeps no
  // other descriptor, so that it holds no listening socket or pipe of the process open.
  [[noreturn]] static void Serve(int fd) {
    // Nor the process's standard streams: whoever reads them to their end does not wait for the helper.
    if (const int null = open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
      for (int std_fd = 0; std_fd <= 2; ++std_fd) {
        if (std_fd != fd) dup2(null, std_fd);
      }
      if (null > 2 && null != fd) close(null);
    }
    if (fd > 3) close_range(3, static_cast<unsigned>(fd) - 1, 0);
    close_range(static_cast<unsigned>(fd) + 1, ~0U, 0);
    for (;;) {
      uint32_t count = 0;
      void* addresses[kMaxFrames];
      const auto no_deadline = std::chrono::steady_clock::time_point::max();
      if (!ReadAll(fd, &count, sizeof(count), no_deadline) || count > kMaxFrames ||
          !ReadAll(fd, addresses, count * sizeof(void*), no_deadline)) {
        _exit(0);
      }
      const std::string text = FramesText(std::span<void* const>(addresses, count));
      const uint64_t size = text.size();
      if (!WriteAll(fd, &size, sizeof(size)) || !WriteAll(fd, text.data(), text.size())) _exit(0);
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
};

// Stacks are captured where they are logged (addresses only, which is cheap) and turned into text on one
// thread of the process, started on first use, which hands them to the helper process.
class Symbolizer {
 public:
  // Never destroyed, and its thread is never joined: entries may be logged during static destruction.
  static Symbolizer& Get() {
    static Symbolizer* const instance = new Symbolizer();
    return *instance;
  }

  std::string Run(std::span<void* const> addresses) EXCLUDES(mu_) {
    Request request{.addresses = addresses};
    MutexLock lock(mu_);
    if (!StartLocked()) {
      lock.Unlock();
      return FramesText(addresses);
    }
    queue_.push_back(&request);
    wake_->NotifyOne();
    while (!request.done) done_->Wait(lock);
    return std::move(request.text);
  }

 private:
  struct Request {
    std::span<void* const> addresses;
    std::string text;  // written before `done` is set, under mu_
    bool done = false;
  };

  Symbolizer() { pthread_atfork(&PrepareFork, &AfterForkInParent, &AfterForkInChild); }

  // False when no thread can be started: then the caller symbolizes on its own thread, as it would have to
  // anyway for its entry to be written.
  bool StartLocked() REQUIRES(mu_) {
    if (running_) return true;
    // The thread takes no signals: a process that reads its signals with sigwait blocks them in every
    // thread, and the first thread to log might not.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      std::thread([this] { Serve(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return running_;
  }

  void Serve() EXCLUDES(mu_) {
    pthread_setname_np(pthread_self(), "log-symbolizer");
    MutexLock lock(mu_);
    for (;;) {
      while (queue_.empty()) {
        if (!helper_.running()) {
          wake_->Wait(lock);
        } else if (!wake_->WaitFor(lock, std::chrono::milliseconds(helper_idle_ms.load())) &&
                   queue_.empty()) {
          // Not while holding mu_: the fork handlers take it.
          lock.Unlock();
          helper_.Stop();
          lock.Lock();
        }
      }
      Request* request = queue_.front();
      queue_.pop_front();
      lock.Unlock();
      // When no helper can be had, the text is made here, at the cost of keeping the state.
      std::optional<std::string> helped = helper_.Symbolize(request->addresses);
      std::string text = helped ? std::move(*helped) : FramesText(request->addresses);
      lock.Lock();
      request->text = std::move(text);
      request->done = true;
      done_->NotifyAll();
    }
  }

  // A fork copies only the forking thread. Holding mu_ across it leaves the child's state consistent; the
  // child then has no symbolizer thread (the next stack starts one there), no waiting callers (their
  // requests go), and condition variables that still count the parent's waiters, which would never come
  // back: it makes them anew.
  static void PrepareFork() NO_THREAD_SAFETY_ANALYSIS { Get().mu_.Lock(); }
  static void AfterForkInParent() NO_THREAD_SAFETY_ANALYSIS { Get().mu_.Unlock(); }
  static void AfterForkInChild() NO_THREAD_SAFETY_ANALYSIS {
    Symbolizer& self = Get();
    self.running_ = false;
    self.queue_.clear();
    self.helper_.ForgetInChild();
    self.wake_ = new (&self.wake_storage_) CondVar();
    self.done_ = new (&self.done_storage_) CondVar();
    self.mu_.Unlock();
  }

  Mutex mu_;
  bool running_ GUARDED_BY(mu_) = false;
  // Used by the symbolizer thread alone (and reset in the child of a fork, where that thread is gone).
  HelperProcess helper_;
  std::deque<Request*> queue_ GUARDED_BY(mu_);
  // In place, so that the child of a fork can build them again without freeing what the parent's
  // threads left in them.
  alignas(CondVar) unsigned char wake_storage_[sizeof(CondVar)];
  alignas(CondVar) unsigned char done_storage_[sizeof(CondVar)];
  CondVar* wake_ = new (&wake_storage_) CondVar();  // the symbolizer thread waits here for requests
  CondVar* done_ = new (&done_storage_) CondVar();  // callers wait here for their text
};

}  // namespace

void SetSymbolizerHelperIdle(std::chrono::milliseconds idle) { helper_idle_ms.store(idle.count()); }

std::string CurrentStack() {
  // Captured here, so that the frames are this thread's; the logger's own frames are dropped from the text.
  boost::stacktrace::stacktrace trace(0, kMaxFrames);
  std::vector<void*> addresses;
  addresses.reserve(trace.size());
  for (const boost::stacktrace::frame& frame : trace) addresses.push_back(const_cast<void*>(frame.address()));
  return Symbolizer::Get().Run(addresses);
}

}  // namespace quarvel::log::internal
