#pragma once
// The allocator's settings for a process that relays data.

namespace qv::platform {

// Freed memory stays with the process instead of going back to the system
// at once, and large buffers come from the heap rather than from a mapping
// of their own: a relay that frees and takes the same buffers all the time
// makes no system call for them. Set once, at the start of a worker.
void keepFreedMemory();

}  // namespace qv::platform
