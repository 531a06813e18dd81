/*
 * Drives a TRateWindow through timed events and checks which ones it admits and how many refusals
 * it counts.
 */
#include <gtest/gtest.h>

#include "ServerTools/Headers/RateWindow.h"

using Kovan::THighPerformanceCounter;
using Kovan::ServerTools::TRateWindow;

namespace
{
  THighPerformanceCounter At(double parSeconds) { return Kovan::GetHighPerformanceFromSec(parSeconds); }
}

TEST(RateWindowTest, AdmitsTheMaximumPerWindowAndCountsTheRest)
{
  TRateWindow window(3, 1.0);
  // A window opens at its first event and lasts a second from there.
  struct TStep
  {
    double at;
    bool admitted;
  };
  // With at most 3 per one-second window, the window opened at 10.0 admits 10.0, 10.1 and 10.2 and
  // refuses 10.3 and 10.99. 11.0 falls outside it and opens the next window, which refuses 11.7.
  // 20.0 opens a third.
  const TStep steps[] = {{10.0, true},  {10.1, true},  {10.2, true},  {10.3, false}, {10.99, false},
                         {11.0, true},  {11.5, true},  {11.6, true},  {11.7, false}, {20.0, true}};
  for (const TStep& step : steps)
    EXPECT_EQ(window.Admit(At(step.at)), step.admitted) << step.at;
  EXPECT_EQ(window.TakeRefused(), 3u);
  // TakeRefused hands over the count and starts it again at zero.
  EXPECT_EQ(window.TakeRefused(), 0u);
}

TEST(RateWindowTest, AClockThatGoesBackOpensAWindow)
{
  TRateWindow window(1, 1.0);
  EXPECT_TRUE(window.Admit(At(50.0)));
  EXPECT_FALSE(window.Admit(At(50.5)));
  EXPECT_TRUE(window.Admit(At(40.0)));
  EXPECT_EQ(window.GetRefused(), 1u);
}
