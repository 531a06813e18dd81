// The session's tick clock: when tick management runs, when a tick closes and
// what closing it sends and records, and the players who fall too far behind.
#include <cstdlib>
#include <limits>

#include "DedicatedServer/Headers/ClientDataPerTick.h"
#include "DedicatedServer/Headers/DedicatedPropertyNames.h"
#include "DedicatedServer/Headers/DedicatedSession.h"
#include "DedicatedServer/Headers/DedicatedSessionStateEngine.h"
#include "DedicatedServerCommon/Headers/DedicatedServerMessages.h"
#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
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

    double TDedicatedSession::UpdateTickSize()
    {
      const estring* text = GetPropertyValue(estring(DedicatedVarTickRate));
      const unsigned long rate = text != nullptr ? std::strtoul(text->c_str(), nullptr, 10) : 0;
      FTickRate = static_cast<uint32_t>(rate);
      // The quotient in single precision, as the clients compute it.
      FTickSizeInMs = FTickRate == 0 ? 100.0 : static_cast<double>(1000.0f / static_cast<float>(FTickRate));
      return FTickSizeInMs;
    }

    void TDedicatedSession::RequestResetDateFirstTick() { FDateFirstTick = GetHighPerformanceCounter(); }

    void TDedicatedSession::ProcessTicks_(const THighPerformanceCounter& parNow)
    {
      if (FSessionStateEngine == nullptr || FSessionStateEngine->GetCurrentState() == nullptr)
        return;
      const bool needTicks = FSessionStateEngine->NeedClientTickManagement();
      const bool needFirstTick = FSessionStateEngine->NeedClientFirstTickManagement();
      if (needTicks || needFirstTick)
      {
        if (!FNeedTickManagement)
        {
          FLastTryKickPlayerDate = parNow;
          OnNeedTickManagement(parNow);
        }
        if (needTicks || (FCurrentTick == 0 && needFirstTick))
        {
          // At most one tick per pass: a server that fell behind catches up pass by pass.
          if (GetHighPerformanceDeltaTimeInMilliSec(FDateFirstTick, parNow) > double(FCurrentTick) * FTickSizeInMs)
            OnNewTickOccured();
          KickPlayerWhoAreTooLateIFN();
        }
      }
      else if (FNeedTickManagement)
        OnNoMoreNeedTickManagement(parNow);
    }

    double TDedicatedSession::GetMsUntilNextTick() const
    {
      // Ticks close only while the state asks for them every pass (a state that
      // needs the first tick alone closes it in the pass that starts the clock).
      if (!FNeedTickManagement || FSessionStateEngine == nullptr || FSessionStateEngine->GetCurrentState() == nullptr ||
          !FSessionStateEngine->NeedClientTickManagement())
        return std::numeric_limits<double>::infinity();
      return double(FCurrentTick) * FTickSizeInMs - GetHighPerformanceDeltaTimeInMilliSec(FDateFirstTick, GetHighPerformanceCounter());
    }

    void TDedicatedSession::OnNeedTickManagement(const THighPerformanceCounter& parNow)
    {
      FNeedTickManagement = true;
      FDateFirstTick = parNow;
      FCurrentTick = 0;
      StartReplayRecording(FTickRate);
      FReplays.ClearPendingEvents();
      FDesyncDetected = false;
      FChecksumByTick.clear();
      FReplays.MarkNextTickStart();
    }

    void TDedicatedSession::OnNewTickOccured()
    {
      FReplays.WriteTickStart(FCurrentTick);
      // Every active player receives the same frames in the same order (each
      // player's tick packet, in user-list order), so they are encoded once, back
      // to back, into one block that every receiver's output shares.
      TContiguousVectorWithInSituStorage<Network::TNetworkPacketPtr, NbMaxUserInSession> packets;
      size_t blockSize = 0;
      for (TDedicatedUser* owner : FUserInSession)
      {
        if (owner->IsInWaitQueue() || owner->IsIA() || owner->FPendingTickData == nullptr)
          continue;
        Network::TNetworkPacketPtr packet = owner->FPendingTickData->GeneratePacketForTick(FCurrentTick);
        if (!packet)
          continue;
        FReplays.WriteTickPacket(packet);
        blockSize += Network::TPacketHelperBase::FrameSizeWithData<uint64_t>(1u + packet->DataSize);
        packets.push_back(std::move(packet));
      }
      if (blockSize != 0)
      {
        Network::TSharedFramePtr block(Network::TSharedFrame::Create(blockSize));
        char* at = reinterpret_cast<char*>(block->Bytes());
        size_t index = 0;
        for (TDedicatedUser* owner : FUserInSession)
        {
          if (owner->IsInWaitQueue() || owner->IsIA() || owner->FPendingTickData == nullptr || index == packets.size())
            continue;
          const Network::TNetworkPacketPtr& packet = packets[index++];
          // The inner channel byte sits right before the payload, as in a frame.
          at += Network::TPacketHelperBase::EncodeMessageWithDataToFrame(
            Network::NETWORK_CHANNEL_DEDICATED_CLIENT_DATA, owner->GetMmsUserId().ConvertToU64(), reinterpret_cast<const char*>(&packet->Channel),
            1u + packet->DataSize, at);
        }
        // Sends never remove a user, so the list holds still during the loop.
        for (TDedicatedUser* receiver : FUserInSession)
          if (!receiver->IsInWaitQueue() && !receiver->IsIA())
            SendClientDataFrameToOneClient(receiver, block);
      }
      FReplays.WriteTickEnd(FCurrentTick);
      FReplays.MarkNextTickStart();
      ++FCurrentTick;
      // The oldest tick leaves the window of comparable digests.
      if (FCurrentTick > NbTicksOfDigestsKept)
        FChecksumByTick.erase(FCurrentTick - NbTicksOfDigestsKept - 1);
    }

    void TDedicatedSession::OnNoMoreNeedTickManagement(const THighPerformanceCounter& parNow)
    {
      OnNewTickOccured();
      FReplays.EndRecording();
      FNeedTickManagement = false;
      FCurrentTick = 0;
      FDateFirstTick = parNow;
      FReplays.WriteReplayFiles(FDesyncDetected);
      for (TDedicatedUser* user : FUserInSession)
        if (user->FPendingTickData != nullptr)
          user->FPendingTickData->Clear();
    }

    void TDedicatedSession::KickPlayerWhoAreTooLateIFN()
    {
      if (FSessionStateEngine == nullptr || !FSessionStateEngine->NeedToKickPlayerIfTheyAreTooLate())
        return;
      const THighPerformanceCounter now = GetHighPerformanceCounter();
      if (GetHighPerformanceDeltaTimeInMilliSec(FLastTryKickPlayerDate, now) < SecondsInMs_(KickCheckPeriodInSec))
        return;
      FLastTryKickPlayerDate = now;
      const double limitMs = SecondsInMs_(LatePlayerLimitInSec);
      evector<TDedicatedUser*> late;
      for (TDedicatedUser* user : FUserInSession)
      {
        if (user->IsIA() || user->IsInWaitQueue())
          continue;
        // Signed: a digest ahead of the server's tick is never late.
        const int32_t behind = static_cast<int32_t>(FCurrentTick - user->FLastTickReceived);
        if (double(behind) * FTickSizeInMs > limitMs)
          late.push_back(user);
      }
      for (TDedicatedUser* user : late)
        if (IsUserInSession(user))  // one kick can change the state, which can drop others
          user->DisconnectUser(MMS::OperationResult::KickedDueToBadPerf);
    }

    Network::TSharedFramePtr TDedicatedSession::MakeClientDataRelayFrame(TDedicatedUser* parFrom, const Network::TNetworkPacketPtr& parPacket) const
    {
      const size_t limit = FServices.PacketHelperForUsers != nullptr ? FServices.PacketHelperForUsers->GetMaxPacketSize()
                                                                     : Network::TPacketHelperBase::MAX_FRAME_LENGTH;
      // The inner channel byte sits right before the payload, as in a frame.
      return Network::TPacketHelperBase::EncodeMessageWithDataToSharedFrame(
        Network::NETWORK_CHANNEL_DEDICATED_CLIENT_DATA, parFrom->GetMmsUserId().ConvertToU64(), reinterpret_cast<const char*>(&parPacket->Channel),
        1u + parPacket->DataSize, limit);
    }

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
      Network::TSharedFramePtr frame;
      for (TDedicatedUser* user : FUserInSession)
      {
        if (user->IsIA() || user->IsInWaitQueue())
          continue;
        if (parTargetSessionPlayerId != BroadcastTarget && user->GetUserSessionId() != parTargetSessionPlayerId)
          continue;
        if (!frame)
        {
          frame = MakeClientDataRelayFrame(parFrom, parPacket);
          if (!frame)
            return;
        }
        SendClientDataFrameToOneClient(user, frame);
      }
    }

    bool TDedicatedSession::IsUserInSession(const TDedicatedUser* parUser) const noexcept
    {
      for (const TDedicatedUser* user : FUserInSession)
        if (user == parUser)
          return true;
      return false;
    }
  }
}
