// One member of the session: a human player with its client connection, or an
// AI player without one. It owns its player variables (changed through
// RequestChangeUserVar, which applies the rights and the game's rules and tells
// everybody once the user is built), its ids, its host, administrator, AI and
// wait-queue flags, the state it asked for, and its ping and control-message
// bookkeeping.
#pragma once
#include <sys/socket.h>

#include <cstdint>

#include "DedicatedServer/Headers/ClientFloodLimits.h"
#include "DedicatedServer/Headers/ClientLink.h"
#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/PerformanceContainers.h"
#include "KovCore/Headers/Timers.h"
#include "KovNetworkBase/Headers/KovNetId.h"

namespace Kovan
{
  namespace Network
  {
    class TBufferEventSocket;
  }

  namespace Dedicated
  {
    class TClientDataPerTick;
    class TDedicatedSession;
    class TDedicatedUserStatsManager;
    class TDedicatedVariable;

    // Statistics of a user: game id -> statistic name -> value text.
    using TUserStatistics = TFastHashMap<uint32_t, TFastHashMap<estring, estring>>;

    class TDedicatedUser : public IClientLinkOwner
    {
    public:
      static constexpr uint32_t NO_INGAME_ID = 0xFFFFFFFFu;
      static constexpr uint32_t PING_NOT_ANSWERED = 9999;
      static constexpr double MaxNoResponseTimeReserveSec = 30.0;
      // How late an awaited control message may be before the user counts as silent.
      static constexpr double ControlMessageGraceSec = 2.5;

      // The socket is owned from here on (null for an AI).
      TDedicatedUser(uint32_t parUserSessionId, const Network::TKovNetId& parUserId, TDedicatedSession* parDedicatedSession,
                     Network::TBufferEventSocket* parSocket, const sockaddr_storage& parPeerConnectionInfo);
      virtual ~TDedicatedUser();
      TDedicatedUser(const TDedicatedUser&) = delete;
      TDedicatedUser& operator=(const TDedicatedUser&) = delete;

      virtual void RequestChangeUserVarFromUserStats(const TUserStatistics& parStats) = 0;
      virtual void RequestChangeUserVarFromTeamStats(const TUserStatistics& parStats) = 0;
      // Base: "PlayerUserId" := the id's text, silently, as the server.
      virtual void InitUserWithInitialProperties();

      void Init();
      // Registers a variable; a name already present keeps its first variable.
      void AddVariable(const estring& parName, TDedicatedVariable* parVariable);

      // Closes the current socket as CloseConnection does and takes this one (owned
      // from here on); no control message is awaited on it yet.
      void SetSocket(Network::TBufferEventSocket* parSocket);
      void CloseConnection();
      bool IsConnected() const;
      // Removes the user from the session and drops it: at once for an AI and
      // for ConnectionLost / UserDiconnectRequest, otherwise once the client has
      // been told why and has closed its end. The caller must not touch the user
      // afterwards.
      void DisconnectUser(uint32_t parReason);
      static bool MustWarnUserOfDisconnect(uint32_t parReason) noexcept;

      void RequestChangeUserVar(const estring& parName, const estring& parValue, bool parIsFromUser, bool parIsFromHost,
                                bool parIsFromAdmin, bool parIsFromServer);
      const estring* GetVariableValue(const estring& parName) const;
      uint32_t GetVariableValueAsU32(const estring& parName) const;
      // Variable names in registration order (the order they are sent in).
      const evector<estring>& GetVariableNamesInOrder() const noexcept { return FVariableNamesInOrder; }

      void SetRequestedState(uint32_t parStateType);
      uint32_t GetRequestedState() const noexcept { return FRequestedState; }

      uint32_t IncPingIdGenerator() noexcept { return ++FPingIdGenerator; }
      void WaitNextPing() noexcept;
      void OnPingReceived(uint32_t parPingId, const THighPerformanceCounter& parDateSent);
      void OnPingNotReceived() noexcept;
      bool IsWaitingPing() const noexcept { return FIsWaitingPing; }
      uint32_t GetLastPing() const noexcept { return FLastPing; }

