// Heap allocations made by the calling thread so far: the benchmark binary that links this replaces the
// global operator new so that allocations inside the libraries under test count too.
#pragma once

#include <cstdint>

namespace quarvel::bench {

// Per thread, so that a threaded run reports each thread's own allocations (a shared counter would itself
// serialise the threads).
uint64_t ThreadAllocations();

}  // namespace quarvel::bench
