// The state engine alone, through a fake session: what a change of state does
// to the users, the properties and the session, the countdown, and the ready
// rule of the phases after the lobby.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "DedicatedServer/Headers/DedicatedPropertyNames.h"
#include "DedicatedServer/Headers/DedicatedSessionProperties.h"
#include "DedicatedServer/Headers/DedicatedSessionStateEngine.h"
#include "DedicatedServer/Headers/DedicatedUser.h"
#include "DedicatedServer/Headers/DedicatedVariable.h"
#include "DedicatedServerCommon/Headers/DedicatedServerMessages.h"
#include "KovNetworkBase/Headers/SocketManager.h"
#include "KovNetworkBase/Headers/Sockets.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/LogCapture.h"

using namespace Kovan;
using namespace Kovan::Dedicated;

namespace
{
  [[maybe_unused]] ::testing::Environment* const gEnv = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Strings);

  constexpr uint32_t NoState = 0xFFFFFFFFu;
  // Puts 3 in the top byte above the low bits. For n = 1 this gives 0x0300000000000001. The ready
  // test below shows that the engine does not let a user with this id hold a state.
  constexpr uint64_t AiId(uint64_t parN) { return (uint64_t(3) << 56) | parN; }

  // Makes a concrete user from the base class. Both statistics hooks do nothing, so only the base
  // class's requested-state and wait-queue bookkeeping is exercised.
  class TTestUser final : public TDedicatedUser
  {
  public:
    TTestUser(uint64_t parId, Network::TBufferEventSocket* parSocket)
      : TDedicatedUser(1, Network::TKovNetId(parId), nullptr, parSocket, sockaddr_storage{})
    {
    }
    void RequestChangeUserVarFromUserStats(const TUserStatistics&) override {}
    void RequestChangeUserVarFromTeamStats(const TUserStatistics&) override {}
  };

  // A phase of a given type; its next phase is type + 1.
  class TTestState final : public TDedicatedSessionAbstractState
  {
  public:
    // Counts its starts and terminations so the tests can see when the engine enters and leaves
    // it. parTicks is reported as NeedClientTickManagement, which makes the engine ask the session
    // to reset the tick clock. CheckIfClientsAreReadyToGoToNextLogicState always returns false, so
    // in these tests a phase ends only when its countdown runs out or a test sets the next state.
    TTestState(TDedicatedSessionStateEngine* parEngine, uint32_t parType, bool parTicks = false)
      : TDedicatedSessionAbstractState(parEngine), FType(parType), FTicks(parTicks)
    {
    }
    void OnStartState() override { ++FStarts; }
    void OnTerminateState() override { ++FTerminations; }
    void OnTimer() override {}
    uint32_t GetStateType() const override { return FType; }
    void OnEventOccured(TDedicatedUser*, uint32_t) override {}
    void OnClientDataPacketReceivedFromClient(TDedicatedUser*, const Network::TNetworkPacketPtr&) override {}
    // The phase that a finished countdown moves to, for example 1 to 2. The new phase never runs
    // ticks.
    TDedicatedSessionAbstractState* CreateNextLogicState() override { return new TTestState(FStateEngine, FType + 1); }
    bool CheckIfClientsAreReadyToGoToNextLogicState() override { return false; }
    bool NeedClientTickManagement() const override { return FTicks; }
    bool NeedClientFirstTickManagement() const override { return false; }
    bool NeedToKickPlayerIfTheyAreTooLate() const override { return false; }
    void OnClientRequestChangeState(TDedicatedUser*, uint32_t) override {}

    const uint32_t FType;
    const bool FTicks;
    int FStarts = 0;
    int FTerminations = 0;
  };

  // Records, as text, each message sent to a user in FSent and each notification in FEvents. It
  // reports a fixed tick of 7 and a second length of 60000 ms, so the engine's own clock never
  // completes a countdown second while a test runs.
  class TFakeSession final : public IDedicatedSessionForStates
  {
  public:
    TFakeSession() : FProperties(TDedicatedSessionPropertyHooks(), nullptr)
    {
      // The engine writes both of these properties on each change and countdown step, so they must
      // be registered first with an empty value.
      for (const char* name : {DedicatedVarTimeLeft, DedicatedVarGameState})
        FProperties.AddDefaultProperties(estring(name), new TDedicatedVariable(estring(""), false, false, false, false));
    }

    TDedicatedSessionAbstractState* CreateInitialState(TDedicatedSessionStateEngine* parEngine) override
    {
      return new TTestState(parEngine, 1);
    }
    bool IsInitialState(uint32_t parType) const override { return parType == 1; }
    uint32_t GetCurrentStateType() const override { return 1; }
    const evector<TDedicatedUser*>& GetUsers() const noexcept override { return FUsers; }
    uint32_t GetCurrentTick() const noexcept override { return 7; }
    TDedicatedSessionProperties* GetProperties() const noexcept override { return &FProperties; }
    uint32_t GetSecondLengthMs() const noexcept override { return 60000; }
    bool SendStateChanged(TDedicatedUser*, const TDedicatedStateChangedMessage& parMessage) override
    {
      // The first change reports an old type of 4294967295, as the first test expects.
      FSent.push_back("changed " + Text_(parMessage.OldStateType, parMessage.NewStateType, parMessage.TickToExecute));
      return true;
    }
    bool SendStateWillChange(TDedicatedUser*, const TDedicatedStateWillChangeMessage& parMessage) override
    {
      FSent.push_back("will change " + Text_(parMessage.CurrentStateType, parMessage.TimeRemainingInSec, parMessage.TickToExecute));
      return true;
    }
    void OnStateWillChange(uint32_t parType, uint32_t parRemaining) override { FEvents.push_back("will change " + Text_(parType, parRemaining)); }
    void OnStateChanged(uint32_t parOld, uint32_t parNew) override { FEvents.push_back("changed " + Text_(parOld, parNew)); }
    void RequestResetDateFirstTick() override { FEvents.push_back("tick clock reset"); }

    std::string Property(const char* parName) const { return FProperties.GetVariableValue(estring(parName))->c_str(); }

    evector<TDedicatedUser*> FUsers;
    // Mutable because the const GetProperties hands out a pointer that the engine writes through.
    mutable TDedicatedSessionProperties FProperties;
    std::vector<std::string> FSent;    // what went to the connected users
    std::vector<std::string> FEvents;  // what the session was told

  private:
    static std::string Text_(uint32_t parA, uint32_t parB) { return std::to_string(parA) + " " + std::to_string(parB); }
    static std::string Text_(uint32_t parA, uint32_t parB, uint32_t parC) { return Text_(parA, parB) + " " + std::to_string(parC); }
  };

  class DedicatedSessionStateEngineTest : public ::testing::Test
  {
  protected:
    // Sets up three users. The first has a socket pair and is the only one that receives messages.
    // The second sits in the wait queue with no socket. The third is an AI with no socket. The
    // fixture keeps the client end so TearDown can close it.
    void SetUp() override
    {
      int pair[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
      FClientEnd = pair[1];
      FConnected = new TTestUser(101, new Network::TBufferEventSocket(pair[0], &FManager));
      FQueued = new TTestUser(102, nullptr);
      FQueued->SetInWaitQueue(true);
      FAi = new TTestUser(AiId(1), nullptr);
      for (TDedicatedUser* user : {FConnected, FQueued, FAi})
        FSession.FUsers.push_back(user);
    }

    void TearDown() override
    {
      // The engine is deleted before the users it may still refer to. The fixture owns the users,
      // and the fake session only lists them.
      delete FEngine;
      for (TDedicatedUser* user : FSession.FUsers)
        delete user;
      close(FClientEnd);
    }

    // One processing pass whose countdown second has passed.
    void PassASecond()
    {
      // Sets the date of the last second to a default counter, so the next OnTimer counts a second
      // without waiting the session's 60000 ms. The checks after each call depend on this.
      FEngine->FDateLastSecond = THighPerformanceCounter();
      FEngine->OnTimer();
    }

    Testing::TLogCapture FLog;
    Network::TSocketInterfaceManagerForLibEvent FManager{false};
    int FClientEnd = -1;
    TFakeSession FSession;
    TDedicatedUser* FConnected = nullptr;
    TDedicatedUser* FQueued = nullptr;
    TDedicatedUser* FAi = nullptr;
    TDedicatedSessionStateEngine* FEngine = nullptr;
  };
}

