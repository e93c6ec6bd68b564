// The resolution-time figures of the health report, kept as a count per
// value: the same figures as the list of every time, sorted, gave; memory
// that does not grow with the number of connections.

#include "logging/ResolutionTimes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "logging/QvPostbackAnalytics.hpp"

namespace qv {
namespace {

// The figures as the report computed them from the whole list: max sorts
// it, then min, avg, p50 and p90 on the sorted list.
ResolutionTimes::Figures fromList(std::vector<int64_t> list) {
  ResolutionTimes::Figures f;
  f.max = QvPostbackAnalytics::getPercentile(100, list);
  f.min = QvPostbackAnalytics::getPercentile(0, list);
  if (!list.empty()) {
    const long double sum = std::accumulate(list.begin(), list.end(), static_cast<long double>(0));
    f.avg = static_cast<double>(sum / static_cast<long double>(list.size()));
  }
  f.p50 = QvPostbackAnalytics::getPercentile(50, list);
  f.p90 = QvPostbackAnalytics::getPercentile(90, list);
  return f;
}

std::vector<int64_t> drawn(size_t n, unsigned seed, int64_t lo, int64_t hi) {
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<int64_t> pick(lo, hi);
  std::vector<int64_t> out(n);
  for (auto& v : out) v = pick(random);
  return out;
}

TEST(ResolutionTimes, TheFiguresOfTheSortedList) {
  struct Case {
    std::string name;
    std::vector<int64_t> times;
  };
  std::vector<Case> cases = {
      {"none", {}},
      {"one", {42}},
      {"the report's example", {30, 10, 20}},
      {"two", {2, 1}},
      {"an even count", {4, 1, 3, 2}},
      {"repeats", {5, 5, 5, 1, 1, 9, 9, 9, 9, 9}},
      {"zero and negative times", {0, -3, 7, 0, 2}},
      {"ten", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"eleven", {11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"a fraction in the mean", {1, 2, 2}},
      {"hours and milliseconds", {3600000, 1, 86400000, 2, 2}},
      {"many short ones", drawn(50000, 1, 0, 300)},
      {"spread wide", drawn(20000, 2, 0, 60000)},
      {"large values", drawn(1000, 3, 1000000000, 2000000000)},
  };
  // Mostly short connections with a tail of long ones, as a tunnel sees.
  auto mixed = drawn(30000, 4, 1, 50);
  auto tail = drawn(700, 5, 10000, 600000);
  mixed.insert(mixed.begin() + 1000, tail.begin(), tail.end());
  cases.push_back({"short ones and a long tail", mixed});

  for (const auto& c : cases) {
    ResolutionTimes times;
    for (int64_t t : c.times) times.add(t);
    const auto want = fromList(c.times);
    const auto got = times.figures();
    EXPECT_EQ(times.count(), c.times.size()) << c.name;
    EXPECT_EQ(got.max, want.max) << c.name;
    EXPECT_EQ(got.min, want.min) << c.name;
    EXPECT_EQ(got.avg, want.avg) << c.name;
    EXPECT_EQ(got.p50, want.p50) << c.name;
    EXPECT_EQ(got.p90, want.p90) << c.name;
    for (double percent : {1.0, 25.0, 75.0, 99.0, 99.9}) {
      auto sorted = c.times;
      EXPECT_EQ(times.percentile(percent), QvPostbackAnalytics::getPercentile(percent, sorted))
          << c.name << " " << percent;
    }
  }
}

TEST(ResolutionTimes, MemoryDependsOnTheDifferentValuesNotOnTheCount) {
  ResolutionTimes times;
  const auto values = drawn(1000, 6, 0, 999);
  for (int64_t v = 0; v < 1000; ++v) times.add(v);
  const size_t held = times.memoryBytes();
  for (int round = 0; round < 1000; ++round)
    for (int64_t v : values) times.add(v);
  EXPECT_EQ(times.count(), 1001000u);
  EXPECT_EQ(times.distinctValues(), 1000u);
  EXPECT_EQ(times.memoryBytes(), held);
  EXPECT_LE(held, 1000u * 2 * 16);
}

}  // namespace
}  // namespace qv
