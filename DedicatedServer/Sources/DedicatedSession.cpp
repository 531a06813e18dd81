/*
 * Runs one dedicated game session from creation to teardown. The constructor applies settings from
 * the KOV_SESSION_TEST_SETTINGS variable. Init takes services from the main server task and builds
 * the property store, whose hooks route every change through AllowNewPropertyValue and
 * OnGamePropertyChanged. It then applies defaults, ini overrides and admins, and creates the state
 * engine last. Process is one server pass over timeouts, stalled clients, replays, spectators, the
 * engine timer, ticks and pings. Users enter through LinkAdmittedPlayer, which sends them the
 * whole session state, and leave through RemoveUser, which moves the host role and may send the
 * session back to its initial state.
 */
#include "DedicatedServer/Headers/DedicatedSession.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "DedicatedServer/Headers/ClientFloodLimits.h"
#include "DedicatedServer/Headers/DedicatedPropertyNames.h"
#include "DedicatedServer/Headers/DedicatedSessionProperties.h"
#include "DedicatedServer/Headers/DedicatedSessionServerInfoReporting.h"
#include "DedicatedServer/Headers/DedicatedSessionStateEngine.h"
#include "DedicatedServer/Headers/DedicatedVariable.h"
#include "DedicatedServer/Headers/MainServerTask.h"
#include "DedicatedServer/Headers/ServerFlags.h"
#include "DedicatedServer/Headers/Admission.h"
#include "DedicatedServerCommon/Headers/DedicatedServerMessages.h"
#include "External/CPP/minIni/Headers/minIni.h"
#include "KovCore/Headers/GUID.h"
#include "KovCore/Headers/StringFormat.h"
#include "KovCore/Headers/StringUtils.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/SocketManager.h"
#include "MatchMakingCommon/Headers/OperationResult.h"
#include "ServerTools/Headers/ServerLog.h"

namespace Kovan
{
  namespace Dedicated
  {
    namespace LogSeverity = Network::LogSeverity;
    using Network::NetworkLog;
    using ServerTools::EscapeForLog;

    namespace
    {
      constexpr const char* RULE_LINE_ = "---------------------------------------------------";

      void Info_(const estring& parLine) { NetworkLog(LogSeverity::info, parLine.c_str()); }

      estring Decimal_(uint64_t parValue) { return Format("%1", parValue); }
    }

    // Breaks the build if the session's fixed user timeout and the command-line flag's default
    // ever differ.
    static_assert(TDedicatedSession::TimeOutConnectionWithUserInSec == uint32_t(DefaultUserTimeOutSec), "the flag's default is the session's");

    // ----------------------------------------------------------------- settings

    bool TDedicatedSessionSettings::Parse(const char* parText, TDedicatedSessionSettings& outSettings)
    {
      // A missing variable is not an error: the settings keep their defaults.
      if (parText == nullptr)
        return true;
      const char* p = parText;
      // Reads comma-separated key=value entries. For example, "second=50,seed=7" sets
      // SecondLengthMs to 50, sets Seed to 7 and sets HasSeed.
      while (*p != '\0')
      {
        const char* end = std::strchr(p, ',');
        // The last entry has no comma and runs to the end of the text. An empty entry, as in
        // "seed=1,,login=5", has length 0, finds no '=' and fails.
        const size_t length = end != nullptr ? size_t(end - p) : std::strlen(p);
        const char* equal = static_cast<const char*>(std::memchr(p, '=', length));
        // An entry needs an '=' with at least one character after it, so "login" or "login=" makes
        // the whole text malformed.
        if (equal == nullptr || equal + 1 == p + length)
          return false;
        char* numberEnd = nullptr;
        // strtoul stops at the comma or the end, and it would accept leading blanks and signs.
        // Those are refused by checking the first character after '='. The digits must also reach
        // the entry's end exactly, so "second=5x" fails.
        const unsigned long value = std::strtoul(equal + 1, &numberEnd, 10);
        if (numberEnd != p + length || value > 0xFFFFFFFFul || equal[1] == '-' || equal[1] == '+' || equal[1] == ' ')
          return false;
        const size_t keyLength = size_t(equal - p);
        // A zero timing value falls through to the final else, so "second=0" makes the whole text
        // malformed. Only seed may be 0, and any unknown key fails as well.
        if (keyLength == 6 && std::memcmp(p, "second", 6) == 0 && value != 0)
          outSettings.SecondLengthMs = static_cast<uint32_t>(value);
        else if (keyLength == 8 && std::memcmp(p, "waithost", 8) == 0 && value != 0)
          outSettings.WaitHostMs = static_cast<uint32_t>(value);
        else if (keyLength == 5 && std::memcmp(p, "login", 5) == 0 && value != 0)
          outSettings.LoginTimeoutMs = static_cast<uint32_t>(value);
        else if (keyLength == 5 && std::memcmp(p, "stats", 5) == 0 && value != 0)
          outSettings.UserStatsTimeoutMs = static_cast<uint32_t>(value);
        else if (keyLength == 4 && std::memcmp(p, "seed", 4) == 0)
        {
          outSettings.HasSeed = true;
          outSettings.Seed = static_cast<uint32_t>(value);
        }
        else
          return false;
        // Steps past the entry and its comma. A trailing comma leaves p on the terminator, so
        // "seed=1," is accepted.
        p += length;
        if (*p == ',')
          ++p;
      }
      return true;
    }

