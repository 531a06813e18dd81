#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "KovCore/Headers/MessageDlg.h"
#include "KovCore/Headers/MultiThreadSoftwareCommandBufferSystem.h"
#include "KovCore/Headers/SoftwareCommandBufferPorts.h"
#include "KovCore/Headers/ThreadIdFuncs.h"
#include "Sequencing/Headers/DeferredCaller.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;

namespace
{
  ::testing::Environment* const sCore = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Full);

  void Increment_(std::atomic<int>* parCounter) { parCounter->fetch_add(1); }

  void WaitFor_(std::atomic<bool>* parGate) { parGate->wait(false); }
  void Open_(std::atomic<bool>& parGate)
  {
    parGate = true;
    parGate.notify_all();
  }

  // Sleeps (a test thread must not spin against the workers) until the condition holds.
  template <class TCondition>
  void SleepUntil_(TCondition parCondition)
  {
    while (!parCondition())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::string LastDialogs_()
  {
    TDialogTextStream probe;
    DumpOldErrors(probe);
    return std::string(probe.str().c_str());
  }

  // A command that notes the thread that destroys it.
  class TNotingDestruction_ : public TAbstractDeferredCall
  {
  public:
    TNotingDestruction_(std::atomic<int>* parRuns, std::atomic<TThreadId>* parDestroyedOn) : FRuns(parRuns), FDestroyedOn(parDestroyedOn) {}
    ~TNotingDestruction_() override { FDestroyedOn->store(GetCurrentThreadIdFromTls()); }
    void VirtualEvalNow(TSoftwareCommandBufferEvaluator*) override { FRuns->fetch_add(1); }

  private:
    std::atomic<int>* FRuns;
    std::atomic<TThreadId>* FDestroyedOn;
  };

  struct TBlockedWorker_
  {
    clockid_t FClock{};
    std::atomic<bool> FStarted{false};
    std::atomic<bool> FGate{false};
  };
  // Blocks its worker on the gate after noting that worker's processor-time clock.
  void NoteClockAndWait_(TBlockedWorker_* parWorker)
  {
    pthread_getcpuclockid(pthread_self(), &parWorker->FClock);
    Open_(parWorker->FStarted);
    WaitFor_(&parWorker->FGate);
  }

  void NotePortPriority_(std::atomic<uint32_t>* outPriority) { outPriority->store(CurrentCompletionPortPriority(TSCBSPriority{99}).FValue); }
  void WaitThenPushAtThePortsPriority_(std::atomic<bool>* parGate, std::atomic<uint32_t>* outPriority)
  {
    WaitFor_(parGate);
    TSoftwareCommandBufferWritePort::CurrentWritePort()->PushSingleCommand(MakeDeferredFunctionCall("", &NotePortPriority_, outPriority),
                                                                           SCBS_UNDEFINED_PRIORITY);
  }

  double CpuSeconds_(clockid_t parClock)
  {
    timespec now{};
    clock_gettime(parClock, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
  }
}

// Commands still queued at a full-completion check are reported one by one after
// the pause, left unrun and undestroyed, and back in place for the workers.
TEST(SoftwareCommandBufferEvaluatorStressTest, CheckEmptyReportsLeftoversAndPutsThemBack)
{
  // No worker: what is pushed stays queued.
  TSoftwareCommandBufferEvaluator evaluator("LEFT", false, 0, KovThreadPriority::Normal);
  std::atomic<int> runs{0};
  std::atomic<TThreadId> destroyedOn{0};
  refptr<TSoftwareCommandBufferWritePort> writePort = TSoftwareCommandBufferWritePort::CreateWithSingleUseAutoSuicideCompletionPort(
    &evaluator, GetCurrentThreadIdFromTls(), "LeftoverPort", false, {30000}, TSCBSPriority{3}, nullptr);
  scopedptr<TAbstractDeferredCall> chained(MakeDeferredFunctionCall("", &Increment_, &runs));
  chained->FOnAfterEval.reset(MakeDeferredFunctionCall("", &Increment_, &runs));
  writePort->PushSingleCommand(chained, SCBS_UNDEFINED_PRIORITY);
  writePort = nullptr;
  scopedptr<TAbstractDeferredCall> trashed(new TNotingDestruction_(&runs, &destroyedOn));
  trashed->FKillInMainThread = true;
  evaluator._PushSingleCommand(trashed, TSCBSPriority{3});

  const uint32_t dialogs = KovDialogIgnoreCount();
  evaluator.WaitForFullCompletion();
  EXPECT_EQ(KovDialogIgnoreCount(), dialogs + 1); // one stack held both
  const std::string report = LastDialogs_();
  EXPECT_NE(report.find("Remaining command in TMultiThreadedLIFOForSCBS when CheckEmpty\n"
                        "Call:\n    Completion port: no completion port (wtf?)\n"
                        "    DeferredCall: NoDebugNameInNoFrameProfiler\n    HasOnAfterEval: 0\n    KillInMainThread: 1\n    NextValueForFifo: 0x"),
            std::string::npos)
    << report;
  EXPECT_NE(report.find("Call:\n    Completion port: LeftoverPort\n"
                        "    DeferredCall: NoDebugNameInNoFrameProfiler\n    HasOnAfterEval: 1\n    KillInMainThread: 0\n    NextValueForFifo: "),
            std::string::npos)
    << report;
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(destroyedOn.load(), TThreadId(0));

  // Still there: the queue runs them, newest first.
  EXPECT_FALSE(evaluator.EvalOneCommand_ReturnIfEmpty(7));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(evaluator.EvalOneCommand_ReturnIfEmpty(7));
  EXPECT_FALSE(evaluator.EvalOneCommand_ReturnIfEmpty(7)); // the chain's second command, queued again
  EXPECT_EQ(runs.load(), 3);
  EXPECT_TRUE(evaluator.FCommands.empty());
  evaluator.FlushMainThreadTrashCanAssumeMainThread();
  EXPECT_EQ(destroyedOn.load(), GetCurrentThreadIdFromTls());
}

// A worker that takes the count of a command the check holds for its report waits
// for it without burning its processor, which a real-time worker would keep from
// the thread that puts the command back.
TEST(SoftwareCommandBufferEvaluatorStressTest, AWorkerWaitingOutTheReportDoesNotSpin)
{
  TSoftwareCommandBufferEvaluator evaluator("WAIT", false, 1, KovThreadPriority::Normal);
  TBlockedWorker_ worker;
  std::atomic<int> runs{0};
  scopedptr<TAbstractDeferredCall> blocker(MakeDeferredFunctionCall("", &NoteClockAndWait_, &worker));
  evaluator._PushSingleCommand(blocker, TSCBSPriority{4});
  WaitFor_(&worker.FStarted);
  scopedptr<TAbstractDeferredCall> queued(MakeDeferredFunctionCall("", &Increment_, &runs));
  evaluator._PushSingleCommand(queued, TSCBSPriority{4});

  // Once the check took the queued command, the worker is let go: it takes the
  // command's count and must wait for the command until the report is over.
  const double before = CpuSeconds_(worker.FClock);
  std::thread opener([&] {
    SleepUntil_([&] { return evaluator.FCommands.empty(); });
    Open_(worker.FGate);
  });
  evaluator.WaitForFullCompletion();
  opener.join();
  SleepUntil_([&] { return runs.load() == 1; });
  // The report window lasts a second; a spinning worker spends most of it.
  EXPECT_LT(CpuSeconds_(worker.FClock) - before, 0.3);
}

// Commands marked for the main thread are destroyed only by the main thread's
// flush, after their evaluation on a worker.
TEST(SoftwareCommandBufferEvaluatorStressTest, TheMainThreadTrashCanIsFlushedOnlyOnTheMainThread)
{
  ASSERT_EQ(GetCurrentThreadIdFromTls(), SMainThreadId);
  TSoftwareCommandBufferEvaluator evaluator("TRASH", false, 2, KovThreadPriority::Normal);
  std::atomic<int> runs{0};
  std::atomic<TThreadId> destroyedOn{0};
  scopedptr<TAbstractDeferredCall> command(new TNotingDestruction_(&runs, &destroyedOn));
  command->FKillInMainThread = true;
  command->FOnAfterEval.reset(new TNotingDestruction_(&runs, &destroyedOn)); // an ordinary successor
  // Not waited for on a port: the owner's wait on the main thread flushes the can.
  evaluator._PushSingleCommand(command, TSCBSPriority{4});
  SleepUntil_([&] { return destroyedOn.load() != 0; });
  EXPECT_EQ(runs.load(), 2);
  // The successor went with its worker; the marked command waits in the can.
  const TThreadId successorThread = destroyedOn.load();
  EXPECT_NE(successorThread, SMainThreadId);
  EXPECT_NE(evaluator.IndexFromThreadId(successorThread), 0xFFFFFFFFu);
  destroyedOn = 0;

  std::thread other([&] { evaluator.FlushMainThreadTrashCanIfInMainThread(); });
  other.join();
  EXPECT_EQ(destroyedOn.load(), TThreadId(0));
  evaluator.FlushMainThreadTrashCanIfInMainThread();
  EXPECT_EQ(destroyedOn.load(), SMainThreadId);
}

// Waiting on the critical path raises the group's priority before the wait, so
// what the group pushes from then on goes to the urgent stack.
TEST(SoftwareCommandBufferEvaluatorStressTest, ACriticalPathWaitRaisesTheGroupsPriority)
{
  TSoftwareCommandBufferEvaluator evaluator("CRIT", false, 1, KovThreadPriority::Normal);
  TSoftwareCommandBufferCompletionPort port(&evaluator, GetCurrentThreadIdFromTls(), "critical", {30000},
                                            TSoftwareCommandBufferCompletionPort::DONT_WORK_WHILE_WAITING,
                                            TSoftwareCommandBufferCompletionPort::DONT_REQUIRE_DETERMINISM, nullptr);
  std::atomic<bool> gate{false};
  std::atomic<uint32_t> priority{0};
  refptr<TSoftwareCommandBufferWritePort> writePort = port.IssueNewWritePort(TSCBSPriority{6});
  writePort->PushSingleCommand(MakeDeferredFunctionCall("", &WaitThenPushAtThePortsPriority_, &gate, &priority), SCBS_UNDEFINED_PRIORITY);
  writePort = nullptr;
  std::thread opener([&] {
    SleepUntil_([&] { return port.Priority().FValue == 1; });
    Open_(gate);
  });
  port.WaitForCompletion(true);
  opener.join();
  // The wait covered the command pushed in turn, which saw the raised priority.
  EXPECT_EQ(priority.load(), 1u);
  EXPECT_EQ(port.State() & TSoftwareCommandBufferCompletionPort::MASK_COMMANDS_PENDING, 0u);
}
