/*
 * Streams the recorded session to spectators, at most one per KovNet id, owned by the FSpectators
 * map. LinkSpectator admits a spectator, ties it to the current recording and counts it as a
 * watcher. SendClientDataPacketToSpectators, given the current time, sends each due spectator the
 * next piece of its recording that the delay makes visible. It also announces waiting and the end,
 * and drops spectators that fail, stall or stay past the end. RemoveSpectator lowers the watcher
 * count and deletes the spectator.
 */
#include "DedicatedServer/Headers/SpectatorStreams.h"

#include "DedicatedServer/Headers/DedicatedSessionReplays.h"
#include "DedicatedServer/Headers/ServerFlags.h"
#include "DedicatedServerCommon/Headers/DedicatedServerMessages.h"
#include "KovCore/Headers/StringFormat.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/PacketHelper.h"
#include "KovNetworkBase/Headers/Sockets.h"
#include "MatchMakingCommon/Headers/OperationResult.h"

namespace Kovan
{
  namespace Dedicated
  {
    namespace
    {
      namespace LogSeverity = Network::LogSeverity;
      using Network::NetworkLog;

      void Warn_(const estring& parLine) { NetworkLog(LogSeverity::warn, parLine.c_str()); }
    }

    // A negative flag value is treated as 0.
    uint32_t TSpectatorStreams::MaxSpectatorsFromFlags_() { return FLAGS_max_spectators < 0 ? 0u : uint32_t(FLAGS_max_spectators); }
    // Converts KiB to bytes. The validator keeps the flag between 8 and 1048576, so the result is
    // at most 1 GiB.
    size_t TSpectatorStreams::SpectatorBacklogBytesFromFlags_() { return size_t(FLAGS_spectator_backlog_kib) * 1024u; }

    TSpectatorStreams::TSpectatorStreams(ISpectatorStreamsHost& parHost, TDedicatedSessionReplays& parReplays)
      : FHost(parHost), FReplays(parReplays)
    {
    }

    TSpectatorStreams::~TSpectatorStreams() = default;

    bool TSpectatorStreams::LinkSpectator(Network::TBufferEventSocket* parSocket, const sockaddr_storage& parPeer,
                                          const Network::TKovNetId& parUserId, uint32_t* outReason)
    {
      namespace OperationResult = MMS::OperationResult;
      // The checks run in this order, and each one sets *outReason: no recording gives
      // NotAvailable, an id already linked gives AlreadyInSession, and no room gives Full.
      TSessionRecorder* recorder = FReplays.GetCurrentRecorder();
      if (recorder == nullptr)
      {
        *outReason = OperationResult::NotAvailable;
        return false;
      }
      if (FSpectators.GetIFP(parUserId) != nullptr)
      {
        *outReason = OperationResult::AlreadyInSession;
        return false;
      }
      if (!CanAcceptNewObs())
      {
        *outReason = OperationResult::Full;
        return false;
      }
      NetworkLog(LogSeverity::info, ("Obs added in session (KovNetId : " + parUserId.ConvertToString() + ", socket : " +
                                     Format("%1", int64_t(parSocket != nullptr ? parSocket->GetRealSocket() : -1)) +
                                     ", IP : " + Network::FormatConnectionInfoWithPeerInfo(parPeer) + ")")
                                      .c_str());
      // The spectator keeps the index of the recording that is current now, and every later lookup
      // uses that index.
      auto* spectator = new TSpectator(parUserId, this, parSocket, parPeer, FReplays.GetCurrentReplaySaverIndex());
      // Without a socket the spectator is registered but not attached to the host, and it gets no
      // finalize message.
      if (parSocket != nullptr)
        FHost.AttachSpectatorSocket(spectator);
      FSpectators.Insert_OverwriteIFN(parUserId, scopedptr<TSpectator>(spectator));
      // Balanced by RemoveWatcher in RemoveSpectator.
      recorder->AddWatcher();
      TDedicatedFinalizeConnectionMessage finalize;
      finalize.SessionClientId = 0xFFFFFFFFu;
      finalize.CurrentDedicatedStateType = FHost.GetSpectatorSessionStateType();
      Network::TPacketHelperBase* helper = FHost.GetSpectatorPacketHelper();
      if (helper != nullptr && parSocket != nullptr)
        helper->EncodeAndSendMessageTo(parSocket, Network::NETWORK_CHANNEL_DEDICATED_INIT_CONN, finalize);
      *outReason = OperationResult::Success;
      return true;
    }

