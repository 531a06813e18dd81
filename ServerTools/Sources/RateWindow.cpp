#include "ServerTools/Headers/RateWindow.h"

namespace Kovan
{
  namespace ServerTools
  {
    bool TRateWindow::IsOver(const THighPerformanceCounter& parNow) const noexcept
    {
      // A clock that went back (or a first event) opens a window as a late one does.
      return !FOpen || parNow < FWindowStart || GetHighPerformanceDeltaTimeInSec(FWindowStart, parNow) >= FWindowSeconds;
    }

    bool TRateWindow::Admit(const THighPerformanceCounter& parNow) noexcept
    {
      if (IsOver(parNow))
      {
        FOpen = true;
        FWindowStart = parNow;
        FInWindow = 0;
      }
      if (FInWindow < FMaxPerWindow)
      {
        ++FInWindow;
        return true;
      }
      if (FRefused != UINT32_MAX)
        ++FRefused;
      return false;
    }
  }
}
