/*
 * Keeps the times as sorted pairs of value and count and reads the report figures from them.
 * Adding a time preserves the order by which the ends give the smallest and largest values and the
 * percentile walk finds its place.
 */
#include "logging/ResolutionTimes.hpp"

#include <algorithm>
#include <cmath>

namespace qv {

void ResolutionTimes::add(int64_t ms) {
  auto it =
      std::lower_bound(counts_.begin(), counts_.end(), ms,
                       [](const std::pair<int64_t, uint64_t>& entry, int64_t value) { return entry.first < value; });
  if (it != counts_.end() && it->first == ms) {
    ++it->second;
  } else {
    counts_.insert(it, {ms, 1});
  }
  ++count_;
  sum_ += static_cast<long double>(ms);
}

std::optional<int64_t> ResolutionTimes::percentile(double percent) const {
  if (count_ == 0) return std::nullopt;
  if (percent == 0) return counts_.front().first;
  // For 4 times, 50 percent gives ceil(2.0) - 1 = 1, the second smallest, and 90 percent gives
  // ceil(3.6) - 1 = 3, the largest.
  const double at = std::ceil(static_cast<double>(count_) * percent / 100.0) - 1;
  const uint64_t index = at <= 0 ? 0 : std::min(count_ - 1, static_cast<uint64_t>(at));
  uint64_t seen = 0;
  for (const auto& [value, times] : counts_) {
    seen += times;
    if (index < seen) return value;
  }
  return counts_.back().first;
}

ResolutionTimes::Figures ResolutionTimes::figures() const {
  Figures f;
  if (count_ == 0) return f;
  f.max = counts_.back().first;
  f.min = counts_.front().first;
  f.avg = static_cast<double>(sum_ / static_cast<long double>(count_));
  f.p50 = percentile(50);
  f.p90 = percentile(90);
  return f;
}

}  // namespace qv
