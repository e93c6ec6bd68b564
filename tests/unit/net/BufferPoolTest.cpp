// The buffer pool: what it keeps for reuse and what it lets go.

#include <gtest/gtest.h>

#include "net/BufferPool.hpp"

namespace qv {
namespace {

std::vector<uint8_t> withCapacity(size_t bytes) {
  std::vector<uint8_t> b;
  b.reserve(bytes);
  return b;
}

// A buffer given back within the bounds comes out again with its memory;
// beyond any of them (too large, too many, too much in all) it is freed.
TEST(BufferPool, KeepsBuffersWithinItsBoundsAndFreesTheRest) {
  constexpr size_t MiB = 1u << 20;
  struct Case {
    const char* name;
    std::vector<size_t> kept;  // given back first
    size_t next;               // then this one
    bool nextKept;
  } cases[] = {
      {"a large buffer within the sizes", {}, 8 * MiB, true},
      {"one at the largest size", {}, 16 * MiB, true},
      {"one above it", {}, 16 * MiB + 1, false},
      {"one more than the bytes allow", {16 * MiB, 15 * MiB}, 2 * MiB, false},
      {"one more than the count allows", {MiB, MiB, MiB}, MiB, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::BufferPool pool(3, 16 * MiB, 32 * MiB);
    size_t held = 0;
    for (size_t bytes : c.kept) {
      auto b = withCapacity(bytes);
      held += b.capacity();
      pool.release(std::move(b));
    }
    ASSERT_EQ(pool.bytesHeld(), held);
    auto next = withCapacity(c.next);
    const size_t capacity = next.capacity();
    next.assign(100, 7);
    pool.release(std::move(next));
    EXPECT_EQ(pool.bytesHeld(), held + (c.nextKept ? capacity : 0));
    if (c.nextKept) {
      // The last one given back is the first one taken, empty, with its memory.
      const auto again = pool.acquire();
      EXPECT_TRUE(again.empty());
      EXPECT_EQ(again.capacity(), capacity);
      EXPECT_EQ(pool.bytesHeld(), held);
    }
  }
}

// Kept while it is used; let go at the first look after it was not.
TEST(BufferPool, LetsItsBuffersGoOnceNothingWasTakenOrGivenBackSinceTheLastLook) {
  net::BufferPool pool(4, 1u << 20);
  pool.release(withCapacity(1000));
  pool.releaseIfIdle();
  EXPECT_GT(pool.bytesHeld(), 0u);
  pool.releaseIfIdle();
  EXPECT_EQ(pool.bytesHeld(), 0u);
  EXPECT_EQ(pool.acquire().capacity(), 0u);

  pool.release(withCapacity(1000));
  pool.releaseIfIdle();
  pool.release(pool.acquire());
  pool.releaseIfIdle();
  EXPECT_GT(pool.bytesHeld(), 0u);
}

}  // namespace
}  // namespace qv
