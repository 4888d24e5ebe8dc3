/*
 * Reads and writes zip archives in memory and computes SHA-256 sums. Unzip creates the target
 * directory and lets UnzipInto walk the central directory, which checks an entry's name, type and
 * declared sizes before it touches the disk, then decodes the content, checks its CRC and writes
 * it. Any error ends the walk, and Unzip then removes the whole directory. In the other direction
 * ZipPath collects files and hands them to ZipEntries, which writes records with the same field
 * offsets that UnzipInto reads.
 */
#include "tools/standin/fetcher/archive.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace quarvel::tools::standin {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;

// Reads a little-endian number whatever the host's byte order. The casts to uint8_t keep a byte
// such as 0xff from being sign-extended over the high bits. The caller must have checked that at +
// 1 is inside the data.
uint16_t U16(std::string_view d, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(d[at]) | static_cast<uint8_t>(d[at + 1]) << 8);
}
// The low half comes first: the bytes 50 4b 01 02 give 0x02014b50, which is kCentralSig.
uint32_t U32(std::string_view d, size_t at) {
  return U16(d, at) | static_cast<uint32_t>(U16(d, at + 2)) << 16;
}

void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v & 0xffff));
  Put16(out, static_cast<uint16_t>(v >> 16));
}

// An entry name that stays inside the target: relative, forward slashes only, no "." or ".." component.
bool SafeEntryName(std::string_view name) {
  // A colon is refused just in second place, where it would form a drive prefix as in "C:x";
  // "ab:c" passes.
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || name.find(':') == 1)
    return false;
  size_t start = 0;
  // The bound is inclusive so that the empty part after a trailing slash is looked at too: "a/b/"
  // yields "a", "b" and "", while "a//b" fails at its middle part.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    // An empty part is allowed only as the trailing slash of a directory entry.
    if ((part.empty() && end != name.size()) || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

Error Inflate(std::string_view in, uint64_t expected, std::string& out) {
  z_stream zs{};
  // Negative window bits select raw deflate data without a zlib header, which is how zip entries
  // hold it.
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return New("inflate: cannot start");
  // The output gets exactly the declared size, so inflate cannot write past it. With 10 bytes
  // declared, a stream of 12 does not reach Z_STREAM_END, and one of 8 ends but fails the
  // comparison with `expected`.
  out.resize(expected);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  uint64_t produced = zs.total_out;
  // A stream that would produce more than the entry declares leaves Z_BUF_ERROR (or Z_OK) behind.
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return New("corrupt or oversized deflated entry");
  if (produced != expected) return New("entry size does not match its header");
  return {};
}

Error WriteNew(const fs::path& path, std::string_view data) {
  // O_EXCL makes a second entry of the same name fail here, and with it the whole archive, instead
  // of overwriting the first.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Errorf("create {}: {}", path.string(), std::strerror(errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return Errorf("write {}: {}", path.string(), std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return Errorf("write {}: {}", path.string(), std::strerror(errno));
  return {};
}

// Creates the directories of `rel` below `root` one by one, refusing anything on the way that is not a real
// directory (a symbolic link in particular).
Error MakeDirs(const fs::path& root, const fs::path& rel) {
  fs::path at = root;
  // For a file at the top of the archive `rel` is empty, and the loop does nothing.
  for (const auto& part : rel) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Errorf("{} exists and is no directory", at.string());
      continue;
    }
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST)
      return Errorf("mkdir {}: {}", at.string(), std::strerror(errno));
  }
  return {};
}