    TDedicatedSessionSettings TDedicatedSessionSettings::FromEnvironment()
    {
      TDedicatedSessionSettings settings;
      // Parsed into a separate object because Parse may already have set earlier entries before it
      // fails. On failure every default is kept.
      TDedicatedSessionSettings parsed;
      if (Parse(std::getenv("KOV_SESSION_TEST_SETTINGS"), parsed))
        settings = parsed;
      else
        NetworkLog(LogSeverity::warn, "KOV_SESSION_TEST_SETTINGS is malformed and is ignored");
      return settings;
    }

    // ----------------------------------------------------------------- life

    uint32_t TDedicatedSession::UserTimeOutSecFromFlags_() { return uint32_t(FLAGS_user_timeout_sec); }

    TDedicatedSession::TDedicatedSession(const char* parServerProtocol, uint32_t parGameId)
      : FServerProtocol(parServerProtocol),
        FGameId(parGameId),
        FVariablesIniFileName("variables.ini")
    {
      // Applied at construction, so the login timeout and the random seed are in place before Init
      // and before any login.
      SetSettings(TDedicatedSessionSettings::FromEnvironment());
    }

    TDedicatedSession::~TDedicatedSession()
    {
      FAdmission.ClearAllConnectingUsers();
      // The operation manager outlives the session without killing what it
      // holds: dropped users still waiting for their clients go now.
      FKillConnections.KillAll();
      delete FSessionStateEngine;
      FSessionStateEngine = nullptr;
      delete FSessionProperties;
      FSessionProperties = nullptr;
    }

    void TDedicatedSession::SetSettings(const TDedicatedSessionSettings& parSettings)
    {
      FSettings = parSettings;
      FAdmission.SetLoginTimeoutMs(parSettings.LoginTimeoutMs);
      // Without a seed the generator starts from the current time, so draws differ between runs. A
      // fixed seed makes every run draw the same sequence.
      FRandom.seed(parSettings.HasSeed ? parSettings.Seed : static_cast<uint32_t>(std::time(nullptr)));
    }

    uint32_t TDedicatedSession::DrawRandom()
    {
      // The C library's rand range, so seeds look as clients expect them.
      return static_cast<uint32_t>(FRandom() & 0x7FFFFFFFu);
    }

    void TDedicatedSession::SetIniFileNames(const char* parVariablesIni, const char* parAdminsIni)
    {
      FVariablesIniFileName = parVariablesIni;
      FAdmins.SetFileName(parAdminsIni);
    }

