// The lock-step clock of a game and what it relays. While the session's state
// asks for ticks, the relay collects each player's actions for the tick being
// collected, closes a tick every tick size (every player's tick packet goes to
// every player, encoded once into one shared block, and into the recording),
// keeps the first digest of each recent tick to detect a desynchronisation, and
// reports the players whose digests fall too far behind. It sees the session,
// its users and the recording only through ITickRelayOwner.
#pragma once
#include <cstddef>
#include <cstdint>

#include "DedicatedServerCommon/Headers/ActionsInOneTick.h"
#include "KovCore/Headers/MD5.h"
#include "KovCore/Headers/PerformanceContainers.h"
#include "KovCore/Headers/Timers.h"
#include "KovNetworkBase/Headers/KovNetId.h"
#include "KovNetworkBase/Headers/NetworkPacket.h"

namespace Kovan
{
  namespace Network
  {
    class TSharedFramePtr;
  }

  namespace Dedicated
  {
    // One player's share of the relay, held by its user: its actions for the
    // tick being collected and the tick of its last digest.
    class TPlayerTickState
    {
    public:
      // With the 14-byte tick header, the 8-byte sender and the two channel
      // bytes, a relayed tick packet stays within a 4096-byte frame.
      static constexpr uint32_t MAX_ACTIONS_BYTES_PER_TICK = 4063;

      TPlayerTickState() = default;
      TPlayerTickState(const TPlayerTickState&) = delete;
      TPlayerTickState& operator=(const TPlayerTickState&) = delete;

      uint32_t GetLastTickReceived() const noexcept { return FLastTickReceived; }
      // Between games: no digest counts yet.
      void ResetLastTickReceived() noexcept { FLastTickReceived = 0; }
      uint32_t GetActionsCount() const noexcept { return FActions.ActionsCount; }
      size_t GetActionsSize() const noexcept { return FActions.ActionsStream.Size(); }

    private:
      friend class TTickRelay;
      void ClearActions_();

      TActionsInOneTick FActions;
      uint32_t FLastTickReceived = 0;
    };

    // What the relay sees of one user of the session.
    struct TTickRelayUser
    {
      TPlayerTickState* State = nullptr;  // never null
      uint64_t SenderId = 0;              // its identity in the frames relayed for it
      uint32_t IngameId = 0;              // its player number in its tick packets
      bool Plays = false;                 // a player of the game: neither an AI nor in the wait queue
    };

    // What the relay needs of the session.
    class ITickRelayOwner
    {
    public:
      // The monotonic clock (tests give their own).
      virtual THighPerformanceCounter Now() const = 0;
      // The session's second in ms, for the late players' check.
      virtual double SecondsInMs(double parSeconds) const = 0;
      // Whether the session has a state yet; the relay does nothing before.
      virtual bool HasState() const = 0;
      // What the current state asks, all false without one: a tick every pass,
      // only the first tick, the kick of the players who are too late.
      virtual bool NeedsTicks() const = 0;
      virtual bool NeedsFirstTick() const = 0;
      virtual bool KicksLatePlayers() const = 0;
      // The session's users in its order; sending to them never changes them.
      virtual size_t GetNbTickUsers() const = 0;
      virtual TTickRelayUser GetTickUser(size_t parIndex) const = 0;
      virtual void SendTickBlock(size_t parIndex, const Network::TSharedFramePtr& parBlock) = 0;
      // Disconnects for bad performance the user holding this state; nothing
      // when it has left already (one kick can drop others).
      virtual void KickLatePlayer(const TPlayerTickState* parState) = 0;
      // The recording: a new one for the game starting at tick 0, then per tick
      // its start, its tick packets and its end, and the game's end with its files.
      virtual void OnTicksStarted(uint32_t parTickRate) = 0;
      virtual void RecordTickStart(uint32_t parTick) = 0;
      virtual void RecordTickPacket(const Network::TNetworkPacketPtr& parTickPacket) = 0;
      virtual void RecordTickEnd(uint32_t parTick) = 0;
      virtual void OnTicksEnded(bool parDesyncDetected) = 0;

