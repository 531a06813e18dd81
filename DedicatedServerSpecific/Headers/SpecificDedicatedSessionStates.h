// This game's phases: the lobby, where players gather, pick alliances and get
// ready, and where the game is launched (by command or by itself), counted down
// and started; then the loading phase (only tick 0), the deployment phase and the
// command phase, each with its time limit and the state requests it accepts.
#pragma once
#include <cstdint>

#include "DedicatedServer/Headers/DedicatedSessionStateEngine.h"
#include "DedicatedServerCommonSpecific/Headers/SpecificDedicatedDefinitions.h"
#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"

namespace Kovan
{
  namespace Dedicated
  {
    // The lobby inherits the base constructor and holds no data of its own. It needs no tick
    // management, never kicks late players and lets the server quit at any time.
    class TSpecificDedicatedSessionStateMatchMaking : public TDedicatedSessionAbstractState
    {
    public:
      using TDedicatedSessionAbstractState::TDedicatedSessionAbstractState;

      void OnStartState() override;
      void OnTerminateState() override;
      void OnTimer() override {}
      uint32_t GetStateType() const override { return TSpecificDedicatedStateType::MatchMaking; }
      void OnEventOccured(TDedicatedUser* parUser, uint32_t parEvent) override;
      void OnClientDataPacketReceivedFromClient(TDedicatedUser*, const Network::TNetworkPacketPtr&) override {}
      TDedicatedSessionAbstractState* CreateNextLogicState() override;
      // Declared out of line instead of calling AreAllClientsReadyToChangeState inline as the
      // three later phases do, so the lobby judges readiness by its own rule.
      bool CheckIfClientsAreReadyToGoToNextLogicState() override;
      bool NeedClientTickManagement() const override { return false; }
      bool NeedClientFirstTickManagement() const override { return false; }
      bool NeedToKickPlayerIfTheyAreTooLate() const override { return false; }
      void OnClientRequestChangeState(TDedicatedUser* parUser, uint32_t parRequestedState) override;
      bool IsOKToQuit() const override { return true; }

      // Public entry points outside the state interface, for starting a launch and for cancelling
      // one that is pending. With AreAllClientReadyToPlay, they are the lobby's own checks and
      // actions.
      void RequestLaunchGame();
      void RequestCancelLaunchGame();
      void CheckAndKickClientWithBadVersionIFN();
      bool AreAllClientReadyToPlay() const;
    };

    // Loading asks for first-tick management but not per-tick management, and like the lobby it
    // never kicks late players. It keeps no player list, so deployment records its own.
    class TSpecificDedicatedSessionStateLoadingPhase : public TDedicatedSessionAbstractState
    {
    public:
      using TDedicatedSessionAbstractState::TDedicatedSessionAbstractState;

      void OnStartState() override;
      // Loading, like the lobby, has both a start step and a terminate step, while deployment and
      // command leave OnTerminateState empty.
      void OnTerminateState() override;
      void OnTimer() override {}
      uint32_t GetStateType() const override { return TSpecificDedicatedStateType::LoadingPhase; }
      void OnEventOccured(TDedicatedUser*, uint32_t) override {}
      void OnClientDataPacketReceivedFromClient(TDedicatedUser*, const Network::TNetworkPacketPtr&) override {}
      TDedicatedSessionAbstractState* CreateNextLogicState() override;
      // Moves on only when the base helper, given this state, finds every client ready; deployment
      // and command use the same test.
      bool CheckIfClientsAreReadyToGoToNextLogicState() override { return AreAllClientsReadyToChangeState(this); }
      bool NeedClientTickManagement() const override { return false; }
      bool NeedClientFirstTickManagement() const override { return true; }
      bool NeedToKickPlayerIfTheyAreTooLate() const override { return false; }
      void OnClientRequestChangeState(TDedicatedUser* parUser, uint32_t parRequestedState) override;
    };

    // Deployment is the first phase with full tick management and the kicking of late players, and
    // the command phase keeps both. Its fields are public and are set outside its constructor,
    // which is the base one.
    class TSpecificDedicatedSessionStateDeploiementPhase : public TDedicatedSessionAbstractState
    {
    public:
      using TDedicatedSessionAbstractState::TDedicatedSessionAbstractState;

      void OnStartState() override;
      void OnTerminateState() override {}
      void OnTimer() override {}
      uint32_t GetStateType() const override { return TSpecificDedicatedStateType::DeploiementPhase; }
      void OnEventOccured(TDedicatedUser*, uint32_t) override {}
      void OnClientDataPacketReceivedFromClient(TDedicatedUser*, const Network::TNetworkPacketPtr&) override {}
      TDedicatedSessionAbstractState* CreateNextLogicState() override;
      bool CheckIfClientsAreReadyToGoToNextLogicState() override { return AreAllClientsReadyToChangeState(this); }
      bool NeedClientTickManagement() const override { return true; }
      bool NeedClientFirstTickManagement() const override { return true; }
      bool NeedToKickPlayerIfTheyAreTooLate() const override { return true; }
      // Each of the four phases overrides this handler out of line, so each one decides for itself
      // which requested states it accepts.
      void OnClientRequestChangeState(TDedicatedUser* parUser, uint32_t parRequestedState) override;

      evector<uint64_t> FInitialPlayerList;  // every user's id when the phase began, AIs included
      uint32_t FRemainingTime = 0;          // seconds; in slave mode, where the paused countdown resumes
    };

    // The only phase whose only constructor needs a player list. It copies the list it is given,
    // so the list stays valid after the caller's copy is gone, and it keeps no time field like
    // deployment's FRemainingTime.
    class TSpecificDedicatedSessionStateCommandPhase : public TDedicatedSessionAbstractState
    {
    public:
      TSpecificDedicatedSessionStateCommandPhase(TDedicatedSessionStateEngine* parStateEngine, const evector<uint64_t>& parInitialPlayerList)
        : TDedicatedSessionAbstractState(parStateEngine), FInitialPlayerList(parInitialPlayerList)
      {
      }

      void OnStartState() override;
      void OnTerminateState() override {}
      void OnTimer() override {}
      uint32_t GetStateType() const override { return TSpecificDedicatedStateType::CommandPhase; }
      void OnEventOccured(TDedicatedUser*, uint32_t) override {}
      void OnClientDataPacketReceivedFromClient(TDedicatedUser*, const Network::TNetworkPacketPtr&) override {}
      TDedicatedSessionAbstractState* CreateNextLogicState() override;
      bool CheckIfClientsAreReadyToGoToNextLogicState() override { return AreAllClientsReadyToChangeState(this); }
      bool NeedClientTickManagement() const override { return true; }
      bool NeedClientFirstTickManagement() const override { return true; }
      bool NeedToKickPlayerIfTheyAreTooLate() const override { return true; }
      void OnClientRequestChangeState(TDedicatedUser* parUser, uint32_t parRequestedState) override;

      evector<uint64_t> FInitialPlayerList;  // handed on to the debriefing's game result
    };
  }
}
