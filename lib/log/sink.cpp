#include "lib/log/sink.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "lib/core/thread_annotations.h"
#include "lib/core/timefmt.h"

namespace quarvel::log {
namespace {

class FdSinkImpl final : public Sink {
 public:
  explicit FdSinkImpl(int fd) : fd_(fd) {}

  void Write(std::string_view entry) override {
    const char* p = entry.data();
    size_t left = entry.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        ReportFailure(errno);
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

  // Entries reach the kernel with each write; nothing is held back here.
  void Sync() override {}

 private:
  // The logger cannot log its own failures; they go to standard error, which may be the very fd that
  // failed, in which case there is nowhere left to say it.
  static void ReportFailure(int err) {
    std::string text = FormatISO8601Millis(std::chrono::system_clock::now());
    text += " write error: ";
    text += std::strerror(err);
    text += '\n';
    [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  }

  const int fd_;
};

}  // namespace

SinkPtr FdSink(int fd) { return std::make_shared<FdSinkImpl>(fd); }

SinkPtr StderrSink() { return FdSink(STDERR_FILENO); }

void MemorySink::Write(std::string_view entry) {
  MutexLock lock(mu_);
  entries_.emplace_back(entry);
}

std::vector<std::string> MemorySink::Entries() const {
  MutexLock lock(mu_);
  return entries_;
}

void MemorySink::Clear() {
  MutexLock lock(mu_);
  entries_.clear();
}

}  // namespace quarvel::log
