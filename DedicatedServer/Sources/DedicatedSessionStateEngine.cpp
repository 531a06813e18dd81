/*
 * Runs the session's chain of states and owns them. SetNextState retires the current state and
 * moves every user's requested state up to the new state type. It also tells connected users,
 * updates the time-left and game-state properties, informs the session, then starts the new state.
 * OnTimer forwards the timer to the current state. Once per session-second it counts down the
 * state's remaining time and broadcasts it. When the count reaches zero, or the state reports all
 * clients ready, it moves to the state's next logic state. Retired states are deleted only at the
 * end of OnTimer, so a state that triggers a change while one of its own methods is running is not
 * freed during that call.
 */
#include "DedicatedServer/Headers/DedicatedSessionStateEngine.h"

#include "DedicatedServer/Headers/DedicatedPropertyNames.h"
#include "DedicatedServer/Headers/DedicatedSessionProperties.h"
#include "DedicatedServer/Headers/DedicatedUser.h"
#include "DedicatedServerCommon/Headers/DedicatedServerMessages.h"
#include "KovCore/Headers/StringFormat.h"
#include "KovNetworkBase/Headers/NetworkHooks.h"
#include "KovNetworkBase/Headers/NetworkPacket.h"

namespace Kovan
{
  namespace Dedicated
  {
    namespace LogSeverity = Network::LogSeverity;
    using Network::NetworkLog;

    TDedicatedSession* TDedicatedSessionAbstractState::GetSession() const noexcept
    {
      // Without an engine, a state has no session and gets null.
      return FStateEngine != nullptr ? FStateEngine->GetSession() : nullptr;
    }

    TDedicatedSessionStateEngine::TDedicatedSessionStateEngine(IDedicatedSessionForStates* parSession, TDedicatedSession* parSessionForStates)
      : FSession(parSession), FSessionForStates(parSessionForStates), FDateLastSecond(GetHighPerformanceCounter())
    {
    }

    TDedicatedSessionStateEngine* TDedicatedSessionStateEngine::Create(IDedicatedSessionForStates* parSession,
                                                                       TDedicatedSession* parSessionForStates)
    {
      TDedicatedSessionStateEngine* engine = new TDedicatedSessionStateEngine(parSession, parSessionForStates);
      // The initial state goes through SetNextState like any other, so users and properties are
      // updated for it too.
      engine->SetNextState(parSession->CreateInitialState(engine));
      return engine;
    }

    TDedicatedSessionStateEngine::~TDedicatedSessionStateEngine()
    {
      // The current state may also sit in FOldState while a change is under way. Clearing the
      // pointer first stops it from being deleted twice.
      for (TDedicatedSessionAbstractState* old : FOldState)
        if (old == FCurrentState)
          FCurrentState = nullptr;
      delete FCurrentState;
      delete FNextState;
      for (TDedicatedSessionAbstractState* old : FOldState)
        delete old;
      FOldState.clear();
    }

    void TDedicatedSessionStateEngine::SetNextState(TDedicatedSessionAbstractState* parNextState)
    {
      // A call made while a change is in progress, for example from OnTerminateState or
      // OnStateChanged, only replaces the pending state. The outer call reads FNextState again and
      // installs the latest one.
      if (FNextState != nullptr)
      {
        // A change is under way: it installs the latest state given.
        delete FNextState;
        FNextState = parNextState;
        return;
      }
      FNextState = parNextState;
      bool oldNeedsTicks = false;
      uint32_t oldType = 0xFFFFFFFFu;
      if (FCurrentState != nullptr)
      {
        oldNeedsTicks = FCurrentState->NeedClientTickManagement();
        oldType = FCurrentState->GetStateType();
        FCurrentState->OnTerminateState();
        // It stays current (events still reach it) until the new one is installed.
        FOldState.push_back(FCurrentState);
      }
      const uint32_t newType = FNextState->GetStateType();
      // A copy: a failed send does not remove anybody, but stay safe against it.
      const evector<TDedicatedUser*> users(FSession->GetUsers());
      for (TDedicatedUser* user : users)
      {
        // Requested states only move up, and users in the wait queue keep theirs, for example a
        // user who asked for 4 keeps 4 when the new type is 3.
        if (user->GetRequestedState() < newType && !user->IsInWaitQueue())
          user->SetRequestedState(newType);
        if (user->IsConnected())
        {
          TDedicatedStateChangedMessage message{oldType, newType, FSession->GetCurrentTick()};
          if (!FSession->SendStateChanged(user, message))
            NetworkLog(LogSeverity::info, ("Failed to send next state packet to client " + user->GetIdText()).c_str());
        }
      }
      // The time left is reset to the all-ones value because the new state's countdown has not yet
      // been broadcast.
      FSession->GetProperties()->RequestChangeProperties(estring(DedicatedVarTimeLeft), estring("4294967295"), false, false, false, true);
      FSession->GetProperties()->RequestChangeProperties(estring(DedicatedVarGameState), Format("%1", FNextState->GetStateType()), false, false,
                                                         false, true);
      FSession->OnStateChanged(oldType, FNextState->GetStateType());
      FCurrentState = FNextState;
      FNextState = nullptr;
      // A change between a state that manages ticks and one that does not makes the session reset
      // the date of its first tick.
      if (oldNeedsTicks != FCurrentState->NeedClientTickManagement())
        FSession->RequestResetDateFirstTick();
      FCurrentState->OnStartState();
    }

