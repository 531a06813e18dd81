// The program's core start-up and clean-up pair: the whole core runs between them.
#include <gtest/gtest.h>

#include "DedicatedServer/Headers/ServerProcess.h"
#include "KovCore/Headers/KovCoreMain.h"
#include "KovCore/Headers/KovString.h"

using namespace Kovan;

TEST(ServerProcessTest, TheCoreRunsBetweenInitAndDeInit)
{
  ASSERT_FALSE(sKovCoreInitialized);
  Dedicated::InitKovCore();
  EXPECT_TRUE(sKovCoreInitialized);
  EXPECT_EQ(KovCore_GetInitializedThreadCount(), 1u);
  {
    const estring text = estring("Player") + "One";
    EXPECT_STREQ(text.c_str(), "PlayerOne");
  }
  Dedicated::DeInitKovCore();
  EXPECT_FALSE(sKovCoreInitialized);
  EXPECT_EQ(KovCore_GetInitializedThreadCount(), 0u);
}
