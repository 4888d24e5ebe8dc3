#include "test/support/test_paths.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace quarvel::test_support {
namespace {

// NAME=path lines; the file is written by the build, one per test binary.
using Paths = std::map<std::string, std::string, std::less<>>;

Paths ReadPaths() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::fprintf(stderr, "test paths: cannot find the test binary: %s\n", ec.message().c_str());
    std::abort();
  }
  const std::string file = self.string() + ".paths";
  std::ifstream in(file);
  if (!in) {
    std::fprintf(stderr, "test paths: cannot read %s (written when the build is configured)\n", file.c_str());
    std::abort();
  }
  Paths paths;
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) paths[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return paths;
}

const Paths& AllPaths() {
  static const Paths paths = ReadPaths();
  return paths;
}

// Read before main: tests call TestPath in a child they forked from a process with threads, where only a
// lookup that allocates nothing is safe.
[[maybe_unused]] const Paths& kReadBeforeMain = AllPaths();

}  // namespace

const char* TestPath(const char* name) {
  const Paths& paths = AllPaths();
  const auto it = paths.find(std::string_view(name));
  if (it == paths.end()) {
    std::fprintf(stderr, "test paths: this test was given no path %s (quarvel_test_paths)\n", name);
    std::abort();
  }
  return it->second.c_str();
}

}  // namespace quarvel::test_support