    protected:
      ~ITickRelayOwner() = default;
    };

    class TTickRelay
    {
    public:
      static constexpr uint32_t DefaultTickRate = 10;
      // The most users a session holds; the tick's packets are kept in place up to it.
      static constexpr uint32_t NbMaxPlayers = 20;
      static constexpr double KickCheckPeriodInSec = 1.0;
      static constexpr double LatePlayerLimitInSec = 30.0;
      // Digests are compared only over this many ticks before the current one: a
      // client can neither grow the table nor set the reference of a future tick.
      static constexpr uint32_t NbTicksOfDigestsKept = 300;

      explicit TTickRelay(ITickRelayOwner& parOwner) noexcept : FOwner(parOwner) {}
      TTickRelay(const TTickRelay&) = delete;
      TTickRelay& operator=(const TTickRelay&) = delete;

      // --- the clock
      // Ticks per second from the property's text (null or 0 meaning 10 for the
      // size); returns the tick size in ms.
      double UpdateTickSize(const char* parTickRateText);
      // The clock restarts now (a change of state switched ticks on or off).
      void RequestResetDateFirstTick() { FDateFirstTick = FOwner.Now(); }
      // One processing pass: starts or stops tick management as the state asks,
      // closes at most one tick that is due and checks the late players.
      void Process(const THighPerformanceCounter& parNow);
      // Until the next tick is due (negative when overdue); infinity while no
      // tick closes on time.
      double GetMsUntilNextTick() const;
      void OnNeedTickManagement(const THighPerformanceCounter& parNow);
      // Closes the tick being collected: every player's actions go to every player.
      void OnNewTickOccured();
      // Closes the last tick and the recording; every player's actions are forgotten.
      void OnNoMoreNeedTickManagement(const THighPerformanceCounter& parNow);
      // A game cut short: the clock stops without closing its tick.
      void StopWithoutClosing() noexcept { FNeedTickManagement = false; }
      // At most once per check period, while the state asks for it.
      void KickPlayerWhoAreTooLateIFN();

      bool IsTickManagementRunning() const noexcept { return FNeedTickManagement; }
      uint32_t GetCurrentTick() const noexcept { return FCurrentTick; }
      uint32_t GetTickRate() const noexcept { return FTickRate; }
      double GetTickSizeInMs() const noexcept { return FTickSizeInMs; }

      // --- what the players send
      // Appends the payload of an action packet to the player's tick; false (and
      // a warning naming parFrom) for an empty payload or one that would take the
      // tick past MAX_ACTIONS_BYTES_PER_TICK.
      bool AddActionsIFP(TPlayerTickState& parPlayer, const Network::TKovNetId& parFrom, const Network::TNetworkPacketPtr& parPacket);
      // A player's digest of a tick already closed: the player's last tick, and
      // the digest compared. A tick not yet closed is ignored: it would put the
      // player ahead of the game and out of reach of the late players' check.
      void OnDigestReceived(TPlayerTickState& parPlayer, uint32_t parTick, const MD5Digest& parDigest);

      // --- digests
      // The first digest of a tick is its reference; a different one marks the game desynchronised.
      void AddChecksumForTick(uint32_t parTick, const MD5Digest& parDigest);
      bool IsDesyncDetected() const noexcept { return FDesyncDetected; }
      size_t GetNbDigestsKept() const noexcept { return FChecksumByTick.size(); }

    private:
      ITickRelayOwner& FOwner;
      uint32_t FCurrentTick = 0;
      uint32_t FTickRate = DefaultTickRate;
      double FTickSizeInMs = 100.0;
      THighPerformanceCounter FDateFirstTick;
      bool FNeedTickManagement = false;
      THighPerformanceCounter FLastTryKickPlayerDate;
      TFastHashMap<uint32_t, MD5Digest> FChecksumByTick;
      bool FDesyncDetected = false;
    };
  }
}
