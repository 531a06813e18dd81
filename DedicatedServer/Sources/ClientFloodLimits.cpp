/*
 * Limits how much one client can make the server do: refused frames, the warnings those frames
 * log, and chat lines, each through its own limiter fed by one Clock reading per call. Refused
 * warnings and chat lines are counted rather than logged one by one. The counts are reported with
 * the next admitted line, or by LogLeftOvers.
 */
#include "DedicatedServer/Headers/ClientFloodLimits.h"

#include "KovCore/Headers/StringFormat.h"
#include "KovNetworkBase/Headers/KovNetId.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"

namespace Kovan
{
  namespace Dedicated
  {
    namespace
    {
      void Warn_(const estring& parLine) { Network::NetworkLog(Network::LogSeverity::warn, parLine.c_str()); }

      estring ChatDroppedLine_(const Network::TKovNetId& parClient, uint32_t parDropped)
      {
        return Format("Chat of client %1 over %2 lines a second: %3 lines dropped", parClient.ConvertToString(),
                      TClientFloodLimits::MaxChatLinesPerWindow, parDropped);
      }
    }

    // Returns true only once RefusedFrames stops admitting, and false while the client is under
    // that limit; the warning is logged or held back by its own limiter either way.
    bool TClientFloodLimits::RefuseFrame(const Network::TKovNetId& parClient, const estring& parWarning)
    {
      const THighPerformanceCounter now = Clock();
      if (WarningLines.Admit(now))
      {
        const uint32_t leftOut = WarningLines.TakeRefused();
        Warn_(leftOut == 0 ? parWarning : parWarning + Format(" (%1 more warnings from this client left out)", leftOut));
      }
      if (RefusedFrames.Admit(now))
        return false;
      Warn_(Format("Client %1 sent more than %2 refused packets in a second", parClient.ConvertToString(), MaxRefusedFramesPerWindow));
      return true;
    }

    bool TClientFloodLimits::AdmitChatLine(const Network::TKovNetId& parClient)
    {
      // Drops counted while lines were refused are taken and reported only when a line is admitted
      // again.
      if (!ChatLines.Admit(Clock()))
        return false;
      if (const uint32_t dropped = ChatLines.TakeRefused(); dropped != 0)
        Warn_(ChatDroppedLine_(parClient, dropped));
      return true;
    }

    // Reports counts not yet logged, such as drops that came after the last admitted line.
    void TClientFloodLimits::LogLeftOvers(const Network::TKovNetId& parClient)
    {
      if (const uint32_t dropped = ChatLines.TakeRefused(); dropped != 0)
        Warn_(ChatDroppedLine_(parClient, dropped));
      if (const uint32_t leftOut = WarningLines.TakeRefused(); leftOut != 0)
        Warn_(Format("%1 more warnings from client %2 left out", leftOut, parClient.ConvertToString()));
    }
  }
}
