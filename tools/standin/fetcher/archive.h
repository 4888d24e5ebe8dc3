// Zip archives as the fetcher meets them: unpacking an archive that came from outside into a directory, and
// packing a directory into an archive for upload.
//
// Unpacking is hostile-input parsing: every entry name must stay inside the target directory (no absolute
// names, no ".." component, no backslashes, no NUL), symbolic-link entries, encrypted entries and zip64
// archives are refused, sizes are bounded (per entry, in all, and the number of entries), every entry's
// CRC-32 is checked, and files are created with O_EXCL|O_NOFOLLOW so that nothing already on disk (a link
// planted earlier, a duplicate entry) is written through. Stored and deflated entries are read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/result.h"

namespace quarvel::tools::standin {

struct UnzipLimits {
  uint64_t max_entries = 10000;
  uint64_t max_entry_bytes = 256ull << 20;
  uint64_t max_total_bytes = 512ull << 20;
};

// True when `data` begins like a zip archive (a local file header, or the end record of an empty archive).
bool LooksLikeZip(std::string_view data);

// Unpacks `archive` into the directory `dir`, which must not exist yet (it is created). On failure what was
// written is removed again.
Error Unzip(std::string_view archive, const std::string& dir, const UnzipLimits& limits);

struct ZipEntry {
  std::string name;
  std::string data;
  uint32_t mode = 0100644;  // unix type and permission bits
};
// A zip archive of `entries` as they are (stored uncompressed, names unchecked).
std::string ZipEntries(const std::vector<ZipEntry>& entries);

// A zip archive (entries stored uncompressed) of the regular files below `path` (a directory, its entries
// named relative to it) or of `path` alone (a file, named by its file name). Symbolic links are not followed.
Result<std::string> ZipPath(const std::string& path);

// Lower-case hexadecimal SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

}  // namespace quarvel::tools::standin