    void TDedicatedSession::Init()
    {
      // Services are copied from the main server task once, and only when a task exists. A session
      // whose FHasServices is already set keeps the services it has.
      if (!FHasServices && TMainServerTask::Instance() != nullptr)
      {
        const TMainServerTask* task = TMainServerTask::Instance();
        FServices.PacketHelperForUsers = task->FPacketHelperForUsers;
        FServices.SocketManager = task->FSocketInterfaceManager;
        FServices.ClientPortInNetworkOrder = task->FDedicatedClientPortInNetworkOrder;
        FServices.UserRateLimiting = task->FUserRateLimiting;
        FServices.IsMmsSlave = task->FIsMmsSlave;
        FServices.AllowAllGameVersion = task->FAllowAllGameVersion;
        FServices.IsConnectedToMms = task->IsConnectedToMms();
        // These callbacks look up the task each time they are called instead of holding it. Once
        // no task instance exists, they answer false or null.
        FServices.SendSetAvailableToMms = []() { return TMainServerTask::Instance() != nullptr && TMainServerTask::Instance()->SendSetAvailableToMms(); };
        FServices.OperationManager = task->FOperationManager;
        FServices.GetDatabaseAccesser = []() -> Network::TDatabaseAccesser* {
          return TMainServerTask::Instance() != nullptr ? TMainServerTask::Instance()->FDatabaseAccesser : nullptr;
        };
        FServices.SendValidatePlayerToMms = [](const MMS::TDedicatedMmsRequestValidatePlayer& parMessage) {
          return TMainServerTask::Instance() != nullptr && TMainServerTask::Instance()->SendValidatePlayerMessageToMms(parMessage);
        };
        FServices.ChatLog = task->FChatFileLogService;
        FHasServices = true;
      }
      // Its construction opens the server-information socket.
      TDedicatedSessionServerInfoReporting* reporting =
        FServices.SocketManager != nullptr
          ? new TDedicatedSessionServerInfoReporting(FServices.SocketManager, FServices.ClientPortInNetworkOrder)
          : nullptr;
      // Every property change comes back through these hooks: AllowNewValue can veto it, and
      // OnChanged broadcasts it and reacts. Both capture this, and the destructor deletes the
      // store.
      TDedicatedSessionPropertyHooks hooks;
      hooks.AllowNewValue = [this](const estring& parName, const estring& parValue) { return AllowNewPropertyValue(parName, parValue); };
      hooks.OnChanged = [this](const estring& parName, const estring& parValue) { OnGamePropertyChanged(parName, parValue); };
      FSessionProperties = new TDedicatedSessionProperties(std::move(hooks), reporting);

      // The order matters: ini values override the defaults set just before, and the protocol is
      // written after them, so a variables.ini entry for it is replaced.
      Info_(RULE_LINE_);
      Info_("Initializing Server Properties : ");
      VirtualInitSessionProperties();
      Info_(RULE_LINE_);
      Info_("Update AI Properties : ");
      VirtualUpdateIAProperties();
      Info_(RULE_LINE_);
      Info_("Overriding Server Properties from variables.ini file : ");
      OverrideSessionVariableWithIniFiles();
      Info_(RULE_LINE_);
      Info_("Retrieving admin list from admins.ini file : ");
      RetrieveAdminsFromAdminIniFile();
      Info_(RULE_LINE_);
      Info_("Initializing Server Protocol Property : " + FServerProtocol);
      FSessionProperties->RequestChangeProperties(estring(DedicatedVarServerProtocol), FServerProtocol, false, false, false, true);
      Info_(RULE_LINE_);
      // From here AllowNewPropertyValue checks a new AI count against the seats instead of
      // accepting every value.
      FIsInitializingServer = false;

      // Seats, map and host mode are read only after all overrides, so they match the final
      // properties.
      FSeats.InitFromProperties();
      const estring* map = GetPropertyValue(estring(DedicatedVarMap));
      FCurrentMap = map != nullptr ? *map : estring();
      FUseHost = GetPropertyValueAsU32(estring(DedicatedVarWithHost)) != 0;
      UpdateNbPlayers();
      // In slave mode CheckPlayerMayJoinNow refuses newcomers while FAcceptNewClientInSlaveMode is
      // false. Host mode is forced on, so the first human to join becomes host.
      if (FServices.IsMmsSlave)
      {
        FAcceptNewClientInSlaveMode = false;
        if (!FUseHost)
        {
          FSessionProperties->RequestChangeProperties(estring(DedicatedVarWithHost), estring("1"), false, false, false, true);
          FUseHost = true;
        }
      }
      UpdateTickSize();
      // Created last. Until then GetCurrentStateType returns 0, and every engine call in this file
      // is skipped by its null check.
      FSessionStateEngine = TDedicatedSessionStateEngine::Create(this, this);
      FSessionProperties->RequestStopLogOfVariable(estring(DedicatedVarTimeLeft));
    }

    void TDedicatedSession::Process()
    {
      // One server pass. Waiting, login timeouts and clients that do not read come first, then
      // replays, spectator data and the engine timer. Ticks and pings come last.
      UpdateWaitedClientIFN(GetHighPerformanceCounter());
      FAdmission.ProcessTimeoutOnConnectingUser();
      DropPlayersThatDoNotRead_();
      ClearUnusedReplays();
      SendClientDataPacketToSpectators();
      if (FSessionStateEngine != nullptr)
        FSessionStateEngine->OnTimer();
      // The counter is read again, so tick processing uses the time after the work above rather
      // than the time when the pass began.
      ProcessTicks_(GetHighPerformanceCounter());
      UpdateClientPingIFN();
    }

    bool TDedicatedSession::IsOKToQuit() const
    {
      // Without a state engine nothing holds the server back from quitting.
      return FSessionStateEngine == nullptr || FSessionStateEngine->IsOKToQuit();
    }

    void TDedicatedSession::BeginOrderlyStop()
    {
      // A second call does nothing, so each of the steps below runs at most once.
      if (FStopping)
        return;
      FStopping = true;
      NetworkLog(LogSeverity::info, "Orderly stop: no new game starts and nobody new is admitted");
      // A login still under way would only be closed at the exit, without a word.
      FAdmission.RefuseLoginsUnderWay(MMS::OperationResult::NotAvailable);
      // Browsers must not list a server that turns everyone away.
      if (FSessionProperties != nullptr)
        FSessionProperties->EndServerInfoAnswers();
      // A launch already counting down in the lobby is called off.
      if (FSessionStateEngine != nullptr)
        FSessionStateEngine->OnEventOccured(nullptr, DedicatedEvent::ServerStopping);
    }

