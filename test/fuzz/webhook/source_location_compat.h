// clang 14 cannot use libstdc++ 12's std::source_location (it lacks the builtin that header needs), and
// the logger's headers use it. The experimental type has the same members and needs only builtins clang
// has. Force-included into this fuzz target's own compilation only; the library builds are untouched.
#pragma once

#include <version>

#if !defined(__cpp_lib_source_location)
#include <experimental/source_location>
namespace std {
using experimental::source_location;
}  // namespace std
#endif
