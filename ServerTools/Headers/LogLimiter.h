// Log lines that strangers can cause at will (connections that have not
// authenticated or logged in being accepted, refused, timed out): each kind is
// written at most once a window, so that nobody can fill the disk with them.
// A written line says how many of its kind were left out since the one before;
// a count still unsaid when its window ends is written by the next
// WriteLeftOversIFN as a line of its own, so that none is lost.
#pragma once
#include <cstddef>
#include <cstdint>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/Timers.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "ServerTools/Headers/RateWindow.h"

namespace Kovan
{
  namespace ServerTools
  {
    class TLogLimiter
    {
    public:
      static constexpr uint32_t MaxLinesPerWindow = 1;
      static constexpr double WindowSeconds = 1.0;

      // A kind, numbered by the count of kinds added before it. Its name begins
      // the line of a count alone: "<name>: N more left out".
      size_t AddKind(const estring& parName, Network::LogSeverity::Type parSeverity);
      size_t GetKindCount() const noexcept { return FKinds.size(); }

      // Writes the line, with " (N more like it left out)" when N lines of its
      // kind were, if its kind's window has room; otherwise counts it. A kind
      // that was never added writes every line.
      void Write(size_t parKind, const estring& parLine, const THighPerformanceCounter& parNow);
      // Writes the count of every kind whose window is over with lines left
      // out; that line takes the kind's next window. Cheap enough for every
      // pass of the main loop.
      void WriteLeftOversIFN(const THighPerformanceCounter& parNow);
      // Writes every count left out, whatever the windows: at the owner's end.
      void WriteLeftOvers();
      // Lines of the kind left out and not yet counted in a written line.
      uint32_t GetLeftOut(size_t parKind) const noexcept { return parKind < FKinds.size() ? FKinds[parKind].Window.GetRefused() : 0u; }

    private:
      struct TKind
      {
        estring Name;
        Network::LogSeverity::Type Severity = Network::LogSeverity::info;
        TRateWindow Window{MaxLinesPerWindow, WindowSeconds};
      };
      static void WriteLeftOver_(TKind& parKind);

      evector<TKind> FKinds;
    };
  }
}
