// One member of the session: a human player with its client connection, or an
// AI player without one. It owns its player variables (changed through
// RequestChangeUserVar, which applies the rights and the game's rules and tells
// everybody once the user is built), its ids, its host, administrator, AI and
// wait-queue flags, the state it asked for, and its ping and control-message
// bookkeeping. It reaches its session only through IDedicatedSessionForUsers.
#pragma once
#include <sys/socket.h>

#include <cstdint>

#include "DedicatedServer/Headers/ClientFloodLimits.h"
#include "DedicatedServer/Headers/ClientLink.h"
#include "DedicatedServer/Headers/DedicatedUserStatsManager.h"
#include "DedicatedServer/Headers/OperationKillConnectionWithUser.h"
#include "DedicatedServer/Headers/TickRelay.h"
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
    class TDedicatedUser;
    class TDedicatedVariable;

    // What a user asks of the session it is in.
    class IDedicatedSessionForUsers
    {
    public:
      virtual uint32_t GetGameId() const = 0;
      // Where the user's statistics reads go.
      virtual TUserStatsSession GetUserStatsSession() const = 0;
      // One whole frame from the user's client; false when the connection was
      // given up (the user may be gone).
      virtual bool OnFrameFromPlayer(TDedicatedUser* parUser, const uint8_t* parFrame, uint16_t parSize) = 0;
      // The session side of leaving.
      virtual void RemoveUser(TDedicatedUser* parUser) = 0;
      // Launches the closing of a user out of the session: its client is told
      // why, and the user is deleted once the client has closed, a second has
      // passed or the session goes. False when it could not be launched (no open
      // socket, no operation manager): the user is still the caller's to end.
      virtual bool KillConnectionWithUser(TDedicatedUser* parUser, uint32_t parReason) = 0;
      // The game's rule on a player variable, and the news of a change.
      virtual bool CanClientChangeProperty(TDedicatedUser* parClient, const estring& parVariable, const estring& parValue) const = 0;
      virtual void OnClientPropertyChanged(TDedicatedUser* parClient, const estring& parVarKey, const estring& parVarValue) = 0;

    protected:
      ~IDedicatedSessionForUsers() = default;
    };

    class TDedicatedUser : public IDedicatedUserStatsOwner, public IClientLinkOwner, public IConnectionToKill
    {
    public:
      static constexpr uint32_t NO_INGAME_ID = 0xFFFFFFFFu;
      static constexpr uint32_t PING_NOT_ANSWERED = 9999;
      static constexpr double MaxNoResponseTimeReserveSec = 30.0;
      // How late an awaited control message may be before the user counts as silent.
      static constexpr double ControlMessageGraceSec = 2.5;

      // The socket is owned from here on (null for an AI).
      TDedicatedUser(uint32_t parUserSessionId, const Network::TKovNetId& parUserId, IDedicatedSessionForUsers* parDedicatedSession,
                     Network::TBufferEventSocket* parSocket, const sockaddr_storage& parPeerConnectionInfo);
      virtual ~TDedicatedUser();
      TDedicatedUser(const TDedicatedUser&) = delete;
      TDedicatedUser& operator=(const TDedicatedUser&) = delete;

      void RequestChangeUserVarFromUserStats(const TUserStatistics& parStats) override = 0;
      void RequestChangeUserVarFromTeamStats(const TUserStatistics& parStats) override = 0;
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
      // afterwards. A user already being dropped is left to its closing: nothing.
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
      // Null once the user is out of its session.
      IDedicatedSessionForUsers* GetSession() const noexcept { return FSession; }
      // Cuts the link to the session: closing the connection and deleting the
      // user no longer reach it.
      void LeaveSession() noexcept { FSession = nullptr; }
      // The player's number in the game being played, NO_INGAME_ID outside one.
      uint32_t GetIngameId() const noexcept { return FUserIngameSessionId; }
      void SetIngameId(uint32_t parId) noexcept { FUserIngameSessionId = parId; }
      const estring& GetGameVersion() const noexcept { return FGameVersion; }
      void SetGameVersion(const estring& parVersion) { FGameVersion = parVersion; }
      // Out of the session, waiting for its client to close after being told why
      // (its connection-closing operation holds it and its socket).
      bool IsBeingDropped() const noexcept { return FIsBeingDropped; }

      // The link's frames go to the session, and a link error disconnects the
      // user. Once it is being dropped its socket is its closing operation's.
      bool OnClientFrame(TClientLink& parLink, const uint8_t* parFrame, uint16_t parSize) override;
      void OnClientFramingFailed(TClientLink& parLink) override;
      void OnClientLinkError(TClientLink& parLink, short parWhat) override;

      // Its actions for the tick being collected and the tick of its last digest.
      TPlayerTickState& GetTickState() noexcept { return FTickState; }
      const TPlayerTickState& GetTickState() const noexcept { return FTickState; }

    protected:
      TDedicatedUserStatsManager* FStatsManager = nullptr;  // owned; made by Init
      // Set once the game layer has built the user: variable changes are announced from then on.
      bool FIsInitialized = false;

    private:
      Network::TKovNetId GetStatsUserId() const override { return FMmsUserId; }
      bool GetStatsSession(TUserStatsSession& outSession) const override;

      // IConnectionToKill: what the closing operation reads, and its end.
      Network::TBufferEventSocket* GetSocketToKill() const override { return FLink.GetSocket(); }
      estring GetIdTextToKill() const override { return GetIdText(); }
      void EndKilledConnection() override;

      friend void RefuseClientFrame(TDedicatedUser* parUser, const estring& parWarning);
      friend bool AdmitClientChatLine(TDedicatedUser* parUser);
      friend void LogClientFloodLeftOvers(TDedicatedUser* parUser);

      IDedicatedSessionForUsers* FSession;
      uint32_t FUserIngameSessionId = NO_INGAME_ID;
      estring FGameVersion;
      bool FIsBeingDropped = false;
      TClientFloodLimits FFloodLimits;
      TPlayerTickState FTickState;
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

    // A refused or malformed frame of the player: its warning is written within
    // the client's warning rate, and the client is kicked (Kicked) once its
    // refusals pass their rate.
    void RefuseClientFrame(TDedicatedUser* parUser, const estring& parWarning);
    // True when the player's chat line is within its rate: only then is it
    // logged and relayed. The first line of a second says how many went before.
    bool AdmitClientChatLine(TDedicatedUser* parUser);
    // The user leaves the session: the counts of what it had left out are
    // written, so that none goes unsaid.
    void LogClientFloodLeftOvers(TDedicatedUser* parUser);
  }
}
