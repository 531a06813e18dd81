#include "DedicatedServer/Headers/ClientFloodLimits.h"

#include "DedicatedServer/Headers/DedicatedUser.h"
#include "KovCore/Headers/StringFormat.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "MatchMakingCommon/Headers/OperationResult.h"

namespace Kovan
{
  namespace Dedicated
  {
    namespace
    {
      void Warn_(const estring& parLine) { Network::NetworkLog(Network::LogSeverity::warn, parLine.c_str()); }

      estring ChatDroppedLine_(const TDedicatedUser* parUser, uint32_t parDropped)
      {
        return Format("Chat of client %1 over %2 lines a second: %3 lines dropped", parUser->GetIdText(), TClientFloodLimits::MaxChatLinesPerWindow,
                      parDropped);
      }
    }

    void RefuseClientFrame(TDedicatedUser* parUser, const estring& parWarning)
    {
      TClientFloodLimits& limits = parUser->FFloodLimits;
      const THighPerformanceCounter now = TClientFloodLimits::Clock();
      if (limits.WarningLines.Admit(now))
      {
        const uint32_t leftOut = limits.WarningLines.TakeRefused();
        Warn_(leftOut == 0 ? parWarning : parWarning + Format(" (%1 more warnings from this client left out)", leftOut));
      }
      if (!limits.RefusedFrames.Admit(now))
      {
        Warn_(Format("Client %1 sent more than %2 refused packets in a second", parUser->GetIdText(), TClientFloodLimits::MaxRefusedFramesPerWindow));
        parUser->DisconnectUser(MMS::OperationResult::Kicked);
      }
    }

    bool AdmitClientChatLine(TDedicatedUser* parUser)
    {
      ServerTools::TRateWindow& lines = parUser->FFloodLimits.ChatLines;
      if (!lines.Admit(TClientFloodLimits::Clock()))
        return false;
      if (const uint32_t dropped = lines.TakeRefused(); dropped != 0)
        Warn_(ChatDroppedLine_(parUser, dropped));
      return true;
    }

    void LogClientFloodLeftOvers(TDedicatedUser* parUser)
    {
      TClientFloodLimits& limits = parUser->FFloodLimits;
      if (const uint32_t dropped = limits.ChatLines.TakeRefused(); dropped != 0)
        Warn_(ChatDroppedLine_(parUser, dropped));
      if (const uint32_t leftOut = limits.WarningLines.TakeRefused(); leftOut != 0)
        Warn_(Format("%1 more warnings from client %2 left out", leftOut, parUser->GetIdText()));
    }
  }
}
