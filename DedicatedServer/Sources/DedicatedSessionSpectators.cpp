// The session's share of its spectators and its recording: the entry points of
// the streams and the replays, the game information a recording opens with, and
// the spectators' sockets.
#include "DedicatedServer/Headers/DedicatedPropertyNames.h"
#include "DedicatedServer/Headers/DedicatedSession.h"
#include "DedicatedServer/Headers/GameInfoJSON.h"
#include "DedicatedServer/Headers/Spectator.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/Sockets.h"

namespace Kovan
{
  namespace Dedicated
  {
    namespace
    {
      namespace LogSeverity = Network::LogSeverity;
      using Network::NetworkLog;
    }

    bool TDedicatedSession::LinkSpectator(Network::TBufferEventSocket* parSocket, const sockaddr_storage& parPeer,
                                          const Network::TKovNetId& parUserId, uint32_t* outReason)
    {
      return FSpectatorStreams.LinkSpectator(parSocket, parPeer, parUserId, outReason);
    }

    void TDedicatedSession::SendClientDataPacketToSpectators()
    {
      FSpectatorStreams.SendClientDataPacketToSpectators(GetHighPerformanceCounter());
    }

    void TDedicatedSession::ClearUnusedReplays() { FSpectatorStreams.ClearUnusedReplays(); }

    void TDedicatedSession::RemoveSpectator(Network::TKovNetId parUserId) { FSpectatorStreams.RemoveSpectator(parUserId); }

    const TSpectator* TDedicatedSession::GetSpectator(const Network::TKovNetId& parUserId) const
    {
      return FSpectatorStreams.GetSpectator(parUserId);
    }

    void TDedicatedSession::OnStateWillChange(uint32_t parStateType, uint32_t parTimeRemaining)
    {
      if (IsTickManagementRunning())
        FReplays.QueueStateWillChange(parStateType, parTimeRemaining, GetCurrentTick());
    }

    void TDedicatedSession::StartReplayRecording(uint32_t parTickRate)
    {
      const float delay = float(GetPropertyValueAsU32(estring(DedicatedVarObserverDelay)));
      estring gameInfo;
      const bool built = BuildGameInfoJSON(FSessionProperties, FUserInSession, gameInfo);
      FReplays.StartRecording(delay, parTickRate, built ? &gameInfo : nullptr);
    }

    void TDedicatedSession::AttachSpectatorSocket(TSpectator* parSpectator)
    {
      TClientLink& link = parSpectator->GetLink();
      link.SetRateLimitingGroup(FServices.UserRateLimiting);
      link.DiscardInput();
      Network::TBufferEventSocket* socket = link.GetSocket();
      // A spectator only receives: no read time-out, which would end a patient
      // watcher, but one that stops taking its stream is given up after the
      // time-out a player gets.
      socket->SetTimeouts(0, FUserTimeOutSec);
    }
  }
}