// Takes names, sizes, modes and checksums from the central directory and uses an entry's local
// header just to find where its data begins. Entries are written as the walk goes on, so an error
// can leave earlier ones on disk; Unzip cleans those up.
Error UnzipInto(std::string_view a, const fs::path& dir, const UnzipLimits& limits) {
  if (a.size() < 22) return New("not a zip archive: too short");
  // The end record is within the last 22 + 65535 bytes (its comment is at most that long).
  size_t lowest = a.size() > 22 + 65535 ? a.size() - 22 - 65535 : 0;
  size_t end = std::string_view::npos;
  // Searches backwards, from the last place a 22-byte end record fits down to and including
  // `lowest`. The start is one too high because the condition decrements before the body runs. For
  // 70000 bytes it covers 69978 down to 4443.
  for (size_t at = a.size() - 22 + 1; at-- > lowest;) {
    if (U32(a, at) == kEndSig) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return New("not a zip archive: no end record");
  uint64_t count = U16(a, end + 10);
  uint64_t cd_size = U32(a, end + 12);
  uint64_t cd_off = U32(a, end + 16);
  // A field with all bits set is the zip64 sign that the real value is kept elsewhere.
  if (count == 0xffff || cd_size == 0xffffffff || cd_off == 0xffffffff)
    return New("zip64 archives are not supported");
  if (count > limits.max_entries)
    return Errorf("archive has {} entries, more than {}", count, limits.max_entries);
  // The sum is taken in 64 bits, so two large 32-bit values cannot wrap around and pass.
  if (cd_off + cd_size > end) return New("corrupt zip: central directory out of range");
  uint64_t total = 0;
  size_t at = cd_off;
  for (uint64_t i = 0; i < count; ++i) {
    if (at + 46 > end || U32(a, at) != kCentralSig) return New("corrupt zip: bad central directory entry");
    uint16_t flags = U16(a, at + 8), method = U16(a, at + 10);
    uint32_t crc = U32(a, at + 16), csize = U32(a, at + 20), usize = U32(a, at + 24);
    uint16_t nlen = U16(a, at + 28), xlen = U16(a, at + 30), clen = U16(a, at + 32);
    uint32_t ext_attr = U32(a, at + 38), local = U32(a, at + 42);
    if (at + 46 + nlen > end) return New("corrupt zip: entry name out of range");
    std::string name(a.substr(at + 46, nlen));
    // Moves on to the next record now, because directory entries leave the loop body early. A step
    // past the end is caught by the check at the top of the next round.
    at += 46 + nlen + xlen + clen;
    if (!SafeEntryName(name)) return Errorf("unsafe entry name {:?} in archive", name);
    if (flags & 1) return Errorf("entry {:?} is encrypted", name);
    uint32_t mode = ext_attr >> 16;
    if ((mode & S_IFMT) == S_IFLNK) return Errorf("entry {:?} is a symbolic link", name);
    if (usize > limits.max_entry_bytes)
      return Errorf("entry {:?} is larger than {} bytes", name, limits.max_entry_bytes);
    // Adding up declared sizes is enough, as content of any other length is refused below before
    // it is written.
    total += usize;
    if (total > limits.max_total_bytes)
      return Errorf("archive unpacks to more than {} bytes", limits.max_total_bytes);
    fs::path rel(name);
    if (name.back() == '/') {
      if (Error e = MakeDirs(dir, rel)) return e;
      continue;
    }
    if (Error e = MakeDirs(dir, rel.parent_path())) return e;
    if (local + 30 > a.size() || U32(a, local) != kLocalSig)
      return Errorf("corrupt zip: bad local header of {:?}", name);
    // The name and extra lengths are read again from the local header, since its extra field may
    // differ in length from the central one.
    size_t data_at = local + 30 + U16(a, local + 26) + U16(a, local + 28);
    if (data_at + csize > a.size()) return Errorf("corrupt zip: data of {:?} out of range", name);
    std::string_view raw = a.substr(data_at, csize);
    std::string content;
    if (method == 0) {
      if (csize != usize) return Errorf("corrupt zip: stored entry {:?} with two sizes", name);
      content.assign(raw);
    } else if (method == 8) {
      if (Error e = Inflate(raw, usize, content)) return Errorf("entry {:?}: {}", name, e);
    } else {
      return Errorf("entry {:?}: compression method {} is not supported", name, method);
    }
    // Compared before WriteNew, so content with a wrong checksum does not reach the disk.
    if (crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())) != crc)
      return Errorf("entry {:?}: checksum mismatch", name);
    if (Error e = WriteNew(dir / rel, content)) return e;
    // Keep the owner's execute bit (build scripts, binaries); nothing else of the archive's mode.
    if (mode & S_IXUSR) ::chmod((dir / rel).c_str(), 0755);
  }
  return {};
}

}  // namespace

bool LooksLikeZip(std::string_view data) {
  // The size test guards the four-byte read. Data that merely starts with a signature passes here
  // and is refused later by UnzipInto.
  return data.size() >= 4 && (U32(data, 0) == kLocalSig || U32(data, 0) == kEndSig);
}

