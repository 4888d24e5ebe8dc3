/*
 * Counts heap allocations by replacing the global operator new with one that bumps a thread-local
 * counter before calling malloc; ThreadAllocations returns that counter to the thread that asks.
 */
#include "bench/common/alloc_count.h"

#include <cstdlib>
#include <new>

namespace {
thread_local uint64_t allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  // malloc(0) may return null, which would be taken for exhausted memory and throw, so a zero size
  // asks for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quarvel::bench {
uint64_t ThreadAllocations() { return allocations; }
}  // namespace quarvel::bench
