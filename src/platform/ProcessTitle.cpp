#include "platform/ProcessTitle.hpp"

#include <sys/prctl.h>

#include <algorithm>
#include <cstring>

namespace qv::platform {

namespace {
char* areaStart = nullptr;
size_t areaSize = 0;
}  // namespace

void initProcessTitle(int argc, char** argv) {
  if (argc <= 0 || argv == nullptr || argv[0] == nullptr) return;
  // Only the argument strings are used: the environment area that follows must
  // stay intact, since /proc/<pid>/environ shows it.
  char* end = argv[0] + std::strlen(argv[0]) + 1;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != end) break;  // not contiguous: stop at what is
    end = argv[i] + std::strlen(argv[i]) + 1;
  }
  areaStart = argv[0];
  areaSize = static_cast<size_t>(end - argv[0]);
}

void setProcessTitle(const std::string& title) {
  if (areaStart != nullptr && areaSize > 1) {
    size_t n = std::min(title.size(), areaSize - 1);
    std::memcpy(areaStart, title.data(), n);
    std::memset(areaStart + n, 0, areaSize - n);
  }
  std::string shortName = title.substr(0, 15);
  ::prctl(PR_SET_NAME, shortName.c_str(), 0, 0, 0);
}

}  // namespace qv::platform