    void TDedicatedSession::OnConnectToMmsStatusChanged(bool parIsReady)
    {
      FServices.IsConnectedToMms = parIsReady;
      // Only a ready report after an earlier ready one is a reconnection. For example, in the
      // sequence ready, lost, ready, only the third call has isReconnection true.
      const bool isReconnection = parIsReady && FHasBeenConnectedToMms;
      FHasBeenConnectedToMms = FHasBeenConnectedToMms || parIsReady;
      // A login cannot go on across a change of the link: its ticket and its
      // statistics read belong to the link that is gone.
      FAdmission.DropAllPendingLogins(MMS::OperationResult::ConnectionLost);
      // Before Init there is no property store. A ready link that must not be reported (stopping,
      // or slave without a human) leaves reporting as it was.
      if (FSessionProperties == nullptr)
        return;
      // In slave mode a session without a human (AIs from "variables.ini" do not
      // count) is not offered to anyone: reporting starts once the host has joined.
      if (parIsReady && !FStopping && !(FServices.IsMmsSlave && !HasOnePlayerNotIA()))
        FSessionProperties->StartServerInfoReporting();
      else if (!parIsReady)
        FSessionProperties->StopServerInfoReporting();
      // A new link may be to a match-making server that forgot this one was free.
      if (isReconnection && IsClosedInSlaveMode())
        AnnounceAvailableToMms_();
    }

    void TDedicatedSession::OnNewGameInfoReceived()
    {
      if (FSessionStateEngine != nullptr)
        FSessionStateEngine->OnEventOccured(nullptr, DedicatedEvent::GameInfoUpdated);
    }


    bool TDedicatedSession::RequestChangePropertyFromServer(const estring& parName, const estring& parValue)
    {
      if (FSessionProperties == nullptr)
        return false;
      // Uses the same flags as the server's other own changes. A refused or unchanged value still
      // counts as success, so false comes only from the store's other results or from a call
      // before Init.
      const TPropertyChangeResult::Type result = FSessionProperties->RequestChangeProperties(parName, parValue, false, false, false, true);
      return result == TPropertyChangeResult::Changed || result == TPropertyChangeResult::RefusedOrUnchanged;
    }

    void TDedicatedSession::PrepareDestroySession()
    {
      FAdmission.ClearAllConnectingUsers();
      // A server quitting during a game still leaves that game's replay.
      if (IsTickManagementRunning())
      {
        FReplays.FinishRecordingIFN(IsDesyncDetected());
        // Written once: the users' leaving below may take the session back to its lobby.
        FTickRelay.StopWithoutClosing();
      }
      // Each listed user is disconnected with ConnectionLost, and the list is emptied afterwards.
      ForEachUserStillInSession([](TDedicatedUser* parUser) { parUser->DisconnectUser(MMS::OperationResult::ConnectionLost); });
      FUserInSession.clear();
      FKillConnections.KillAll();
    }

    // ----------------------------------------------------------------- users

