/*
 * Throttles log lines by registered kind, where each kind holds a name, a severity and a window
 * that decides whether a line at a given time is admitted. Write logs admitted lines and adds how
 * many lines of that kind were refused before. WriteLeftOversIFN reports the refused counts of
 * kinds whose window is over. WriteLeftOvers reports every kind's count.
 */
#include "ServerTools/Headers/LogLimiter.h"

#include "KovCore/Headers/StringFormat.h"

namespace Kovan
{
  namespace ServerTools
  {
    size_t TLogLimiter::AddKind(const estring& parName, Network::LogSeverity::Type parSeverity)
    {
      TKind& kind = FKinds.push_back_default_construct_return_back();
      kind.Name = parName;
      kind.Severity = parSeverity;
      // The index is the handle later passed to Write, counted from 0 in add order: the third
      // AddKind returns 2.
      return FKinds.size() - 1;
    }

    void TLogLimiter::Write(size_t parKind, const estring& parLine, const THighPerformanceCounter& parNow)
    {
      // An unknown kind index bypasses throttling, and the line is logged at info severity.
      if (parKind >= FKinds.size())
      {
        Network::NetworkLog(Network::LogSeverity::info, parLine.c_str());
        return;
      }
      TKind& kind = FKinds[parKind];
      // A refused line is dropped here, and only its count surfaces later through TakeRefused.
      if (!kind.Window.Admit(parNow))
        return;
      const uint32_t leftOut = kind.Window.TakeRefused();
      if (leftOut == 0)
        Network::NetworkLog(kind.Severity, parLine.c_str());
      else
        Network::NetworkLog(kind.Severity, (parLine + Format(" (%1 more like it left out)", leftOut)).c_str());
    }

    void TLogLimiter::WriteLeftOver_(TKind& parKind)
    {
      if (const uint32_t leftOut = parKind.Window.TakeRefused(); leftOut != 0)
        Network::NetworkLog(parKind.Severity, (parKind.Name + Format(": %1 more left out", leftOut)).c_str());
    }

    void TLogLimiter::WriteLeftOversIFN(const THighPerformanceCounter& parNow)
    {
      // Only kinds with refused lines whose window IsOver at parNow are reported. A kind still
      // inside its window waits for its next admitted Write to carry the count.
      for (TKind& kind : FKinds)
        if (kind.Window.GetRefused() != 0 && kind.Window.IsOver(parNow))
        {
          kind.Window.Admit(parNow);
          WriteLeftOver_(kind);
        }
    }

    void TLogLimiter::WriteLeftOvers()
    {
      for (TKind& kind : FKinds)
        WriteLeftOver_(kind);
    }
  }
}
