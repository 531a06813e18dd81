/*
 * Paces lockstep ticks and relays player actions. Process, called each pass, starts the tick clock
 * when the owner first needs ticks and emits at most one tick once its due time passes. When ticks
 * are no longer needed it ends with one last tick. Each tick packs every playing user's queued
 * actions into one shared block sent to all players. Per-tick digests are compared to flag a
 * desync, and players whose digests lag too far are kicked.
 */
#include "DedicatedServer/Headers/TickRelay.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "DedicatedServerCommon/Headers/DedicatedServerMessages.h"
#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/PacketHelper.h"
#include "KovNetworkBase/Headers/SharedFrame.h"

namespace Kovan
{
  namespace Dedicated
  {
    namespace LogSeverity = Network::LogSeverity;
    using Network::NetworkLog;

    // Empties the player's queued actions: count, stream position and size.
    void TPlayerTickState::ClearActions_()
    {
      FActions.ActionsCount = 0;
      FActions.ActionsStream.Seek(0);
      FActions.ActionsStream.SetSize(0);
    }

    double TTickRelay::UpdateTickSize(const char* parTickRateText)
    {
      // A null or non-numeric text gives rate 0, which falls back to 100 ms ticks; e.g. "30" gives
      // 1000f / 30f, about 33.333332 ms.
      const unsigned long rate = parTickRateText != nullptr ? std::strtoul(parTickRateText, nullptr, 10) : 0;
      FTickRate = static_cast<uint32_t>(rate);
      // The quotient in single precision, as the clients compute it.
      FTickSizeInMs = FTickRate == 0 ? 100.0 : static_cast<double>(1000.0f / static_cast<float>(FTickRate));
      return FTickSizeInMs;
    }