    TDedicatedUser* TDedicatedSession::LinkAdmittedPlayer(Network::TBufferEventSocket* parSocket, const sockaddr_storage& parPeer,
                                                          const Network::TKovNetId& parUserId, const estring& parGameVersion,
                                                          const TUserStatistics& parStats)
    {
      // Only a valid id of the user kind is linked. Anything else returns null before the session
      // changes.
      if (!parUserId.IsValid() || parUserId.GetMetaData() != Network::TKovNetId::KIND_USER)
        return nullptr;
      // A user who joins while the session is not in its initial state is put in the wait queue.
      const bool inInitialState = FSessionStateEngine == nullptr || IsInitialState(GetCurrentStateType());
      Info_("Client added in session (KovNetId : " + parUserId.ConvertToString() + ", UserSessionId : " + Decimal_(FNextUserSessionId) +
            ", socket : " + Format("%1", int64_t(parSocket != nullptr ? parSocket->GetRealSocket() : -1)) +
            ", IP : " + Network::FormatConnectionInfoWithPeerInfo(parPeer) + ")");
      TDedicatedUser* user = CreateDedicatedUser(FNextUserSessionId, parUserId, this, parSocket, parPeer, parStats);
      user->SetInWaitQueue(!inInitialState);
      user->SetGameVersion(parGameVersion);
      // The host role goes only to a human: the first one to join while no human holds it.
      if (FUseHost && !user->IsIA())
      {
        bool hasHost = false;
        for (TDedicatedUser* other : FUserInSession)
          hasHost = hasHost || other->IsHost();
        user->SetHost(!hasHost);
      }
      // Before the push below, a list as long as the AI count means no human is listed yet. When
      // any version is allowed, the session then takes this first human's version. RemoveUser
      // resets it to "0" when the last human leaves.
      if (FUserInSession.size() == FSeats.GetNbIAs() && FServices.AllowAllGameVersion)
        FSessionProperties->RequestChangeProperties(estring(DedicatedVarVersion), parGameVersion, false, false, false, true);
      // Session ids only grow while a human is present. RemoveUser lowers the next id only when no
      // human remains.
      ++FNextUserSessionId;
      FUserInSession.push_back(user);

      // Only a user with a socket gets framing, rate limiting, reading and the idle timeout.
      if (parSocket != nullptr)
      {
        TClientLink& link = user->GetLink();
        link.SetFrameHelper(FServices.PacketHelperForUsers);
        link.SetRateLimitingGroup(FServices.UserRateLimiting);
        link.ReadFrames();
        parSocket->SetTimeout(FUserTimeOutSec);
      }

      using namespace Network;
      const uint32_t newSessionId = user->GetUserSessionId();
      const uint64_t newId = user->GetMmsUserId().ConvertToU64();
      // The newcomer first learns its session id and the current state, then every visible game
      // property in the store's order.
      SendToUser(user, NETWORK_CHANNEL_DEDICATED_INIT_CONN, TDedicatedFinalizeConnectionMessage{newSessionId, GetCurrentStateType()});
      for (const estring& name : FSessionProperties->GetPropertyNamesInOrder())
      {
        const TDedicatedVariable* variable = FSessionProperties->GetVariable(name);
        // Hidden variables never reach clients, neither here nor in OnGamePropertyChanged.
        if (variable->MustHide())
          continue;
        TDedicatedRequestUpdateClientSideGameProperty message;
        message.PropertyUpdate.VarKey = name;
        message.PropertyUpdate.VarValue = variable->GetValue();
        SendToUser(user, NETWORK_CHANNEL_DEDICATED_UPDATE_CLIENT_GAME_PROPERTY, message);
      }
      // Sends every player variable of parOf to parTo. It dereferences each value, so each name
      // that parOf lists must have one.
      auto sendVariablesOf = [this](TDedicatedUser* parTo, TDedicatedUser* parOf) {
        for (const estring& name : parOf->GetVariableNamesInOrder())
        {
          TDedicatedRequestUpdateClientSidePlayerProperty message;
          message.UserSessionId = parOf->GetUserSessionId();
          message.PropertyUpdate.VarKey = name;
          message.PropertyUpdate.VarValue = *parOf->GetVariableValue(name);
          SendToUser(parTo, NETWORK_CHANNEL_DEDICATED_UPDATE_CLIENT_USER_PROPERTY, message);
        }
      };
      auto event = [](uint8_t parMessage, TDedicatedUser* parAbout) {
        return TDedicatedPlayerEventMessage{parMessage, parAbout->GetMmsUserId().ConvertToU64(), parAbout->GetUserSessionId()};
      };
      // The newcomer hears of its own join before anyone else's.
      SendToUser(user, NETWORK_CHANNEL_DEDICATED_PLAYER_EVENT, TDedicatedPlayerEventMessage{TDedicatedToClientPlayerEvent::PlayerJoined, newId, newSessionId});
      // Walked over a copy, so a change to FUserInSession during the sends does not disturb the
      // loop.
      const evector<TDedicatedUser*> users(FUserInSession);
      // For each other user, both sides learn of each other's join, exchange variables and then
      // get JoinFinished. When the loop reaches the newcomer itself, it only receives its own
      // variables.
      for (TDedicatedUser* other : users)
      {
        if (other != user)
        {
          SendToUser(user, NETWORK_CHANNEL_DEDICATED_PLAYER_EVENT, event(TDedicatedToClientPlayerEvent::PlayerJoined, other));
          SendToUser(other, NETWORK_CHANNEL_DEDICATED_PLAYER_EVENT, event(TDedicatedToClientPlayerEvent::PlayerJoined, user));
        }
        sendVariablesOf(user, other);
        if (other != user)
        {
          sendVariablesOf(other, user);
          SendToUser(other, NETWORK_CHANNEL_DEDICATED_PLAYER_EVENT, event(TDedicatedToClientPlayerEvent::PlayerJoinFinished, user));
          SendToUser(user, NETWORK_CHANNEL_DEDICATED_PLAYER_EVENT, event(TDedicatedToClientPlayerEvent::PlayerJoinFinished, other));
        }
      }
      // The newcomer is told who holds the host role, which may be itself.
      if (FUseHost)
      {
        for (TDedicatedUser* other : FUserInSession)
          if (other->IsHost())
          {
            SendToUser(user, NETWORK_CHANNEL_DEDICATED_PLAYER_EVENT, event(TDedicatedToClientPlayerEvent::HostChanged, other));
            break;
          }
      }
      // Its own JoinFinished comes last, after everything about the others.
      SendToUser(user, NETWORK_CHANNEL_DEDICATED_PLAYER_EVENT, event(TDedicatedToClientPlayerEvent::PlayerJoinFinished, user));
      ChooseGameSpecificParametersForNewClient(user);
      UpdateNbPlayers();
      if (FSessionStateEngine != nullptr)
        FSessionStateEngine->OnEventOccured(user, DedicatedEvent::ClientAdded);
      return user;
    }

