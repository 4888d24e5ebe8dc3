// The append-only journal behind `--state`: every change of the store is a JSON line, and a write is
// acknowledged only once its line is on disk. The journal's own thread writes and syncs; every writer
// that asks while a sync is under way is served by the next one (group commit), and no I/O thread waits
// on the disk. Now and then the journal is folded into the snapshot and emptied (Compact).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/result.h"
#include "lib/core/thread_annotations.h"
#include "tools/kubesim/apiserver/status.h"

namespace quarvel::tools::kubesim {

class Journal final {
 public:
  // Opens (creating) the journal for appending.
  static Result<std::unique_ptr<Journal>> Open(const std::string& path);
  // The entries of a journal file; a torn last line (a crash in the middle of a write) is dropped.
  static Result<std::vector<json>> Read(const std::string& path);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Queues a line; cheap, never blocks on the disk (called under the store's lock).
  void Append(const json& entry);
  // Calls `done` on the journal's own thread once everything appended before the call is on disk (or
  // the write failed). Requests that arrive while a sync is under way share the next one.
  void SyncAsync(std::function<void(Error)> done);
  // Writes and syncs a line at once, past the queue (version reservations, under the store's lock).
  Error AppendDurable(const json& entry);
  // Syncs what is queued, then calls `write_snapshot` (which must make the state durable elsewhere)
  // and empties the file. Entries appended meanwhile stay queued for the next sync.
  Error Compact(const std::function<Error()>& write_snapshot);

 private:
  Journal(int fd, std::string path);
  Error FlushLocked() REQUIRES(io_mu_);
  void SyncLoop();

  const int fd_;
  const std::string path_;
  Mutex queue_mu_;
  std::string queue_ GUARDED_BY(queue_mu_);
  uint64_t appended_ GUARDED_BY(queue_mu_) = 0;  // lines appended so far
  Mutex io_mu_;                                  // one writer of the file at a time
  uint64_t durable_ GUARDED_BY(io_mu_) = 0;      // lines on disk
  Mutex direct_mu_;                              // AppendDurable

  Mutex waiters_mu_;
  CondVar waiters_cv_;
  std::vector<std::function<void(Error)>> waiters_ GUARDED_BY(waiters_mu_);
  bool stopping_ GUARDED_BY(waiters_mu_) = false;
  std::thread syncer_;
};

// Writes a file as a whole or not at all, and durably: a temporary file, synced, renamed over the target,
// and the directory synced.
Error WriteFileDurably(const std::string& path, std::string_view data);

}  // namespace quarvel::tools::kubesim