Error Unzip(std::string_view archive, const std::string& dir, const UnzipLimits& limits) {
  // Fails when `dir` exists already, so the removal below can only hit a directory that this call
  // made.
  if (::mkdir(dir.c_str(), 0755) != 0) return Errorf("mkdir {}: {}", dir, std::strerror(errno));
  Error err = UnzipInto(archive, dir, limits);
  if (err) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return err;
}

// Appends local headers and data to `out` while the matching central records gather in `central`,
// which is added at the end. An entry "a" of 5 bytes takes 30 + 1 + 5 = 36 bytes, so the central
// directory starts at 36, is 47 long, and the archive has 105 bytes with the end record. Sizes are
// cast to the narrower fields unchecked, so the caller must keep them in range, as ZipPath does
// for the total and the count.
std::string ZipEntries(const std::vector<ZipEntry>& entries) {
  std::string out, central;
  for (const ZipEntry& f : entries) {
    uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(f.data.data()), static_cast<uInt>(f.data.size()));
    uint32_t offset = static_cast<uint32_t>(out.size());
    // Writes the 26 bytes that both kinds of record share; what is added around them makes 30
    // bytes for a local header and 46 for a central one.
    auto common = [&](std::string& rec) {
      Put16(rec, 20);      // version needed
      Put16(rec, 0x0800);  // names in UTF-8
      Put16(rec, 0);       // stored
      Put16(rec, 0);
      Put16(rec, 0x21);  // 1980-01-01
      Put32(rec, crc);
      Put32(rec, static_cast<uint32_t>(f.data.size()));
      Put32(rec, static_cast<uint32_t>(f.data.size()));
      Put16(rec, static_cast<uint16_t>(f.name.size()));
      Put16(rec, 0);
    };
    Put32(out, kLocalSig);
    common(out);
    out += f.name;
    out += f.data;
    Put32(central, kCentralSig);
    Put16(central, 0x0314);  // made by: unix
    common(central);
    Put16(central, 0);  // comment
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    // The Unix mode goes into the upper half, where UnzipInto looks for it: 0100755 is 0x81ed and
    // is stored as 0x81ed0000.
    Put32(central, f.mode << 16);
    Put32(central, offset);
    central += f.name;
  }
  uint32_t cd_off = static_cast<uint32_t>(out.size());
  out += central;
  Put32(out, kEndSig);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint16_t>(entries.size()));
  Put16(out, static_cast<uint16_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, cd_off);
  Put16(out, 0);
  return out;
}

Result<std::string> ZipPath(const std::string& path) {
  std::vector<std::pair<std::string, fs::path>> files;
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec) return Errorf("{}: {}", path, ec.message());
  if (fs::is_directory(status)) {
    for (auto it = fs::recursive_directory_iterator(path, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file() && !it->is_symlink())
        files.emplace_back(fs::relative(it->path(), path).generic_string(), it->path());
    }
    if (ec) return Errorf("{}: {}", path, ec.message());
  } else if (fs::is_regular_file(status)) {
    files.emplace_back(fs::path(path).filename().string(), path);
  } else {
    return Errorf("{} is neither a file nor a directory", path);
  }
  // Directory iteration has no fixed order. Sorting, together with the constant date in
  // ZipEntries, gives the same tree the same bytes and so the same checksum.
  std::sort(files.begin(), files.end());
  std::vector<ZipEntry> entries;
  uint64_t total = 0;
  for (const auto& [name, file] : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // Tests `in` and not `ss`, because copying an empty file sets the fail bit on `ss` although
    // nothing went wrong.
    if (!in) return Errorf("read {}", file.string());
    auto perms = fs::status(file, ec).permissions();
    entries.push_back(
        {name, ss.str(), (perms & fs::perms::owner_exec) != fs::perms::none ? 0100755u : 0100644u});
    total += entries.back().data.size() + 128 + name.size();
    // 0xffff entries would be read as the zip64 sign, so 65534 is the most that is packed.
    if (total >= 0xffffffffu || entries.size() >= 0xffff) return New("content too large for a zip32 archive");
  }
  return ZipEntries(entries);
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  // Two digits for each byte, zero-padded: 0x0a becomes "0a", and the 32 bytes give 64 characters.
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

}  // namespace quarvel::tools::standin
