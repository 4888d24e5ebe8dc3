#include "lib/log/stacktrace.h"

// The library variant selected in CMake (libbacktrace-based) reads function names and source lines from
// the debug information in-process, without starting helper programs.
#define BOOST_STACKTRACE_LINK
#include <boost/stacktrace.hpp>
#include <cstdio>
#include <string_view>

namespace quarvel::log::internal {
namespace {

constexpr size_t kMaxFrames = 64;

bool IsLoggerFrame(std::string_view name) {
  // Names of template instances start with their return type.
  if (name.starts_with("void ")) name.remove_prefix(5);
  for (std::string_view prefix :
       {"boost::stacktrace::", "quarvel::log::internal::", "quarvel::log::Logger::"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

std::string CurrentStack() {
  boost::stacktrace::stacktrace trace(0, kMaxFrames);
  std::string out;
  bool leading = true;
  for (const boost::stacktrace::frame& frame : trace) {
    std::string name = frame.name();
    if (leading && IsLoggerFrame(name)) continue;
    leading = false;
    if (!out.empty()) out += '\n';
    if (name.empty()) {
      char addr[2 + 16 + 1];
      std::snprintf(addr, sizeof(addr), "%p", frame.address());
      out += addr;
    } else {
      out += name;
    }
    std::string file = frame.source_file();
    if (!file.empty()) {
      out += "\n\t";
      out += file;
      out += ':';
      out += std::to_string(frame.source_line());
    }
    // What lies below main is the C runtime's start-up.
    if (name == "main") break;
  }
  return out;
}

}  // namespace quarvel::log::internal
