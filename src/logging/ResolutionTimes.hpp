#pragma once
// How long the resolved local connections stayed open, in ms, for the health
// report: the largest, the smallest, the mean and two percentiles over every
// connection since the process started. Kept as a count per value, so the
// memory grows with the number of different values (bounded by the range of
// the times), not with the number of connections, and a report costs one
// walk over the values instead of a sort of every time ever seen.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace qv {

class ResolutionTimes {
 public:
  struct Figures {
    std::optional<int64_t> max;
    std::optional<int64_t> min;
    std::optional<double> avg;
    std::optional<int64_t> p50;
    std::optional<int64_t> p90;
  };

  void add(int64_t ms);
  uint64_t count() const { return count_; }
  // Nothing while empty.
  Figures figures() const;
  // The value at index ceil(count * percent / 100) - 1 of all the times in
  // ascending order (the first for 0); nothing while empty.
  std::optional<int64_t> percentile(double percent) const;

  // Different values held, and the bytes they take.
  size_t distinctValues() const { return counts_.size(); }
  size_t memoryBytes() const { return counts_.capacity() * sizeof(counts_[0]); }

 private:
  // (value, how many times it was seen), in ascending order of value.
  std::vector<std::pair<int64_t, uint64_t>> counts_;
  uint64_t count_ = 0;
  // Exact while below 2^64 (the mantissa of a long double on the usual
  // targets), as a sum of every time added one by one was.
  long double sum_ = 0;
};

}  // namespace qv
