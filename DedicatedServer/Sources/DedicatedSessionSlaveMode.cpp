// Slave mode: the match-making server hands the server out for one hosted game
// at a time. The session starts closed, opens for the one host the match-making
// server names, gives that host a few seconds to come, and closes again (telling
// the match-making server it is available) when the host did not come or the
// last human has left. A stopping server closes as well but announces nothing
// and waits for no host: it is about to go.
#include "DedicatedServer/Headers/DedicatedPropertyNames.h"
#include "DedicatedServer/Headers/DedicatedSession.h"
#include "DedicatedServer/Headers/DedicatedSessionProperties.h"
#include "KovCore/Headers/StringFormat.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"

namespace Kovan
{
  namespace Dedicated
  {
    namespace LogSeverity = Network::LogSeverity;
    using Network::NetworkLog;

    namespace
    {
      constexpr const char* REFUSED_WAIT_ = "Failed to apply a wait client message in slave mode (reason : ";
    }

    void TDedicatedSession::RequestWaitClientInSlaveMode(const Network::TKovNetId& parClientHostId, uint32_t parNbMaxPlayer)
    {
      if (FStopping)
      {
        NetworkLog(LogSeverity::warn, (estring(REFUSED_WAIT_) + "dedicated server is stopping)").c_str());
        return;
      }
      // The waiting state is tested first: a session waiting for its host also
      // accepts players, and the refusal must name the host it waits for.
      if (FWaitedClientId.IsValid())
      {
        NetworkLog(LogSeverity::warn,
                   (estring(REFUSED_WAIT_) + "dedicated server is currently waiting client with id " + FWaitedClientId.ConvertToString() + ")").c_str());
        return;
      }
      if (FAcceptNewClientInSlaveMode)
      {
        NetworkLog(LogSeverity::warn, (estring(REFUSED_WAIT_) + "dedicated server is currently accepting anybody)").c_str());
        return;
      }
      if (!Network::IsUser(parClientHostId))
      {
        NetworkLog(LogSeverity::warn, (estring(REFUSED_WAIT_) + "received client id is not a valid id)").c_str());
        return;
      }
      NetworkLog(LogSeverity::info, ("Waiting client with id " + parClientHostId.ConvertToString() + " to join hosted session").c_str());
      FAcceptNewClientInSlaveMode = true;
      FWaitedClientId = parClientHostId;
      FDateStartWaitClient = GetHighPerformanceCounter();
      UpdateNbMaxPlayers(parNbMaxPlayer, false, false, false, true);
    }

    void TDedicatedSession::UpdateWaitedClientIFN(const THighPerformanceCounter& parNow)
    {
      if (!FWaitedClientId.IsValid())
        return;
      if (GetHighPerformanceDeltaTimeInMilliSec(FDateStartWaitClient, parNow) <= double(FSettings.WaitHostMs))
        return;
      // The text names the real wait, whatever a test setting shortened it to.
      NetworkLog(LogSeverity::info, ("Client with id " + FWaitedClientId.ConvertToString() + " did not connect in " +
                                     Format("%1", uint32_t(TimeForHostToConnectInSlaveModeInSec)) + " second : rejecting him ...")
                                      .c_str());
      ReInitServerInSlaveMode();
    }

    void TDedicatedSession::ReInitServerInSlaveMode()
    {
      if (!FStopping)
        NetworkLog(LogSeverity::info, "Server is ready to host new session");
      if (FSessionProperties != nullptr)
        FSessionProperties->RequestChangeProperties(estring(DedicatedVarNbIA), estring("0"), false, false, false, true);
      FWaitedClientId = Network::TKovNetId();
      FAcceptNewClientInSlaveMode = false;
      if (FSessionProperties != nullptr)
        FSessionProperties->StopServerInfoReporting();
      AnnounceAvailableToMms_();
    }

    void TDedicatedSession::AnnounceAvailableToMms_()
    {
      // A host sent now would find the server gone.
      if (FStopping)
      {
        NetworkLog(LogSeverity::info, "Server is stopping: not announced available for a new session");
        return;
      }
      if (!FServices.SendSetAvailableToMms || !FServices.SendSetAvailableToMms())
        NetworkLog(LogSeverity::warn, "Failed to inform mms that server is available");
    }

    bool TDedicatedSession::IsClosedInSlaveMode() const noexcept
    {
      return FServices.IsMmsSlave && !FAcceptNewClientInSlaveMode && !FWaitedClientId.IsValid();
    }
  }
}
