#include "common/memory.hpp"

#include <malloc.h>

namespace tavo {

void keep_freed_memory_for_reuse() {
  constexpr int kHeapBlockMax = 16 << 20;
  constexpr int kKeptAtTop = 32 << 20;
  // Setting either stops the allocator from moving both as it goes: both are set.
  ::mallopt(M_MMAP_THRESHOLD, kHeapBlockMax);
  ::mallopt(M_TRIM_THRESHOLD, kKeptAtTop);
}

void return_freed_memory() { (void)::malloc_trim(0); }

}  // namespace tavo