    void TDedicatedSession::RemoveUser(TDedicatedUser* parUser)
    {
      size_t index = 0;
      // A user not in the list is ignored, so removing the same user twice does nothing the second
      // time.
      while (index < FUserInSession.size() && FUserInSession[index] != parUser)
        ++index;
      if (index == FUserInSession.size())
        return;
      // During a game, a user who took part (not waiting and given an in-game id) is recorded in
      // the replay as disconnected.
      if (IsTickManagementRunning() && !parUser->IsInWaitQueue() && parUser->GetIngameId() != TDedicatedUser::NO_INGAME_ID)
        FReplays.AddDisconnectedPlayer(parUser->GetIngameId());
      FUserInSession.erase(index);
      LogClientFloodLeftOvers(parUser);
      UpdateNbPlayers();

      // When only AIs, or nobody, remain, the session resets instead of announcing the departure.
      bool humanLeft = false;
      for (TDedicatedUser* user : FUserInSession)
        humanLeft = humanLeft || !user->IsIA();
      if (!humanLeft)
      {
        if (FServices.AllowAllGameVersion)
          FSessionProperties->RequestChangeProperties(estring(DedicatedVarVersion), estring("0"), false, false, false, true);
        // Only the last human's leaving ends a hosted game; AIs leaving an empty
        // closed session (the reset of the AI count removes them) must not announce it again.
        if (FServices.IsMmsSlave && !parUser->IsIA())
          ReInitServerInSlaveMode();
        // The next session id restarts just above the highest one still held, or at 1 when none is
        // held. For example, AIs holding 1 and 2 give 3.
        uint32_t next = 1;
        for (TDedicatedUser* user : FUserInSession)
          if (user->GetUserSessionId() >= next)
            next = user->GetUserSessionId() + 1;
        FNextUserSessionId = next;
      }
      else
      {
        using namespace Network;
        const evector<TDedicatedUser*> users(FUserInSession);
        // The departure goes to every remaining user, including AIs and waiting users.
        const TDedicatedPlayerEventMessage left{TDedicatedToClientPlayerEvent::PlayerLeft, parUser->GetMmsUserId().ConvertToU64(),
                                                parUser->GetUserSessionId()};
        for (TDedicatedUser* user : users)
          SendToUser(user, NETWORK_CHANNEL_DEDICATED_PLAYER_EVENT, left);
        if (parUser->IsHost())
        {
          // The host role goes only to a human: the last one in list order not waiting.
          TDedicatedUser* newHost = nullptr;
          // For example, remaining users A (waiting), B and C (AI) make B the host. When nobody
          // qualifies, nobody is host.
          for (TDedicatedUser* user : users)
            if (!user->IsInWaitQueue() && !user->IsIA())
              newHost = user;
          if (newHost != nullptr)
          {
            newHost->SetHost(true);
            const TDedicatedPlayerEventMessage changed{TDedicatedToClientPlayerEvent::HostChanged, newHost->GetMmsUserId().ConvertToU64(),
                                                       newHost->GetUserSessionId()};
            for (TDedicatedUser* user : users)
              SendToUser(user, NETWORK_CHANNEL_DEDICATED_PLAYER_EVENT, changed);
          }
        }
      }
      // The removed user never keeps the host role, whichever branch ran above.
      parUser->SetHost(false);

      if (FSessionStateEngine != nullptr)
      {
        // In the initial state the engine is told of the removal. During a game it is told only if
        // a connected user still plays; otherwise the session goes straight back to its initial
        // state.
        if (IsInitialState(GetCurrentStateType()))
          FSessionStateEngine->OnEventOccured(parUser, DedicatedEvent::ClientRemoved);
        else
        {
          bool someonePlays = false;
          for (TDedicatedUser* user : FUserInSession)
            someonePlays = someonePlays || (user->IsConnected() && !user->IsInWaitQueue());
          if (someonePlays)
            FSessionStateEngine->OnEventOccured(parUser, DedicatedEvent::ClientRemoved);
          else
            FSessionStateEngine->SetNextState(CreateInitialState(FSessionStateEngine));
        }
      }
    }

    bool TDedicatedSession::KillConnectionWithUser(TDedicatedUser* parUser, uint32_t parReason)
    {
      // Returns what the kill component reports about launching the closing of this user's
      // connection.
      return FKillConnections.Launch(FServices.OperationManager, parUser, parReason, FServices.PacketHelperForUsers);
    }

