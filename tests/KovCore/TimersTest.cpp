/*
 * Checks the high-performance timer helpers: a nanosecond monotonic counter, conversions between
 * tick deltas and seconds, milli- and microseconds, the calibrated profile factor, auto-scaled
 * text formatting and the accumulating TSimplePerformanceTimer. Counters are unsigned tick stamps
 * and THighPerformanceCounterDelta is a signed span. The helpers that take two counters clamp a
 * backward span to zero, while plain subtraction keeps the sign.
 */
#include "KovCore/Headers/Timers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>


namespace Kovan
{
  TEST(TimersTest, ClockIsMonotonicNanoseconds)
  {
    // A tick is one nanosecond, so the inverse frequency is 1e-9 and the frequency 1e9.
    EXPECT_DOUBLE_EQ(gPerformanceCounterInvFrequency.Value, 1e-9);
    EXPECT_DOUBLE_EQ(gPerformanceCounterInvFrequency.Frequency, 1e9);
    const THighPerformanceCounter a = GetHighPerformanceCounter();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const THighPerformanceCounter b = GetHighPerformanceCounter();
    EXPECT_GT(b, a);
    // Sleeping 2 ms must show at least 2.0 ms between the stamps.
    EXPECT_GE(GetHighPerformanceDeltaTimeInMilliSec(a, b), 2.0);
  }

  TEST(TimersTest, DifferencesAreZeroWhenTheEndPrecedesTheStart)
  {
    // Starts at one second's worth of ticks; 1,500,000 ticks later is 0.0015 s, 1.5 ms and 1500
    // us.
    const THighPerformanceCounter start(1000000000ull);
    struct Case
    {
      uint64_t end;
      double seconds;
    };
    const Case cases[] = {
      {1000000000ull - 1, 0.0},          // one tick before
      {1000000000ull, 0.0},              // equal
      {1000000000ull + 1500000, 0.0015}, // 1.5 ms later
      {0, 0.0},                          // far before: not a huge unsigned wrap
    };
    for (const Case& c : cases)
    {
      const THighPerformanceCounter end(c.end);
      SCOPED_TRACE(c.end);
      EXPECT_DOUBLE_EQ(GetHighPerformanceDeltaTimeInSec(start, end), c.seconds);
      EXPECT_DOUBLE_EQ(GetHighPerformanceDeltaTimeInMilliSec(start, end), c.seconds * 1000.0);
      EXPECT_DOUBLE_EQ(GetHighPerformanceDeltaTimeInMicroSec(start, end), c.seconds * 1000000.0);
      EXPECT_GE(GetHighPerformanceDelta(start, end).GetUnderlyingData(), 0);
    }
    // Forward spans keep their exact tick count, unlike the clamped backward ones above.
    EXPECT_EQ(GetHighPerformanceDelta(start, THighPerformanceCounter(1000000000ull + 1500000)).GetUnderlyingData(), 1500000);
    EXPECT_DOUBLE_EQ(GetHighPerformanceTimeInMilliSec(THighPerformanceCounterDelta(2500000)), 2.5);
    // Converting a signed delta does not clamp: -2,000,000,000 ticks is -2.0 s.
    EXPECT_DOUBLE_EQ(GetHighPerformanceTimeInSec(THighPerformanceCounterDelta(-2000000000)), -2.0);
  }

  TEST(TimersTest, DurationsToTicksTruncateTowardZero)
  {
    EXPECT_EQ(GetHighPerformanceFromMilliSec(2.5).GetUnderlyingData(), 2500000u);
    // 1.9 ns truncates to 1 tick instead of rounding to 2; 1e30 s, beyond int64, saturates at
    // INT64_MAX, and NaN becomes 0.
    EXPECT_EQ(GetHighPerformanceFromSec(0.0000000019).GetUnderlyingData(), 1u);
    EXPECT_EQ(GetHighPerformanceFromSec(3.0).GetUnderlyingData(), 3000000000u);
    EXPECT_EQ(GetHighPerformanceFromSec(1e30).GetUnderlyingData(), uint64_t(INT64_MAX)) << "saturates";
    EXPECT_EQ(GetHighPerformanceFromSec(NAN).GetUnderlyingData(), 0u);
  }

