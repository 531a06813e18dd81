/*
 * Provides timing on the monotonic clock, where a counter is the clock reading in nanoseconds.
 * Conversions use gPerformanceCounterInvFrequency: Value is seconds per tick and Frequency is
 * ticks per second. A separate profiling factor, held in sCounterTimeForFrequencyD and
 * sCounterTimeForFrequencyF, is measured by GetMultiplier during static initialisation at the core
 * priority. ForceCalibrateHighPerformanceCounterForProfile measures it again on demand.
 * ConvertDeltaTimeAutoScaleToString prints a duration in a unit chosen by its size.
 */
#include "KovCore/Headers/Timers.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "KovCore/Headers/KovCoreStaticInitPriority.h"

namespace Kovan
{
  constinit TPerformanceCounterInvFrequency gPerformanceCounterInvFrequency;
  constinit double sCounterTimeForFrequencyD = 0.0;
  constinit float sCounterTimeForFrequencyF = 0.0f;
  constinit float gPipoForNoOpti = 0.0f;

  namespace
  {
    uint64_t ToNanoseconds_(const timespec& parTime) { return uint64_t(parTime.tv_sec) * 1000000000ull + uint64_t(parTime.tv_nsec); }

    // Truncation toward zero that stays defined for any double: NaN gives 0, values
    // beyond the signed 64-bit range give its bound.
    int64_t TruncateToInt64_(double parValue)
    {
      if (std::isnan(parValue))
        return 0;
      // The constant rounds to 2^63 as a double, so >= catches every value too large for int64_t
      // before the cast.
      if (parValue >= 9223372036854775807.0)
        return INT64_MAX;
      if (parValue <= -9223372036854775808.0)
        return INT64_MIN;
      return static_cast<int64_t>(parValue);
    }

    THighPerformanceCounter CounterFromTicks_(double parTicks)
    {
      return THighPerformanceCounter::data_type(TruncateToInt64_(parTicks));
    }

    // Nearest integer, halves away from zero, saturating at the int range.
    int RoundToInt_(double parValue)
    {
      // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
      const double rounded = parValue >= 0.0 ? std::floor(parValue + 0.5) : -std::floor(0.5 - parValue);
      // The negated test is also true for NaN, which is then mapped to 0.
      if (!(rounded > -2147483648.0))
        return std::isnan(rounded) ? 0 : INT32_MIN;
      if (rounded > 2147483647.0)
        return INT32_MAX;
      return static_cast<int>(rounded);
    }
  }

  THighPerformanceCounter GetHighPerformanceCounter() noexcept
  {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return ToNanoseconds_(now);
  }

  THighPerformanceCounterDelta GetHighPerformanceDelta(const THighPerformanceCounter& parStart, const THighPerformanceCounter& parEnd) noexcept
  {
    // A pair given in reverse order yields a zero delta instead of a wrapped huge one.
    if (parEnd < parStart)
      return THighPerformanceCounterDelta();
    return parEnd - parStart;
  }

  double GetHighPerformanceTimeInSec(const THighPerformanceCounterDelta& parDelta) noexcept
  {
    return double(parDelta.GetUnderlyingData()) * gPerformanceCounterInvFrequency.Value;
  }

  double GetHighPerformanceTimeInMilliSec(const THighPerformanceCounterDelta& parDelta) noexcept
  {
    return double(parDelta.GetUnderlyingData()) * gPerformanceCounterInvFrequency.Value * 1000.0;
  }

  double GetHighPerformanceDeltaTimeInSec(const THighPerformanceCounter& parStart, const THighPerformanceCounter& parEnd) noexcept
  {
    const double ticks = parEnd < parStart ? 0.0 : double((parEnd - parStart).GetUnderlyingData());
    return ticks * gPerformanceCounterInvFrequency.Value;
  }

  double GetHighPerformanceDeltaTimeInMilliSec(const THighPerformanceCounter& parStart, const THighPerformanceCounter& parEnd) noexcept
  {
    return GetHighPerformanceDeltaTimeInSec(parStart, parEnd) * 1000.0;
  }

  double GetHighPerformanceDeltaTimeInMicroSec(const THighPerformanceCounter& parStart, const THighPerformanceCounter& parEnd) noexcept
  {
    return GetHighPerformanceDeltaTimeInSec(parStart, parEnd) * 1000000.0;
  }

  THighPerformanceCounter GetHighPerformanceFromSec(double parSeconds) noexcept
  {
    // For example, if Frequency is 1e9, then 0.5 s gives 500000000 ticks.
    return CounterFromTicks_(parSeconds * gPerformanceCounterInvFrequency.Frequency);
  }

  THighPerformanceCounter GetHighPerformanceFromMilliSec(double parMilliseconds) noexcept
  {
    return CounterFromTicks_(parMilliseconds * gPerformanceCounterInvFrequency.Frequency * 0.001);
  }

