#include "common/memory.hpp"

#include <malloc.h>

namespace tavo {

void keep_freed_memory_for_reuse() {
  constexpr int kHeapBlockMax = 16 << 20;
  constexpr int kKeptAtTop = 32 << 20;
  // Setting either stops the allocator from moving both as it goes: both are set.
  ::mallopt(M_MMAP_THRESHOLD, kHeapBlockMax);
  ::mallopt(M_TRIM_THRESHOLD, kKeptAtTop);
  // Threads share four heaps instead of one each: what a heap keeps at its top (which only its
  // own frees trim) is kept four times at most, not once per worker thread.
  constexpr int kHeaps = 4;
  ::mallopt(M_ARENA_MAX, kHeaps);
}

void return_freed_memory() { (void)::malloc_trim(0); }

}  // namespace tavo
