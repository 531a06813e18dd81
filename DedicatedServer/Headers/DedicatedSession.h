// The host of the one game session a server process runs: its users (players
// and AIs), its property table, its state engine and administrator list, and
// what happens when a property or a player variable changes or a user leaves.
// Abstract: the game's layer (TSpecificDedicatedSession) supplies the property
// table, the value rules, the user class and the initial state.
#pragma once
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <random>

#include "DedicatedServer/Headers/AdminList.h"
#include "DedicatedServer/Headers/Admission.h"
#include "DedicatedServer/Headers/BanList.h"
#include "DedicatedServer/Headers/DedicatedSessionInterface.h"
#include "DedicatedServer/Headers/DedicatedSessionReplays.h"
#include "DedicatedServer/Headers/DedicatedSessionStateEngine.h"
#include "DedicatedServer/Headers/Seats.h"
#include "DedicatedServer/Headers/SpectatorStreams.h"
#include "DedicatedServer/Headers/DedicatedUser.h"
#include "DedicatedServer/Headers/OperationKillConnectionWithUser.h"
#include "DedicatedServer/Headers/TickRelay.h"
#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/FixedSizeArray.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/MD5.h"
#include "KovCore/Headers/PerformanceContainers.h"
#include "KovCore/Headers/Timers.h"
#include "KovNetworkBase/Headers/KovNetId.h"
#include "KovNetworkBase/Headers/PacketHelper.h"
#include "KovNetworkBase/Headers/Sockets.h"
#include "MatchMakingCommon/Headers/OperationResult.h"

namespace Kovan
{
  namespace Network
  {
    class TBufferEventSocket;
    class TDatabaseAccesser;
    class TNetworkOperationManager;
    class TPacketHelperBase;
    class TRateLimitingGroup;
    class TSocketInterfaceManagerForLibEvent;
    class TNetworkPacketPtr;
    class TSharedFramePtr;
  }
  namespace ServerTools
  {
    class TFileLogService;
  }

  namespace MMS
  {
    struct TDedicatedMmsRequestValidatePlayer;
  }

  namespace Dedicated
  {
    class TDedicatedSessionProperties;
    class TDedicatedSessionServerInfoReporting;
    class TDedicatedSessionStateEngine;
    class TDedicatedSessionAbstractState;
    struct TDedicatedSystemMessage;

    // What the session uses of the main server task. Tests give their own; the
    // server takes the main task's when Init runs without them.
    struct TDedicatedSessionServices
    {
      Network::TPacketHelperBase* PacketHelperForUsers = nullptr;
      Network::TSocketInterfaceManagerForLibEvent* SocketManager = nullptr;  // the information socket's
      uint16_t ClientPortInNetworkOrder = 0;                                 // the information socket's port
      Network::TRateLimitingGroup* UserRateLimiting = nullptr;
      bool IsMmsSlave = false;
      bool AllowAllGameVersion = false;
      bool IsConnectedToMms = false;
      // Slave mode: tells the match-making server the server is free for a new
      // hosted game; false when it could not be sent (no link).
      std::function<bool()> SendSetAvailableToMms;
      // Admission: the operations' manager, the statistics database (it exists
      // only while the match-making link is ready, so it is asked for each time)
      // and the sending of a ticket to the match-making server.
      Network::TNetworkOperationManager* OperationManager = nullptr;
      std::function<Network::TDatabaseAccesser*()> GetDatabaseAccesser;
      std::function<bool(const MMS::TDedicatedMmsRequestValidatePlayer&)> SendValidatePlayerToMms;

      ServerTools::TFileLogService* ChatLog = nullptr;  // the players' chat lines, when configured
    };

