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
  namespace Network
  {
    class TKovNetId;
  }

  namespace Dedicated
  {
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

      // A refused or malformed frame of the client: its warning is written within
      // the warning rate. True once its refusals pass their rate (the line saying
      // so is written): the client must then be kicked.
      bool RefuseFrame(const Network::TKovNetId& parClient, const estring& parWarning);
      // True when the client's chat line is within its rate: only then is it
      // logged and relayed. The first line of a second says how many went before.
      bool AdmitChatLine(const Network::TKovNetId& parClient);
      // The client leaves: the counts of what it had left out are written, so
      // that none goes unsaid.
      void LogLeftOvers(const Network::TKovNetId& parClient);
    };
  }
}
