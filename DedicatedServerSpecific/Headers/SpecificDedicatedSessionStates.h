// This game's phases that this file holds: the lobby, where players gather, pick
// alliances and get ready, and where the game is launched (by command or by
// itself), counted down and started; and the loading phase that follows it.
#pragma once
#include "DedicatedServer/Headers/DedicatedSessionStateEngine.h"

namespace Kovan
{
  namespace Dedicated
  {
    class TSpecificDedicatedSessionStateMatchMaking : public TDedicatedSessionAbstractState
    {
    public:
      using TDedicatedSessionAbstractState::TDedicatedSessionAbstractState;

      void OnStartState() override;
      void OnTerminateState() override;
      void OnTimer() override {}
      uint32_t GetStateType() const override { return 0; }
      void OnEventOccured(TDedicatedUser* parUser, uint32_t parEvent) override;
      void OnClientDataPacketReceivedFromClient(TDedicatedUser*, const Network::TNetworkPacketPtr&) override {}
      TDedicatedSessionAbstractState* CreateNextLogicState() override;
      bool CheckIfClientsAreReadyToGoToNextLogicState() override;
      bool NeedClientTickManagement() const override { return false; }
      bool NeedClientFirstTickManagement() const override { return false; }
      bool NeedToKickPlayerIfTheyAreTooLate() const override { return false; }
      void OnClientRequestChangeState(TDedicatedUser* parUser, uint32_t parRequestedState) override;
      bool IsOKToQuit() const override { return true; }

      void RequestLaunchGame();
      void RequestCancelLaunchGame();
      void CheckAndKickClientWithBadVersionIFN();
      bool AreAllClientReadyToPlay() const;
    };

    class TSpecificDedicatedSessionStateLoadingPhase : public TDedicatedSessionAbstractState
    {
    public:
      using TDedicatedSessionAbstractState::TDedicatedSessionAbstractState;

      void OnStartState() override;
      void OnTerminateState() override;
      void OnTimer() override {}
      uint32_t GetStateType() const override { return 51; }
      void OnEventOccured(TDedicatedUser*, uint32_t) override {}
      void OnClientDataPacketReceivedFromClient(TDedicatedUser*, const Network::TNetworkPacketPtr&) override {}
      TDedicatedSessionAbstractState* CreateNextLogicState() override;
      bool CheckIfClientsAreReadyToGoToNextLogicState() override { return AreAllClientsReadyToChangeState(this); }
      bool NeedClientTickManagement() const override { return false; }
      bool NeedClientFirstTickManagement() const override { return true; }
      bool NeedToKickPlayerIfTheyAreTooLate() const override { return false; }
      void OnClientRequestChangeState(TDedicatedUser* parUser, uint32_t parRequestedState) override;
    };
  }
}
