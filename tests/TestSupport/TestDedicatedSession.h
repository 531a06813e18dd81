// A generic session for tests of the session layer alone: a few session
// properties (those the session reads itself, plus a name a host may change),
// a player with a few variables of each kind of right, and three states of its
// own: the initial one (type 0, no ticks), one that closes tick 0 only (type 1)
// and one that ticks and drops late players (type 2); the last two number the
// players for the game. Tests move between states with EnterState; the states
// never move by themselves.
#pragma once
#include <cstdint>

#include "DedicatedServer/Headers/DedicatedPropertyNames.h"
#include "DedicatedServer/Headers/DedicatedSession.h"
#include "DedicatedServer/Headers/DedicatedSessionProperties.h"
#include "DedicatedServer/Headers/DedicatedSessionStateEngine.h"
#include "DedicatedServer/Headers/DedicatedUser.h"
#include "DedicatedServer/Headers/DedicatedVariable.h"

namespace Kovan::Testing
{
  // Right to change: the player itself, the host, an administrator.
  struct TTestVariableRow
  {
    // Fixed text the row is built from; InitUserWithInitialProperties turns it into an estring for
    // each new player.
    const char* Name;
    // Starting value as text: numbers are written as strings, and an empty string stands for no
    // value yet.
    const char* Default;
    bool Self;
    bool Host;
    bool Admin;
  };

  // One row per player variable. Each row is added to every user before the base class adds its
  // own. The user id cannot be changed by anyone. Alliance can be changed by all three.
  // PlayerReady can be changed only by the player. PlayerName can be changed only by an
  // administrator. PlayerIALevel can be changed by the host or an administrator.
  inline constexpr TTestVariableRow TEST_PLAYER_VARIABLES[] = {
    {Dedicated::DedicatedVarPlayerUserId, "0", false, false, false},
    {Dedicated::DedicatedVarPlayerAlliance, "0", true, true, true},
    {"PlayerReady", "0", true, false, false},
    {"PlayerName", "", false, false, true},
    {"PlayerIALevel", "-1", false, true, true},
  };

  class TTestDedicatedUser : public Dedicated::TDedicatedUser
  {
  public:
    using TDedicatedUser::TDedicatedUser;

    // Builds a user in a fixed order. Init comes first. The variables follow, including
    // PlayerName, which the next step sets. The name comes from the statistics. FIsInitialized is
    // set only after all of these are in place.
    static Dedicated::TDedicatedUser* Create(uint32_t parUserSessionId, const Network::TKovNetId& parUserId,
                                             Dedicated::TDedicatedSession* parSession, Network::TBufferEventSocket* parSocket,
                                             const sockaddr_storage& parPeer, const Dedicated::TUserStatistics& parStats)
    {
      auto* user = new TTestDedicatedUser(parUserSessionId, parUserId, parSession, parSocket, parPeer);
      user->Init();
      user->InitUserWithInitialProperties();
      user->RequestChangeUserVarFromUserStats(parStats);
      user->FIsInitialized = true;
      return user;
    }

    void InitUserWithInitialProperties() override
    {
      // The test rows go in before the base class's own variables.
      for (const TTestVariableRow& row : TEST_PLAYER_VARIABLES)
        AddVariable(estring(row.Name), new Dedicated::TDedicatedVariable(estring(row.Default), row.Self, row.Host, row.Admin, false));
      TDedicatedUser::InitUserWithInitialProperties();
    }

    // The name statistic, "Player" without one.
    void RequestChangeUserVarFromUserStats(const Dedicated::TUserStatistics& parStats) override
    {
      // Example: statistics {0: {"@name": "Ann"}} give "Ann". A missing group 0, a missing
      // "@name", or an empty value all leave "Player".
      estring name("Player");
      auto generic = parStats.find(0u);
      if (generic != parStats.end())
      {
        auto found = generic->second.find(estring("@name"));
        if (found != generic->second.end() && found->second.size() != 0)
          name = found->second;
      }
      RequestChangeUserVar(estring("PlayerName"), name, false, false, false, true);
    }
    // Team statistics are ignored, so they change no player variable.
    void RequestChangeUserVarFromTeamStats(const Dedicated::TUserStatistics&) override {}
  };

  namespace TestStateType
  {
    // The number each TTestSessionState reports as its type. Only Initial counts as an initial
    // state for the session.
    enum Type : uint32_t { Initial = 0, FirstTickOnly = 1, Ticking = 2 };
  }

  class TTestSessionState : public Dedicated::TDedicatedSessionAbstractState
  {
  public:
    TTestSessionState(Dedicated::TDedicatedSessionStateEngine* parEngine, uint32_t parType)
      : TDedicatedSessionAbstractState(parEngine), FType(parType)
    {
    }

