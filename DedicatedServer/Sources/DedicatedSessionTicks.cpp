// The session's share of the tick relay (the session as the relay sees it: its
// state, users and recording) and the relay of one inner packet to its targets.
#include "DedicatedServer/Headers/DedicatedPropertyNames.h"
#include "DedicatedServer/Headers/DedicatedSession.h"
#include "DedicatedServer/Headers/DedicatedSessionStateEngine.h"
#include "DedicatedServerCommon/Headers/DedicatedServerMessages.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/PacketHelper.h"
#include "KovNetworkBase/Headers/SharedFrame.h"
#include "MatchMakingCommon/Headers/OperationResult.h"

namespace Kovan
{
  namespace Dedicated
  {
    namespace LogSeverity = Network::LogSeverity;
    using Network::NetworkLog;

    // UpdateTickSize reads the session's tick-rate property and hands its text to the relay. When
    // the property is absent, it passes null instead.
    double TDedicatedSession::UpdateTickSize()
    {
      const estring* text = GetPropertyValue(estring(DedicatedVarTickRate));
      return FTickRelay.UpdateTickSize(text != nullptr ? text->c_str() : nullptr);
    }

    // ---- the session as its tick relay sees it

    // A full session's tick packets stay in the relay's in-place storage.
    static_assert(TDedicatedSession::NbMaxUserInSession <= TTickRelay::NbMaxPlayers);

    THighPerformanceCounter TDedicatedSession::TTickRelayOwner_::Now() const { return GetHighPerformanceCounter(); }

    // HasState guards the three queries below. A session with no state engine, or an engine with
    // no current state, answers false to ticks, first tick and kicks alike.
    bool TDedicatedSession::TTickRelayOwner_::HasState() const
    {
      return FSession.FSessionStateEngine != nullptr && FSession.FSessionStateEngine->GetCurrentState() != nullptr;
    }

    bool TDedicatedSession::TTickRelayOwner_::NeedsTicks() const { return HasState() && FSession.FSessionStateEngine->NeedClientTickManagement(); }

    bool TDedicatedSession::TTickRelayOwner_::NeedsFirstTick() const
    {
      return HasState() && FSession.FSessionStateEngine->NeedClientFirstTickManagement();
    }

    bool TDedicatedSession::TTickRelayOwner_::KicksLatePlayers() const
    {
      return HasState() && FSession.FSessionStateEngine->NeedToKickPlayerIfTheyAreTooLate();
    }

    // parIndex indexes FUserInSession directly, so the relay must pass an index below the
    // session's user count.
    TTickRelayUser TDedicatedSession::TTickRelayOwner_::GetTickUser(size_t parIndex) const
    {
      TDedicatedUser* user = FSession.FUserInSession[parIndex];
      // The last flag is true only for users that are neither IA nor waiting in the queue.
      // SendClientDataPacketToClients uses the same filter to choose relay targets.
      return TTickRelayUser{&user->GetTickState(), user->GetMmsUserId().ConvertToU64(), user->GetIngameId(),
                            !user->IsIA() && !user->IsInWaitQueue()};
    }

    void TDedicatedSession::TTickRelayOwner_::SendTickBlock(size_t parIndex, const Network::TSharedFramePtr& parBlock)
    {
      FSession.SendClientDataFrameToOneClient(FSession.FUserInSession[parIndex], parBlock);
    }

    // Users are matched by the address of the tick state that GetTickUser handed out, so a pointer
    // from any other source finds nobody and nothing happens.
    void TDedicatedSession::TTickRelayOwner_::KickLatePlayer(const TPlayerTickState* parState)
    {
      for (TDedicatedUser* user : FSession.FUserInSession)
        if (&user->GetTickState() == parState)
        {
          // The loop ends at once after this call, because DisconnectUser may delete the user and
          // remove it from the session.
          user->DisconnectUser(MMS::OperationResult::KickedDueToBadPerf);
          return;
        }
    }

    // Recording starts at the given tick rate. Pending events are then dropped and a tick start is
    // marked, so the replay begins at the first tick.
    void TDedicatedSession::TTickRelayOwner_::OnTicksStarted(uint32_t parTickRate)
    {
      FSession.StartReplayRecording(parTickRate);
      FSession.FReplays.ClearPendingEvents();
      FSession.FReplays.MarkNextTickStart();
    }

