#include "lib/log/stacktrace.h"

// The library variant selected in CMake (libbacktrace-based) reads function names and source lines from
// the debug information in-process, without starting helper programs.
#define BOOST_STACKTRACE_LINK
#include <pthread.h>

#include <boost/stacktrace.hpp>
#include <csignal>
#include <cstdio>
#include <deque>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/core/thread_annotations.h"

namespace quarvel::log::internal {
namespace {

constexpr size_t kMaxFrames = 64;

bool IsLoggerFrame(std::string_view name) {
  // Names of template instances start with their return type.
  if (name.starts_with("void ")) name.remove_prefix(5);
  for (std::string_view prefix :
       {"boost::stacktrace::", "quarvel::log::internal::", "quarvel::log::Logger::"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

std::string Symbolize(const boost::stacktrace::stacktrace& trace) {
  std::string out;
  bool leading = true;
  for (const boost::stacktrace::frame& frame : trace) {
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

// The library keeps its symbolizer state in a thread_local and never frees it, and each state loads the
// executable's debug information: tens of MiB per thread that ever symbolized a stack. So stacks are
// captured where they are logged (addresses only, which is cheap) and turned into text on one thread of the
// process, started on first use, whose state is then the only one.
class Symbolizer {
 public:
  // Never destroyed, and its thread is never joined: entries may be logged during static destruction.
  static Symbolizer& Get() {
    static Symbolizer* const instance = new Symbolizer();
    return *instance;
  }

  std::string Run(const boost::stacktrace::stacktrace& trace) EXCLUDES(mu_) {
    Request request{.trace = &trace};
    MutexLock lock(mu_);
    if (!StartLocked()) {
      lock.Unlock();
      return Symbolize(trace);
    }
    queue_.push_back(&request);
    wake_->NotifyOne();
    while (!request.done) done_->Wait(lock);
    return std::move(request.text);
  }

 private:
  struct Request {
    const boost::stacktrace::stacktrace* trace;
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
      while (queue_.empty()) wake_->Wait(lock);
      Request* request = queue_.front();
      queue_.pop_front();
      lock.Unlock();
      std::string text = Symbolize(*request->trace);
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
    self.wake_ = new (&self.wake_storage_) CondVar();
    self.done_ = new (&self.done_storage_) CondVar();
    self.mu_.Unlock();
  }

  Mutex mu_;
  bool running_ GUARDED_BY(mu_) = false;
  std::deque<Request*> queue_ GUARDED_BY(mu_);
  // In place, so that the child of a fork can build them again without freeing what the parent's
  // threads left in them.
  alignas(CondVar) unsigned char wake_storage_[sizeof(CondVar)];
  alignas(CondVar) unsigned char done_storage_[sizeof(CondVar)];
  CondVar* wake_ = new (&wake_storage_) CondVar();  // the symbolizer thread waits here for requests
  CondVar* done_ = new (&done_storage_) CondVar();  // callers wait here for their text
};

}  // namespace

std::string CurrentStack() {
  // Captured here, so that the frames are this thread's; the logger's own frames are dropped from the text.
  boost::stacktrace::stacktrace trace(0, kMaxFrames);
  return Symbolizer::Get().Run(trace);
}

}  // namespace quarvel::log::internal
