#pragma once
// A free list of byte buffers, so that a steady stream of messages reuses
// the same few allocations.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::net {

class BufferPool {
 public:
  explicit BufferPool(size_t maxBuffers = 32, size_t maxCapacity = 1 << 20)
      : maxBuffers_(maxBuffers), maxCapacity_(maxCapacity) {}

  // An empty buffer, with the capacity of an earlier one when there is one.
  std::vector<uint8_t> acquire() {
    if (free_.empty()) return {};
    std::vector<uint8_t> b = std::move(free_.back());
    free_.pop_back();
    b.clear();
    return b;
  }

  // Keeps the buffer for reuse unless the pool is full or it grew too large,
  // in which case its memory goes. Taken by value: the caller's vector is
  // left without memory either way.
  void release(std::vector<uint8_t> b) {
    if (free_.size() < maxBuffers_ && b.capacity() > 0 && b.capacity() <= maxCapacity_) free_.push_back(std::move(b));
  }

 private:
  size_t maxBuffers_;
  size_t maxCapacity_;
  std::vector<std::vector<uint8_t>> free_;
};

}  // namespace qv::net
