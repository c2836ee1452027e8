// Giving the allocator's free pages back to the system once a long step has
// freed large buffers. glibc keeps freed heap memory resident, and once a
// large block has been freed its mmap threshold rises, so blocks of many
// megabytes come from the heap too and stay resident after they are freed:
// without this a process that ran the step keeps its peak resident set.
#pragma once

namespace qe {

// Advice only: nothing is freed that is in use, and where the allocator has
// no such call nothing happens.
void release_free_heap_pages();

}  // namespace qe
