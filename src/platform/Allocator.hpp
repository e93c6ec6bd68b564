#pragma once
// The allocator's settings for a process that relays data.

#include <cstddef>

namespace qv::platform {

// Freed memory stays with the process instead of going back to the system
// at once, and large buffers come from the heap rather than from a mapping
// of their own: a relay that frees and takes the same buffers all the time
// makes no system call for them. Set once, at the start of a worker.
void keepFreedMemory();

// Freed memory the allocator keeps for reuse, in bytes.
size_t freedMemoryHeld();
// Gives the freed memory the allocator keeps back to the system, wherever it
// lies in the heap: after a burst of connections the allocator would keep
// it for good. Memory reused afterwards costs a page fault per page.
void returnFreedMemory();

}  // namespace qv::platform
