// Counts events in windows of fixed length and admits at most a set number per
// window, remembering how many it turned away. One per client and per kind of
// event keeps a single peer from filling the logs or the other players' links:
// a repeated warning written once a second with the count left out, chat lines
// capped per second, a client kicked once its refused frames pass a rate.
#pragma once
#include <cstdint>

#include "KovCore/Headers/Timers.h"

namespace Kovan
{
  namespace ServerTools
  {
    class TRateWindow
    {
    public:
      constexpr TRateWindow(uint32_t parMaxPerWindow, double parWindowSeconds) noexcept
        : FMaxPerWindow(parMaxPerWindow), FWindowSeconds(parWindowSeconds)
      {
      }

      // True when the event fits the current window; a window opens at the
      // first event after the last one closed. An event turned away is counted.
      bool Admit(const THighPerformanceCounter& parNow) noexcept;
      // True when no window is open at parNow: the next event opens one.
      bool IsOver(const THighPerformanceCounter& parNow) const noexcept;
      // The events turned away since the last call, then zero.
      uint32_t TakeRefused() noexcept
      {
        const uint32_t refused = FRefused;
        FRefused = 0;
        return refused;
      }
      uint32_t GetRefused() const noexcept { return FRefused; }

    private:
      uint32_t FMaxPerWindow;
      double FWindowSeconds;
      bool FOpen = false;
      THighPerformanceCounter FWindowStart;
      uint32_t FInWindow = 0;
      uint32_t FRefused = 0;
    };
  }
}
