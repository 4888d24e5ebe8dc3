// Properties: unpacking any input into a fresh directory never writes outside it (the directory's parent
// holds nothing but the directory afterwards), never leaves a symbolic link, and a refused archive leaves
// nothing. Inputs are fed both as they are and behind a valid entry, so the reader gets past its first
// checks.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tools/standin/fetcher/archive.h"

namespace {

namespace fs = std::filesystem;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Made for each input and removed after it, so that no run leaves anything behind.
const fs::path& Parent() {
  static const fs::path p = fs::temp_directory_path() / ("standin-zip-fuzz-" + std::to_string(::getpid()));
  return p;
}

void Unpack(std::string_view archive) {
  fs::create_directories(Parent());
  const fs::path target = Parent() / "out";
  quarvel::tools::standin::UnzipLimits limits{
      .max_entries = 64, .max_entry_bytes = 1 << 16, .max_total_bytes = 1 << 18};
  quarvel::Error err = quarvel::tools::standin::Unzip(archive, target.string(), limits);
  size_t others = 0;
  for (const auto& e : fs::directory_iterator(Parent())) others += e.path() != target;
  Check(others == 0);
  if (err) {
    Check(!fs::exists(target));
  } else {
    for (const auto& e : fs::recursive_directory_iterator(target)) Check(!e.is_symlink());
  }
  fs::remove_all(Parent());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Unpack(input);
  // The input as the name and content of an entry of an otherwise well-formed archive.
  size_t cut = size > 0 ? data[0] % (size + 1) : 0;
  std::string name(input.substr(0, cut));
  std::string content(input.substr(cut));
  Unpack(
      quarvel::tools::standin::ZipEntries({{name, content, size > 1 ? 0100000u | data[1] << 8 : 0100644u}}));
  return 0;
}