    TUserStatsSession TDedicatedSession::GetUserStatsSession() const
    {
      // Gathers what a statistics read needs. The database is null when no getter was provided.
      TUserStatsSession session;
      session.GameId = FGameId;
      session.Database = FServices.GetDatabaseAccesser ? FServices.GetDatabaseAccesser() : nullptr;
      session.OperationManager = FServices.OperationManager;
      session.ReadTimeOutMs = FSettings.UserStatsTimeoutMs;
      return session;
    }

    void TDedicatedSession::DropPlayersThatDoNotRead_()
    {
      // Collected first, because each disconnect changes FUserInSession.
      evector<TDedicatedUser*> stalled;
      for (TDedicatedUser* user : FUserInSession)
      {
        Network::TBufferEventSocket* socket = user->GetSocket();
        // A human whose open socket holds more unsent output than PlayerBacklogHighWater is
        // dropped. AIs and closed sockets are never dropped here.
        if (!user->IsIA() && socket != nullptr && !socket->IsClosed() && socket->PendingOutputSize() > PlayerBacklogHighWater)
          stalled.push_back(user);
      }
      ForEachUserStillInSession(stalled, [](TDedicatedUser* parUser) {
        NetworkLog(LogSeverity::warn, ("Client " + parUser->GetIdText() + " does not read what it is sent (" +
                                       Format("%1", uint64_t(parUser->GetSocket()->PendingOutputSize())) + " bytes waiting)")
                                        .c_str());
        parUser->DisconnectUser(MMS::OperationResult::KickedDueToBadPerf);
      });
    }

    TDedicatedUser* TDedicatedSession::GetDedicatedClient(const Network::TKovNetId& parClientId) const
    {
      // Linear search; the first user with that id is returned.
      for (TDedicatedUser* user : FUserInSession)
        if (user->GetMmsUserId() == parClientId)
          return user;
      return nullptr;
    }

    bool TDedicatedSession::HasOnePlayerNotIA() const
    {
      for (TDedicatedUser* user : FUserInSession)
        if (!user->IsIA())
          return true;
      return false;
    }

    void TDedicatedSession::ForEachUserStillInSession(const evector<TDedicatedUser*>& parUsers, const std::function<void(TDedicatedUser*)>& parAction)
    {
      // Walked over a copy, since the actions change the session's list; the
      // address of a user gone is only compared, never read.
      const evector<TDedicatedUser*> users(parUsers);
      for (TDedicatedUser* user : users)
        if (IsUserInSession(user))
          parAction(user);
    }

    // ----------------------------------------------------------------- properties

    const estring* TDedicatedSession::GetPropertyValue(const estring& parName) const
    {
      // Before Init, with no property store, the value is null here and 0 in the numeric form
      // below.
      return FSessionProperties != nullptr ? FSessionProperties->GetVariableValue(parName) : nullptr;
    }

    uint32_t TDedicatedSession::GetPropertyValueAsU32(const estring& parName) const
    {
      return FSessionProperties != nullptr ? FSessionProperties->GetVariableValueAsU32(parName) : 0;
    }

    bool TDedicatedSession::AllowNewPropertyValue(const estring& parVarName, const estring& parNewValue) const
    {
      // During Init every value is accepted. Afterwards only the AI count is checked, against the
      // seats.
      if (FIsInitializingServer)
        return true;
      if (parVarName == DedicatedVarNbIA)
        return FSeats.AllowsNbIA(ReadValueAsU32(parNewValue));
      return true;
    }

    void TDedicatedSession::OnGamePropertyChanged(const estring& parVarKey, const estring& parVarValue)
    {
      // Hidden or unknown variables are not broadcast, but the reactions below still run for them.
      const TDedicatedVariable* variable = FSessionProperties->GetVariable(parVarKey);
      if (variable != nullptr && !variable->MustHide())
      {
        TDedicatedRequestUpdateClientSideGameProperty message;
        message.PropertyUpdate.VarKey = parVarKey;
        message.PropertyUpdate.VarValue = parVarValue;
        SendToEveryUser(Network::NETWORK_CHANNEL_DEDICATED_UPDATE_CLIENT_GAME_PROPERTY, message);
      }
      VirtualOnGamePropertyChanged(parVarKey, parVarValue);
      // Derived state is refreshed only for the keys it depends on, and the engine hears of every
      // change last.
      if (parVarKey == DedicatedVarPassword)
        UpdateNeedPassword();
      if (parVarKey == DedicatedVarNbIA)
        UpdateNumberOfIA();
      if (parVarKey == DedicatedVarTickRate)
        UpdateTickSize();
      if (FSessionStateEngine != nullptr)
        FSessionStateEngine->OnEventOccured(nullptr, DedicatedEvent::GamePropertyChanged);
    }

