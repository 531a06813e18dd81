/*
 * Carries a dedicated session through the phases of one game: lobby, loading, deployment, command
 * phase and debriefing. Each state sets FTimeRemainingInSec from a session property when it
 * starts, and each accepts only some client requests for a new state. Each state also builds the
 * next one in CreateNextLogicState and cleans up in OnTerminateState. The lobby assigns ingame ids
 * and sends the start message. Deployment records the players' MMS ids, and that list travels
 * through the command phase to the debriefing. Cancellation and pausing are requested through
 * FRequestResetRemainingTime rather than by clearing the countdown at once.
 */
#include "DedicatedServerSpecific/Headers/SpecificDedicatedSessionStates.h"

#include "DedicatedServer/Headers/DedicatedSession.h"
#include "DedicatedServer/Headers/DedicatedSessionProperties.h"
#include "DedicatedServer/Headers/DedicatedUser.h"
#include "DedicatedServerCommon/Headers/DedicatedServerMessages.h"
#include "DedicatedServerCommonSpecific/Headers/SpecificDedicatedDefinitions.h"
#include "DedicatedServerSpecific/Headers/SpecificDedicatedSessionStateDebriefing.h"
#include "KovCore/Headers/KovPair.h"
#include "KovNetworkBase/Headers/IngamePlayerIds.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "MatchMakingCommon/Headers/OperationResult.h"

namespace Kovan
{
  namespace Dedicated
  {
    namespace LogSeverity = Network::LogSeverity;
    using Network::NetworkLog;

    // ----------------------------------------------------------------- lobby

    void TSpecificDedicatedSessionStateMatchMaking::OnStartState()
    {
      NetworkLog(LogSeverity::info, "Entering in matchmaking state");
      // Players whose game version differs from the session's are removed before anything else, so
      // they never count toward the minimum.
      CheckAndKickClientWithBadVersionIFN();
      TDedicatedSession* session = GetSession();
      for (TDedicatedUser* user : session->GetUsers())
      {
        // Per-game data from the last game is cleared for every user: no ingame id, out of the
        // wait queue, no tick history.
        user->SetIngameId(TDedicatedUser::NO_INGAME_ID);
        user->SetInWaitQueue(false);
        user->GetTickState().ResetLastTickReceived();
      }
      // With a host, nothing starts on its own; only a GameLaunched event calls RequestLaunchGame.
      if (session->UsesHost())
        return;
      // Only real players count here; with a minimum of 2 and two real players connected, the
      // warm-up starts at once.
      if (session->GetNbRealPlayers() >= session->GetPropertyValueAsU32(estring(DedicatedVarNbMinPlayer)))
        RequestLaunchGame();
    }

    void TSpecificDedicatedSessionStateMatchMaking::RequestLaunchGame()
    {
      TDedicatedSession* session = GetSession();
      // The server waits for the last game's result to exit: a new game would hold it up.
      if (session->IsStopping())
      {
        NetworkLog(LogSeverity::info, "Launch refused: the server is stopping");
        return;
      }
      NetworkLog(LogSeverity::info, "Launch game");
      // With a host and everyone ready, the game skips the warm-up and the next state is set at
      // once.
      if (session->UsesHost() && AreAllClientReadyToPlay())
      {
        FStateEngine->SetNextState(CreateNextLogicState());
        return;
      }
      // A countdown other than InfiniteTimeRemaining is what the event handler treats as a launch
      // in progress.
      FTimeRemainingInSec = session->GetPropertyValueAsU32(estring(DedicatedVarWarmupCountdown));
      // A launch after a cancellation in the same second wins over it.
      FRequestResetRemainingTime = false;
    }

    void TSpecificDedicatedSessionStateMatchMaking::RequestCancelLaunchGame()
    {
      NetworkLog(LogSeverity::info, "Canceling launch game");
      // Only the flag is raised; FTimeRemainingInSec is left running here.
      FRequestResetRemainingTime = true;
    }

