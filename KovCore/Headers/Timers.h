// The one clock of the system: THighPerformanceCounter is a 64-bit monotonic time
// stamp in nanoseconds; every duration and time-out is the difference of two of
// them, converted to seconds, milliseconds or microseconds (0 when the end precedes
// the start). TSimplePerformanceTimer is a stopwatch over it.
#pragma once
#include <compare>
#include <cstddef>
#include <cstdint>

namespace Kovan
{
  class THighPerformanceCounterDelta
  {
  public:
    using data_type = int64_t;

    constexpr THighPerformanceCounterDelta() noexcept : FValue(0) {}
    constexpr THighPerformanceCounterDelta(data_type parValue) noexcept : FValue(parValue) {}

    constexpr data_type GetUnderlyingData() const noexcept { return FValue; }

    friend constexpr auto operator<=>(const THighPerformanceCounterDelta&, const THighPerformanceCounterDelta&) noexcept = default;

    // Wrapping arithmetic on the raw tick counts.
    constexpr THighPerformanceCounterDelta operator-(THighPerformanceCounterDelta o) const noexcept
    {
      return data_type(uint64_t(FValue) - uint64_t(o.FValue));
    }
    constexpr THighPerformanceCounterDelta operator+(THighPerformanceCounterDelta o) const noexcept
    {
      return data_type(uint64_t(FValue) + uint64_t(o.FValue));
    }
    constexpr THighPerformanceCounterDelta& operator-=(THighPerformanceCounterDelta o) noexcept { return *this = *this - o; }
    constexpr THighPerformanceCounterDelta& operator+=(THighPerformanceCounterDelta o) noexcept { return *this = *this + o; }
    constexpr THighPerformanceCounterDelta operator*(uint64_t parFactor) const noexcept { return data_type(uint64_t(FValue) * parFactor); }
    constexpr THighPerformanceCounterDelta& operator*=(uint64_t parFactor) noexcept { return *this = *this * parFactor; }

  private:
    data_type FValue;
  };

  class THighPerformanceCounter
  {
  public:
    using data_type = uint64_t;

    constexpr THighPerformanceCounter() noexcept : FValue(0) {}
    constexpr THighPerformanceCounter(data_type parValue) noexcept : FValue(parValue) {}

    constexpr data_type GetUnderlyingData() const noexcept { return FValue; }

    friend constexpr auto operator<=>(const THighPerformanceCounter&, const THighPerformanceCounter&) noexcept = default;

    // The signed distance from o to this: negative when o is the later one.
    constexpr THighPerformanceCounterDelta operator-(THighPerformanceCounter o) const noexcept
    {
      return THighPerformanceCounterDelta::data_type(FValue - o.FValue);
    }
    constexpr THighPerformanceCounter operator+(THighPerformanceCounterDelta d) const noexcept
    {
      return FValue + data_type(d.GetUnderlyingData());
    }
    constexpr THighPerformanceCounter operator+(THighPerformanceCounter o) const noexcept { return FValue + o.FValue; }

  private:
    data_type FValue;
  };

  // Seconds per counter tick and ticks per second; fixed from load on.
  struct TPerformanceCounterInvFrequency
  {
    double Value;
    double Frequency;
    constexpr TPerformanceCounterInvFrequency() noexcept : Value(1e-9), Frequency(1e9) {}
  };
  extern TPerformanceCounterInvFrequency gPerformanceCounterInvFrequency;

  // The calibrated seconds per tick of the profiling conversions.
  extern double sCounterTimeForFrequencyD;
  extern float sCounterTimeForFrequencyF;
  // Where the calibration loop accumulates, so that the loop is really run.
  extern float gPipoForNoOpti;

  // The monotonic clock now.
  THighPerformanceCounter GetHighPerformanceCounter() noexcept;

