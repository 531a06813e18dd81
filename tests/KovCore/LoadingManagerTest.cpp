#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "KovCore/Headers/LoadingManager.h"
#include "KovCore/Headers/Timers.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;

namespace
{
  const ::testing::Environment* const gEnvironment_ =
    ::testing::AddGlobalTestEnvironment(new Testing::TCoreTestEnvironment(Testing::ECoreTestLevel::Full));

  // Past the interval, with a margin.
  void WaitForTheInterval() { std::this_thread::sleep_for(std::chrono::milliseconds(40)); }

  class TCountingListener : public TLoadingTickListener
  {
  public:
    void OnLoadingTick() override
    {
      ++FCount;
      if (FTickAgain)
        TLoadingManager::Instance()->Tick();
    }
    int FCount = 0;
    bool FTickAgain = false;
  };

  class LoadingManagerTest : public ::testing::Test
  {
  protected:
    LoadingManagerTest() { new TLoadingManager(); }
    ~LoadingManagerTest() override { TLoadingManager::Destroy(); }
    TLoadingManager& Manager() { return *TLoadingManager::Instance(); }
  };

  TEST_F(LoadingManagerTest, TicksAtMostOncePerIntervalAndNeverNested)
  {
    TCountingListener listener;
    listener.FTickAgain = true;
    Manager().RegisterTickListener(&listener);
    // Too soon after construction.
    Manager().Tick();
    EXPECT_EQ(listener.FCount, 0);

    WaitForTheInterval();
    Manager().Tick();
    EXPECT_EQ(listener.FCount, 1); // the nested Tick did nothing

    // A second call 10 ms later: the interval runs from the end of the first tick,
    // which this measurement bounds from above.
    const THighPerformanceCounter afterFirst = GetHighPerformanceCounter();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double elapsed = GetHighPerformanceDeltaTimeInSec(afterFirst, GetHighPerformanceCounter());
    Manager().Tick();
    if (elapsed < TLoadingManager::TICK_INTERVAL_IN_SEC)
    {
      EXPECT_EQ(listener.FCount, 1);
    }

    WaitForTheInterval();
    Manager().Tick();
    EXPECT_EQ(listener.FCount, 2);
  }

  TEST_F(LoadingManagerTest, OnlyWhileAllowedAndOnTheMainThread)
  {
    TCountingListener listener;
    Manager().RegisterTickListener(&listener);
    Manager().SetTickAllowed(false);
    WaitForTheInterval();
    Manager().Tick();
    EXPECT_EQ(listener.FCount, 0);
    Manager().SetTickAllowed(true);
    EXPECT_TRUE(Manager().IsTickAllowed());

    std::thread other([&] { Manager().Tick(); });
    other.join();
    EXPECT_EQ(listener.FCount, 0);

    Manager().Tick();
    EXPECT_EQ(listener.FCount, 1);
  }

  TEST_F(LoadingManagerTest, ARegistrationTwiceTicksTwiceAndUnregistersOneAtATime)
  {
    TCountingListener twice, once;
    Manager().RegisterTickListener(&twice);
    Manager().RegisterTickListener(&once);
    Manager().RegisterTickListener(&twice);
    WaitForTheInterval();
    Manager().Tick();
    EXPECT_EQ(twice.FCount, 2);
    EXPECT_EQ(once.FCount, 1);

    Manager().UnregisterTickListener(&twice);
    Manager().UnregisterTickListener(&once);
    Manager().UnregisterTickListener(&once); // not registered any more: nothing
    WaitForTheInterval();
    Manager().Tick();
    EXPECT_EQ(twice.FCount, 3);
    EXPECT_EQ(once.FCount, 1);
  }
}
