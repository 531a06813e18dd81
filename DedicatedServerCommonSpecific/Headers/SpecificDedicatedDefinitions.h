// This game's share of the client protocol: its protocol version, its game id,
// its phase types and the names of its session properties and player variables
// (the same texts travel on channels 201 and 202 and in "variables.ini").
#pragma once
#include <cstdint>

#include "DedicatedServer/Headers/DedicatedPropertyNames.h"

namespace Kovan
{
  namespace Dedicated
  {
    inline constexpr const char* SpecificDedicatedServerProtocol = "1.0";
    inline constexpr uint32_t SpecificDedicatedGameId = 25;

    namespace TSpecificDedicatedStateType
    {
      enum Type : uint32_t
      {
        MatchMaking = 0,
        LoadingPhase = 51,
        DeploiementPhase = 52,
        CommandPhase = 53,
        Debriefing = 101,
      };
    }

    // Session properties (beside those the generic session reads).
    inline constexpr const char* DedicatedVarPrivate = "Private";
    inline constexpr const char* DedicatedVarServerName = "ServerName";
    inline constexpr const char* DedicatedVarModList = "ModList";
    inline constexpr const char* DedicatedVarGameType = "GameType";
    inline constexpr const char* DedicatedVarInitMoney = "InitMoney";
    inline constexpr const char* DedicatedVarTimeLimit = "TimeLimit";
    inline constexpr const char* DedicatedVarScoreLimit = "ScoreLimit";
    inline constexpr const char* DedicatedVarVictoryCond = "VictoryCond";
    inline constexpr const char* DedicatedVarIncomeRate = "IncomeRate";
    inline constexpr const char* DedicatedVarWarmupCountdown = "WarmupCountdown";
    inline constexpr const char* DedicatedVarDeploiementTimeMax = "DeploiementTimeMax";
    inline constexpr const char* DedicatedVarDebriefingTimeMax = "DebriefingTimeMax";
    inline constexpr const char* DedicatedVarLoadingTimeMax = "LoadingTimeMax";
    inline constexpr const char* DedicatedVarNbMinPlayer = "NbMinPlayer";
    inline constexpr const char* DedicatedVarDeltaMaxTeamSize = "DeltaMaxTeamSize";
    inline constexpr const char* DedicatedVarMaxTeamSize = "MaxTeamSize";

    // Player variables (beside those the generic session reads).
    inline constexpr const char* DedicatedVarPlayerIALevel = "PlayerIALevel";
    inline constexpr const char* DedicatedVarPlayerObserver = "PlayerObserver";
    inline constexpr const char* DedicatedVarPlayerReady = "PlayerReady";
    inline constexpr const char* DedicatedVarPlayerElo = "PlayerElo";
    inline constexpr const char* DedicatedVarPlayerLevel = "PlayerLevel";
    inline constexpr const char* DedicatedVarPlayerName = "PlayerName";
    inline constexpr const char* DedicatedVarPlayerTeamName = "PlayerTeamName";
    inline constexpr const char* DedicatedVarPlayerAvatar = "PlayerAvatar";
    inline constexpr const char* DedicatedVarPlayerDeckContent = "PlayerDeckContent";
  }
}
