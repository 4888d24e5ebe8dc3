#pragma once

#include <chrono>
#include <string>

namespace quarvel::log::internal {

// The calling thread's stack, innermost first, without the logger's own frames: one frame per function,
// "name\n\tfile:line" (the location when debug information has it), frames separated by newlines.
std::string CurrentStack();

// The text is made in a helper process, which ends once no stack came for this long (default 5 s).
void SetSymbolizerHelperIdle(std::chrono::milliseconds idle);

}  // namespace quarvel::log::internal