TEST_F(DedicatedSessionStateEngineTest, AChangeOfStateRaisesRequestsAnnouncesAndMirrorsTheType)
{
  FEngine = TDedicatedSessionStateEngine::Create(&FSession, nullptr);
  auto* first = static_cast<TTestState*>(FEngine->GetCurrentState());
  ASSERT_EQ(first->FType, 1u);
  EXPECT_EQ(first->FStarts, 1);
  // Every user not waiting for the next game now asks for the new state; only
  // the connected one is told.
  EXPECT_EQ(FConnected->GetRequestedState(), 1u);
  EXPECT_EQ(FAi->GetRequestedState(), 1u);
  // The user in the wait queue keeps its requested state of 0 and receives nothing.
  EXPECT_EQ(FQueued->GetRequestedState(), 0u);
  EXPECT_EQ(FSession.FSent, (std::vector<std::string>{"changed 4294967295 1 7"}));
  EXPECT_EQ(FSession.FEvents, (std::vector<std::string>{"changed 4294967295 1"}));
  EXPECT_EQ(FSession.Property(DedicatedVarGameState), "1");
  EXPECT_EQ(FSession.Property(DedicatedVarTimeLeft), "4294967295");

  // Into a phase that runs ticks: the tick clock restarts after the session heard of the change.
  FSession.FSent.clear();
  FSession.FEvents.clear();
  // The old phase is terminated before the new one starts. Because type 3 runs ticks, the tick
  // clock reset follows the session's "changed" notification.
  FEngine->SetNextState(new TTestState(FEngine, 3, true));
  EXPECT_EQ(first->FTerminations, 1);
  EXPECT_EQ(FEngine->GetCurrentStateType(), 3u);
  EXPECT_EQ(FSession.FSent, (std::vector<std::string>{"changed 1 3 7"}));
  EXPECT_EQ(FSession.FEvents, (std::vector<std::string>{"changed 1 3", "tick clock reset"}));
  EXPECT_EQ(FSession.Property(DedicatedVarGameState), "3");
  EXPECT_EQ(FEngine->GetSession(), nullptr) << "the states get the session they were given";
}

