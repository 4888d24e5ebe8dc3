// Random identifiers from the kernel's random source. A failure of that source ends the process: an
// identifier we cannot make unique is worse than no process.
#pragma once

#include <cstddef>
#include <string>

namespace quarvel::utils::uuid {

// A random (version 4) UUID in its 36-character lower-case form, "xxxxxxxx-xxxx-4xxx-Nxxx-xxxxxxxxxxxx".
std::string NewString();

// `n` characters drawn uniformly from lower-case letters and digits (names of pods and instances).
std::string RandomLowerAlnum(size_t n);

}  // namespace quarvel::utils::uuid
