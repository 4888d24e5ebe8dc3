/*
 * Creates a uniquely placed, empty dump file and hands back its path with an open stream. The
 * directory is made first, then the file inside it by a raw open that sets its mode and
 * exclusivity, and last the stream, which has no such flags, reopens it by path.
 */
#include "pkg/executor/util/dump_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quarvel::executor::util {

Result<DumpFile> CreateDumpFile(const log::Logger& logger, const Clock& clock) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  logger.Info("creating dump file", log::String("dump_path", base));
  std::string templ = base + "/quarvel-dump-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy; templ keeps
  // the pattern for the error text.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    return New(fmt::format("mkdtemp {}: {}", templ, std::strerror(errno)));
  }
  const std::string dir(buf.data());
  // The time comes from the caller's clock, so a fixed clock gives a predictable file name inside
  // the random directory.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  DumpFile file;
  file.path = fmt::format("{}/{}-{}.txt", dir, "quarvel-dump", secs);
  const int fd = ::open(file.path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return New(fmt::format("open {}: {}", file.path, std::strerror(errno)));
  ::close(fd);
  // The directory is ours alone (0700), so reopening the file we just made cannot be redirected.
  file.out = std::make_unique<std::ofstream>(file.path, std::ios::out | std::ios::trunc);
  if (!*file.out) return New(fmt::format("open {}: cannot write", file.path));
  return file;
}

}  // namespace quarvel::executor::util
