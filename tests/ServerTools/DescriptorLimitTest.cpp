// Raising the process's descriptor limit: a soft limit below the hard one is
// raised to it, and the result tells what the process started with.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>

#include "ServerTools/Headers/DescriptorLimit.h"

using namespace Kovan::ServerTools;

TEST(DescriptorLimitTest, TheSoftLimitIsRaisedToTheHardOne)
{
  rlimit limit = {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t hard = limit.rlim_max;
  if (hard == RLIM_INFINITY || hard <= 64)
    GTEST_SKIP() << "the hard descriptor limit leaves nothing to raise: " << hard;
  limit.rlim_cur = std::min<rlim_t>(hard - 1, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

  const TDescriptorLimit raised = RaiseDescriptorLimit();
  EXPECT_TRUE(raised.Known);
  EXPECT_EQ(raised.Before, uint64_t(limit.rlim_cur));
  EXPECT_EQ(raised.Soft, uint64_t(hard));
  EXPECT_EQ(raised.Hard, uint64_t(hard));
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, hard);

  // Already at the hard limit: nothing changes.
  const TDescriptorLimit again = RaiseDescriptorLimit();
  EXPECT_EQ(again.Before, uint64_t(hard));
  EXPECT_EQ(again.Soft, uint64_t(hard));
}
