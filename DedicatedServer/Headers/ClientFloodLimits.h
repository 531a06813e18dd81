// What one client may cost the server in log lines and relayed chat: its
// warnings are written at most once a second (the next one written says how
// many were left out), its refused or malformed frames past a rate get it
// kicked, and its chat lines past a rate are neither logged nor relayed.
// Honest play stays far below every limit.
#pragma once
#include <cstdint>

#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/Timers.h"
#include "ServerTools/Headers/RateWindow.h"

namespace Kovan
{
  namespace Dedicated
  {
    class TDedicatedUser;

    struct TClientFloodLimits
    {
      static constexpr double WindowSeconds = 1.0;
      static constexpr uint32_t MaxWarningLinesPerWindow = 1;
      static constexpr uint32_t MaxRefusedFramesPerWindow = 20;
      static constexpr uint32_t MaxChatLinesPerWindow = 5;

      using TClock = THighPerformanceCounter (*)();
      // The clock of every client's windows; in-process tests that send many
      // refused frames on purpose move it.
      static inline TClock Clock = &GetHighPerformanceCounter;

      ServerTools::TRateWindow WarningLines{MaxWarningLinesPerWindow, WindowSeconds};
      ServerTools::TRateWindow RefusedFrames{MaxRefusedFramesPerWindow, WindowSeconds};
      ServerTools::TRateWindow ChatLines{MaxChatLinesPerWindow, WindowSeconds};
    };

    // A refused or malformed frame of the player: its warning is written within
    // the client's warning rate, and the client is kicked (Kicked) once its
    // refusals pass their rate.
    void RefuseClientFrame(TDedicatedUser* parUser, const estring& parWarning);
    // True when the player's chat line is within its rate: only then is it
    // logged and relayed. The first line of a second says how many went before.
    bool AdmitClientChatLine(TDedicatedUser* parUser);
    // The user leaves the session: the counts of what it had left out are
    // written, so that none goes unsaid.
    void LogClientFloodLeftOvers(TDedicatedUser* parUser);
  }
}
