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
      Network::TBufferEventSocket* socket = parSpectator->FSocketToUser;
      socket->SetReadCallback(&CallbackPacketReceivedFromObs);
      socket->SetErrorCallback(&CallbackErrorReceivedFromObs);
      socket->SetDataToGet(parSpectator);
      socket->ActualizeCallbacks();
      // A spectator only receives: no read time-out, which would end a patient
      // watcher, but one that stops taking its stream is given up after the
      // time-out a player gets.
      socket->SetTimeouts(0, FUserTimeOutSec);
    }

    void TDedicatedSession::CallbackPacketReceivedFromObs(bufferevent*, void* parSpectator)
    {
      TSpectator* spectator = static_cast<TSpectator*>(parSpectator);
      Network::TBufferEventSocket* socket = spectator->FSocketToUser;
      if (socket == nullptr)
        return;
      char discard[4096];
      while (socket->Read(discard, sizeof(discard)) != 0)
      {
      }
    }

    void TDedicatedSession::CallbackErrorReceivedFromObs(bufferevent* parBufferEvent, short parWhat, void* parSpectator)
    {
      TSpectator* spectator = static_cast<TSpectator*>(parSpectator);
      const Network::TKovNetId id = spectator->FMmsUserId;
      NetworkLog(LogSeverity::info,
                 ("Network error with obs " + id.ConvertToString() + " -> " + Network::LogBufferEventErrors(parBufferEvent, parWhat, 0)).c_str());
      spectator->FOwner->RemoveSpectator(id);
    }
  }
}
