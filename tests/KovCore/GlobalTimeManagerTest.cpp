/*
 * Tests the global time manager singleton: its starting values and reused storage, stepped game
 * speed with listener notices, the direct speed setters, and the date counters and time values.
 * The environment brings up the core at singleton level. The fixture builds a manager before each
 * test and destroys it after, so the steps, speeds and listeners never leak between tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "KovCore/Headers/GlobalTimeManager.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;

namespace
{
  const ::testing::Environment* const gEnvironment_ =
    ::testing::AddGlobalTestEnvironment(new Testing::TCoreTestEnvironment(Testing::ECoreTestLevel::Singletons));

  // Records every speed it is told of, in order, so a test can compare the sequence of notices.
  class TRecordingListener : public TGameSpeedChangedListener
  {
  public:
    void OnGameSpeedChanged(float parNewGameSpeed) override { FSpeeds.push_back(parNewGameSpeed); }
    std::vector<float> FSpeeds;
  };

  class GlobalTimeManagerTest : public ::testing::Test
  {
  protected:
    // The manager is built in its own static storage and becomes the instance; Destroy ends that
    // life.
    GlobalTimeManagerTest() { new TGlobalTimeManager(); }
    ~GlobalTimeManagerTest() override { TGlobalTimeManager::Destroy(); }
    TGlobalTimeManager& Manager() { return *TGlobalTimeManager::Instance(); }
  };

  TEST_F(GlobalTimeManagerTest, StartsAtRestInItsStaticStorage)
  {
    TGlobalTimeManager& m = Manager();
    // A new manager starts at game date 0, render date 1, speed 1 at step 0, with a non-zero start
    // time.
    EXPECT_EQ(m.GameDate(), 0);
    EXPECT_EQ(m.RenderDate(), 1);
    EXPECT_EQ(m.GameSpeed(), 1.0f);
    EXPECT_EQ(m.GameSpeedMultiplier(), 0);
    EXPECT_GE(m.GetTimeSinceStartGame(), 0.0);
    EXPECT_NE(m.GameStartDate(), time_t(0));
    // The storage is reused: a second life gets the same address.
    TGlobalTimeManager* first = &m;
    TGlobalTimeManager::Destroy();
    EXPECT_EQ(TGlobalTimeManager::Instance(), nullptr);
    // Destroy clears the instance, and the next construction returns the same static address.
    EXPECT_EQ(new TGlobalTimeManager(), first);
  }

  TEST_F(GlobalTimeManagerTest, SpeedStepsUpAndDownNotifyingEachChange)
  {
    TGlobalTimeManager& m = Manager();
    TRecordingListener listener;
    // Positive steps give speed step + 1 and negative steps 1 / (1 - step). Three increases give
    // 2, 3, 4; four decreases give 3, 2, 1, then 0.5 at step -1.
    m.AddGameSpeedChangedListener(&listener);
    for (int i = 0; i < 3; ++i)
      m.IncreaseGameSpeed();
    for (int i = 0; i < 4; ++i)
      m.DecreaseGameSpeed();
    EXPECT_EQ(listener.FSpeeds, (std::vector<float>{2, 3, 4, 3, 2, 1, 0.5f}));
    EXPECT_EQ(m.GameSpeedMultiplier(), -1);

    // The steps run out at the limits, and neither speed nor step moves there.
    for (int i = 0; i < 200; ++i)
      m.IncreaseGameSpeed();
    EXPECT_EQ(m.GameSpeed(), 100.0f);
    EXPECT_EQ(m.GameSpeedMultiplier(), 99);
    for (int i = 0; i < 400; ++i)
      m.DecreaseGameSpeed();
    // The lowest step gives a speed of at most 0.01, and one more decrease leaves the step
    // unchanged.
    EXPECT_LE(m.GameSpeed(), 0.01f);
    const int lowest = m.GameSpeedMultiplier();
    m.DecreaseGameSpeed();
    EXPECT_EQ(m.GameSpeedMultiplier(), lowest);
    m.RemoveGameSpeedChangedListener(&listener);
  }

  TEST_F(GlobalTimeManagerTest, ARepeatedSpeedNotifiesOnce)
  {
    TGlobalTimeManager& m = Manager();
    TRecordingListener a, b;
    m.AddGameSpeedChangedListener(&a);
    m.AddGameSpeedChangedListener(&b);
    // Adding a listener again keeps a second entry, so a registers twice.
    m.AddGameSpeedChangedListener(&a);
    m.SetGameSpeed(2.0f);
    // Setting the same speed again sends no notice.
    m.SetGameSpeed(2.0f);
    EXPECT_EQ(a.FSpeeds, (std::vector<float>{2, 2})); // registered twice, told twice, once per change
    EXPECT_EQ(b.FSpeeds, (std::vector<float>{2}));

    // Removal takes every entry of a listener and keeps the others.
    m.RemoveGameSpeedChangedListener(&a);
    // Only b is told of the return to 1.0.
    m.ResetGameSpeed();
    m.ResetGameSpeed(); // at 1.0 already: nobody is told
    EXPECT_EQ(a.FSpeeds.size(), 2u);
    EXPECT_EQ(b.FSpeeds, (std::vector<float>{2, 1}));

    // A NaN always counts as a change.
    m.SetGameSpeed(NAN);
    m.SetGameSpeedMultiplier(0);
    EXPECT_EQ(b.FSpeeds.size(), 4u);
    EXPECT_TRUE(std::isnan(b.FSpeeds[2]));
    m.RemoveGameSpeedChangedListener(&b);
  }

  TEST_F(GlobalTimeManagerTest, TheMultiplierSetsASpeedButNotTheStep)
  {
    TGlobalTimeManager& m = Manager();
    // Step -3 sets speed 1 / (1 + 3) = 0.25 but leaves the stored step at 0. The next increase
    // therefore goes from step 0 to 1 and gives 2.
    m.SetGameSpeedMultiplier(-3);
    EXPECT_EQ(m.GameSpeed(), 0.25f);
    EXPECT_EQ(m.GameSpeedMultiplier(), 0);
    m.IncreaseGameSpeed();
    EXPECT_EQ(m.GameSpeed(), 2.0f);
    // SpeedOfStep is static and gives 1 / (1 + 2) for step -2.
    EXPECT_EQ(TGlobalTimeManager::SpeedOfStep(-2), 1.0f / 3.0f);
  }

  TEST_F(GlobalTimeManagerTest, DatesAdvance)
  {
    TGlobalTimeManager& m = Manager();
    // With true, the game date stays put while the non-pausable date advances. With false, both
    // advance.
    m._IncDates(true);
    EXPECT_EQ(m.GameDate(), 0);
    EXPECT_EQ(m.NonPausableGameDate(), 1);
    m._IncDates(false);
    EXPECT_EQ(m.GameDate(), 1);
    EXPECT_EQ(m.NonPausableGameDate(), 2);
    // The render date counts up from 1 and the render-mode date from 0.
    m._IncRenderDate();
    m._IncRenderModeDate();
    EXPECT_EQ(m.RenderDate(), 2);
    EXPECT_EQ(m.RenderModeDate(), 1);

    // Each call sets game, real and non-pausable seconds and keeps the previous game seconds, so
    // Old is 1.5 after the second call.
    m._SetTimeValues(1.5, 2.5, 3.5);
    m._SetTimeValues(4.0, 5.0, 6.0);
    EXPECT_EQ(m.OldDateEnSecondes(), 1.5);
    EXPECT_EQ(m.DateEnSecondes(), 4.0);
    EXPECT_EQ(m.DateReelleEnSecondes(), 5.0);
    EXPECT_EQ(m.DateEnSecondesNonPausable(), 6.0);

    // Each SetPresent moves the current render time to Prev, takes a new one that is not earlier,
    // and counts up PresentDate: two calls give 2.
    m.SetPresent();
    const double first = m.RenderDateInSec();
    m.SetPresent();
    EXPECT_EQ(m.PrevRenderDateInSec(), first);
    EXPECT_GE(m.RenderDateInSec(), first);
    EXPECT_EQ(m.PresentDate(), 2);
  }
}
