#include "platform/MemoryUsage.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace qv::platform {

namespace {

// A "Name:  1234 kB" line of /proc/self/status, in bytes.
uint64_t statusKilobytes(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size() + 1, name + ":") != 0) continue;
    return std::strtoull(line.c_str() + name.size() + 1, nullptr, 10) * 1024;
  }
  return 0;
}

}  // namespace

MemoryUsage memoryUsage() {
  MemoryUsage usage;
  const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  if (statm >> size >> resident) usage.rss = resident * page;
  usage.heapTotal = statusKilobytes("VmData");
  const struct mallinfo2 info = ::mallinfo2();
  usage.heapUsed = static_cast<uint64_t>(info.uordblks) + static_cast<uint64_t>(info.hblkhd);
  if (usage.heapUsed > usage.heapTotal) usage.heapTotal = usage.heapUsed;
  return usage;
}

}  // namespace qv::platform
