/*
 * Tests the operation manager and its timed operations against a clock moved by hand. A recording
 * operation logs each launch, process, end handler and deletion into a shared list, and can run
 * actions the test supplies from its launch and process handlers. The manager hands out ids, keeps
 * launched operations in a registry and runs passes that time out or process each one. Registry
 * changes made during a pass wait until it ends. The tests cover id wrap, how each way of ending
 * deletes an operation, when it can still be found by id, and which operations a kill-all spares.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "KovNetworkBase/Headers/OperationWithTimeOut.h"

using namespace Kovan;
using namespace Kovan::Network;

namespace
{
  // A clock the tests move by hand, in milliseconds.
  double gNowMs = 1000.0;
  // The counter is built from the millisecond time scaled by 1e6, so changing gNowMs moves the
  // manager's clock.
  THighPerformanceCounter FakeClock() { return THighPerformanceCounter(uint64_t(gNowMs * 1e6)); }

  std::vector<std::string> gEvents;

  // An operation whose handlers record themselves and run optional actions.
  class TRecordingOperation : public TOperationWithTimeOut
  {
  public:
    TRecordingOperation(TNetworkOperationManager* parManager, std::string parName, double parTimeOut = 1000.0)
      : TOperationWithTimeOut(parManager, parTimeOut), FName(std::move(parName))
    {
    }
    // Deletion is logged so the tests see when the manager frees the operation.
    ~TRecordingOperation() override { gEvents.push_back(FName + ":deleted"); }

    bool OnOperationLaunched() override
    {
      gEvents.push_back(FName + ":launched");
      // The launch handler's result decides whether the launch stands; returning false makes it
      // fail.
      if (auto onLaunch = FOnLaunch)
        return onLaunch(this);
      return true;
    }
    void OnTerminated() override { Record_("terminated"); }
    void OnTimeOut() override { Record_("timeout"); }
    void OnKilled() override { Record_("killed"); }
    void Process() override
    {
      gEvents.push_back(FName + ":process");
      // A copy: the handler may end (and delete) the operation holding it.
      if (auto onProcess = FOnProcess)
        onProcess(this);
    }
    bool KillOnDisconnect() const override { return FKillOnDisconnect; }

    std::function<bool(TRecordingOperation*)> FOnLaunch;
    std::function<void(TRecordingOperation*)> FOnProcess;
    bool FKillOnDisconnect = true;

  private:
    // Whether the operation can still be found by its id while its end handler runs.
    void Record_(const char* parWhat)
    {
      // Compares the registry's entry for this id with this, and marks the log "(registered)" when
      // they match.
      const bool registered = FOperationManager->GetOperationById(GetOperationId()) == this;
      gEvents.push_back(FName + ":" + parWhat + (registered ? "(registered)" : ""));
    }
    std::string FName;
  };

  // Reaches the id counter, so the wrap can be tested without four billion launches.
  class TTestManager : public TNetworkOperationManager
  {
  public:
    // Every manager in these tests reads the fake clock.
    TTestManager() { SetClock(&FakeClock); }
    // Writes the next id directly, so the wrap is reached in a few calls.
    void SetNextId(uint32_t parId) { FNextOperationId = parId; }
  };

  class OperationWithTimeOutTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      // gtest builds the fixture anew for each test, so the manager is fresh and its ids start at
      // 0; the clock and log are globals and are reset here.
      gNowMs = 1000.0;
      gEvents.clear();
    }
    // Moves the clock past the manager's 100 ms pass limit and runs a pass.
    void Pass(double parAdvanceMs = 101.0)
    {
      gNowMs += parAdvanceMs;
      FManager.ProcessOperations();
    }
    TTestManager FManager;
  };

  using Events = std::vector<std::string>;
}

TEST_F(OperationWithTimeOutTest, IdsWrapAndNeverTakeTheInvalidValue)
{
  FManager.SetNextId(0xFFFFFFFDu);
  // From 0xFFFFFFFD the ids go FD, then FE, then skip 0xFFFFFFFF and wrap to 0 and 1.
  EXPECT_EQ(FManager.IncAndGetNextOperationId(), 0xFFFFFFFDu);
  EXPECT_EQ(FManager.IncAndGetNextOperationId(), 0xFFFFFFFEu);
  EXPECT_EQ(FManager.IncAndGetNextOperationId(), 0u);
  EXPECT_EQ(FManager.IncAndGetNextOperationId(), 1u);
  FManager.SetNextId(0xFFFFFFFFu);  // as left after handing out 0xFFFFFFFE
  EXPECT_EQ(FManager.IncAndGetNextOperationId(), 0u);
  EXPECT_EQ(FManager.GetOperationById(INVALID_OPERATION_ID), nullptr);
}

TEST_F(OperationWithTimeOutTest, RefusedLaunchDeletesWithoutEndHandlersAndUsesAnId)
{
  auto* refused = new TRecordingOperation(&FManager, "a");
  refused->FOnLaunch = [](TRecordingOperation*) { return false; };
  // The refused launch ran its handler and was deleted with no end handler, and it never entered
  // the registry.
  EXPECT_EQ(refused->RequestLaunchOperation(), INVALID_OPERATION_ID);
  EXPECT_EQ(gEvents, (Events{"a:launched", "a:deleted"}));
  EXPECT_EQ(FManager.GetRegisteredCount(), 0u);

  auto* next = new TRecordingOperation(&FManager, "b");
  // The refused launch consumed id 0, so the next launch gets 1.
  EXPECT_EQ(next->RequestLaunchOperation(), 1u);
  EXPECT_EQ(FManager.GetOperationById(1), next);
  next->RequestTerminate();
}

TEST_F(OperationWithTimeOutTest, EndInsideItsOwnLaunchLeavesNothingRegistered)
{
  // Each way of ending, run from the launch handler.
  const std::vector<std::function<void(TRecordingOperation*)>> enders = {
    [](TRecordingOperation* op) { op->RequestTerminate(); },
    [](TRecordingOperation* op) { op->RequestTimeOut(); },
    [](TRecordingOperation* op) { op->Kill(); },
  };
  for (const auto& end : enders)
  {
    auto* op = new TRecordingOperation(&FManager, "x");
    // Captures the ender by reference; it outlives the launch call that uses it.
    op->FOnLaunch = [&](TRecordingOperation* self) {
      end(self);
      return true;
    };
    // Although the operation ended and was deleted inside its own launch, the call still returns
    // the id it was given.
    const uint32_t id = op->RequestLaunchOperation();
    EXPECT_NE(id, INVALID_OPERATION_ID);
    EXPECT_EQ(FManager.GetOperationById(id), nullptr);
    EXPECT_EQ(FManager.GetRegisteredCount(), 0u);
    EXPECT_EQ(gEvents.back(), "x:deleted");
  }
}

TEST_F(OperationWithTimeOutTest, TimeOutIsStrictlyAfterItsDuration)
{
  auto* op = new TRecordingOperation(&FManager, "a", 1000.0);
  op->RequestLaunchOperation();
  const double launched = gNowMs;
  // With a 1000 ms time-out, exactly 1000 ms is not a time-out but 1001 is, and that check runs
  // the handler and deletes the operation at once.
  EXPECT_FALSE(op->CheckIfTimeOut(FakeClock()));
  gNowMs = launched + 1000.0;
  EXPECT_FALSE(op->CheckIfTimeOut(FakeClock()));
  gNowMs = launched + 1001.0;
  EXPECT_TRUE(op->CheckIfTimeOut(FakeClock()));
  EXPECT_EQ(gEvents, (Events{"a:launched", "a:timeout", "a:deleted"}));
  EXPECT_EQ(FManager.GetRegisteredCount(), 0u);
}

TEST_F(OperationWithTimeOutTest, PassesTimeOutOrProcessAtMostEveryHundredMilliseconds)
{
  auto* shortOp = new TRecordingOperation(&FManager, "short", 150.0);
  auto* longOp = new TRecordingOperation(&FManager, "long", 10000.0);
  shortOp->RequestLaunchOperation();
  longOp->RequestLaunchOperation();
  gEvents.clear();

  // At 101 ms both are inside their time-outs, so each one processes.
  Pass(101.0);
  EXPECT_EQ(gEvents, (Events{"short:process", "long:process"}));
  Pass(100.0);  // exactly 100 ms after the last pass: nothing
  EXPECT_EQ(gEvents.size(), 2u);
  // At 202 ms the 150 ms operation times out and is deleted during the pass, while the long one
  // processes.
  Pass(1.0);  // 202 ms after the launch
  EXPECT_EQ(gEvents, (Events{"short:process", "long:process", "short:timeout", "short:deleted", "long:process"}));
  EXPECT_EQ(FManager.GetRegisteredCount(), 1u);
  // true kills every operation, leaving none registered.
  FManager.KillAllOperations(true);
  EXPECT_EQ(FManager.GetRegisteredCount(), 0u);
}

TEST_F(OperationWithTimeOutTest, ChangesDuringAWalkAreDeferred)
{
  auto* parent = new TRecordingOperation(&FManager, "parent", 10000.0);
  auto* quitter = new TRecordingOperation(&FManager, "quitter", 10000.0);
  TRecordingOperation* child = nullptr;
  uint32_t childId = INVALID_OPERATION_ID;
  parent->FOnProcess = [&](TRecordingOperation*) {
    // The child is created only on the first pass, so later passes do not launch more.
    if (child != nullptr)
      return;
    child = new TRecordingOperation(&FManager, "child", 10000.0);
    childId = child->RequestLaunchOperation();
    // Found through the waiting list before it joins the registry.
    EXPECT_EQ(FManager.GetOperationById(childId), child);
  };
  // parent launches before quitter, so it gets its turn first in each pass.
  const uint32_t parentId = parent->RequestLaunchOperation();
  const uint32_t quitterId = quitter->RequestLaunchOperation();
  quitter->FOnProcess = [&](TRecordingOperation* self) {
    self->RequestTerminate();
    EXPECT_EQ(FManager.GetOperationById(quitterId), nullptr);  // a null entry until the walk ends
  };

  gEvents.clear();
  Pass();
  // The child launched during the walk gets no turn in it.
  EXPECT_EQ(gEvents, (Events{"parent:process", "child:launched", "quitter:process", "quitter:terminated", "quitter:deleted"}));
  // Once the pass ends, the child joins the registry and the quitter's null entry is removed,
  // leaving parent and child.
  EXPECT_EQ(FManager.GetOperationById(childId), child);
  EXPECT_EQ(FManager.GetOperationById(quitterId), nullptr);
  EXPECT_EQ(FManager.GetRegisteredCount(), 2u);

  gEvents.clear();
  Pass();
  // On the next pass the child gets its first turn, after the parent.
  EXPECT_EQ(gEvents, (Events{"parent:process", "child:process"}));
  EXPECT_EQ(FManager.GetOperationById(parentId), parent);
  FManager.KillAllOperations(true);
}

TEST_F(OperationWithTimeOutTest, KillHandlersStillFindTheOperationOtherEndsDoNot)
{
  auto* killed = new TRecordingOperation(&FManager, "k");
  auto* terminated = new TRecordingOperation(&FManager, "t");
  auto* timedOut = new TRecordingOperation(&FManager, "o");
  const uint32_t killedId = killed->RequestLaunchOperation();
  terminated->RequestLaunchOperation();
  timedOut->RequestLaunchOperation();
  gEvents.clear();

  FManager.KillOperation(killedId);
  terminated->RequestTerminate();
  timedOut->RequestTimeOut();
  // Only the killed operation is still found during its handler; terminate and time-out run theirs
  // after leaving the registry.
  EXPECT_EQ(gEvents, (Events{"k:killed(registered)", "k:deleted", "t:terminated", "t:deleted", "o:timeout", "o:deleted"}));
  // Killing an id that is no longer registered does nothing.
  FManager.KillOperation(killedId);  // gone: nothing happens
  EXPECT_EQ(FManager.GetRegisteredCount(), 0u);
}

TEST_F(OperationWithTimeOutTest, KillAllFromInsideAWalkWaitsForTheEndOfThePass)
{
  auto* first = new TRecordingOperation(&FManager, "first", 10000.0);
  auto* second = new TRecordingOperation(&FManager, "second", 10000.0);
  auto* kept = new TRecordingOperation(&FManager, "kept", 10000.0);
  // kept opts out of kill on disconnect, so KillAllOperations(false) passes over it.
  kept->FKillOnDisconnect = false;
  // The kill-all asked for inside a process handler stops the walk, so second never processes, and
  // the kill runs once the walk is over.
  first->FOnProcess = [&](TRecordingOperation*) { FManager.KillAllOperations(false); };
  first->RequestLaunchOperation();
  second->RequestLaunchOperation();
  const uint32_t keptId = kept->RequestLaunchOperation();
  gEvents.clear();

  Pass();
  // The walk stops after the request; the kill runs once the walk is over.
  EXPECT_EQ(gEvents, (Events{"first:process", "first:killed(registered)", "first:deleted", "second:killed(registered)", "second:deleted"}));
  EXPECT_EQ(FManager.GetOperationById(keptId), kept);

  gEvents.clear();
  FManager.KillAllOperations(true);
  // true kills the spared operation as well.
  EXPECT_EQ(gEvents, (Events{"kept:killed(registered)", "kept:deleted"}));
  EXPECT_EQ(FManager.GetRegisteredCount(), 0u);
}

TEST_F(OperationWithTimeOutTest, WaitingOperationsSparedByKillAllStayRegistered)
{
  auto* spawner = new TRecordingOperation(&FManager, "spawner", 10000.0);
  TRecordingOperation* spared = nullptr;
  spawner->FOnProcess = [&](TRecordingOperation*) {
    // spared is launched during the walk, so it is still in the waiting list when the kill-all is
    // asked for.
    spared = new TRecordingOperation(&FManager, "spared", 10000.0);
    spared->FKillOnDisconnect = false;
    const uint32_t id = spared->RequestLaunchOperation();
    FManager.KillAllOperations(false);
    EXPECT_EQ(FManager.GetOperationById(id), spared);
  };
  spawner->RequestLaunchOperation();
  Pass();
  ASSERT_NE(spared, nullptr);
  // After the pass it is still found, so the spared waiting operation was moved into the registry,
  // not dropped.
  EXPECT_EQ(FManager.GetOperationById(spared->GetOperationId()), spared);
  FManager.KillAllOperations(true);
  EXPECT_EQ(FManager.GetRegisteredCount(), 0u);
}

namespace
{
  class TCallbackOperation : public TOperationWithTimeOutAndCallback
  {
  public:
    using TOperationWithTimeOutAndCallback::TOperationWithTimeOutAndCallback;
    // Launches always succeed, and Cleanup logs so the test can count one per operation.
    bool OnOperationLaunched() override { return true; }
    void Cleanup() override { gEvents.push_back("cleanup"); }
  };
}

TEST_F(OperationWithTimeOutTest, CallbackReportsFinishAndTimeOutButNotAKill)
{
  std::vector<int> results;
  auto callback = [&](TOperationWithTimeOutResult::Type r) { results.push_back(int(r)); };

  (new TCallbackOperation(&FManager, 1000.0, callback))->RequestLaunchOperation();
  // The fresh manager numbers these operations 0, 1 and 2 in launch order.
  FManager.GetOperationById(0)->RequestTerminate();
  (new TCallbackOperation(&FManager, 1000.0, callback))->RequestLaunchOperation();
  FManager.GetOperationById(1)->RequestTimeOut();
  (new TCallbackOperation(&FManager, 1000.0, callback))->RequestLaunchOperation();
  FManager.KillOperation(2);

  // A terminate reports Finished and a time-out reports TimeOut; the kill reports nothing, yet all
  // three run Cleanup.
  EXPECT_EQ(results, (std::vector<int>{TOperationWithTimeOutResult::Finished, TOperationWithTimeOutResult::TimeOut}));
  EXPECT_EQ(gEvents, (Events{"cleanup", "cleanup", "cleanup"}));
}
