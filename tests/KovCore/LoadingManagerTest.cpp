/*
 * Checks the loading manager's tick throttling with a test clock that moves only when a test
 * advances it. The fixture builds the manager on TestClock before each test and destroys it
 * afterwards. The counting listener counts each call, spends clock time, and can re-enter Tick or
 * throw. Together the tests show that a tick runs only once an interval has passed since the end
 * of the previous tick, never nested, only while ticking is allowed and not from another thread.
 * They also show that a listener registered twice is called twice and that a throwing listener
 * still ends its tick.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "KovCore/Headers/LoadingManager.h"
#include "KovCore/Headers/Timers.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;

namespace
{
  // Registered during static initialisation so the full core environment is up before any test;
  // the returned pointer is kept only to make the call run.
  const ::testing::Environment* const gEnvironment_ =
    ::testing::AddGlobalTestEnvironment(new Testing::TCoreTestEnvironment(Testing::ECoreTestLevel::Full));

  // The manager's clock: moves only when a test says so.
  THighPerformanceCounter sNow(1000000000ull);
  // Returns a copy, so the manager sees the clock as it stands at each call.
  THighPerformanceCounter TestClock() { return sNow; }
  // Converts milliseconds into the delta's units by multiplying by 1e6, so Advance(34) adds
  // 34000000.
  void Advance(double parMilliseconds) { sNow = sNow + THighPerformanceCounterDelta(int64_t(parMilliseconds * 1e6)); }
  // Past the interval.
  void PassTheInterval() { Advance(34); }

  class TCountingListener : public TLoadingTickListener
  {
  public:
    // Counts before spending time, nesting or throwing, so a throwing listener is still counted
    // and its time still passes.
    void OnLoadingTick() override
    {
      ++FCount;
      // The listeners' own time does not count toward the next interval.
      Advance(FSpendMs);
      if (FTickAgain)
        TLoadingManager::Instance()->Tick();
      if (FThrow)
        throw std::runtime_error("listener failed");
    }
    int FCount = 0;
    double FSpendMs = 0;
    bool FTickAgain = false;
    bool FThrow = false;
  };

  class LoadingManagerTest : public ::testing::Test
  {
  protected:
    // The new manager becomes Instance(), so the pointer is not kept; the destructor's Destroy
    // gives each test a fresh manager whose interval starts at construction.
    LoadingManagerTest() { new TLoadingManager(&TestClock); }
    ~LoadingManagerTest() override { TLoadingManager::Destroy(); }
    TLoadingManager& Manager() { return *TLoadingManager::Instance(); }
  };

  TEST_F(LoadingManagerTest, TicksAtMostOncePerIntervalAndNeverNested)
  {
    TCountingListener listener;
    listener.FTickAgain = true;
    listener.FSpendMs = 100;
    Manager().RegisterTickListener(&listener);
    // Too soon after construction.
    Advance(32);
    // 32 ms is too soon and 33 ms (below) is enough, so the interval lies between them.
    Manager().Tick();
    EXPECT_EQ(listener.FCount, 0);

    Advance(1);
    Manager().Tick();
    // The listener moved the clock 100 ms inside the tick and called Tick again; that nested call
    // did nothing.
    EXPECT_EQ(listener.FCount, 1); // the nested Tick did nothing

    // 10 ms after the end of the first tick, however long that tick took.
    Advance(10);
    // Only 10 ms have passed since the end of the first tick, so nothing runs.
    Manager().Tick();
    EXPECT_EQ(listener.FCount, 1);

    Advance(23);
    // 33 ms after the end of the first tick is enough again.
    Manager().Tick();
    EXPECT_EQ(listener.FCount, 2);
  }

  TEST_F(LoadingManagerTest, OnlyWhileAllowedAndOnTheMainThread)
  {
    TCountingListener listener;
    Manager().RegisterTickListener(&listener);
    Manager().SetTickAllowed(false);
    // Even 10 s past the interval, a disallowed manager does not tick.
    Advance(10000);
    Manager().Tick();
    EXPECT_EQ(listener.FCount, 0);
    Manager().SetTickAllowed(true);
    EXPECT_TRUE(Manager().IsTickAllowed());

    // Allowed and past the interval, but a Tick from another thread still does nothing; the same
    // call on the test thread runs below.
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
    // The second registration adds a second entry, so twice is called two times per tick.
    Manager().RegisterTickListener(&twice);
    PassTheInterval();
    Manager().Tick();
    EXPECT_EQ(twice.FCount, 2);
    EXPECT_EQ(once.FCount, 1);

    // Removes one of twice's two entries, leaving one.
    Manager().UnregisterTickListener(&twice);
    Manager().UnregisterTickListener(&once);
    Manager().UnregisterTickListener(&once); // not registered any more: nothing
    PassTheInterval();
    Manager().Tick();
    EXPECT_EQ(twice.FCount, 3);
    EXPECT_EQ(once.FCount, 1);
  }

  TEST_F(LoadingManagerTest, AThrowingListenerEndsItsTickAllTheSame)
  {
    TCountingListener failing;
    failing.FThrow = true;
    failing.FSpendMs = 100;
    Manager().RegisterTickListener(&failing);
    PassTheInterval();
    // The listener's exception leaves Tick after the listener has been counted.
    EXPECT_THROW(Manager().Tick(), std::runtime_error);
    EXPECT_EQ(failing.FCount, 1);

    // The interval runs from the end of the failed tick, and ticking goes on after it.
    failing.FThrow = false;
    Advance(10);
    // 10 ms after the failed tick's end, which included its 100 ms, is too soon, so the end time
    // was recorded despite the throw.
    Manager().Tick();
    EXPECT_EQ(failing.FCount, 1);
    PassTheInterval();
    Manager().Tick();
    EXPECT_EQ(failing.FCount, 2);
  }
}