      // Control-message timing: a silent human spends a reserve of seconds (30 at
      // most) that its answers, after a silence, partly earn back. checkStart is
      // when the awaited message was asked for.
      void WaitControlMessage() noexcept;
      void SetTimeLastControlMessage(const THighPerformanceCounter& parNow, const THighPerformanceCounter& parCheckStart) noexcept;
      // True once the awaited message is more than 2.5 s late (and from then on
      // until it comes), or when the connection is gone; never for an AI.
      bool MustIssueAWarning(const THighPerformanceCounter& parNow, const THighPerformanceCounter& parCheckStart) noexcept;
      // What is left of the reserve at parNow, never below 0.
      double GetTimeBeforeKickInSec(const THighPerformanceCounter& parNow, const THighPerformanceCounter& parCheckStart) const noexcept;
      bool IsWaitingControlMessage() const noexcept { return FIsWaitingControlMessage; }
      bool IsNotResponding() const noexcept { return FNotResponding; }
      double GetNoResponseTimeReserve() const noexcept { return FNoResponseTimeReserve; }
      const THighPerformanceCounter& GetLastComingBack() const noexcept { return FLastComingBack; }

      // The id's text form, for log lines.
      estring GetIdText() const;
      bool IsIA() const noexcept { return FIsIA; }
      bool IsHost() const noexcept { return FIsHost; }
      bool IsInWaitQueue() const noexcept { return FIsInWaitQueue; }
      // The session keeps one host among its humans and queues those who join a
      // game already under way; it sets these flags, the user only carries them.
      void SetHost(bool parIsHost) noexcept { FIsHost = parIsHost; }
      void SetInWaitQueue(bool parInWaitQueue) noexcept { FIsInWaitQueue = parInWaitQueue; }
      uint32_t GetUserSessionId() const noexcept { return FUserSessionId; }
      const Network::TKovNetId& GetMmsUserId() const noexcept { return FMmsUserId; }
      Network::TBufferEventSocket* GetSocket() const noexcept { return FLink.GetSocket(); }
      TClientLink& GetLink() noexcept { return FLink; }
      const TClientLink& GetLink() const noexcept { return FLink; }
      const TDedicatedUserStatsManager* GetStatsManager() const noexcept { return FStatsManager; }

      // The link's frames go to the session. While the user is being dropped its
      // input is thrown away, and the client closing (or the session's deadline)
      // ends the user; before, a link error disconnects it.
      bool OnClientFrame(TClientLink& parLink, const uint8_t* parFrame, uint16_t parSize) override;
      void OnClientFramingFailed(TClientLink& parLink) override;
      void OnClientLinkError(TClientLink& parLink, short parWhat) override;

      uint32_t FUserIngameSessionId = NO_INGAME_ID;
      TDedicatedSession* FSession;
      estring FGameVersion;
      uint32_t FLastTickReceived = 0;  // the tick of its last digest
      TClientDataPerTick* FPendingTickData = nullptr;  // its actions for the tick being collected
      uint32_t FSpectatorReplayPosition = 0;
      // Out of the session, waiting for its client to close after being told why
      // (since FDropDate; the session closes it after a second).
      bool FIsBeingDropped = false;
      THighPerformanceCounter FDropDate;
      TClientFloodLimits FFloodLimits;

    protected:
      TDedicatedUserStatsManager* FStatsManager = nullptr;  // owned; made by Init
      // Set once the game layer has built the user: variable changes are announced from then on.
      bool FIsInitialized = false;

    private:
      TClientLink FLink;  // the client's connection (no socket for an AI)
      TFastHashMap<estring, TDedicatedVariable*> FPropertyNameToVariable;
      evector<estring> FVariableNamesInOrder;
      bool FIsAdmin = false;
      bool FIsHost = false;
      const bool FIsIA;
      bool FIsInWaitQueue = false;
      uint32_t FUserSessionId;
      const Network::TKovNetId FMmsUserId;
      uint32_t FRequestedState = 0;
      uint32_t FPingIdGenerator = 0;
      uint32_t FLastPing = 0;
      bool FIsWaitingPing = false;
      bool FIsWaitingControlMessage = false;
      THighPerformanceCounter FLastComingBack;  // when it last answered after a silence; zero when never
      double FNoResponseTimeReserve = MaxNoResponseTimeReserveSec;  // seconds it may still stay silent
      bool FNotResponding = false;
    };
  }
}