    void TDedicatedSessionStateEngine::OnTimer()
    {
      FCurrentState->OnTimer();
      const THighPerformanceCounter now = GetHighPerformanceCounter();
      const double secondLengthMs = FSession->GetSecondLengthMs();
      // A "second" lasts GetSecondLengthMs, so the session can make the countdown run faster or
      // slower than wall time.
      if (GetHighPerformanceDeltaTimeInMilliSec(FDateLastSecond, now) > secondLengthMs)
      {
        FDateLastSecond = now;
        TDedicatedSessionAbstractState* state = FCurrentState;
        const uint32_t remaining = state->FTimeRemainingInSec;
        if (remaining != InfiniteTimeRemaining)
        {
          // The countdown stops at 0: 3 becomes 2, 1 becomes 0, and 0 stays 0. A pending reset
          // request replaces the result with InfiniteTimeRemaining and clears the request.
          uint32_t next = remaining > 0 ? remaining - 1 : 0;
          if (state->FRequestResetRemainingTime)
          {
            next = InfiniteTimeRemaining;
            state->FRequestResetRemainingTime = false;
          }
          FSession->GetProperties()->RequestChangeProperties(estring(DedicatedVarTimeLeft), Format("%1", next), false, false, false, true);
          const uint32_t type = state->GetStateType();
          FSession->OnStateWillChange(type, next);
          state->FTimeRemainingInSec = next;
          const evector<TDedicatedUser*> users(FSession->GetUsers());
          for (TDedicatedUser* user : users)
          {
            if (!user->IsConnected())
              continue;
            TDedicatedStateWillChangeMessage message{type, next, FSession->GetCurrentTick()};
            if (!FSession->SendStateWillChange(user, message))
              NetworkLog(LogSeverity::info, ("Failed to send state timer packet to client " + user->GetIdText()).c_str());
          }
          // The state moves on only if the broadcast above did not already change the current
          // state.
          if (next == 0 && FCurrentState == state)
            SetNextState(state->CreateNextLogicState());
        }
        else
          state->FRequestResetRemainingTime = false;
      }
      // Checked on every timer call, not just once per second, so readiness is noticed at once.
      if (FCurrentState->CheckIfClientsAreReadyToGoToNextLogicState())
        SetNextState(FCurrentState->CreateNextLogicState());
      // The states retired during this call are freed here, after all code that could still reach
      // them has returned.
      for (TDedicatedSessionAbstractState* old : FOldState)
        delete old;
      FOldState.clear();
    }

    void TDedicatedSessionStateEngine::CheckIfClientsAreReadyToChangeState()
    {
      if (FCurrentState->CheckIfClientsAreReadyToGoToNextLogicState())
        SetNextState(FCurrentState->CreateNextLogicState());
    }

    void TDedicatedSessionStateEngine::OnClientRequestChangeState(TDedicatedUser* parUser, uint32_t parRequestedState)
    {
      NetworkLog(LogSeverity::info, ("Client " + parUser->GetIdText() + " want request state to " + Format("%1", parRequestedState)).c_str());
      TDedicatedSessionAbstractState* state = FCurrentState;
      state->OnClientRequestChangeState(parUser, parRequestedState);
      // When the state's own handler already changed the state, the readiness check is skipped for
      // the new one.
      if (FCurrentState != state)
        return;
      if (FCurrentState->CheckIfClientsAreReadyToGoToNextLogicState())
        SetNextState(FCurrentState->CreateNextLogicState());
    }

    void TDedicatedSessionStateEngine::OnEventOccured(TDedicatedUser* parUser, uint32_t parEvent)
    {
      FCurrentState->OnEventOccured(parUser, parEvent);
    }

    void TDedicatedSessionStateEngine::OnClientDataPacketReceivedFromClient(TDedicatedUser* parUser, const Network::TNetworkPacketPtr& parPacket)
    {
      FCurrentState->OnClientDataPacketReceivedFromClient(parUser, parPacket);
    }

    bool TDedicatedSessionStateEngine::NeedClientTickManagement() const { return FCurrentState->NeedClientTickManagement(); }
    bool TDedicatedSessionStateEngine::NeedClientFirstTickManagement() const { return FCurrentState->NeedClientFirstTickManagement(); }
    bool TDedicatedSessionStateEngine::NeedToKickPlayerIfTheyAreTooLate() const { return FCurrentState->NeedToKickPlayerIfTheyAreTooLate(); }
    uint32_t TDedicatedSessionStateEngine::GetCurrentStateType() const { return FCurrentState->GetStateType(); }
    bool TDedicatedSessionStateEngine::IsOKToQuit() const { return FCurrentState->IsOKToQuit(); }
    // InfiniteTimeRemaining means the state has no countdown.
    uint32_t TDedicatedSessionStateEngine::GetCurrentStateTimeRemainingInSec() const { return FCurrentState->FTimeRemainingInSec; }

    bool AreAllClientsReadyToChangeState(TDedicatedSessionAbstractState* parState)
    {
      const IDedicatedSessionForStates* session = parState->GetStateEngine()->GetSessionInterface();
      // An empty session is never ready to change.
      if (session->GetUsers().size() == 0)
        return false;
      const uint32_t type = parState->GetStateType();
      // Returns false while any human user outside the wait queue still requests the current state
      // type, meaning that user has not asked to move past it. Users who are AI or in the wait
      // queue are ignored.
      for (TDedicatedUser* user : session->GetUsers())
        if (!user->IsInWaitQueue() && !user->IsIA() && user->GetRequestedState() == type)
          return false;
      return true;
    }

    bool MustReturnToInitialState(const IDedicatedSessionForStates* parSession)
    {
      // Returns true when the session is outside its initial state and no user is both connected
      // and out of the wait queue, which includes the case of no users at all.
      if (parSession->IsInitialState(parSession->GetCurrentStateType()))
        return false;
      if (parSession->GetUsers().size() == 0)
        return true;
      for (TDedicatedUser* user : parSession->GetUsers())
        if (user->IsConnected() && !user->IsInWaitQueue())
          return false;
      return true;
    }
  }
}