  double GetMultiplier() noexcept
  {
    timespec a0, b0, a1, b1;
    clock_gettime(CLOCK_MONOTONIC, &a0);
    clock_gettime(CLOCK_MONOTONIC, &b0);
    // The alternating series 1 - 1/3 + 1/5 - ..., read and written through memory
    // on every step so that the optimiser keeps the whole load.
    volatile float& accumulator = gPipoForNoOpti;
    int d = 3;
    for (int i = 0; i < 100000; i += 2, d += 4)
    {
      accumulator = accumulator + 1.0f / float(d - 2);
      accumulator = accumulator - 1.0f / float(d);
    }
    clock_gettime(CLOCK_MONOTONIC, &a1);
    clock_gettime(CLOCK_MONOTONIC, &b1);
    // first is the outer span a0 to a1 in seconds, by the nominal factor. second is the inner span
    // b0 to b1 in raw ticks. Their ratio is the measured seconds per tick, close to Value.
    const double first = double(ToNanoseconds_(a1) - ToNanoseconds_(a0)) * gPerformanceCounterInvFrequency.Value;
    const double second = double(ToNanoseconds_(b1) - ToNanoseconds_(b0));
    // The two spans differ by a few nanoseconds at most; a zero span cannot occur
    // across the loop, but would give the nominal factor rather than a division by 0.
    return second > 0.0 ? first / second : gPerformanceCounterInvFrequency.Value;
  }

  double GetMultiplierValueWontChange() noexcept
  {
    // The measurement is taken on the first call, and every later call returns that same number.
    static const double sValue = GetMultiplier();
    return sValue;
  }

  void ForceCalibrateHighPerformanceCounterForProfile() noexcept
  {
    sCounterTimeForFrequencyD = GetMultiplier();
    sCounterTimeForFrequencyF = float(sCounterTimeForFrequencyD);
  }

  THighPerformanceCounter GetHighPerformanceFromSecForProfile(double parSeconds) noexcept
  {
    // Before calibration the factor is 0.0, so the division gives infinity, which TruncateToInt64_
    // saturates to INT64_MAX.
    return CounterFromTicks_(parSeconds / sCounterTimeForFrequencyD);
  }

  THighPerformanceCounter GetHighPerformanceFromSecForProfileF(float parSeconds) noexcept
  {
    return GetHighPerformanceFromSecForProfile(double(parSeconds));
  }

  THighPerformanceCounter GetHighPerformanceFromMilliSecForProfile(double parMilliseconds) noexcept
  {
    return CounterFromTicks_(parMilliseconds / (sCounterTimeForFrequencyD * 1000.0));
  }

  THighPerformanceCounter GetHighPerformanceFromMilliSecForProfileF(float parMilliseconds) noexcept
  {
    return GetHighPerformanceFromMilliSecForProfile(double(parMilliseconds));
  }

  double GetHighPerformanceTimeInMilliSecForProfile(const THighPerformanceCounterDelta& parDelta) noexcept
  {
    // This uses the nominal factor, not the measured profiling factor.
    return GetHighPerformanceTimeInMilliSec(parDelta);
  }

  void ConvertDeltaTimeAutoScaleToString(char* parBuffer, size_t parBufferSize, double parSeconds) noexcept
  {
    if (parBuffer == nullptr || parBufferSize == 0)
      return;
    // Thresholds are strict. 125.4 s gives "2mn5s", exactly 60.0 s gives "60s", 3.2 s gives
    // "3200ms", and 0.004 s gives "4000us".
    if (parSeconds > 60.0)
    {
      const int n = RoundToInt_(parSeconds);
      std::snprintf(parBuffer, parBufferSize, "%dmn%ds", n / 60, n % 60);
    }
    else if (parSeconds > 10.0)
      std::snprintf(parBuffer, parBufferSize, "%ds", RoundToInt_(parSeconds));
    else if (parSeconds > 0.01)
      std::snprintf(parBuffer, parBufferSize, "%dms", RoundToInt_(parSeconds * 1000.0));
    else
      std::snprintf(parBuffer, parBufferSize, "%dus", RoundToInt_(parSeconds * 1000000.0));
    parBuffer[parBufferSize - 1] = '\0';
  }

  namespace
  {
    // The profiling factor is measured once, before default-priority initialisers
    // that might convert with it.
    struct TCalibrateProfilingFactor_
    {
      TCalibrateProfilingFactor_()
      {
        // Using the once-measured value keeps this factor equal to GetMultiplierValueWontChange
        // until ForceCalibrateHighPerformanceCounterForProfile replaces it.
        sCounterTimeForFrequencyD = GetMultiplierValueWontChange();
        sCounterTimeForFrequencyF = float(sCounterTimeForFrequencyD);
      }
    };
    __attribute__((init_priority(KOVCORE_INIT_PRIORITY_CORE_MAIN))) TCalibrateProfilingFactor_ sCalibrateProfilingFactor_;
  }
}