    void TTickRelay::Process(const THighPerformanceCounter& parNow)
    {
      if (!FOwner.HasState())
        return;
      const bool needTicks = FOwner.NeedsTicks();
      const bool needFirstTick = FOwner.NeedsFirstTick();
      if (needTicks || needFirstTick)
      {
        // The first pass that needs ticks starts both the tick clock and the kick check period
        // from now.
        if (!FNeedTickManagement)
        {
          FLastTryKickPlayerDate = parNow;
          OnNeedTickManagement(parNow);
        }
        // A state that needs only the first tick gets tick 0 alone.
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

    double TTickRelay::GetMsUntilNextTick() const
    {
      // Ticks close only while the state asks for them every pass (a state that
      // needs the first tick alone closes it in the pass that starts the clock).
      if (!FNeedTickManagement || !FOwner.NeedsTicks())
        return std::numeric_limits<double>::infinity();
      // The time left until the current tick is due, negative when late; e.g. tick 3 with 100 ms
      // ticks and 250 ms elapsed gives 50 ms.
      return double(FCurrentTick) * FTickSizeInMs - GetHighPerformanceDeltaTimeInMilliSec(FDateFirstTick, FOwner.Now());
    }

    void TTickRelay::OnNeedTickManagement(const THighPerformanceCounter& parNow)
    {
      FNeedTickManagement = true;
      FDateFirstTick = parNow;
      FCurrentTick = 0;
      FDesyncDetected = false;
      FChecksumByTick.clear();
      FOwner.OnTicksStarted(FTickRate);
    }

    void TTickRelay::OnNewTickOccured()
    {
      FOwner.RecordTickStart(FCurrentTick);
      // Every active player receives the same frames in the same order (each
      // player's tick packet, in user order), so they are encoded once, back to
      // back, into one block that every receiver's output shares.
      TContiguousVectorWithInSituStorage<Network::TNetworkPacketPtr, NbMaxPlayers> packets;
      TContiguousVectorWithInSituStorage<uint64_t, NbMaxPlayers> senders;
      size_t blockSize = 0;
      const size_t nbUsers = FOwner.GetNbTickUsers();
      for (size_t i = 0; i < nbUsers; ++i)
      {
        const TTickRelayUser user = FOwner.GetTickUser(i);
        if (!user.Plays)
          continue;
        // Players with nothing queued add no frame.
        Network::TNetworkPacketPtr packet = user.State->FActions.GeneratePacketForTick(FCurrentTick, user.IngameId);
        if (!packet)
          continue;
        FOwner.RecordTickPacket(packet);
        // Each frame carries the packet's channel byte plus its payload, hence 1 + DataSize.
        blockSize += Network::TPacketHelperBase::FrameSizeWithData<uint64_t>(1u + packet->DataSize);
        packets.push_back(std::move(packet));
        senders.push_back(user.SenderId);
      }
      if (blockSize != 0)
      {
        Network::TSharedFramePtr block(Network::TSharedFrame::Create(blockSize));
        char* at = reinterpret_cast<char*>(block->Bytes());
        for (size_t i = 0; i < packets.size(); ++i)
        {
          const Network::TNetworkPacketPtr& packet = packets[i];
          // The inner channel byte sits right before the payload, as in a frame.
          at += Network::TPacketHelperBase::EncodeMessageWithDataToFrame(Network::NETWORK_CHANNEL_DEDICATED_CLIENT_DATA, senders[i],
                                                                         reinterpret_cast<const char*>(&packet->Channel), 1u + packet->DataSize, at);
        }
        // Every playing user gets the block, including those that sent nothing this tick.
        for (size_t i = 0; i < nbUsers; ++i)
          if (FOwner.GetTickUser(i).Plays)
            FOwner.SendTickBlock(i, block);
      }
      FOwner.RecordTickEnd(FCurrentTick);
      ++FCurrentTick;
      // The oldest tick leaves the window of comparable digests.
      if (FCurrentTick > NbTicksOfDigestsKept)
        FChecksumByTick.erase(FCurrentTick - NbTicksOfDigestsKept - 1);
    }

    void TTickRelay::OnNoMoreNeedTickManagement(const THighPerformanceCounter& parNow)
    {
      // Reached when the owner no longer needs ticks. One last tick sends whatever was queued,
      // then the clock and count reset, the owner learns whether a desync was seen, and every
      // user's actions are cleared.
      OnNewTickOccured();
      FNeedTickManagement = false;
      FCurrentTick = 0;
      FDateFirstTick = parNow;
      FOwner.OnTicksEnded(FDesyncDetected);
      const size_t nbUsers = FOwner.GetNbTickUsers();
      for (size_t i = 0; i < nbUsers; ++i)
        FOwner.GetTickUser(i).State->ClearActions_();
    }

    void TTickRelay::KickPlayerWhoAreTooLateIFN()
    {
      if (!FOwner.KicksLatePlayers())
        return;
      const THighPerformanceCounter now = FOwner.Now();
      // The check runs at most once per KickCheckPeriodInSec.
      if (GetHighPerformanceDeltaTimeInMilliSec(FLastTryKickPlayerDate, now) < FOwner.SecondsInMs(KickCheckPeriodInSec))
        return;
      FLastTryKickPlayerDate = now;
      const double limitMs = FOwner.SecondsInMs(LatePlayerLimitInSec);
      TContiguousVectorWithInSituStorage<const TPlayerTickState*, NbMaxPlayers> late;
      const size_t nbUsers = FOwner.GetNbTickUsers();
      for (size_t i = 0; i < nbUsers; ++i)
      {
        const TTickRelayUser user = FOwner.GetTickUser(i);
        if (!user.Plays)
          continue;
        // Signed: a digest ahead of the server's tick is never late.
        const int32_t behind = static_cast<int32_t>(FCurrentTick - user.State->FLastTickReceived);
        if (double(behind) * FTickSizeInMs > limitMs)
          late.push_back(user.State);
      }
      // Players are kicked only after the scan over users ends.
      for (const TPlayerTickState* state : late)
        FOwner.KickLatePlayer(state);
    }

    bool TTickRelay::AddActionsIFP(TPlayerTickState& parPlayer, const Network::TKovNetId& parFrom, const Network::TNetworkPacketPtr& parPacket)
    {
      const size_t size = parPacket ? parPacket->DataSize : 0;
      // A missing or empty packet is refused, and so is one that would push this tick's actions
      // past MAX_ACTIONS_BYTES_PER_TICK.
      if (size == 0)
      {
        NetworkLog(LogSeverity::warn, ("Dropping user action packet, invalid format (client " + parFrom.ConvertToString() + ")").c_str());
        return false;
      }
      if (parPlayer.FActions.ActionsStream.Size() + size > TPlayerTickState::MAX_ACTIONS_BYTES_PER_TICK)
      {
        NetworkLog(LogSeverity::warn, ("Dropping user action packet, flooding (client " + parFrom.ConvertToString() + ")").c_str());
        return false;
      }
      parPlayer.FActions.AddAction(parPacket->Data(), static_cast<uint32_t>(size));
      return true;
    }

    void TTickRelay::OnDigestReceived(TPlayerTickState& parPlayer, uint32_t parTick, const MD5Digest& parDigest)
    {
      // A digest for a tick not yet reached is ignored. Otherwise it becomes the player's last
      // received tick, even when it is older than the previous one.
      if (parTick > FCurrentTick)
        return;
      parPlayer.FLastTickReceived = parTick;
      AddChecksumForTick(parTick, parDigest);
    }

    void TTickRelay::AddChecksumForTick(uint32_t parTick, const MD5Digest& parDigest)
    {
      // Only ticks within NbTicksOfDigestsKept of the current one count. The first digest for a
      // tick is the reference, and any differing one sets FDesyncDetected, which stays set until
      // ticks restart.
      if (parTick > FCurrentTick || FCurrentTick - parTick > NbTicksOfDigestsKept)
        return;
      auto found = FChecksumByTick.find(parTick);
      if (found == FChecksumByTick.end())
        FChecksumByTick.insert({parTick, parDigest});
      else if (std::memcmp(found->second.Bytes, parDigest.Bytes, sizeof(parDigest.Bytes)) != 0)
        FDesyncDetected = true;
    }
  }
}
