#include "tools/kubesim/apiserver/journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quarvel::tools::kubesim {
namespace {

Error SysError(std::string_view what, const std::string& path) {
  return Errorf("{} {}: {}", what, path, std::strerror(errno));
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path);
    }
    data.remove_prefix(size_t(n));
  }
  return {};
}

}  // namespace

Error WriteFileDurably(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open", tmp);
  Error err = WriteAll(fd, data, tmp);
  if (!err && ::fsync(fd) != 0) err = SysError("sync", tmp);
  ::close(fd);
  if (err) return err;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return SysError("rename", tmp);
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return SysError("open", dir);
  const int rc = ::fsync(dfd);
  ::close(dfd);
  if (rc != 0) return SysError("sync", dir);
  return {};
}

Result<std::unique_ptr<Journal>> Journal::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open", path);
  return std::unique_ptr<Journal>(new Journal(fd, path));
}

Result<std::vector<json>> Journal::Read(const std::string& path) {
  std::vector<json> out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;  // no journal yet
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded()) {
      if (in.peek() == std::char_traits<char>::eof()) break;  // torn by a crash: never acknowledged
      return Errorf("journal {}: malformed line", path);
    }
    out.push_back(std::move(j));
  }
  return out;
}

Journal::Journal(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
  syncer_ = std::thread([this] { SyncLoop(); });
}

Journal::~Journal() {
  {
    MutexLock lock(waiters_mu_);
    stopping_ = true;
  }
  waiters_cv_.NotifyAll();
  syncer_.join();
  ::close(fd_);
}

void Journal::SyncAsync(std::function<void(Error)> done) {
  {
    MutexLock lock(waiters_mu_);
    waiters_.push_back(std::move(done));
  }
  waiters_cv_.NotifyOne();
}

void Journal::SyncLoop() {
  MutexLock lock(waiters_mu_);
  for (;;) {
    while (!stopping_ && waiters_.empty()) waiters_cv_.Wait(lock);
    if (waiters_.empty()) break;  // stopping, nobody waiting
    std::vector<std::function<void(Error)>> batch;
    batch.swap(waiters_);
    lock.Unlock();
    // Everything the waiters appended before asking is queued by now: one flush covers them all.
    Error err;
    {
      MutexLock io(io_mu_);
      err = FlushLocked();
    }
    for (auto& done : batch) done(err);
    lock.Lock();
  }
}

void Journal::Append(const json& entry) {
  std::string line = entry.dump();
  line += '\n';
  MutexLock lock(queue_mu_);
  queue_ += line;
  ++appended_;
}

Error Journal::FlushLocked() {
  std::string batch;
  uint64_t upto;
  {
    MutexLock lock(queue_mu_);
    batch.swap(queue_);
    upto = appended_;
  }
  if (upto == durable_) return {};
  if (Error e = WriteAll(fd_, batch, path_)) return e;
  if (::fdatasync(fd_) != 0) return SysError("sync", path_);
  durable_ = upto;
  return {};
}

Error Journal::AppendDurable(const json& entry) {
  // Written around the queue: the caller holds the store's lock, which a compaction in progress (holding
  // io_mu_) may be waiting for. An O_APPEND write of one line does not interleave with a batch; a
  // compaction that truncates it away has the reservation in its snapshot, taken under that lock.
  std::string line = entry.dump();
  line += '\n';
  MutexLock lock(direct_mu_);
  if (Error e = WriteAll(fd_, line, path_)) return e;
  if (::fdatasync(fd_) != 0) return SysError("sync", path_);
  return {};
}

Error Journal::Compact(const std::function<Error()>& write_snapshot) {
  MutexLock io(io_mu_);
  if (Error e = FlushLocked()) return e;
  if (Error e = write_snapshot()) return e;
  // Everything in the file is in the snapshot now (lines queued meanwhile are not in the file yet).
  if (::ftruncate(fd_, 0) != 0) return SysError("truncate", path_);
  if (::fdatasync(fd_) != 0) return SysError("sync", path_);
  return {};
}

}  // namespace quarvel::tools::kubesim