    void TSpecificDedicatedSessionStateMatchMaking::OnEventOccured(TDedicatedUser*, uint32_t parEvent)
    {
      TDedicatedSession* session = GetSession();
      const bool withHost = session->UsesHost();
      // True while a warm-up countdown runs; used so arrivals do not restart it and departures
      // cancel only a running one.
      const bool counting = FTimeRemainingInSec != InfiniteTimeRemaining;
      const uint32_t minPlayers = session->GetPropertyValueAsU32(estring(DedicatedVarNbMinPlayer));
      switch (parEvent)
      {
        case DedicatedEvent::ClientAdded:
          // Unlike OnStartState, this counts AIs too, but it needs at least one human; with a
          // minimum of 2, one AI plus one new player starts the warm-up.
          if (!withHost && !counting && session->GetUsers().size() >= minPlayers && session->HasOnePlayerNotIA())
            RequestLaunchGame();
          break;
        case DedicatedEvent::ClientRemoved:
          // A departure that takes the count below the minimum calls off the running warm-up.
          if (!withHost && counting && session->GetUsers().size() < minPlayers && session->HasOnePlayerNotIA())
            RequestCancelLaunchGame();
          break;
        case DedicatedEvent::GameInfoUpdated:
          CheckAndKickClientWithBadVersionIFN();
          break;
        case DedicatedEvent::GameLaunched:
          RequestLaunchGame();
          break;
        case DedicatedEvent::CancelGameLaunched:
          RequestCancelLaunchGame();
          break;
        case DedicatedEvent::ServerStopping:
          // A stopping server calls off any running countdown; RequestLaunchGame refuses new ones
          // as well.
          if (counting)
            RequestCancelLaunchGame();
          break;
        default:
          break;
      }
    }

    bool TSpecificDedicatedSessionStateMatchMaking::AreAllClientReadyToPlay() const
    {
      TDedicatedSession* session = GetSession();
      // An empty session is never ready, so a host cannot launch a game with nobody.
      if (session->GetUsers().size() == 0)
        return false;
      // Waiting, AI and host users are exempt; any other user whose ready variable reads 0 blocks
      // the launch.
      for (TDedicatedUser* user : session->GetUsers())
        if (!user->IsInWaitQueue() && !user->IsIA() && !user->IsHost() &&
            user->GetVariableValueAsU32(estring(DedicatedVarPlayerReady)) == 0)
          return false;
      return true;
    }

    bool TSpecificDedicatedSessionStateMatchMaking::CheckIfClientsAreReadyToGoToNextLogicState()
    {
      // A countdown called off by a stop ends only at the next second.
      return GetSession()->UsesHost() && FTimeRemainingInSec != InfiniteTimeRemaining && !GetSession()->IsStopping() &&
             AreAllClientReadyToPlay();
    }

    // Only lobby or deployment requests are recorded in the lobby.
    void TSpecificDedicatedSessionStateMatchMaking::OnClientRequestChangeState(TDedicatedUser* parUser, uint32_t parRequestedState)
    {
      if (parRequestedState == TSpecificDedicatedStateType::DeploiementPhase || parRequestedState == TSpecificDedicatedStateType::MatchMaking)
        parUser->SetRequestedState(parRequestedState);
    }

    TDedicatedSessionAbstractState* TSpecificDedicatedSessionStateMatchMaking::CreateNextLogicState()
    {
      return new TSpecificDedicatedSessionStateLoadingPhase(FStateEngine);
    }

    void TSpecificDedicatedSessionStateMatchMaking::CheckAndKickClientWithBadVersionIFN()
    {
      TDedicatedSession* session = GetSession();
      const estring* version = session->GetPropertyValue(estring(DedicatedVarVersion));
      if (version == nullptr)
        return;
      const estring required(*version);
      session->ForEachUserStillInSession([&required](TDedicatedUser* parUser) {
        if (!parUser->IsIA() && parUser->GetGameVersion() != required)
          parUser->DisconnectUser(MMS::OperationResult::IncorrectVersion);
      });
    }

