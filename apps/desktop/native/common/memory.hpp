#pragma once

namespace tavo {

// Keeps freed memory in the process for the next use instead of handing it back at once: blocks
// of up to 16 MiB come from the heap, and up to 32 MiB free at a heap's top stay there. A sync
// run builds and drops a tree and its text of megabytes each time, and memory handed back is
// faulted in again page by page on the next run. Threads share at most four heaps. Work that
// holds far more gives it back itself (malloc_trim). Called once at the start of the process.
void keep_freed_memory_for_reuse();

// Hands the heap's free pages back to the system (malloc_trim). For after work whose transient
// memory was large: what it freed stays in the heap otherwise, spread over the arenas of the
// threads that did it, far above what the process needs once the work is done.
void return_freed_memory();

}  // namespace tavo
