#include "platform/OpenFileLimit.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace qv::platform {

namespace {

// The most descriptors a process may have whatever its hard limit: an
// unlimited hard limit cannot be given to the soft one.
rlim_t systemMost() {
#if defined(__linux__)
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long value = 0;
  if (in >> value && value > 0) return static_cast<rlim_t>(value);
  return 1024 * 1024;
#elif defined(OPEN_MAX)
  return OPEN_MAX;
#else
  return 10240;
#endif
}

}  // namespace

OpenFileLimit raiseOpenFileLimit() {
  OpenFileLimit result;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    result.failure = std::strerror(errno);
    return result;
  }
  result.before = result.now = limit.rlim_cur;
  result.hard = limit.rlim_max;
  if (limit.rlim_cur == RLIM_INFINITY) return result;
  const rlim_t target = limit.rlim_max == RLIM_INFINITY ? systemMost() : std::min(limit.rlim_max, systemMost());
  if (limit.rlim_cur >= target) return result;
  limit.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    result.failure = std::strerror(errno);
    return result;
  }
  result.now = target;
  return result;
}

}  // namespace qv::platform