    void TSpecificDedicatedSessionStateMatchMaking::OnTerminateState()
    {
      TDedicatedSession* session = GetSession();
      // A new seed is drawn for every game as the lobby closes.
      session->SetGameSeedProperty(session->DrawRandom());

      // Only users outside the wait queue with an alliance of 0 or more enter the list; for
      // example, an alliance of "-1" leaves the user out.
      evector<KovPair<uint32_t, uint32_t>> alliances;
      for (TDedicatedUser* user : session->GetUsers())
      {
        if (user->IsInWaitQueue())
          continue;
        const estring* alliance = user->GetVariableValue(estring(DedicatedVarPlayerAlliance));
        if (alliance == nullptr)
          continue;
        const int value = StrToInt(*alliance);
        if (value >= 0)
          alliances.push_back(KovPair<uint32_t, uint32_t>{user->GetUserSessionId(), static_cast<uint32_t>(value)});
      }
      TFastHashMap<uint32_t, uint32_t> sessionIdToIngameId;
      evector<uint32_t> ingameIdToSessionId;
      // Both converters are filled from the same alliance pairs: one maps a session id to an
      // ingame id, the other the reverse.
      Network::FillNetworkIdIngamePlayerIdConverters(alliances, sessionIdToIngameId, ingameIdToSessionId);

      TDedicatedStartGameMessage message;
      for (TDedicatedUser* user : session->GetUsers())
      {
        if (user->IsInWaitQueue())
          continue;
        auto found = sessionIdToIngameId.find(user->GetUserSessionId());
        // Users the converter did not map keep NO_INGAME_ID from OnStartState and are left out of
        // the message.
        if (found == sessionIdToIngameId.end())
          continue;
        user->SetIngameId(found->second);
        message.PlayerSessionIdToIngameId.push_back({user->GetUserSessionId(), found->second});
      }
      // Every non-AI user receives the same message, waiting users included; the loop walks a copy
      // of the user list.
      const evector<TDedicatedUser*> users(session->GetUsers());
      for (TDedicatedUser* user : users)
        if (!user->IsIA())
          session->SendToUser(user, Network::NETWORK_CHANNEL_DEDICATED_GAME_STARTED, message);
    }

    // ----------------------------------------------------------------- loading

    void TSpecificDedicatedSessionStateLoadingPhase::OnStartState()
    {
      NetworkLog(LogSeverity::info, "Entering in loading phase state");
      // Loading is bounded by its own maximum time.
      FTimeRemainingInSec = GetSession()->GetPropertyValueAsU32(estring(DedicatedVarLoadingTimeMax));
    }

    void TSpecificDedicatedSessionStateLoadingPhase::OnTerminateState()
    {
      GetSession()->ForEachUserStillInSession([](TDedicatedUser* parUser) {
        // Relies on the numeric order of state types: a real, non-waiting player still at or
        // before LoadingPhase when loading ends is disconnected as too slow.
        if (!parUser->IsInWaitQueue() && !parUser->IsIA() && parUser->GetRequestedState() <= TSpecificDedicatedStateType::LoadingPhase)
          parUser->DisconnectUser(MMS::OperationResult::KickedDueToBadPerf);
      });
    }

    void TSpecificDedicatedSessionStateLoadingPhase::OnClientRequestChangeState(TDedicatedUser* parUser, uint32_t parRequestedState)
    {
      if (parRequestedState == TSpecificDedicatedStateType::DeploiementPhase || parRequestedState == TSpecificDedicatedStateType::CommandPhase ||
          parRequestedState == TSpecificDedicatedStateType::Debriefing)
        parUser->SetRequestedState(parRequestedState);
    }

    TDedicatedSessionAbstractState* TSpecificDedicatedSessionStateLoadingPhase::CreateNextLogicState()
    {
      // Loading always leads to deployment.
      return new TSpecificDedicatedSessionStateDeploiementPhase(FStateEngine);
    }

    // ----------------------------------------------------------------- deployment

