/*
 * Builds this game's session on top of the generic one. It registers the properties from a table
 * and adds value limits after the generic checks. Whenever the map or the player cap changes so
 * that a small map would allow 9 or more players, it lowers NbMaxPlayer to 8. It puts each new
 * user on the smaller alliance and gives AIs a deck drawn from the deck manager, which the
 * constructor creates and VirtualUpdateIAProperties fills. Alliance changes are judged by the team
 * sizes counted over FUserInSession.
 */
#include "DedicatedServerSpecific/Headers/SpecificDedicatedSession.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "DedicatedServer/Headers/DedicatedSessionProperties.h"
#include "DedicatedServer/Headers/DedicatedVariable.h"
#include "DedicatedServerCommonSpecific/Headers/SpecificDedicatedDefinitions.h"
#include "DedicatedServerSpecific/Headers/SpecificDedicatedSessionStates.h"
#include "DedicatedServerSpecific/Headers/SpecificDedicatedUser.h"
#include "KovCore/Headers/StringFormat.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"

namespace Kovan
{
  namespace Dedicated
  {
    namespace
    {
      // One property row. The name and the default text are passed, with the three flags in this
      // order as the last arguments of TDedicatedVariable; the second argument is always false
      // here.
      struct TPropertyRow_
      {
        const char* Name;
        const char* Default;
        bool Host;
        bool Admin;
        bool Hidden;
      };

      // Registration order is the order properties are sent in.
      constexpr TPropertyRow_ PROPERTY_TABLE_[] = {
        {DedicatedVarNbMaxPlayer, "20", true, true, false},
        {DedicatedVarNbPlayersAndIA, "0", false, false, false},
        {DedicatedVarAllowObservers, "1", true, true, false},
        {DedicatedVarObserverDelay, "120", true, true, false},
        {DedicatedVarSeed, "1", false, false, false},
        {DedicatedVarPrivate, "0", true, true, false},
        {DedicatedVarServerName, "Default Server Name", true, true, false},
        {DedicatedVarWithHost, "0", false, false, false},
        {DedicatedVarServerProtocol, "0.0", false, false, false},
        {DedicatedVarTimeLeft, "0", false, false, false},
        {DedicatedVarVersion, "0", false, false, false},
        {DedicatedVarGameState, "0", false, false, false},
        {DedicatedVarPassword, "", false, true, true},
        {DedicatedVarNeedPassword, "0", false, false, false},
        {DedicatedVarNbIA, "0", false, false, false},
        {DedicatedVarTickRate, "10", false, false, false},
        {DedicatedVarUniqueSessionId, "", false, false, false},
        {DedicatedVarModList, "", true, true, false},
        {DedicatedVarGameType, "0", true, true, false},
        {DedicatedVarMap, "_5x2_10v10_Ostravel", true, true, false},
        {DedicatedVarInitMoney, "4000", true, true, false},
        {DedicatedVarTimeLimit, "1200", true, true, false},
        {DedicatedVarScoreLimit, "4000", true, true, false},
        {DedicatedVarVictoryCond, "1", true, true, false},
        {DedicatedVarIncomeRate, "3", true, true, false},
        {DedicatedVarWarmupCountdown, "120", false, true, false},
        {DedicatedVarDeploiementTimeMax, "180", false, true, false},
        {DedicatedVarDebriefingTimeMax, "30", false, true, false},
        {DedicatedVarLoadingTimeMax, "120", false, true, false},
        {DedicatedVarNbMinPlayer, "10", false, true, false},
        {DedicatedVarDeltaMaxTeamSize, "10", false, false, false},
        {DedicatedVarMaxTeamSize, "10", false, false, false},
      };

      // Exact match against bigMaps, so any other name, including an unknown one, counts as a
      // small map.
      bool IsBigMap_(const estring& parMap)
      {
        for (const char* map : bigMaps)
          if (parMap == map)
            return true;
        return false;
      }

      // Alliance of a user as StrToInt reads it; false when it has none.
      bool AllianceOf_(const TDedicatedUser* parUser, int& outAlliance)
      {
        // A null value means the user has no alliance variable. Any integer read is returned, so
        // callers check for 0 or 1 themselves.
        const estring* value = parUser->GetVariableValue(estring(DedicatedVarPlayerAlliance));
        if (value == nullptr)
          return false;
        outAlliance = StrToInt(*value);
        return true;
      }
    }

    // Passes protocol "1.0" to the generic session. The deck manager starts with empty lists until
    // VirtualUpdateIAProperties loads them.
    TSpecificDedicatedSession::TSpecificDedicatedSession(uint32_t parGameId)
      : TDedicatedSession(SpecificDedicatedServerProtocol, parGameId), FIADeckManager(new TSpecificIAParamsManager())
    {
    }

