#include "lib/http/hosts_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "lib/core/strconv.h"

namespace quarvel::http {

namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The file's identity and version as stat() tells them: a rewrite in place changes the size or the
// modification time, a replacement by rename() the inode.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  int64_t mtime_ns = -1;
  bool operator==(const Stamp&) const = default;
};

Stamp StampOf(const struct stat& st) {
  return Stamp{st.st_dev, st.st_ino, st.st_size,
               int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

using Names = std::unordered_map<std::string, boost::asio::ip::address>;

Names Parse(std::string_view text) {
  Names names;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::optional<boost::asio::ip::address> addr;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && Blank(line[i])) ++i;
      size_t start = i;
      while (i < line.size() && !Blank(line[i])) ++i;
      if (start == i) break;
      const std::string_view field = line.substr(start, i - start);
      if (!addr) {
        boost::system::error_code ec;
        auto a = boost::asio::ip::make_address(std::string(field), ec);
        if (ec) break;  // not an address line
        addr = a;
        continue;
      }
      names.emplace(strconv::AsciiLower(field), *addr);  // the first line that names it wins
    }
  }
  return names;
}

}  // namespace

struct HostsFile::State {
  std::mutex mu;
  Stamp stamp;  // of what `names` was read from; size -1: nothing read
  Names names;
};

HostsFile::HostsFile(std::string path) : path_(std::move(path)), state_(std::make_unique<State>()) {}

HostsFile::~HostsFile() = default;

std::optional<boost::asio::ip::address> HostsFile::Lookup(std::string_view name) {
  struct stat st {};
  std::lock_guard<std::mutex> lock(state_->mu);
  if (::stat(path_.c_str(), &st) != 0) {
    state_->stamp = Stamp{};
    state_->names.clear();
    return std::nullopt;
  }
  if (StampOf(st) != state_->stamp) {
    // Read through one descriptor and stamp what was read, so a replacement racing with the read is seen
    // on the next lookup rather than hidden behind the new stamp.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    std::string text;
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      char buf[8192];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof(buf))) > 0) text.append(buf, size_t(n));
      state_->stamp = StampOf(st);
      state_->names = Parse(text);
    } else {
      state_->stamp = Stamp{};
      state_->names.clear();
    }
    if (fd >= 0) ::close(fd);
  }
  auto it = state_->names.find(strconv::AsciiLower(name));
  if (it == state_->names.end()) return std::nullopt;
  return it->second;
}

std::optional<boost::asio::ip::address> LookupHostsFile(std::string_view name) {
  const char* path = std::getenv(kHostsFileEnv);
  if (!path || !*path) return std::nullopt;
  static std::mutex mu;
  static std::shared_ptr<HostsFile> current;
  std::shared_ptr<HostsFile> file;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!current || current->path() != path) current = std::make_shared<HostsFile>(path);
    file = current;
  }
  return file->Lookup(name);
}

}  // namespace quarvel::http