    void TSpecificDedicatedSessionStateDeploiementPhase::OnStartState()
    {
      NetworkLog(LogSeverity::info, "Entering in deploiement phase state");
      TDedicatedSession* session = GetSession();
      // FRemainingTime keeps the full deployment time; it is also where a paused countdown resumes
      // from.
      FRemainingTime = session->GetPropertyValueAsU32(estring(DedicatedVarDeploiementTimeMax));
      // A slave's deployment counts down only while some player asks to move on.
      if (!session->GetServices().IsMmsSlave)
        FTimeRemainingInSec = FRemainingTime;
      // The list is rebuilt at each deployment and includes every user, AIs and waiting users
      // alike.
      FInitialPlayerList.clear();
      const evector<TDedicatedUser*> users(session->GetUsers());
      for (TDedicatedUser* user : users)
      {
        // Every human must confirm ready again for this phase.
        if (!user->IsIA())
          user->RequestChangeUserVar(estring(DedicatedVarPlayerReady), estring("0"), false, false, false, true);
        FInitialPlayerList.push_back(user->GetMmsUserId().ConvertToU64());
      }
    }

    void TSpecificDedicatedSessionStateDeploiementPhase::OnClientRequestChangeState(TDedicatedUser* parUser, uint32_t parRequestedState)
    {
      if (parRequestedState == TSpecificDedicatedStateType::Debriefing || parRequestedState == TSpecificDedicatedStateType::CommandPhase ||
          parRequestedState == TSpecificDedicatedStateType::DeploiementPhase)
        parUser->SetRequestedState(parRequestedState);
      // Only a slave server re-evaluates its countdown after each request.
      TDedicatedSession* session = GetSession();
      if (!session->GetServices().IsMmsSlave)
        return;
      bool someoneWantsToMoveOn = false;
      // Any single user asking for the command phase or the debriefing is enough to run the
      // countdown.
      for (TDedicatedUser* user : session->GetUsers())
        someoneWantsToMoveOn = someoneWantsToMoveOn || user->GetRequestedState() == TSpecificDedicatedStateType::CommandPhase ||
                               user->GetRequestedState() == TSpecificDedicatedStateType::Debriefing;
      if (someoneWantsToMoveOn)
      {
        // Resumes from the saved time: a deployment of 60 paused at 42 restarts at 42, not 60.
        if (FTimeRemainingInSec == InfiniteTimeRemaining)
          FTimeRemainingInSec = FRemainingTime;
      }
      else if (FTimeRemainingInSec != InfiniteTimeRemaining)
      {
        // Paused at the next second; it resumes from here.
        FRemainingTime = FTimeRemainingInSec;
        // Without users asking to move on, the running countdown is saved and then suspended
        // through the reset flag.
        FRequestResetRemainingTime = true;
      }
    }

    TDedicatedSessionAbstractState* TSpecificDedicatedSessionStateDeploiementPhase::CreateNextLogicState()
    {
      // The player list recorded at deployment is passed on for the final result.
      return new TSpecificDedicatedSessionStateCommandPhase(FStateEngine, FInitialPlayerList);
    }

    // ----------------------------------------------------------------- command phase

    void TSpecificDedicatedSessionStateCommandPhase::OnStartState()
    {
      NetworkLog(LogSeverity::info, "Entering in command phase state");
      const uint32_t limit = GetSession()->GetPropertyValueAsU32(estring(DedicatedVarTimeLimit));
      // A limit of 0 or InfiniteTimeRemaining sets no countdown, so the command phase ends only by
      // other means.
      if (limit != 0 && limit != InfiniteTimeRemaining)
        FTimeRemainingInSec = limit;
    }

    void TSpecificDedicatedSessionStateCommandPhase::OnClientRequestChangeState(TDedicatedUser* parUser, uint32_t parRequestedState)
    {
      // Once in the command phase, only requests to stay or to go to the debriefing are recorded.
      if (parRequestedState == TSpecificDedicatedStateType::Debriefing || parRequestedState == TSpecificDedicatedStateType::CommandPhase)
        parUser->SetRequestedState(parRequestedState);
    }

    TDedicatedSessionAbstractState* TSpecificDedicatedSessionStateCommandPhase::CreateNextLogicState()
    {
      return new TSpecificDedicatedSessionStateDebriefingPhase(FStateEngine, FInitialPlayerList);
    }
  }
}