    TSpecificDedicatedSession::~TSpecificDedicatedSession() { FIADeckManager.reset(); }

    void TSpecificDedicatedSession::VirtualUpdateIAProperties() { FIADeckManager->UpdateDeckListFromFile(); }

    void TSpecificDedicatedSession::VirtualInitSessionProperties()
    {
      // Each row becomes a new TDedicatedVariable handed to the property set, in table order.
      for (const TPropertyRow_& row : PROPERTY_TABLE_)
        FSessionProperties->AddDefaultProperties(estring(row.Name), new TDedicatedVariable(estring(row.Default), false, row.Host, row.Admin, row.Hidden));
    }

    // The generic check runs first, then the per-name limits apply. For example, WarmupCountdown
    // "5" is refused because it needs at least 10, and IncomeRate "6" is refused because 5 is the
    // maximum. Names not listed pass once the generic check has passed.
    bool TSpecificDedicatedSession::AllowNewPropertyValue(const estring& parVarName, const estring& parNewValue) const
    {
      if (!TDedicatedSession::AllowNewPropertyValue(parVarName, parNewValue))
        return false;
      // Read once for every name, but only the four compared names use the number.
      const uint32_t value = ReadValueAsU32(parNewValue);
      if (parVarName == DedicatedVarDeploiementTimeMax)
        return value >= 10;
      if (parVarName == DedicatedVarLoadingTimeMax)
        return value >= 60;
      if (parVarName == DedicatedVarWarmupCountdown)
        return value >= 10;
      if (parVarName == DedicatedVarIncomeRate)
        return value <= 5;
      return true;
    }

    TDedicatedSessionAbstractState* TSpecificDedicatedSession::CreateInitialState(TDedicatedSessionStateEngine* parStateEngine)
    {
      return new TSpecificDedicatedSessionStateMatchMaking(parStateEngine);
    }

    bool TSpecificDedicatedSession::IsInitialState(uint32_t parStateType) const
    {
      return parStateType == TSpecificDedicatedStateType::MatchMaking;
    }

    TDedicatedUser* TSpecificDedicatedSession::CreateDedicatedUser(uint32_t parUserSessionId, const Network::TKovNetId& parUserId,
                                                                   TDedicatedSession* parDedicatedSession, Network::TBufferEventSocket* parSocket,
                                                                   const sockaddr_storage& parPeerConnectionInfo, const TUserStatistics& parStats)
    {
      return TSpecificDedicatedUser::Create(parUserSessionId, parUserId, parDedicatedSession, parSocket, parPeerConnectionInfo, parStats);
    }

    void TSpecificDedicatedSession::ChooseGameSpecificParametersForNewClient(TDedicatedUser* parNewClient)
    {
      // Counts only users in alliance 0 or 1, leaving out the newcomer. With 3 users in 0 and 2 in
      // 1, 2 < 3 gives alliance 1; on a tie of 2 and 2 the newcomer goes to 0.
      uint32_t inAlliance[2] = {0, 0};
      for (TDedicatedUser* user : FUserInSession)
      {
        int alliance = 0;
        if (user != parNewClient && AllianceOf_(user, alliance) && (alliance == 0 || alliance == 1))
          ++inAlliance[alliance];
      }
      const int alliance = inAlliance[1] < inAlliance[0] ? 1 : 0;
      parNewClient->RequestChangeUserVar(estring(DedicatedVarPlayerAlliance), Format("%1", alliance), false, false, false, true);
      if (parNewClient->IsIA())
      {
        // A deck of the faction with the alliance's number; without one the AI plays at level 1.
        if (!FIADeckManager->GetDecks(uint32_t(alliance)).empty())
        {
          // Cannot be null: alliance is 0 or 1 and the list was checked as non-empty, the only two
          // cases in which GetRandomDeckForFaction returns null.
          const TSpecificIAParam* deck = FIADeckManager->GetRandomDeckForFaction(uint32_t(alliance), DrawRandom());
          parNewClient->RequestChangeUserVar(estring(DedicatedVarPlayerDeckContent), deck->DeckContent, false, false, false, true);
          parNewClient->RequestChangeUserVar(estring(DedicatedVarPlayerIALevel), Format("%1", deck->IALevel), false, false, false, true);
        }
        else
          parNewClient->RequestChangeUserVar(estring(DedicatedVarPlayerIALevel), estring("1"), false, false, false, true);
      }
      // Only a server that is not an MMS slave marks the newcomer ready at once; a slave leaves
      // readiness unchanged.
      if (!FServices.IsMmsSlave)
        parNewClient->RequestChangeUserVar(estring(DedicatedVarPlayerReady), estring("1"), false, false, false, true);
    }