    void TDedicatedSession::OnClientPropertyChanged(TDedicatedUser* parClient, const estring& parVarKey, const estring& parVarValue)
    {
      // An alliance change can alter the player count. Every change goes to all users, including
      // the one it belongs to.
      if (parVarKey == DedicatedVarPlayerAlliance)
        UpdateNbPlayers();
      TDedicatedRequestUpdateClientSidePlayerProperty message;
      message.UserSessionId = parClient->GetUserSessionId();
      message.PropertyUpdate.VarKey = parVarKey;
      message.PropertyUpdate.VarValue = parVarValue;
      SendToEveryUser(Network::NETWORK_CHANNEL_DEDICATED_UPDATE_CLIENT_USER_PROPERTY, message);
      if (FSessionStateEngine != nullptr)
        FSessionStateEngine->OnEventOccured(nullptr, DedicatedEvent::PlayerPropertyChanged);
    }

    int CallbackVariableReadFromIniFile(const char*, const char* parKey, const char* parValue, const void* parUserData)
    {
      // minIni's browse callback. The user data is the session given to ini_browse, and returning
      // 1 lets the browse go on to the next key.
      static_cast<TDedicatedSession*>(const_cast<void*>(parUserData))->OnVariableReadFromIniFile(parKey, parValue);
      return 1;
    }

    int TDedicatedSession::OverrideSessionVariableWithIniFiles()
    {
      return ini_browse(&CallbackVariableReadFromIniFile, this, FVariablesIniFileName.c_str());
    }

    void TDedicatedSession::OnVariableReadFromIniFile(const char* parKey, const char* parValue)
    {
      const estring key(parKey);
      // Only known properties are changed, with the server's own change flags. Unknown keys are
      // logged escaped and skipped.
      if (FSessionProperties->HasProperty(key))
        FSessionProperties->RequestChangeProperties(key, estring(parValue), false, false, false, true);
      else
        NetworkLog(LogSeverity::warn, ("Unknown variable " + EscapeForLog(key) + " will be ignored").c_str());
    }

    void TDedicatedSession::UpdateUniqueSessionId()
    {
      // A fresh GUID each time the session returns to its initial state, as OnStateChanged does.
      FSessionProperties->RequestChangeProperties(estring(DedicatedVarUniqueSessionId), TGUID::CreateNew().ToString(), false, false, false, true);
    }

    // ----------------------------------------------------------------- states

    uint32_t TDedicatedSession::GetCurrentStateType() const
    {
      // 0 means no state: before Init, or while the engine has no current state.
      return FSessionStateEngine != nullptr && FSessionStateEngine->GetCurrentState() != nullptr ? FSessionStateEngine->GetCurrentStateType()
                                                                                                  : 0;
    }

    bool TDedicatedSession::SendStateChanged(TDedicatedUser* parUser, const TDedicatedStateChangedMessage& parMessage)
    {
      return SendToUser(parUser, Network::NETWORK_CHANNEL_DEDICATED_STATE_CHANGED, parMessage);
    }

    bool TDedicatedSession::SendStateWillChange(TDedicatedUser* parUser, const TDedicatedStateWillChangeMessage& parMessage)
    {
      return SendToUser(parUser, Network::NETWORK_CHANNEL_DEDICATED_STATE_WILL_CHANGE, parMessage);
    }

    void TDedicatedSession::OnStateChanged(uint32_t parOldStateType, uint32_t parNewStateType)
    {
      // The transition is recorded in the replay at the current tick, before the game can be ended
      // below.
      if (IsTickManagementRunning())
        FReplays.QueueStateChanged(parOldStateType, parNewStateType, GetCurrentTick());
      if (IsInitialState(parNewStateType))
      {
        // The game ends with the change itself, not at the next pass: a launch
        // handled before that pass starts the next game from tick 0.
        if (IsTickManagementRunning())
          OnNoMoreNeedTickManagement(GetHighPerformanceCounter());
        UpdateClientBannedList();
        UpdateUniqueSessionId();
      }
    }

    void TDedicatedSession::SetGameSeedProperty(uint32_t parSeed)
    {
      const estring seed = Format("%1", parSeed);
      // Clients are sent the seed only when the stored value actually changed. A refused or equal
      // seed sends nothing.
      if (FSessionProperties->RequestChangeProperties(estring(DedicatedVarSeed), seed, false, false, false, true) != TPropertyChangeResult::Changed)
        return;
      TDedicatedRequestUpdateClientSideGameProperty message;
      message.PropertyUpdate.VarKey = DedicatedVarSeed;
      message.PropertyUpdate.VarValue = seed;
      SendToEveryUser(Network::NETWORK_CHANNEL_DEDICATED_UPDATE_CLIENT_GAME_PROPERTY, message);
    }
  }
}