    void TSpectatorStreams::SendClientDataPacketToSpectators(const THighPerformanceCounter& parNow)
    {
      Network::TPacketHelperBase* helper = FHost.GetSpectatorPacketHelper();
      if (helper == nullptr || FSpectators.size() == 0)
        return;
      const uint32_t timeOutSec = FHost.GetSpectatorTimeOutSec();
      // Spectators given up during the walk leave the map after it.
      evector<Network::TKovNetId> dropped;
      for (auto it = FSpectators.begin(); it != FSpectators.end(); ++it)
      {
        TSpectator* spectator = (*it).second.get();
        // Nothing more comes once the stream has ended: a spectator that stays is
        // closed after the time-out a player gets, whatever it sends, since its
        // input means nothing and must not hold the finished recording for ever.
        if (spectator->FStreamEnded && GetHighPerformanceDeltaTimeInSec(spectator->FDateStreamEnded, parNow) >= double(timeOutSec))
        {
          NetworkLog(LogSeverity::info, ("Closing spectator with id " + spectator->FMmsUserId.ConvertToString() + " (its stream ended " +
                                         Format("%1", uint64_t(timeOutSec)) + " seconds ago)")
                                          .c_str());
          dropped.push_back(spectator->FMmsUserId);
          continue;
        }
        // Pacing: a spectator is served only once its connection age passes its
        // FCurrentTickUpdate.
        if (!spectator->ShouldSendSpectatorData())
          continue;
        const estring id = spectator->FMmsUserId.ConvertToString();
        // GetRecorder can return null; such a spectator, or one without an open socket, is
        // dropped.
        TSessionRecorder* recorder = FReplays.GetRecorder(spectator->FReplayId);
        Network::TBufferEventSocket* socket = spectator->GetSocket();
        if (recorder == nullptr || socket == nullptr || socket->IsClosed())
        {
          dropped.push_back(spectator->FMmsUserId);
          continue;
        }
        // A spectator that does not read would make the server hold the whole
        // recording for it.
        if (socket->PendingOutputSize() > FSpectatorBacklogBytes)
        {
          Warn_("Dropping spectator with id " + id + " (" + Format("%1", uint64_t(socket->PendingOutputSize())) +
                " bytes waiting to be sent)");
          dropped.push_back(spectator->FMmsUserId);
          continue;
        }

        // Before the delay runs out the spectator is told the seconds left: visible -3 sends 3,
        // and an unstarted clock (0) sends 0. Bytes before tick 0's start can still be streamed
        // below.
        const int visible = recorder->GetMaxVisibleTick(parNow);
        if (visible < 1)
        {
          TSpectatorEventMessage waiting;
          waiting.Message = TDedicatedSpectatorEventMessage::WaitingForStreamingToStart;
          waiting.Data = uint32_t(-int64_t(visible));
          if (!helper->EncodeAndSendMessageTo(socket, Network::NETWORK_CHANNEL_DEDICATED_REPLAY_INFO, waiting))
          {
            Warn_("Failed to send replay control flow to spectator with id " + id);
            dropped.push_back(spectator->FMmsUserId);
            continue;
          }
        }

        // The view is used at once, before anything can append to the recording and
        // move its memory; the send copies the piece.
        PMemoryView view = recorder->GetAcceptableDataForClient(parNow);
        const size_t visibleBytes = view->Size();
        const size_t position = spectator->FSpectatorReplayPosition;
        // Guarded so that a position past the visible end sends nothing; e.g. 5000 bytes visible
        // with 1200 already sent leaves 3800, sent at most SpectatorFrameDataMax per pass.
        const size_t left = visibleBytes > position ? visibleBytes - position : 0;
        const size_t piece = left < SpectatorFrameDataMax ? left : SpectatorFrameDataMax;
        if (piece > 0)
        {
          const uint32_t header = 0;
          if (!helper->EncodeAndSendMessageWithDataTo(socket, Network::NETWORK_CHANNEL_DEDICATED_REPLAY_STREAMING, header,
                                                      reinterpret_cast<const char*>(view->Pointer() + position), unsigned(piece)))
          {
            // A stream with a hole would be useless to it: give the spectator up.
            Warn_("Failed to send replay streaming data to spectator with id " + id);
            dropped.push_back(spectator->FMmsUserId);
            continue;
          }
          // Advanced only after a successful send, so the next pass resumes where this one
          // stopped.
          spectator->FSpectatorReplayPosition += uint32_t(piece);
        }
        else if (visibleBytes == recorder->Writer().GetFileSize() && recorder->Writer().Closed() && !spectator->FStreamEnded)
        {
          TSpectatorEventMessage ended;
          ended.Message = TDedicatedSpectatorEventMessage::ReplayEnded;
          ended.Data = 0;
          spectator->FStreamEnded = true;
          spectator->FDateStreamEnded = parNow;
          if (!helper->EncodeAndSendMessageTo(socket, Network::NETWORK_CHANNEL_DEDICATED_REPLAY_INFO, ended))
          {
            Warn_("Failed to send replay control flow to spectator with id " + id);
            dropped.push_back(spectator->FMmsUserId);
          }
        }
      }
      // Removal erases from FSpectators, so it waits until the walk over that map is done.
      for (const Network::TKovNetId& id : dropped)
        RemoveSpectator(id);
    }

    bool TSpectatorStreams::ClearUnusedReplays() { return FReplays.ClearUnusedReplays(); }

    // An unknown id does nothing, and the watcher count is lowered only if the recording still
    // exists.
    void TSpectatorStreams::RemoveSpectator(Network::TKovNetId parUserId)
    {
      scopedptr<TSpectator>* found = FSpectators.GetIFP(parUserId);
      if (found == nullptr)
        return;
      if (TSessionRecorder* recorder = FReplays.GetRecorder((*found)->FReplayId))
        recorder->RemoveWatcher();
      // Deletes the spectator and its socket.
      FSpectators.erase(parUserId);
    }

    const TSpectator* TSpectatorStreams::GetSpectator(const Network::TKovNetId& parUserId) const
    {
      const scopedptr<TSpectator>* found = FSpectators.GetIFP(parUserId);
      return found != nullptr ? found->get() : nullptr;
    }
  }
}
