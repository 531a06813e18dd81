// The session's game phases: each phase is a state object, and the engine holds
// the current one, counts its countdown down once a (settable) second, tells the
// clients before (205) and after (206) each change of state, mirrors the
// countdown and the state type into "TimeLeft" and "GameState", and forwards
// the session's events and the players' requests to the current state. It
// reaches the session through IDedicatedSessionForStates; the states are handed
// the whole session (the game's states use more of it than the engine does).
#pragma once
#include <cstdint>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/Timers.h"

namespace Kovan
{
  namespace Network
  {
    class TNetworkPacketPtr;
  }

  namespace Dedicated
  {
    class TDedicatedSession;
    class TDedicatedSessionProperties;
    class TDedicatedUser;
    class TDedicatedSessionAbstractState;
    class TDedicatedSessionStateEngine;
    struct TDedicatedStateChangedMessage;
    struct TDedicatedStateWillChangeMessage;

    // Events the session raises on its state engine.
    namespace DedicatedEvent
    {
      enum Type : uint32_t
      {
        ClientAdded = 0,
        ClientRemoved = 1,
        GameInfoUpdated = 3,
        GameLaunched = 4,
        CancelGameLaunched = 5,
        GamePropertyChanged = 6,
        PlayerPropertyChanged = 7,
        // An orderly stop was asked: the lobby launches no new game.
        ServerStopping = 8,
      };
    }

    // What the engine and the ready rules ask of their session.
    class IDedicatedSessionForStates
    {
    public:
      virtual TDedicatedSessionAbstractState* CreateInitialState(TDedicatedSessionStateEngine* parStateEngine) = 0;
      virtual bool IsInitialState(uint32_t parStateType) const = 0;
      virtual uint32_t GetCurrentStateType() const = 0;
      virtual const evector<TDedicatedUser*>& GetUsers() const noexcept = 0;
      virtual uint32_t GetCurrentTick() const noexcept = 0;
      virtual TDedicatedSessionProperties* GetProperties() const noexcept = 0;
      // The length of a countdown second, in ms.
      virtual uint32_t GetSecondLengthMs() const noexcept = 0;
      // The announcements around a change of state (206 and 205) to one user;
      // false when not sent.
      virtual bool SendStateChanged(TDedicatedUser* parUser, const TDedicatedStateChangedMessage& parMessage) = 0;
      virtual bool SendStateWillChange(TDedicatedUser* parUser, const TDedicatedStateWillChangeMessage& parMessage) = 0;
      virtual void OnStateWillChange(uint32_t parStateType, uint32_t parTimeRemaining) = 0;
      virtual void OnStateChanged(uint32_t parOldStateType, uint32_t parNewStateType) = 0;
      // The tick clock restarts now (a change of state switched ticks on or off).
      virtual void RequestResetDateFirstTick() = 0;

    protected:
      ~IDedicatedSessionForStates() = default;
    };

    class TDedicatedSessionAbstractState
    {
    public:
      static constexpr uint32_t InfiniteTimeRemaining = 0xFFFFFFFFu;

      explicit TDedicatedSessionAbstractState(TDedicatedSessionStateEngine* parStateEngine) noexcept : FStateEngine(parStateEngine) {}
      virtual ~TDedicatedSessionAbstractState() = default;
      TDedicatedSessionAbstractState(const TDedicatedSessionAbstractState&) = delete;
      TDedicatedSessionAbstractState& operator=(const TDedicatedSessionAbstractState&) = delete;

      virtual void OnStartState() = 0;
      virtual void OnTerminateState() = 0;
      virtual void OnTimer() = 0;
      virtual uint32_t GetStateType() const = 0;
      virtual void OnEventOccured(TDedicatedUser* parUser, uint32_t parEvent) = 0;
      virtual void OnClientDataPacketReceivedFromClient(TDedicatedUser* parUser, const Network::TNetworkPacketPtr& parPacket) = 0;
      virtual TDedicatedSessionAbstractState* CreateNextLogicState() = 0;
      virtual bool CheckIfClientsAreReadyToGoToNextLogicState() = 0;
      virtual bool NeedClientTickManagement() const = 0;
      virtual bool NeedClientFirstTickManagement() const = 0;
      virtual bool NeedToKickPlayerIfTheyAreTooLate() const = 0;
      virtual void OnClientRequestChangeState(TDedicatedUser* parUser, uint32_t parRequestedState) = 0;
      virtual bool IsOKToQuit() const { return false; }

      TDedicatedSessionStateEngine* GetStateEngine() const noexcept { return FStateEngine; }
      TDedicatedSession* GetSession() const noexcept;

      TDedicatedSessionStateEngine* FStateEngine;
      uint32_t FTimeRemainingInSec = InfiniteTimeRemaining;
      // Set by a cancellation: the next second makes the countdown infinite.
      bool FRequestResetRemainingTime = false;
    };

    class TDedicatedSessionStateEngine
    {
    public:
      static constexpr uint32_t InfiniteTimeRemaining = TDedicatedSessionAbstractState::InfiniteTimeRemaining;

      // Makes the engine and installs the session's initial state; both are the
      // same session, the second one as the states see it.
      static TDedicatedSessionStateEngine* Create(IDedicatedSessionForStates* parSession, TDedicatedSession* parSessionForStates);
      ~TDedicatedSessionStateEngine();
      TDedicatedSessionStateEngine(const TDedicatedSessionStateEngine&) = delete;
      TDedicatedSessionStateEngine& operator=(const TDedicatedSessionStateEngine&) = delete;

      // A change of state; called from inside a change, it replaces the state
      // that change is installing.
      void SetNextState(TDedicatedSessionAbstractState* parNextState);
      // Once per processing pass: the countdown second, the ready check, the
      // deletion of left states.
      void OnTimer();
      void CheckIfClientsAreReadyToChangeState();
      void OnClientRequestChangeState(TDedicatedUser* parUser, uint32_t parRequestedState);

      void OnEventOccured(TDedicatedUser* parUser, uint32_t parEvent);
      void OnClientDataPacketReceivedFromClient(TDedicatedUser* parUser, const Network::TNetworkPacketPtr& parPacket);
      bool NeedClientTickManagement() const;
      bool NeedClientFirstTickManagement() const;
      bool NeedToKickPlayerIfTheyAreTooLate() const;
      uint32_t GetCurrentStateType() const;
      bool IsOKToQuit() const;
      uint32_t GetCurrentStateTimeRemainingInSec() const;
      TDedicatedSessionAbstractState* GetCurrentState() const noexcept { return FCurrentState; }
      TDedicatedSession* GetSession() const noexcept { return FSessionForStates; }
      IDedicatedSessionForStates* GetSessionInterface() const noexcept { return FSession; }

      IDedicatedSessionForStates* FSession;
      TDedicatedSession* FSessionForStates;
      TDedicatedSessionAbstractState* FCurrentState = nullptr;
      TDedicatedSessionAbstractState* FNextState = nullptr;
      evector<TDedicatedSessionAbstractState*> FOldState;
      THighPerformanceCounter FDateLastSecond;

    private:
      TDedicatedSessionStateEngine(IDedicatedSessionForStates* parSession, TDedicatedSession* parSessionForStates);
    };

    // The ready rule of the phases after the lobby: some user, and no user that
    // is neither waiting nor an AI still asks for the state's own type.
    bool AreAllClientsReadyToChangeState(TDedicatedSessionAbstractState* parState);
    // Whether the session must go back to its initial state (nobody left to play).
    bool MustReturnToInitialState(const IDedicatedSessionForStates* parSession);
  }
}
