#pragma once

#include <string>

namespace quarvel::log::internal {

// The calling thread's stack, innermost first, without the logger's own frames: one frame per function,
// "name\n\tfile:line" (the location when debug information has it), frames separated by newlines.
std::string CurrentStack();

}  // namespace quarvel::log::internal
