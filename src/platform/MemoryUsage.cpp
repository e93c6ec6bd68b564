/*
 * Takes a snapshot of the process's memory from /proc and the allocator's counters.
 */
#include "platform/MemoryUsage.hpp"

#include <malloc.h>
#include <unistd.h>

#include <fstream>

namespace qv::platform {

MemoryUsage memoryUsage() {
  MemoryUsage m;
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  // The file counts pages: 2560 pages of 4096 bytes are 10485760. If unreadable, rss stays 0.
  if (statm >> size >> resident) m.rss = resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const struct mallinfo2 info = ::mallinfo2();
  m.heapTotal = info.arena;
  m.heapUsed = info.uordblks;
  m.external = info.hblkhd;
  return m;
}

}  // namespace qv::platform