    void TDedicatedSession::TTickRelayOwner_::RecordTickStart(uint32_t parTick) { FSession.FReplays.WriteTickStart(parTick); }

    void TDedicatedSession::TTickRelayOwner_::RecordTickPacket(const Network::TNetworkPacketPtr& parTickPacket)
    {
      FSession.FReplays.WriteTickPacket(parTickPacket);
    }

    // Each tick is recorded as a start, its packets, then an end. The next start is marked right
    // after the end, matching OnTicksStarted.
    void TDedicatedSession::TTickRelayOwner_::RecordTickEnd(uint32_t parTick)
    {
      FSession.FReplays.WriteTickEnd(parTick);
      FSession.FReplays.MarkNextTickStart();
    }

    // The recording is ended before the files are written, and the desync flag goes to the file
    // writer.
    void TDedicatedSession::TTickRelayOwner_::OnTicksEnded(bool parDesyncDetected)
    {
      FSession.FReplays.EndRecording();
      FSession.FReplays.WriteReplayFiles(parDesyncDetected);
    }

    // ---- relaying one inner packet at once (digests, chat)

    Network::TSharedFramePtr TDedicatedSession::MakeClientDataRelayFrame(TDedicatedUser* parFrom, const Network::TNetworkPacketPtr& parPacket) const
    {
      // The limit is the user packet helper's maximum, or the base frame maximum when no helper
      // exists. The length 1u + DataSize counts the channel byte plus the payload.
      const size_t limit = FServices.PacketHelperForUsers != nullptr ? FServices.PacketHelperForUsers->GetMaxPacketSize()
                                                                     : Network::TPacketHelperBase::MAX_FRAME_LENGTH;
      // The inner channel byte sits right before the payload, as in a frame.
      return Network::TPacketHelperBase::EncodeMessageWithDataToSharedFrame(
        Network::NETWORK_CHANNEL_DEDICATED_CLIENT_DATA, parFrom->GetMmsUserId().ConvertToU64(), reinterpret_cast<const char*>(&parPacket->Channel),
        1u + parPacket->DataSize, limit);
    }

    // Disconnected targets are skipped silently, as is every target when no packet helper exists.
    // IsConnected is false for IA, closed links and users being dropped. A failed send is only
    // logged.
    void TDedicatedSession::SendClientDataFrameToOneClient(TDedicatedUser* parTo, const Network::TSharedFramePtr& parFrame) const
    {
      if (!parTo->IsConnected() || FServices.PacketHelperForUsers == nullptr)
        return;
      if (!FServices.PacketHelperForUsers->SendSharedFrame(parTo->GetSocket(), parFrame))
        NetworkLog(LogSeverity::warn, ("Failed to send client data packet to client with id " + parTo->GetIdText()).c_str());
    }

    void TDedicatedSession::SendClientDataPacketToClients(TDedicatedUser* parFrom, const Network::TNetworkPacketPtr& parPacket,
                                                          uint32_t parTargetSessionPlayerId) const
    {
      // The frame is built lazily for the first eligible target and then shared by every other
      // target, so a packet with no target is never encoded.
      Network::TSharedFramePtr frame;
      for (TDedicatedUser* user : FUserInSession)
      {
        if (user->IsIA() || user->IsInWaitQueue())
          continue;
        // BroadcastTarget reaches every eligible user. Any other value reaches only a matching
        // user: a target of 3 reaches only the user whose GetUserSessionId() is 3.
        if (parTargetSessionPlayerId != BroadcastTarget && user->GetUserSessionId() != parTargetSessionPlayerId)
          continue;
        if (!frame)
        {
          frame = MakeClientDataRelayFrame(parFrom, parPacket);
          // If encoding fails, no user receives the packet.
          if (!frame)
            return;
        }
        SendClientDataFrameToOneClient(user, frame);
      }
    }

    // This is a linear scan that compares addresses only and never dereferences parUser.
    bool TDedicatedSession::IsUserInSession(const TDedicatedUser* parUser) const noexcept
    {
      for (const TDedicatedUser* user : FUserInSession)
        if (user == parUser)
          return true;
      return false;
    }
  }
}