    // Settings of the session's clock, random generator and time-outs, so
    // tests neither wait real seconds nor depend on chance. Read from the
    // environment variable KOV_SESSION_TEST_SETTINGS,
    // "second=MS,seed=N,login=MS,waithost=MS,stats=MS" (any subset); the
    // defaults are a second of 1000 ms, a seed from the start time, 30 s for a
    // client to finish its login, 10 s for the host a slave server waits for and
    // 30 s for each statistics read of a player in the session. The second is
    // the unit of the phases' countdowns, the ping cycle (2.5 seconds) and the
    // late-player check (once a second, 30 seconds of ticks behind); ticks keep
    // their real size.
    struct TDedicatedSessionSettings
    {
      uint32_t SecondLengthMs = 1000;
      uint32_t LoginTimeoutMs = 30000;
      uint32_t WaitHostMs = 10000;
      uint32_t UserStatsTimeoutMs = TUserStatsSession::DefaultReadTimeOutMs;
      bool HasSeed = false;
      uint32_t Seed = 0;

      static TDedicatedSessionSettings FromEnvironment();
      // False at the first malformed entry (outSettings keeps what was read before).
      static bool Parse(const char* parText, TDedicatedSessionSettings& outSettings);
    };

    class TDedicatedSession : public IDedicatedSession, public IDedicatedSessionForUsers, public IDedicatedSessionForStates,
                              private ISeatsOwner, private ISpectatorStreamsHost, private IAdmissionSession
    {
    public:
      static constexpr uint32_t NbMaxUserInSession = TSeats::NbMaxUserInSession;
      static constexpr uint32_t DefaultTickRate = TTickRelay::DefaultTickRate;
      static constexpr uint32_t NbSecMinInInitialStateNeededToPlay = 4;
      static constexpr uint32_t TimeOutConnectionWithUserInSec = 150;
      static constexpr double TimeForHostToConnectInSlaveModeInSec = 10.0;
      static constexpr double PingPeriodInSec = 2.5;
      static constexpr double KickCheckPeriodInSec = TTickRelay::KickCheckPeriodInSec;
      static constexpr double LatePlayerLimitInSec = TTickRelay::LatePlayerLimitInSec;
      static constexpr uint32_t NbTicksOfDigestsKept = TTickRelay::NbTicksOfDigestsKept;
      static constexpr uint32_t BroadcastTarget = 0xFFFFFFFFu;

      TDedicatedSession(const char* parServerProtocol, uint32_t parGameId);
      ~TDedicatedSession() override;
      TDedicatedSession(const TDedicatedSession&) = delete;
      TDedicatedSession& operator=(const TDedicatedSession&) = delete;

      // --- what the game layer supplies
      virtual bool AllowNewPropertyValue(const estring& parVarName, const estring& parNewValue) const;
      virtual bool AreIAAllowed() const { return true; }
      virtual TDedicatedSessionAbstractState* CreateInitialState(TDedicatedSessionStateEngine* parStateEngine) = 0;
      virtual bool IsInitialState(uint32_t parStateType) const = 0;
      virtual void VirtualExecuteClientCommand(TDedicatedUser* parFromUser, const estring& parCommand);
      virtual void VirtualInitSessionProperties() = 0;
      virtual void VirtualUpdateIAProperties() {}
      virtual TDedicatedUser* CreateDedicatedUser(uint32_t parUserSessionId, const Network::TKovNetId& parUserId,
                                                  TDedicatedSession* parDedicatedSession, Network::TBufferEventSocket* parSocket,
                                                  const sockaddr_storage& parPeerConnectionInfo, const TUserStatistics& parStats) = 0;
      virtual void ChooseGameSpecificParametersForNewClient(TDedicatedUser* parNewClient) = 0;
      virtual void VirtualOnGamePropertyChanged(const estring& parVarKey, const estring& parVarValue) {}
      virtual bool CanClientChangeProperty(TDedicatedUser* parClientToChangeVar, const estring& parVariableToChange,
                                           const estring& parValueOfVariable) const
      {
        return true;
      }

      // --- IDedicatedSession
      uint32_t GetGameId() const override { return FGameId; }
      void Init() override;
      void Process() override;
      double GetMsUntilNextTick() const override { return FTickRelay.GetMsUntilNextTick(); }
      bool IsOKToQuit() const override;
      bool HasConnectionsClosing() const override { return FAdmission.GetNbRejectedClients() != 0 || FKillConnections.GetCount() != 0; }
      // From then on nobody new is admitted, no game starts, the information
      // query is not answered and slave mode announces nothing.
      void BeginOrderlyStop() override;
      // Also what admission asks.
      bool IsStopping() const noexcept override { return FStopping; }
      void OnConnectToMmsStatusChanged(bool parIsReady) override;
      void OnValidatePlayerPacketReceivedFromMms(const MMS::TDedicatedMmsConfirmValidatePlayer& parVerdict) override;
      void OnNewGameInfoReceived() override;
      void RequestWaitClientInSlaveMode(const Network::TKovNetId& parClientHostId, uint32_t parNbMaxPlayer) override;
      void AddNewUserPendingConnection(Network::TBufferEventSocket* parSocket, const sockaddr_storage& parPeerAddress) override;
      void SetDescriptorPlaces(const TDescriptorBudget& parBudget) override;
      bool RequestChangePropertyFromServer(const estring& parName, const estring& parValue) override;
      void PrepareDestroySession() override;

      // --- what its users and its state engine ask of it beyond the entry points below
      TUserStatsSession GetUserStatsSession() const override;
      uint32_t GetSecondLengthMs() const noexcept override { return FSettings.SecondLengthMs; }
      bool SendStateChanged(TDedicatedUser* parUser, const TDedicatedStateChangedMessage& parMessage) override;
      bool SendStateWillChange(TDedicatedUser* parUser, const TDedicatedStateWillChangeMessage& parMessage) override;

      void SetServices(const TDedicatedSessionServices& parServices) { FServices = parServices; FHasServices = true; }
      const TDedicatedSessionServices& GetServices() const noexcept { return FServices; }
      void SetSettings(const TDedicatedSessionSettings& parSettings);
      const TDedicatedSessionSettings& GetSettings() const noexcept { return FSettings; }

      // --- slave mode
      // Gives up the waited host once its time is over: the session closes again.
      void UpdateWaitedClientIFN(const THighPerformanceCounter& parNow);
      // Closes the session and tells the match-making server it is available
      // (unless the server is stopping).
      void ReInitServerInSlaveMode();
      // Closed: available for the match-making server, waiting for nobody.
      bool IsClosedInSlaveMode() const noexcept;
      const Network::TKovNetId& GetWaitedClientId() const noexcept { return FWaitedClientId; }
      bool AcceptsNewClientInSlaveMode() const noexcept { return FAcceptNewClientInSlaveMode; }

      // --- users
      // Links a player whose login was admitted into the session: creates the
      // user, introduces it and the users already there to each other, chooses
      // its game parameters and raises ClientAdded. The socket is owned from here,
      // unless the id is not a valid id of the user kind (an AI-kind id from a
      // client is refused): then null, and the caller keeps the socket.
      TDedicatedUser* LinkAdmittedPlayer(Network::TBufferEventSocket* parSocket, const sockaddr_storage& parPeer,
                                         const Network::TKovNetId& parUserId, const estring& parGameVersion,
                                         const TUserStatistics& parStats);
      // The session side of leaving (called by the user's DisconnectUser).
      void RemoveUser(TDedicatedUser* parUser);
      // A user out of the session whose client is told why: its closing runs in
      // the operation manager until the client closes or a second has passed;
      // those still running when the session goes are killed with it.
      bool KillConnectionWithUser(TDedicatedUser* parUser, uint32_t parReason) override;
      size_t GetNbUsersBeingDropped() const noexcept { return FKillConnections.GetCount(); }

      uint32_t GetNbRealPlayers() const { return FSeats.GetNbRealPlayers(); }
      TDedicatedUser* GetDedicatedClient(const Network::TKovNetId& parClientId) const;
      bool HasOnePlayerNotIA() const;
      bool AllowPlayersToPlayNextGameWhenCurrentOneIsRunning() const { return !FServices.IsMmsSlave; }
      const evector<TDedicatedUser*>& GetUsers() const noexcept { return FUserInSession; }
      // Calls parAction on each of parUsers (users of the session, the session's own
      // list included) that is still in the session when its turn comes. An action
      // may take others out with its user (the last human's leaving removes every
      // AI, which frees them): those are skipped, never touched.
      void ForEachUserStillInSession(const evector<TDedicatedUser*>& parUsers, const std::function<void(TDedicatedUser*)>& parAction);
      void ForEachUserStillInSession(const std::function<void(TDedicatedUser*)>& parAction)
      {
        ForEachUserStillInSession(FUserInSession, parAction);
      }
      // Seconds a player may send nothing, or a spectator take none of its stream
      // or stay once it has ended, before its connection is closed: the
      // "user_timeout_sec" flag, TimeOutConnectionWithUserInSec by default.
      static uint32_t UserTimeOutSecFromFlags_();

      // --- pending logins and admission (the logins and their checks are TAdmission's)
      // The one rejection path: logs, forgets the login, tells the client why on
      // 199 and closes it once the client has closed or a second has passed.
      void OnConnectionWithPendingUserFailed(TUserWaitingForLogin* parPendingUser, uint32_t parReason)
      {
        FAdmission.OnConnectionWithPendingUserFailed(parPendingUser, parReason);
      }
      bool CanAcceptNewPlayer() const { return FSeats.CanAcceptNewPlayer(); }
      bool CanAcceptNewObs() const { return FSpectatorStreams.CanAcceptNewObs(); }
      // The admission checks, then the link; false with the reason otherwise.
      bool LinkPlayerInSessionIFP(TUserWaitingForLogin* parPendingUser, const TUserStatistics& parStats, MMS::OperationResult::Type* outReason)
      {
        return FAdmission.LinkPlayerInSessionIFP(parPendingUser, parStats, outReason);
      }
      bool LinkObsInSessionIFP(TUserWaitingForLogin* parPendingUser, const TUserStatistics& parStats, MMS::OperationResult::Type* outReason)
      {
        return FAdmission.LinkObsInSessionIFP(parPendingUser, parStats, outReason);
      }
      TAdmission& GetAdmission() noexcept { return FAdmission; }

      // --- properties and variables
      void OnGamePropertyChanged(const estring& parVarKey, const estring& parVarValue);
      void OnClientPropertyChanged(TDedicatedUser* parClient, const estring& parVarKey, const estring& parVarValue);
      const estring& GetCurrentMap() const noexcept { return FCurrentMap; }
      TDedicatedSessionProperties* GetProperties() const noexcept { return FSessionProperties; }
      const estring* GetPropertyValue(const estring& parName) const;
      uint32_t GetPropertyValueAsU32(const estring& parName) const;
      int OverrideSessionVariableWithIniFiles();
      int RetrieveAdminsFromAdminIniFile() { return FAdmins.Load(); }
      void OnVariableReadFromIniFile(const char* parKey, const char* parValue);
      void OnAdminReadFromIniFile(const char* parAdminId, const estring& parAdminRights) { FAdmins.OnAdminRead(parAdminId, parAdminRights); }
      bool HasClientAdminRights(const TDedicatedUser* parClient, uint32_t parRequestedRight) const
      {
        return parClient != nullptr && FAdmins.HasRight(parClient->GetMmsUserId(), parRequestedRight);
      }
      // The identity a whole decimal token names, or the invalid id.
      Network::TKovNetId GetClientIdFromToken(const estring& parToken) const;
      void UpdateUniqueSessionId();
      // The file names, so tests can point them elsewhere.
      void SetIniFileNames(const char* parVariablesIni, const char* parAdminsIni);

      // --- capacity and counts (the seats are TSeats)
      void UpdateNbMaxPlayers(uint32_t parNewNbMaxPlayer, bool parIsFromUser, bool parIsFromHost, bool parIsFromAdmin, bool parIsFromServer)
      {
        FSeats.UpdateNbMaxPlayers(parNewNbMaxPlayer, parIsFromUser, parIsFromHost, parIsFromAdmin, parIsFromServer);
      }
      void UpdateNeedPassword() { FSeats.UpdateNeedPassword(); }
      // "NbMaxPlayer" and "NbIA" read as numbers.
      uint32_t ComputeNbMaxPlayersFromSessionProperties() const { return FSeats.ComputeNbMaxPlayersFromSessionProperties(); }
      uint32_t ComputeNbIAFromSessionProperties() const { return FSeats.ComputeNbIAFromSessionProperties(); }
      void CheckNbIAIsValidAndUpdateItIFN() { FSeats.CheckNbIAIsValidAndUpdateItIFN(); }
      void UpdateNbPlayers() { FSeats.UpdateNbPlayers(); }
      void UpdateNumberOfIA() { FSeats.UpdateNumberOfIA(); }
      // Adds one AI with these player variables (the map is emptied); nothing
      // when the value rule refuses one more AI.
      void RequestAddAI(TFastHashMap<estring, estring>& parIaProperties_WillSteelContent) { FSeats.RequestAddAI(parIaProperties_WillSteelContent); }
      // Removes the user with that identity and counts one AI less.
      void RequestRemoveAI(const Network::TKovNetId& parIAId) { FSeats.RequestRemoveAI(parIAId); }
      // Disconnects a user for a kick or a ban; an AI also leaves the AI count,
      // so that "NbIA" keeps telling how many AIs there are.
      void KickUser(TDedicatedUser* parUser, uint32_t parReason) { FSeats.KickUser(parUser, parReason); }

      // --- bans (the list is TBanList; the session disconnects the banned users)
      // Merges "banned_clients.ini" into memory, drops expired bans from both,
      // disconnects banned users and writes the rest back; ends next-game bans.
      // Runs at every entry into the initial state.
      void UpdateClientBannedList();
      void OnBannedClientReadFromIniFile(const estring& parBannedUserId, const estring& parEndBanTimeStamp)
      {
        FBans.OnBanRead(parBannedUserId, parEndBanTimeStamp);
      }
      // For that many hours, 0 for ever; written to the file at once, where a
      // longer ban already there is kept.
      void RequestBanClient(const Network::TKovNetId& parClientId, uint64_t parDeltaTimeInHour);
      void RequestBanClientForNextGame(const Network::TKovNetId& parClientId);
      // Lifts both kinds of ban, in memory and in the file.
      void RequestUnbanClient(const Network::TKovNetId& parClientId) { FBans.Unban(parClientId); }
      // Whether admission must refuse this identity; an expired timed ban is erased.
      bool IsClientBanned(const Network::TKovNetId& parClientId) { return FBans.IsBanned(parClientId); }
      void SetBannedClientsFileName(const char* parFileName) { FBans.SetFileName(parFileName); }
      void SetUnixClock(TUnixClock parClock) { FBans.SetClock(parClock); }
      uint64_t GetUnixTime() const { return FBans.Now(); }
      const TFastHashMap<Network::TKovNetId, uint64_t>& GetTimedBans() const noexcept { return FBans.GetTimedBans(); }
      const TFastHashSet<Network::TKovNetId>& GetNextGameBans() const noexcept { return FBans.GetNextGameBans(); }

      // --- states
      uint32_t GetCurrentStateType() const;
      TDedicatedSessionStateEngine* GetStateEngine() const noexcept { return FSessionStateEngine; }
      // Both keep the event for the replay while tick management runs.
      void OnStateWillChange(uint32_t parStateType, uint32_t parTimeRemaining);
      void OnStateChanged(uint32_t parOldStateType, uint32_t parNewStateType);
      // The tick clock restarts now (a change of state switched ticks on or off).
      void RequestResetDateFirstTick() { FTickRelay.RequestResetDateFirstTick(); }
      void SetGameSeedProperty(uint32_t parSeed);
      // The session's one random generator (game seeds, deck draws).
      uint32_t DrawRandom();
      uint32_t GetCurrentTick() const noexcept { return FTickRelay.GetCurrentTick(); }
      // Whether the session has a host player ("WithHost" when Init ran).
      bool UsesHost() const noexcept { return FUseHost; }

      // --- replays
      TDedicatedSessionReplays& GetReplays() noexcept { return FReplays; }
      // A new recording for the game starting, with the spectator delay of
      // "ObserverDelay" and the given tick rate.
      void StartReplayRecording(uint32_t parTickRate);

      // --- spectators (the streams are TSpectatorStreams; the session holds their sockets)
      // A player this far behind in reading what it is sent (seconds of the
      // busiest game's traffic) is dropped rather than held in memory.
      static constexpr size_t PlayerBacklogHighWater = 4 * 1024 * 1024;
      // Links an admitted spectator to the current recording: refused with NotAvailable
      // while none exists, with AlreadyInSession for an id already watching and with
      // Full at the spectator cap. The socket is owned from here when linked.
      bool LinkSpectator(Network::TBufferEventSocket* parSocket, const sockaddr_storage& parPeer, const Network::TKovNetId& parUserId,
                         uint32_t* outReason);
      // The streaming step of each processing pass: at most one piece per spectator.
      void SendClientDataPacketToSpectators();
      // Releases at most one finished recorder that nobody watches.
      void ClearUnusedReplays();
      void RemoveSpectator(Network::TKovNetId parUserId);
      const TSpectator* GetSpectator(const Network::TKovNetId& parUserId) const;
      size_t GetSpectatorCount() const noexcept { return FSpectatorStreams.GetSpectatorCount(); }
      // The most spectators at once (the "max_spectators" flag unless set here).
      void SetMaxSpectators(uint32_t parMax) noexcept { FSpectatorStreams.SetMaxSpectators(parMax); }
      // A spectator whose unsent stream passes this many bytes is not reading: it
      // is dropped rather than holding the server's memory (the
      // "spectator_backlog_kib" flag unless set here).
      void SetSpectatorBacklogBytes(size_t parBytes) noexcept { FSpectatorStreams.SetSpectatorBacklogBytes(parBytes); }
      size_t GetSpectatorBacklogBytes() const noexcept { return FSpectatorStreams.GetSpectatorBacklogBytes(); }
      // --- ticks: the clock of the lock-step game (TTickRelay)
      // Reads "TickRate": ticks per second, 0 meaning 10. Returns the tick size in ms.
      double UpdateTickSize();
      void OnNeedTickManagement(const THighPerformanceCounter& parNow) { FTickRelay.OnNeedTickManagement(parNow); }
      // Closes the tick being collected: every player's actions go to every player.
      void OnNewTickOccured() { FTickRelay.OnNewTickOccured(); }
      void OnNoMoreNeedTickManagement(const THighPerformanceCounter& parNow) { FTickRelay.OnNoMoreNeedTickManagement(parNow); }
      void KickPlayerWhoAreTooLateIFN() { FTickRelay.KickPlayerWhoAreTooLateIFN(); }
      bool IsTickManagementRunning() const noexcept { return FTickRelay.IsTickManagementRunning(); }
      uint32_t GetTickRate() const noexcept { return FTickRelay.GetTickRate(); }
      double GetTickSizeInMs() const noexcept { return FTickRelay.GetTickSizeInMs(); }

      // --- digests
      // The first digest of a tick is its reference; a different one marks the game desynchronised.
      void AddChecksumForTick(uint32_t parTick, const MD5Digest& parDigest) { FTickRelay.AddChecksumForTick(parTick, parDigest); }
      bool IsDesyncDetected() const noexcept { return FTickRelay.IsDesyncDetected(); }
      size_t GetNbDigestsKept() const noexcept { return FTickRelay.GetNbDigestsKept(); }

      // --- client link
      template <class T>
      bool SendToUser(TDedicatedUser* parUser, uint8_t parChannel, const T& parMessage);
      // To every user but the AIs, over a copy of the list: a send must not
      // change what is walked.
      template <class T>
      void SendToEveryUser(uint8_t parChannel, const T& parMessage);
      // One whole frame of a player's link, handled; false once the player is out
      // of the session or being dropped (nothing more is read for it; it may be gone).
      bool OnFrameFromPlayer(TDedicatedUser* parUser, const uint8_t* parFrame, uint16_t parSize);
      // One inner packet of client data (194): actions, digest or chat.
      void OnClientDataPacketReceived(TDedicatedUser* parFrom, const Network::TNetworkPacketPtr& parInner, uint32_t parTargetSessionPlayerId);
      void OnClientSystemMessageReceived(TDedicatedUser* parFrom, const TDedicatedSystemMessage& parMessage);
      // Every 2.5 seconds: ping every player and tell everybody everybody's last ping.
      void UpdateClientPingIFN();
      // Relays an inner packet to the target (BroadcastTarget: every active player,
      // the sender included), one frame shared by all of them.
      void SendClientDataPacketToClients(TDedicatedUser* parFrom, const Network::TNetworkPacketPtr& parPacket,
                                         uint32_t parTargetSessionPlayerId) const;
      // The relay of an inner packet as a whole frame (194: sender id, inner channel,
      // payload); null when it would not fit the users' frame limit.
      Network::TSharedFramePtr MakeClientDataRelayFrame(TDedicatedUser* parFrom, const Network::TNetworkPacketPtr& parPacket) const;
      void SendClientDataFrameToOneClient(TDedicatedUser* parTo, const Network::TSharedFramePtr& parFrame) const;
      bool IsUserInSession(const TDedicatedUser* parUser) const noexcept;

    private:
      // --- ISeatsOwner (GetPropertyValue, AreIAAllowed, GetUsers and GetDedicatedClient above serve it too)
      bool IsSessionPropertyChangePermitted(const estring& parName, bool parIsFromUser, bool parIsFromHost, bool parIsFromAdmin,
                                            bool parIsFromServer) const override;
      void RequestChangeSessionProperty(const estring& parName, const estring& parValue, bool parIsFromUser, bool parIsFromHost,
                                        bool parIsFromAdmin, bool parIsFromServer) override;
      bool IsUserIA(const TDedicatedUser* parUser) const override;
      void DisconnectUserFromSeat(TDedicatedUser* parUser, uint32_t parReason) override;
      void AddAIUser(const Network::TKovNetId& parId, TFastHashMap<estring, estring>& ioVariables) override;

    protected:
      void AnnounceAvailableToMms_();
      // Drops the players whose output backlog has passed PlayerBacklogHighWater.
      void DropPlayersThatDoNotRead_();

      void ProcessTicks_(const THighPerformanceCounter& parNow) { FTickRelay.Process(parNow); }
      double SecondsInMs_(double parSeconds) const noexcept { return parSeconds * FSettings.SecondLengthMs; }

      TDedicatedSessionServices FServices;
      bool FHasServices = false;
      TDedicatedSessionSettings FSettings;
      std::mt19937 FRandom;

      evector<TDedicatedUser*> FUserInSession;
      // The closing of users out of the session whose clients are told why.
      TKillConnectionOperations FKillConnections;
      TDedicatedSessionProperties* FSessionProperties = nullptr;
      TAdminList FAdmins;
      TDedicatedSessionStateEngine* FSessionStateEngine = nullptr;
      bool FIsInitializingServer = true;
      uint32_t FNextUserSessionId = 1;
      estring FCurrentMap;
      bool FUseHost = false;
      estring FServerProtocol;
      uint32_t FGameId;
      // Ticks and digests: the session as its relay sees it, and the relay.
      class TTickRelayOwner_ final : public ITickRelayOwner
      {
      public:
        explicit TTickRelayOwner_(TDedicatedSession& parSession) noexcept : FSession(parSession) {}
        THighPerformanceCounter Now() const override;
        double SecondsInMs(double parSeconds) const override { return FSession.SecondsInMs_(parSeconds); }
        bool HasState() const override;
        bool NeedsTicks() const override;
        bool NeedsFirstTick() const override;
        bool KicksLatePlayers() const override;
        size_t GetNbTickUsers() const override { return FSession.FUserInSession.size(); }
        TTickRelayUser GetTickUser(size_t parIndex) const override;
        void SendTickBlock(size_t parIndex, const Network::TSharedFramePtr& parBlock) override;
        void KickLatePlayer(const TPlayerTickState* parState) override;
        void OnTicksStarted(uint32_t parTickRate) override;
        void RecordTickStart(uint32_t parTick) override;
        void RecordTickPacket(const Network::TNetworkPacketPtr& parTickPacket) override;
        void RecordTickEnd(uint32_t parTick) override;
        void OnTicksEnded(bool parDesyncDetected) override;

      private:
        TDedicatedSession& FSession;
      };
      TTickRelayOwner_ FTickRelayOwner{*this};
      TTickRelay FTickRelay{FTickRelayOwner};
      // Pings.
      THighPerformanceCounter FDateLastPingUpdate;
      bool FAcceptNewClientInSlaveMode = true;
      // An orderly stop was asked: no new game, no new player.
      bool FStopping = false;
      // Slave mode: the host the match-making server announced, or the invalid id.
      Network::TKovNetId FWaitedClientId;
      THighPerformanceCounter FDateStartWaitClient;
      // Whether the match-making link has been ready before (a slave that is
      // available says so again on every later one).
      bool FHasBeenConnectedToMms = false;
      TBanList FBans;
      TSeats FSeats{*this};
      TAdmission FAdmission{*this};
      estring FVariablesIniFileName;
      TDedicatedSessionReplays FReplays;
      TSpectatorStreams FSpectatorStreams{*this, FReplays};
      uint32_t FUserTimeOutSec = UserTimeOutSecFromFlags_();

    private:
      // ISpectatorStreamsHost
      Network::TPacketHelperBase* GetSpectatorPacketHelper() const override { return FServices.PacketHelperForUsers; }
      uint32_t GetSpectatorSessionStateType() const override { return GetCurrentStateType(); }
      uint32_t GetSpectatorTimeOutSec() const override { return FUserTimeOutSec; }
      void AttachSpectatorSocket(TSpectator* parSpectator) override;

      // IAdmissionSession
      Network::TPacketHelperBase* GetClientFrameHelper() const override;
      Network::TRateLimitingGroup* GetClientRateLimitingGroup() const override;
      bool SendTicketToMms(const MMS::TDedicatedMmsRequestValidatePlayer& parRequest) override;
      Network::TNetworkOperationManager* GetOperationManager() const override;
      Network::TDatabaseAccesser* GetStatisticsDatabase() const override;
      uint32_t GetStatisticsGameId() const override;
      bool AcceptsAnyGameVersion() const override;
      const estring* GetAdmissionProperty(const estring& parName) const override;
      bool IsBannedFromSession(const Network::TKovNetId& parUserId) override;
      bool HasFreePlayerSeat() const override;
      bool HasPlayer(const Network::TKovNetId& parUserId) const override;
      MMS::OperationResult::Type CheckPlayerMayJoinNow(const Network::TKovNetId& parUserId, bool parMustBeWaitedHost) const override;
      bool LinkAdmittedPlayerFromLogin(Network::TBufferEventSocket* parSocket, const sockaddr_storage& parPeer, const Network::TKovNetId& parUserId,
                                       const estring& parGameVersion, const TUserStatistics& parStats) override;
      bool LinkAdmittedSpectator(Network::TBufferEventSocket* parSocket, const sockaddr_storage& parPeer, const Network::TKovNetId& parUserId,
                                 uint32_t* outReason) override;
    };

    template <class T>
    bool TDedicatedSession::SendToUser(TDedicatedUser* parUser, uint8_t parChannel, const T& parMessage)
    {
      if (parUser == nullptr || parUser->IsIA() || FServices.PacketHelperForUsers == nullptr)
        return false;
      return FServices.PacketHelperForUsers->EncodeAndSendMessageTo(parUser->GetSocket(), parChannel, parMessage);
    }

    template <class T>
    void TDedicatedSession::SendToEveryUser(uint8_t parChannel, const T& parMessage)
    {
      const evector<TDedicatedUser*> users(FUserInSession);
      for (TDedicatedUser* user : users)
        SendToUser(user, parChannel, parMessage);  // nothing for an AI
    }

    // The browse callback of "variables.ini": every line, any section.
    int CallbackVariableReadFromIniFile(const char* parSection, const char* parKey, const char* parValue, const void* parUserData);
  }
}