  TEST(TimersTest, CalibratedFactorIsAboutOneNanosecond)
  {
    // sCounterTimeForFrequencyD is the measured seconds per tick; it must be stable across calls
    // and lie between 0.5 and 2 ns, and its float copy must match it.
    EXPECT_EQ(GetMultiplierValueWontChange(), GetMultiplierValueWontChange());
    EXPECT_DOUBLE_EQ(sCounterTimeForFrequencyD, GetMultiplierValueWontChange());
    EXPECT_GT(sCounterTimeForFrequencyD, 0.5e-9);
    EXPECT_LT(sCounterTimeForFrequencyD, 2e-9);
    EXPECT_FLOAT_EQ(sCounterTimeForFrequencyF, float(sCounterTimeForFrequencyD));
    // Recalibrating must keep the factor in the same range.
    ForceCalibrateHighPerformanceCounterForProfile();
    EXPECT_GT(sCounterTimeForFrequencyD, 0.5e-9);
    EXPECT_LT(sCounterTimeForFrequencyD, 2e-9);
    const double expected = 1.0 / sCounterTimeForFrequencyD;
    // One second through the profile conversion is 1 / factor ticks, give or take one for
    // truncation; the millisecond form must agree.
    EXPECT_NEAR(double(GetHighPerformanceFromSecForProfile(1.0).GetUnderlyingData()), expected, 1.0);
    EXPECT_NEAR(double(GetHighPerformanceFromMilliSecForProfile(1000.0).GetUnderlyingData()), expected, 1.0);
    // The tick-to-time profile path must give exactly 1.0 ms for 1,000,000 ticks, whatever the
    // measured factor.
    EXPECT_DOUBLE_EQ(GetHighPerformanceTimeInMilliSecForProfile(THighPerformanceCounterDelta(1000000)), 1.0);
  }

  TEST(TimersTest, AutoScaledText)
  {
    struct Case
    {
      double seconds;
      const char* text;
    };
    // Above 60 s the text is minutes plus rounded seconds, so 60.4 gives 1mn0s while exactly 60.0
    // stays 60s. Above 10 s it is rounded seconds, so 10.6 gives 11s. Above 0.01 s it is
    // milliseconds, so 10.0 becomes 10000ms. Below that it is microseconds, with the sign kept.
    const Case cases[] = {
      {61.4, "1mn1s"}, {60.4, "1mn0s"}, {60.0, "60s"}, {10.6, "11s"}, {10.0, "10000ms"},
      {0.0126, "13ms"}, {0.01, "10000us"}, {0.0, "0us"}, {-0.000002, "-2us"},
    };
    for (const Case& c : cases)
    {
      char buffer[64];
      ConvertDeltaTimeAutoScaleToString(buffer, sizeof(buffer), c.seconds);
      EXPECT_STREQ(buffer, c.text) << c.seconds;
    }
    // The guard byte sits at index 4: with a size of 4 the text is cut to 3 characters plus NUL
    // and the fifth byte stays 'x', and size 0 leaves the buffer as it was.
    char small[5] = {'x', 'x', 'x', 'x', 'x'};
    ConvertDeltaTimeAutoScaleToString(small, 4, 61.4);
    EXPECT_EQ(std::memcmp(small, "1mn\0x", 5), 0);
    ConvertDeltaTimeAutoScaleToString(small, 0, 61.4); // writes nothing
    EXPECT_EQ(small[0], '1');
  }

  TEST(TimersTest, SimplePerformanceTimer)
  {
    // A fresh timer is stopped with no time accumulated.
    TSimplePerformanceTimer timer;
    EXPECT_FALSE(timer.IsRunning());
    EXPECT_EQ(timer.GetCurrentTimeInSec(), 0.0);

    timer.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    const double whileRunning = timer.GetCurrentTimeInMilliSec();
    EXPECT_GE(whileRunning, 3.0);
    timer.Stop();
    const double stopped = timer.GetCurrentTimeInSec();
    // Stopping adds the last run, so the total is at least the value read while running.
    EXPECT_GE(stopped * 1000.0, whileRunning);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(timer.GetCurrentTimeInSec(), stopped) << "a stopped timer does not move";

    timer.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Starting again continues from the stored total.
    EXPECT_GE(timer.GetCurrentTimeInSec(), stopped + 0.002) << "runs add up";
    // StopIFN on a stopped timer does nothing, so calling it twice is allowed.
    timer.StopIFN();
    timer.StopIFN();
    EXPECT_FALSE(timer.IsRunning());

    // Restart drops the total and runs from zero, hence the reading below the earlier total; Reset
    // stops and zeroes.
    timer.Restart();
    EXPECT_TRUE(timer.IsRunning());
    EXPECT_LT(timer.GetCurrentTimeInSec(), stopped);
    timer.Reset();
    EXPECT_FALSE(timer.IsRunning());
    EXPECT_EQ(timer.GetCurrentTimeInSec(), 0.0);

    TSimplePerformanceTimer startedNow(true);
    EXPECT_TRUE(startedNow.IsRunning());
  }

  TEST(TimersTest, CounterArithmetic)
  {
    const THighPerformanceCounter a(10), b(25);
    // Subtracting counters gives a signed delta with no clamping.
    EXPECT_EQ((b - a).GetUnderlyingData(), 15);
    EXPECT_EQ((a - b).GetUnderlyingData(), -15) << "the later one second gives a negative span";
    EXPECT_EQ((a + THighPerformanceCounterDelta(5)).GetUnderlyingData(), 15u);
    // 4 × 3 + 1 − 3 = 10.
    THighPerformanceCounterDelta d(4);
    d *= 3;
    d += THighPerformanceCounterDelta(1);
    d -= THighPerformanceCounterDelta(3);
    EXPECT_EQ(d.GetUnderlyingData(), 10);
    EXPECT_LT(THighPerformanceCounterDelta(-1), THighPerformanceCounterDelta(0)) << "deltas compare signed";
  }
}
