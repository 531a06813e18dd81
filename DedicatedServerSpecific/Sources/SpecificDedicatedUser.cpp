/*
 * Builds the dedicated server's player and fills its per-player variables. Create makes the user,
 * runs the base Init, and then registers the variables from a fixed table with their defaults and
 * rights flags. It then overwrites some of them from the player's statistics and only afterward
 * marks the user initialized. Statistics come as maps keyed by game id: key 0 holds generic data
 * such as name and avatar, and the current game's id holds level, ELO and active team. A valid
 * team id triggers a team-statistics request whose answer fills the team name later.
 */
#include "DedicatedServerSpecific/Headers/SpecificDedicatedUser.h"

#include "DedicatedServer/Headers/DedicatedSession.h"
#include "DedicatedServer/Headers/DedicatedUserStatsManager.h"
#include "DedicatedServer/Headers/DedicatedVariable.h"
#include "DedicatedServerCommonSpecific/Headers/SpecificDedicatedDefinitions.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"

namespace Kovan
{
  namespace Dedicated
  {
    namespace
    {
      // One user variable: its name, its default text and three rights flags, passed in that order
      // to TDedicatedVariable.
      struct TVariableRow_
      {
        const char* Name;
        const char* Default;
        bool Self;
        bool Host;
        bool Admin;
      };

      // Registration order is the order variables are sent in.
      constexpr TVariableRow_ VARIABLE_TABLE_[] = {
        {DedicatedVarPlayerUserId, "0", false, false, false},
        {DedicatedVarPlayerIALevel, "-1", false, true, true},
        {DedicatedVarPlayerObserver, "0", false, false, false},
        {DedicatedVarPlayerAlliance, "0", true, true, true},
        {DedicatedVarPlayerReady, "0", true, false, false},
        {DedicatedVarPlayerElo, "0", false, false, false},
        {DedicatedVarPlayerLevel, "0", false, false, false},
        {DedicatedVarPlayerName, "", false, false, true},
        {DedicatedVarPlayerTeamName, "", false, false, false},
        {DedicatedVarPlayerAvatar, "", false, false, false},
        {DedicatedVarPlayerDeckContent, "", true, true, true},
      };

      // The statistic's value, or null when it is missing or empty.
      const estring* NonEmpty_(const TFastHashMap<estring, estring>* parStats, const char* parKey)
      {
        // A missing map, a missing key and an empty value all give null, so callers fall back to
        // their defaults for each case.
        if (parStats == nullptr)
          return nullptr;
        auto found = parStats->find(estring(parKey));
        return found != parStats->end() && found->second.size() != 0 ? &found->second : nullptr;
      }
    }

    TSpecificDedicatedUser::TSpecificDedicatedUser(uint32_t parUserSessionId, const Network::TKovNetId& parUserId,
                                                   IDedicatedSessionForUsers* parDedicatedSession, Network::TBufferEventSocket* parSocket,
                                                   const sockaddr_storage& parPeerConnectionInfo)
      : TDedicatedUser(parUserSessionId, parUserId, parDedicatedSession, parSocket, parPeerConnectionInfo)
    {
    }

    TDedicatedUser* TSpecificDedicatedUser::Create(uint32_t parUserSessionId, const Network::TKovNetId& parUserId,
                                                   IDedicatedSessionForUsers* parDedicatedSession, Network::TBufferEventSocket* parSocket,
                                                   const sockaddr_storage& parPeerConnectionInfo, const TUserStatistics& parStats)
    {
      TSpecificDedicatedUser* user = new TSpecificDedicatedUser(parUserSessionId, parUserId, parDedicatedSession, parSocket, parPeerConnectionInfo);
      // The order matters: variables must exist before statistics change them, and FIsInitialized
      // is set only after all of them are filled.
      user->Init();
      user->InitUserWithInitialProperties();
      user->RequestChangeUserVarFromUserStats(parStats);
      user->FIsInitialized = true;
      return user;
    }

    void TSpecificDedicatedUser::InitUserWithInitialProperties()
    {
      // The table's variables are registered before the base class adds its own.
      for (const TVariableRow_& row : VARIABLE_TABLE_)
        AddVariable(estring(row.Name), new TDedicatedVariable(estring(row.Default), row.Self, row.Host, row.Admin, false));
      TDedicatedUser::InitUserWithInitialProperties();
    }

    void TSpecificDedicatedUser::RequestChangeUserVarFromUserStats(const TUserStatistics& parStats)
    {
      // Key 0 holds the statistics shared across games.
      auto generic = parStats.find(0u);
      const TFastHashMap<estring, estring>* genericStats = generic != parStats.end() ? &generic->second : nullptr;
      // Without a session, the statistics are looked up under SpecificDedicatedGameId.
      const uint32_t gameId = GetSession() != nullptr ? GetSession()->GetGameId() : SpecificDedicatedGameId;
      auto specific = parStats.find(gameId);
      const TFastHashMap<estring, estring>* specificStats = specific != parStats.end() ? &specific->second : nullptr;

      const estring* name = NonEmpty_(genericStats, "@name");
      // A player without a generic name is shown as "Player".
      RequestChangeUserVar(estring(DedicatedVarPlayerName), name != nullptr ? *name : estring("Player"), false, false, false, true);
      if (specificStats != nullptr)
      {
        if (const estring* team = NonEmpty_(specificStats, "active_team"))
        {
          // The team id must be all digits; "12a" gives an invalid id and no request, while "12"
          // is parsed.
          bool digits = true;
          for (size_t i = 0; i < team->size(); ++i)
            digits = digits && team->c_str()[i] >= '0' && team->c_str()[i] <= '9';
          const Network::TKovNetId teamId = digits ? Network::TKovNetId(team->c_str(), team->size()) : Network::TKovNetId();
          // Only an id that is valid and is a team triggers the request, and only when a stats
          // manager exists.
          if (teamId.IsValid() && Network::IsTeam(teamId))
          {
            // The answer arrives through RequestChangeUserVarFromTeamStats.
            if (FStatsManager != nullptr)
              FStatsManager->RequestTeamStats(teamId);
          }
        }
        // Level and ELO get their fallbacks "1" and "1500" only when game statistics exist at all;
        // without them, both keep the table's "0".
        const estring* level = NonEmpty_(specificStats, "@level");
        RequestChangeUserVar(estring(DedicatedVarPlayerLevel), level != nullptr ? *level : estring("1"), false, false, false, true);
        const estring* elo = NonEmpty_(specificStats, "ELO");
        RequestChangeUserVar(estring(DedicatedVarPlayerElo), elo != nullptr ? *elo : estring("1500"), false, false, false, true);
      }
      // The avatar is changed only when present; otherwise the table's default stays.
      if (const estring* avatar = NonEmpty_(genericStats, "@avatar"))
        RequestChangeUserVar(estring(DedicatedVarPlayerAvatar), *avatar, false, false, false, true);
    }

    void TSpecificDedicatedUser::RequestChangeUserVarFromTeamStats(const TUserStatistics& parStats)
    {
      const uint32_t gameId = GetSession() != nullptr ? GetSession()->GetGameId() : SpecificDedicatedGameId;
      // Team statistics for other games, or none at all, leave the team name unchanged.
      auto found = parStats.find(gameId);
      if (found == parStats.end())
        return;
      // The team's name sits under "name", not under "@name" as for players.
      if (const estring* name = NonEmpty_(&found->second, "name"))
        RequestChangeUserVar(estring(DedicatedVarPlayerTeamName), *name, false, false, false, true);
    }
  }
}
