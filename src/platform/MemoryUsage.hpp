#pragma once
// How much memory the process uses, in bytes.

#include <cstdint>

namespace qv::platform {

struct MemoryUsage {
  // Resident set: the process's pages in memory.
  uint64_t rss = 0;
  // The data segments the process has mapped for its heap.
  uint64_t heapTotal = 0;
  // What the allocator has handed out of them.
  uint64_t heapUsed = 0;
  // Memory held for the program outside its own heap; nothing is.
  uint64_t external = 0;
};

// Read from /proc/self (resident set and data segments) and the allocator.
MemoryUsage memoryUsage();

}  // namespace qv::platform