TEST_F(DedicatedSessionStateEngineTest, TheCountdownRunsOnceASecondAndMovesOnAtZero)
{
  FEngine = TDedicatedSessionStateEngine::Create(&FSession, nullptr);
  TDedicatedSessionAbstractState* state = FEngine->GetCurrentState();
  // With 2 seconds left, the first counted second announces 1 remaining, both to the connected
  // user and to the session, and writes it to the time-left property.
  state->FTimeRemainingInSec = 2;
  FSession.FSent.clear();
  FSession.FEvents.clear();

  FEngine->OnTimer();
  EXPECT_TRUE(FSession.FEvents.empty()) << "a second of the session's length has not passed";

  PassASecond();
  EXPECT_EQ(FSession.Property(DedicatedVarTimeLeft), "1");
  EXPECT_EQ(FSession.FEvents, (std::vector<std::string>{"will change 1 1"}));
  EXPECT_EQ(FSession.FSent, (std::vector<std::string>{"will change 1 1 7"}));

  // A cancellation: the next second makes the countdown infinite.
  state->FRequestResetRemainingTime = true;
  PassASecond();
  EXPECT_EQ(state->FTimeRemainingInSec, TDedicatedSessionStateEngine::InfiniteTimeRemaining);
  EXPECT_EQ(FSession.Property(DedicatedVarTimeLeft), "4294967295");
  PassASecond();
  EXPECT_EQ(FEngine->GetCurrentStateType(), 1u) << "an infinite countdown never ends";

  // With 1 second left, the next counted second first announces 0 remaining. Then it moves to the
  // next phase, type 2.
  state->FTimeRemainingInSec = 1;
  FSession.FEvents.clear();
  PassASecond();
  EXPECT_EQ(FEngine->GetCurrentStateType(), 2u);
  EXPECT_EQ(FSession.FEvents, (std::vector<std::string>{"will change 1 0", "changed 1 2"}));
}

// A state can change only when at least one active user is present and none of them still asks for
// the current type.
TEST_F(DedicatedSessionStateEngineTest, AllReadyWhenNoActivePlayerStillAsksForTheState)
{
  FEngine = TDedicatedSessionStateEngine::Create(&FSession, nullptr);
  TDedicatedSessionAbstractState* state = FEngine->GetCurrentState();
  // After the change every active user asks for type 1: the connected human holds the state.
  EXPECT_FALSE(AreAllClientsReadyToChangeState(state));
  // Asking for a type other than the current 1 releases that user's hold.
  FConnected->SetRequestedState(2);
  EXPECT_TRUE(AreAllClientsReadyToChangeState(state)) << "AIs and waiting users do not hold a state";
  // Once it leaves the wait queue, a user counts as active again, and asking for 1 holds the
  // state.
  FQueued->SetInWaitQueue(false);
  FQueued->SetRequestedState(1);
  EXPECT_FALSE(AreAllClientsReadyToChangeState(state));
  FSession.FUsers.clear();
  EXPECT_FALSE(AreAllClientsReadyToChangeState(state)) << "nobody is never ready";
  // The users are put back so that TearDown deletes them. The cleared list would otherwise leak
  // them.
  for (TDedicatedUser* user : {FConnected, FQueued, FAi})
    FSession.FUsers.push_back(user);
}
