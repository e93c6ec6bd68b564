#include "platform/Allocator.hpp"

#include <malloc.h>

namespace qv::platform {

void keepFreedMemory() {
  // Fixed thresholds also switch off glibc's own adjustment of them, which
  // moves the mapping threshold up and down with the sizes freed.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  mallopt(M_TOP_PAD, 1 << 20);
}

size_t freedMemoryHeld() { return ::mallinfo2().fordblks; }

void returnFreedMemory() { ::malloc_trim(0); }

}  // namespace qv::platform