  // end - start, or 0 when end precedes start.
  THighPerformanceCounterDelta GetHighPerformanceDelta(const THighPerformanceCounter& parStart, const THighPerformanceCounter& parEnd) noexcept;
  double GetHighPerformanceTimeInSec(const THighPerformanceCounterDelta& parDelta) noexcept;
  double GetHighPerformanceTimeInMilliSec(const THighPerformanceCounterDelta& parDelta) noexcept;
  // The time from start to end, 0 when end precedes start.
  double GetHighPerformanceDeltaTimeInSec(const THighPerformanceCounter& parStart, const THighPerformanceCounter& parEnd) noexcept;
  double GetHighPerformanceDeltaTimeInMilliSec(const THighPerformanceCounter& parStart, const THighPerformanceCounter& parEnd) noexcept;
  double GetHighPerformanceDeltaTimeInMicroSec(const THighPerformanceCounter& parStart, const THighPerformanceCounter& parEnd) noexcept;
  // A tick count from a duration, truncated toward zero; beyond the 64-bit range it saturates.
  THighPerformanceCounter GetHighPerformanceFromSec(double parSeconds) noexcept;
  THighPerformanceCounter GetHighPerformanceFromMilliSec(double parMilliseconds) noexcept;

  // Calibration: seconds per tick measured against a fixed work load, about 1e-9.
  double GetMultiplier() noexcept;
  // The first GetMultiplier result, computed once.
  double GetMultiplierValueWontChange() noexcept;
  // Measures the profiling factor afresh; run it while no profiling conversion runs.
  void ForceCalibrateHighPerformanceCounterForProfile() noexcept;
  THighPerformanceCounter GetHighPerformanceFromSecForProfile(double parSeconds) noexcept;
  THighPerformanceCounter GetHighPerformanceFromSecForProfileF(float parSeconds) noexcept;
  THighPerformanceCounter GetHighPerformanceFromMilliSecForProfile(double parMilliseconds) noexcept;
  THighPerformanceCounter GetHighPerformanceFromMilliSecForProfileF(float parMilliseconds) noexcept;
  double GetHighPerformanceTimeInMilliSecForProfile(const THighPerformanceCounterDelta& parDelta) noexcept;

  // Writes the duration with a unit chosen by its size ("1mn1s", "11s", "13ms",
  // "10000us"), cut to parBufferSize - 1 characters and always terminated.
  // A null buffer or a size of 0 writes nothing.
  void ConvertDeltaTimeAutoScaleToString(char* parBuffer, size_t parBufferSize, double parSeconds) noexcept;
  // The same text as a string: NumberTexts.h.

  // No profiler to drive on this platform.
  inline void StartOrResumeProfiling() noexcept {}
  inline void PauseProfiling() noexcept {}

  // A stopwatch owned by one thread at a time.
  class TSimplePerformanceTimer
  {
  public:
    TSimplePerformanceTimer() noexcept : FAccumulatedTime(), FStartTime(), FIsRunning(false) {}
    // With true, starts at once.
    explicit TSimplePerformanceTimer(bool parStartNow) noexcept : TSimplePerformanceTimer()
    {
      if (parStartNow)
        Start();
    }

    void Start() noexcept
    {
      FIsRunning = true;
      FStartTime = GetHighPerformanceCounter();
    }
    void Stop() noexcept
    {
      FIsRunning = false;
      FAccumulatedTime += GetHighPerformanceCounter() - FStartTime;
    }
    void StopIFN() noexcept
    {
      if (FIsRunning)
        Stop();
    }
    void Restart() noexcept
    {
      FAccumulatedTime = 0;
      Start();
    }
    // Back to a stopped timer with nothing accumulated.
    void Reset() noexcept
    {
      FAccumulatedTime = 0;
      FStartTime = 0;
      FIsRunning = false;
    }
    bool IsRunning() const noexcept { return FIsRunning; }

    double GetCurrentTimeInSec() const noexcept
    {
      if (FIsRunning)
        return GetHighPerformanceDeltaTimeInSec(FStartTime, GetHighPerformanceCounter() + FAccumulatedTime);
      return GetHighPerformanceTimeInSec(FAccumulatedTime);
    }
    double GetCurrentTimeInMilliSec() const noexcept { return GetCurrentTimeInSec() * 1000.0; }

  private:
    THighPerformanceCounterDelta FAccumulatedTime;
    THighPerformanceCounter FStartTime;
    bool FIsRunning;
  };
}
