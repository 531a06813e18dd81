// What one client may cost the server in log lines and relayed chat: its
// warnings are written at most once a second (the next one written says how
// many were left out), its refused or malformed frames past a rate get it
// kicked, and its chat lines past a rate are neither logged nor relayed.
// Honest play stays far below every limit.
#pragma once
#include <cstdint>

#include "ServerTools/Headers/RateWindow.h"

namespace Kovan
{
  namespace Dedicated
  {
    struct TClientFloodLimits
    {
      static constexpr double WindowSeconds = 1.0;
      static constexpr uint32_t MaxWarningLinesPerWindow = 1;
      static constexpr uint32_t MaxRefusedFramesPerWindow = 20;
      static constexpr uint32_t MaxChatLinesPerWindow = 5;

      ServerTools::TRateWindow WarningLines{MaxWarningLinesPerWindow, WindowSeconds};
      ServerTools::TRateWindow RefusedFrames{MaxRefusedFramesPerWindow, WindowSeconds};
      ServerTools::TRateWindow ChatLines{MaxChatLinesPerWindow, WindowSeconds};
    };
  }
}
