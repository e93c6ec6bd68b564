#pragma once
// A free list of byte buffers, so that a steady stream of messages reuses
// the same few allocations.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::net {

class BufferPool {
 public:
  // Keeps at most `maxBuffers` buffers, none larger than `maxCapacity`,
  // and at most `maxBytes` in all.
  explicit BufferPool(size_t maxBuffers = 32, size_t maxCapacity = 1 << 20, size_t maxBytes = SIZE_MAX)
      : maxBuffers_(maxBuffers), maxCapacity_(maxCapacity), maxBytes_(maxBytes) {}

  // An empty buffer, with the capacity of the one given back last when
  // there is one.
  std::vector<uint8_t> acquire() {
    used_ = true;
    if (free_.empty()) return {};
    std::vector<uint8_t> b = std::move(free_.back());
    free_.pop_back();
    held_ -= b.capacity();
    b.clear();
    return b;
  }

  // Keeps the buffer for reuse unless the pool is full or it grew too large,
  // in which case its memory goes. Taken by value: the caller's vector is
  // left without memory either way.
  void release(std::vector<uint8_t> b) {
    used_ = true;
    const size_t capacity = b.capacity();
    if (capacity == 0 || capacity > maxCapacity_ || free_.size() >= maxBuffers_ || held_ + capacity > maxBytes_) return;
    held_ += capacity;
    free_.push_back(std::move(b));
  }

  // The memory of the buffers kept, in bytes.
  size_t bytesHeld() const { return held_; }

  // Lets the buffers go when nothing was taken or given back since the last
  // call: called now and then, it gives the memory of a burst back once the
  // burst is over.
  void releaseIfIdle() {
    if (!used_) {
      free_.clear();
      free_.shrink_to_fit();
      held_ = 0;
    }
    used_ = false;
  }

 private:
  size_t maxBuffers_;
  size_t maxCapacity_;
  size_t maxBytes_;
  std::vector<std::vector<uint8_t>> free_;
  size_t held_ = 0;
  bool used_ = false;
};

}  // namespace qv::net