    // A game numbers its players in the user list's order; the initial state
    // leaves them unnumbered.
    void OnStartState() override
    {
      // Example: users u1, u2 (waiting) and u3 entering Ticking get u1=0 and u3=1. u2's id is left
      // as it was. Entering Initial sets all three to NO_INGAME_ID.
      uint32_t next = 0;
      for (Dedicated::TDedicatedUser* user : GetSession()->GetUsers())
        if (FType == TestStateType::Initial)
          user->SetIngameId(Dedicated::TDedicatedUser::NO_INGAME_ID);
        else if (!user->IsInWaitQueue())
          user->SetIngameId(next++);
    }
    void OnTerminateState() override {}
    void OnTimer() override {}
    uint32_t GetStateType() const override { return FType; }
    void OnEventOccured(Dedicated::TDedicatedUser*, uint32_t) override {}
    void OnClientDataPacketReceivedFromClient(Dedicated::TDedicatedUser*, const Network::TNetworkPacketPtr&) override {}
    // No next state and never ready for one: a state changes only when a test calls EnterState.
    TDedicatedSessionAbstractState* CreateNextLogicState() override { return nullptr; }
    bool CheckIfClientsAreReadyToGoToNextLogicState() override { return false; }
    // Only Ticking runs tick management and drops late players. Any non-Initial type, including
    // values other than 0–2, closes the first tick.
    bool NeedClientTickManagement() const override { return FType == TestStateType::Ticking; }
    bool NeedClientFirstTickManagement() const override { return FType != TestStateType::Initial; }
    bool NeedToKickPlayerIfTheyAreTooLate() const override { return FType == TestStateType::Ticking; }
    void OnClientRequestChangeState(Dedicated::TDedicatedUser*, uint32_t) override {}
    // Only the initial state allows quitting.
    bool IsOKToQuit() const override { return FType == TestStateType::Initial; }

  private:
    const uint32_t FType;
  };

  class TTestDedicatedSession : public Dedicated::TDedicatedSession
  {
  public:
    // The first argument, "1.0", is passed to the base session constructor as text.
    explicit TTestDedicatedSession(uint32_t parGameId) : TDedicatedSession("1.0", parGameId) {}
    ~TTestDedicatedSession() override = default;

    void VirtualInitSessionProperties() override
    {
      struct TRow
      {
        const char* Name;
        const char* Default;
        bool Host;
        bool Admin;
        bool Hidden;
      };
      using namespace Dedicated;
      // The first bool column is Host and the second is Admin. Only the password is hidden, and
      // only an administrator may change it. The variable's own first flag is passed as false for
      // every session property.
      static constexpr TRow rows[] = {
        {DedicatedVarNbMaxPlayer, "20", true, true, false},
        {DedicatedVarNbPlayersAndIA, "0", false, false, false},
        {DedicatedVarAllowObservers, "1", true, true, false},
        {DedicatedVarObserverDelay, "120", true, true, false},
        {DedicatedVarSeed, "1", false, false, false},
        {"ServerName", "Test Server", true, true, false},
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
        {DedicatedVarMap, "TestMap", true, true, false},
      };
      for (const TRow& row : rows)
        GetProperties()->AddDefaultProperties(estring(row.Name), new TDedicatedVariable(estring(row.Default), false, row.Host, row.Admin, row.Hidden));
    }

    Dedicated::TDedicatedSessionAbstractState* CreateInitialState(Dedicated::TDedicatedSessionStateEngine* parEngine) override
    {
      // Every session starts in the Initial state, so players join with no in-game ids.
      return new TTestSessionState(parEngine, TestStateType::Initial);
    }
    // Must agree with the type that CreateInitialState gives, which is 0.
    bool IsInitialState(uint32_t parStateType) const override { return parStateType == TestStateType::Initial; }

    Dedicated::TDedicatedUser* CreateDedicatedUser(uint32_t parUserSessionId, const Network::TKovNetId& parUserId,
                                                   Dedicated::TDedicatedSession* parSession, Network::TBufferEventSocket* parSocket,
                                                   const sockaddr_storage& parPeer, const Dedicated::TUserStatistics& parStats) override
    {
      return TTestDedicatedUser::Create(parUserSessionId, parUserId, parSession, parSocket, parPeer, parStats);
    }

    // Every player and AI joins ready.
    void ChooseGameSpecificParametersForNewClient(Dedicated::TDedicatedUser* parNewClient) override
    {
      // Sent with the same flags the name request uses. PlayerReady's row would otherwise let only
      // the player change it.
      parNewClient->RequestChangeUserVar(estring("PlayerReady"), estring("1"), false, false, false, true);
    }

    // A test session has no console of its own.
    void VirtualExecuteRConCommand(const estring&, ServerTools::IVirtualConsole*) override {}

    void EnterState(uint32_t parStateType)
    {
      // A new state object is built on every call. Any value is accepted; a type outside 0–2
      // reports that number and behaves like FirstTickOnly.
      GetStateEngine()->SetNextState(new TTestSessionState(GetStateEngine(), parStateType));
    }
  };
}
