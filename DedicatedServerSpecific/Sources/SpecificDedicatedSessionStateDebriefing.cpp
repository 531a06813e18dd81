/*
 * Runs the debriefing that closes each game. On entry it sets a countdown with a lower bound and
 * builds a JSON result from the player list handed over by the command phase. It posts that result
 * through a database write operation and sends every AI user toward matchmaking. While the phase
 * lasts, players may ask to stay for the next game when the session allows it. At the end, only
 * users whose requested state is MatchMaking stay connected, and the session's initial state
 * follows.
 */
#include "DedicatedServerSpecific/Headers/SpecificDedicatedSessionStateDebriefing.h"

#include <cstdlib>
#include <ctime>

#include "DedicatedServer/Headers/DedicatedSession.h"
#include "DedicatedServer/Headers/DedicatedUser.h"
#include "DedicatedServer/Headers/MainServerTask.h"
#include "DedicatedServer/Headers/WriteGameResultInDatabase.h"
#include "DedicatedServerCommonSpecific/Headers/SpecificDedicatedDefinitions.h"
#include "KovCore/Headers/StringFormat.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "MatchMakingCommon/Headers/OperationResult.h"

namespace Kovan
{
  namespace Dedicated
  {
    namespace LogSeverity = Network::LogSeverity;
    using Network::NetworkLog;

    TSpecificDedicatedSessionStateDebriefingPhase::TSpecificDedicatedSessionStateDebriefingPhase(TDedicatedSessionStateEngine* parStateEngine,
                                                                                                 const evector<uint64_t>& parInitialPlayerList)
      : TDedicatedSessionAbstractState(parStateEngine), FInitialPlayerList(parInitialPlayerList)
    {
    }

    void TSpecificDedicatedSessionStateDebriefingPhase::OnStartState()
    {
      NetworkLog(LogSeverity::info, "Entering in debriephing phase state");
      TDedicatedSession* session = GetSession();
      const uint32_t countdown = session->GetPropertyValueAsU32(estring(DedicatedVarDebriefingTimeMax));
      // The configured debriefing time is used unless it is below MinDebriefingTimeInSec, which
      // then replaces it; a property that reads as 0 therefore still gives the minimum.
      FTimeRemainingInSec = countdown < MinDebriefingTimeInSec ? MinDebriefingTimeInSec : countdown;
      // The result is built once, at entry, so it describes the game as it stood when the command
      // phase ended.
      const estring json = GetEndgameResult();
      if (TMainServerTask* task = TMainServerTask::Instance())
      {
        // From its launch on the request belongs to itself.
        auto* post = new TWriteGameResultInDatabase(task->FOperationManager, task->FHttpRequestManager, task->FGameReporting, json,
                                                    task->FDedicatedLogin, task->FDedicatedKey, task->FTimings.ResultPostTimeoutMs);
        // Posting needs the main task; with no instance, no result is sent and the phase still
        // runs its countdown.
        post->RequestLaunchOperation();
      }
      // AIs are marked for matchmaking here so that OnTerminateState keeps them instead of
      // disconnecting them.
      for (TDedicatedUser* user : session->GetUsers())
        if (user->IsIA())
          user->SetRequestedState(TSpecificDedicatedStateType::MatchMaking);
    }

    void TSpecificDedicatedSessionStateDebriefingPhase::OnTerminateState()
    {
      GetSession()->ForEachUserStillInSession([](TDedicatedUser* parUser) {
        // Every user still in the session whose requested state is not MatchMaking is disconnected
        // with KickedAtEndGame; that is all players who did not opt in.
        if (parUser->GetRequestedState() != TSpecificDedicatedStateType::MatchMaking)
          parUser->DisconnectUser(MMS::OperationResult::KickedAtEndGame);
      });
    }

    TDedicatedSessionAbstractState* TSpecificDedicatedSessionStateDebriefingPhase::CreateNextLogicState()
    {
      // The chain loops: whatever state the session builds as its initial one follows the
      // debriefing.
      return GetSession()->CreateInitialState(FStateEngine);
    }

    void TSpecificDedicatedSessionStateDebriefingPhase::OnClientRequestChangeState(TDedicatedUser* parUser, uint32_t parRequestedState)
    {
      // A request for Debriefing is just recorded; a request for MatchMaking is honoured only when
      // the session allows joining the next game early, and any other request is ignored.
      if (parRequestedState == TSpecificDedicatedStateType::Debriefing)
        parUser->SetRequestedState(parRequestedState);
      else if (parRequestedState == TSpecificDedicatedStateType::MatchMaking && GetSession()->AllowPlayersToPlayNextGameWhenCurrentOneIsRunning())
      {
        parUser->SetRequestedState(TSpecificDedicatedStateType::MatchMaking);
        // The player arrives in the next lobby ready.
        parUser->RequestChangeUserVar(estring(DedicatedVarPlayerReady), estring("1"), false, false, false, true);
      }
    }

    // Uses the wall clock in whole seconds; the other overload takes the time as a parameter, so a
    // fixed timestamp gives a fixed text.
    estring TSpecificDedicatedSessionStateDebriefingPhase::GetEndgameResult() const { return GetEndgameResult(int64_t(std::time(nullptr))); }

    estring TSpecificDedicatedSessionStateDebriefingPhase::GetEndgameResult(int64_t parUnixTime) const
    {
      const TDedicatedSession* session = GetSession();
      // The map's leading digits; the game's map names begin with "_", which gives 0.
      const unsigned long map = std::strtoul(session->GetCurrentMap().c_str(), nullptr, 10);
      estring text("{\n");
      text += "  \"invalid_users\": [],\n";
      text += "  \"expected_user_list\": [\n";
      // A comma goes before every id but the first, so ids 7 and 9 give "7",\n "9"; an empty list
      // leaves an empty line between the brackets.
      for (size_t i = 0; i < FInitialPlayerList.size(); ++i)
      {
        if (i != 0)
          text += ",\n";
        text += Format("    \"%1\"", FInitialPlayerList[i]);
      }
      text += "\n";
      text += "  ],\n";
      // The timestamp is written as a quoted string, while gameid below is an unquoted number.
      text += Format("  \"timestamp\" : \"%1\",\n", parUnixTime);
      text += Format("  \"gameid\" : %1,\n", session->GetGameId());
      text += "  \"user_results\" : {\n";
      // The map goes out as a quoted decimal string of the number parsed above.
      text += Format("    \"game\" : { \"map\": \"%1\" }\n", uint64_t(map));
      text += "  }\n";
      text += "}\n";
      return text;
    }
  }
}
