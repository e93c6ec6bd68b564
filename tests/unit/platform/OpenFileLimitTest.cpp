// Raising the soft limit of open descriptors to the hard one.

#include "platform/OpenFileLimit.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace qv::platform {
namespace {

// Lowers the soft limit to 128, lets raiseOpenFileLimit lift it, and compares the reported values
// with what getrlimit then returns. The saved limits go back before the first expectation, so a
// failed check cannot leave the process on the lowered one.
TEST(OpenFileLimit, TheSoftLimitRisesToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The later check wants a soft limit above 128, which a hard limit of 128 or less rules out.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 128) GTEST_SKIP() << "the hard limit leaves no room";
  rlimit low = saved;
  low.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  const OpenFileLimit raised = raiseOpenFileLimit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_EQ(raised.failure, "");
  EXPECT_EQ(raised.before, 128u);
  EXPECT_EQ(raised.now, now.rlim_cur);
  EXPECT_GT(now.rlim_cur, 128u);
  if (saved.rlim_max != RLIM_INFINITY) {
    EXPECT_LE(now.rlim_cur, saved.rlim_max);
  }

  // Already there: nothing changes.
  const OpenFileLimit again = raiseOpenFileLimit();
  EXPECT_EQ(again.failure, "");
  EXPECT_EQ(again.before, again.now);
}

}  // namespace
}  // namespace qv::platform
