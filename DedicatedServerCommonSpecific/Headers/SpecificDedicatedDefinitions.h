// This game's share of the client protocol: its protocol version, its game id,
// its phase types and the names of its session properties and player variables
// (the same texts travel on channels 201 and 202 and in "variables.ini").
#pragma once
#include <cstdint>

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

    // Session properties.
    inline constexpr const char* DedicatedVarNbMaxPlayer = "NbMaxPlayer";
    inline constexpr const char* DedicatedVarNbPlayersAndIA = "NbPlayersAndIA";
    inline constexpr const char* DedicatedVarAllowObservers = "AllowObservers";
    inline constexpr const char* DedicatedVarObserverDelay = "ObserverDelay";
    inline constexpr const char* DedicatedVarSeed = "Seed";
    inline constexpr const char* DedicatedVarPrivate = "Private";
    inline constexpr const char* DedicatedVarServerName = "ServerName";
    inline constexpr const char* DedicatedVarWithHost = "WithHost";
    inline constexpr const char* DedicatedVarServerProtocol = "ServerProtocol";
    inline constexpr const char* DedicatedVarTimeLeft = "TimeLeft";
    inline constexpr const char* DedicatedVarVersion = "Version";
    inline constexpr const char* DedicatedVarGameState = "GameState";
    inline constexpr const char* DedicatedVarPassword = "Password";
    inline constexpr const char* DedicatedVarNeedPassword = "NeedPassword";
    inline constexpr const char* DedicatedVarNbIA = "NbIA";
    inline constexpr const char* DedicatedVarTickRate = "TickRate";
    inline constexpr const char* DedicatedVarUniqueSessionId = "UniqueSessionId";
    inline constexpr const char* DedicatedVarModList = "ModList";
    inline constexpr const char* DedicatedVarGameType = "GameType";
    inline constexpr const char* DedicatedVarMap = "Map";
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

    // Player variables.
    inline constexpr const char* DedicatedVarPlayerUserId = "PlayerUserId";
    inline constexpr const char* DedicatedVarPlayerIALevel = "PlayerIALevel";
    inline constexpr const char* DedicatedVarPlayerObserver = "PlayerObserver";
    inline constexpr const char* DedicatedVarPlayerAlliance = "PlayerAlliance";
    inline constexpr const char* DedicatedVarPlayerReady = "PlayerReady";
    inline constexpr const char* DedicatedVarPlayerElo = "PlayerElo";
    inline constexpr const char* DedicatedVarPlayerLevel = "PlayerLevel";
    inline constexpr const char* DedicatedVarPlayerName = "PlayerName";
    inline constexpr const char* DedicatedVarPlayerTeamName = "PlayerTeamName";
    inline constexpr const char* DedicatedVarPlayerAvatar = "PlayerAvatar";
    inline constexpr const char* DedicatedVarPlayerDeckContent = "PlayerDeckContent";
  }
}
