#pragma once
// How much memory the process uses, in the terms a runtime's memory record
// has: resident set size, the heap the allocator holds and uses, and memory
// outside that heap.

#include <cstdint>

namespace qv::platform {

struct MemoryUsage {
  uint64_t rss = 0;        // resident set size
  uint64_t heapTotal = 0;  // what the allocator's heap arenas hold
  uint64_t heapUsed = 0;   // what of that is in use
  uint64_t external = 0;   // large blocks the allocator maps outside its arenas (big buffers)
};

MemoryUsage memoryUsage();

}  // namespace qv::platform