    void TSpecificDedicatedSession::VirtualOnGamePropertyChanged(const estring& parVarKey, const estring& parVarValue)
    {
      // Either property can break the cap. A new map is checked against the current NbMaxPlayer,
      // and a new NbMaxPlayer against the current map, where an absent map counts as small. With
      // NbMaxPlayer at 20 and a map outside bigMaps, the cap drops to 8; a cap of 10 on
      // _3x2_Quennaroc is kept.
      bool tooManyForMap = false;
      if (parVarKey == DedicatedVarMap)
        tooManyForMap = GetPropertyValueAsU32(estring(DedicatedVarNbMaxPlayer)) >= 9 && !IsBigMap_(parVarValue);
      else if (parVarKey == DedicatedVarNbMaxPlayer)
      {
        const estring* map = GetPropertyValue(estring(DedicatedVarMap));
        tooManyForMap = ReadValueAsU32(parVarValue) >= 9 && (map == nullptr || !IsBigMap_(*map));
      }
      if (tooManyForMap)
      {
        Network::NetworkLog(Network::LogSeverity::info, "Updating NbMaxPlayer since this map can't be player with more than 8 players.");
        // The value 8 is below 9, so if this update comes back here as an NbMaxPlayer change, the
        // check fails and nothing further happens.
        UpdateNbMaxPlayers(8, false, false, false, true);
      }
    }

    bool TSpecificDedicatedSession::CanClientChangeProperty(TDedicatedUser* parClientToChangeVar, const estring& parVariableToChange,
                                                           const estring& parValueOfVariable) const
    {
      // The generic rule runs first. After it, alliance requests go to CanClientChangeAlliance,
      // and an AI level may be set only on an AI user and only to a level from 1 to 5.
      if (!TDedicatedSession::CanClientChangeProperty(parClientToChangeVar, parVariableToChange, parValueOfVariable))
        return false;
      if (parVariableToChange == DedicatedVarPlayerAlliance)
        return CanClientChangeAlliance(parClientToChangeVar, parValueOfVariable);
      if (parVariableToChange == DedicatedVarPlayerIALevel)
      {
        const int level = StrToInt(parValueOfVariable);
        return parClientToChangeVar->IsIA() && level >= 1 && level <= 5;
      }
      return true;
    }

    bool TSpecificDedicatedSession::CanClientChangeAlliance(TDedicatedUser* parClient, const estring& parRequestedAllianceValue) const
    {
      const int requested = StrToInt(parRequestedAllianceValue);
      // The cast to unsigned turns negatives into large values, so only 0 and 1 pass.
      if (static_cast<unsigned>(requested) > 1)
        return false;
      int current = 0;
      // A user without an alliance may take either one, with no team-size checks.
      if (!AllianceOf_(parClient, current))
        return true;
      if (requested == current)
        return false;
      // A current alliance other than 0 or 1 may move freely, because such users are left out of
      // the counts below.
      if (static_cast<unsigned>(current) > 1)
        return true;
      // If DeltaMaxTeamSize is absent or below 1, the limit is INT_MAX, which turns off the gap
      // check.
      int delta = INT_MAX;
      if (const estring* deltaText = GetPropertyValue(estring(DedicatedVarDeltaMaxTeamSize)))
      {
        const int value = StrToInt(*deltaText);
        if (value >= 1)
          delta = value;
      }
      // The counts include the requesting client, so its own team is normally at least 1.
      int count[2] = {0, 0};
      for (TDedicatedUser* user : FUserInSession)
      {
        int alliance = 0;
        if (AllianceOf_(user, alliance) && (alliance == 0 || alliance == 1))
          ++count[alliance];
      }
      const int from = count[current];
      const int to = count[requested];
      if (from == 0)
        return false;
      // After the move the teams are from-1 and to+1, so the gap becomes |from-2-to|. With from 6,
      // to 4 and delta 10, the new gap is 0 and the move is allowed. With from 5, to 5 and delta
      // 1, the new gap is 2 against an old gap of 0, and the move is refused.
      const int newGap = std::abs(from - 2 - to);
      const int oldGap = std::abs(from - to);
      // A move that leaves the gap above delta is refused only when it also widens the gap; a move
      // that narrows an oversized gap is allowed.
      if (newGap > delta && newGap > oldGap)
        return false;
      const estring* maxTeamText = GetPropertyValue(estring(DedicatedVarMaxTeamSize));
      if (maxTeamText == nullptr)
        return true;
      const int maxTeam = StrToInt(*maxTeamText);
      // A MaxTeamSize that is absent or at most 0 means no cap. Otherwise the target team must
      // hold fewer than the cap before the move: with a cap of 10 and 10 players already there,
      // the move is refused.
      return maxTeam <= 0 || to < maxTeam;
    }
  }
}
