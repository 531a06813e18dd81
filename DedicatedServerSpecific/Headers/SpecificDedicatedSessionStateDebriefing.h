// The debriefing, the last phase of a game: on entry it posts the end-of-game
// result to the game-reporting endpoint, then it lasts until every player asks for
// the lobby or its countdown (at least 10 s) ends; players still asking for
// anything else are then disconnected.
#pragma once
#include <cstdint>

#include "DedicatedServer/Headers/DedicatedSessionStateEngine.h"
#include "DedicatedServerCommonSpecific/Headers/SpecificDedicatedDefinitions.h"
#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/KovString.h"

namespace Kovan
{
  namespace Dedicated
  {
    class TSpecificDedicatedSessionStateDebriefingPhase : public TDedicatedSessionAbstractState
    {
    public:
      static constexpr uint32_t MinDebriefingTimeInSec = 10;

      // The match-making ids of the users present when deployment started.
      TSpecificDedicatedSessionStateDebriefingPhase(TDedicatedSessionStateEngine* parStateEngine, const evector<uint64_t>& parInitialPlayerList);

      void OnStartState() override;
      void OnTerminateState() override;
      void OnTimer() override {}
      uint32_t GetStateType() const override { return TSpecificDedicatedStateType::Debriefing; }
      void OnEventOccured(TDedicatedUser*, uint32_t) override {}
      void OnClientDataPacketReceivedFromClient(TDedicatedUser*, const Network::TNetworkPacketPtr&) override {}
      TDedicatedSessionAbstractState* CreateNextLogicState() override;
      bool CheckIfClientsAreReadyToGoToNextLogicState() override { return AreAllClientsReadyToChangeState(this); }
      bool NeedClientTickManagement() const override { return true; }
      bool NeedClientFirstTickManagement() const override { return true; }
      bool NeedToKickPlayerIfTheyAreTooLate() const override { return false; }
      void OnClientRequestChangeState(TDedicatedUser* parUser, uint32_t parRequestedState) override;
      bool IsOKToQuit() const override { return false; }

      // The end-of-game result: the expected users, an empty list of invalid users,
      // the time, the game id and the map number, laid out line by line.
      estring GetEndgameResult() const;
      estring GetEndgameResult(int64_t parUnixTime) const;
      const evector<uint64_t>& GetInitialPlayerList() const noexcept { return FInitialPlayerList; }

    private:
      evector<uint64_t> FInitialPlayerList;
    };
  }
}
