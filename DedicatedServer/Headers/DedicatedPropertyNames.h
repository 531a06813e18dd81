// The names of the session properties and player variables the generic session
// reads or writes itself. The game declares them in its property table and
// "variables.ini"; its own names sit beside these in the game layer.
#pragma once

namespace Kovan
{
  namespace Dedicated
  {
    // Session properties.
    inline constexpr const char* DedicatedVarNbMaxPlayer = "NbMaxPlayer";
    inline constexpr const char* DedicatedVarNbPlayersAndIA = "NbPlayersAndIA";
    inline constexpr const char* DedicatedVarAllowObservers = "AllowObservers";
    inline constexpr const char* DedicatedVarObserverDelay = "ObserverDelay";
    inline constexpr const char* DedicatedVarSeed = "Seed";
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
    inline constexpr const char* DedicatedVarMap = "Map";

    // Player variables.
    inline constexpr const char* DedicatedVarPlayerUserId = "PlayerUserId";
    inline constexpr const char* DedicatedVarPlayerAlliance = "PlayerAlliance";
  }
}
