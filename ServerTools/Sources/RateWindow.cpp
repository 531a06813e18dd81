#include "ServerTools/Headers/RateWindow.h"

namespace Kovan
{
  namespace ServerTools
  {
    bool TRateWindow::Admit(const THighPerformanceCounter& parNow) noexcept
    {
      // A clock that went back (or a first event) opens a window as a late one does.
      if (!FOpen || parNow < FWindowStart || GetHighPerformanceDeltaTimeInSec(FWindowStart, parNow) >= FWindowSeconds)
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
