// Where encoded log entries go.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/thread_annotations.h"

namespace quarvel::log {

class Sink {
 public:
  virtual ~Sink() = default;
  // Takes one whole entry (one or more lines, ending in a newline). Called from many threads at once.
  virtual void Write(std::string_view entry) = 0;
  // Pushes out anything held back; called before the process ends on a fatal entry.
  virtual void Sync() {}
};
using SinkPtr = std::shared_ptr<Sink>;

// Writes each entry to `fd` (not owned) with one write(2) call, more only when the kernel takes part of it.
// No lock: entries of concurrent callers do not interleave as long as the kernel writes each whole (always
// for regular files opened for appending, and up to PIPE_BUF bytes on pipes). Failures are reported on
// standard error.
SinkPtr FdSink(int fd);
// `FdSink(2)`.
SinkPtr StderrSink();

// Keeps every entry in memory, for tests that read what was logged.
class MemorySink final : public Sink {
 public:
  void Write(std::string_view entry) override;
  // The entries in the order they were written.
  std::vector<std::string> Entries() const;
  void Clear();

 private:
  mutable Mutex mu_;
  std::vector<std::string> entries_ GUARDED_BY(mu_);
};

}  // namespace quarvel::log
