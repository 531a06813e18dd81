/*
 * Exercises the software command buffer system: per-priority LIFO stacks of deferred calls,
 * evaluators with or without worker threads, sequential and parallel command buffers, and
 * completion and write ports. The ports group commands, run after-lists and phases on the owner
 * thread, and order deterministic work by invoke path. Each test logs strings through Log_, which
 * also records the calling thread, and then compares what TakeLog_ returns. Gates built on atomic
 * wait and notify hold commands on workers, so tests can observe concurrency and shutdown. A
 * watchdog aborts a looping test when the owner's wait stalls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <sched.h>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <algorithm>
#include <vector>

#include "KovCore/Headers/MultiThreadSoftwareCommandBufferSystem.h"
#include "KovCore/Headers/SoftwareCommandBufferPorts.h"
#include "KovCore/Headers/ThreadIdFuncs.h"
#include "Sequencing/Headers/DeferredCaller.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;

namespace
{
  ::testing::Environment* const sCore = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Full);

  // Guards sLog_ and sThreads_, which workers and the test thread write at the same time. The two
  // vectors grow together, so entry i of each comes from the same Log_ call.
  std::mutex sLogMutex_;
  std::vector<std::string> sLog_;
  std::vector<TThreadId> sThreads_;

  void Log_(const char* parText)
  {
    std::lock_guard<std::mutex> lock(sLogMutex_);
    sLog_.push_back(parText);
    sThreads_.push_back(GetCurrentThreadIdFromTls());
  }

  // Swaps the log out and clears the thread list, so the next check starts from empty. Tests that
  // need thread ids copy them under sLogMutex_ before calling this.
  std::vector<std::string> TakeLog_()
  {
    std::lock_guard<std::mutex> lock(sLogMutex_);
    std::vector<std::string> log;
    log.swap(sLog_);
    sThreads_.clear();
    return log;
  }

  // A command whose only trace is the count, for tests that check whether commands ran and how
  // often.
  void Increment_(std::atomic<int>* parCounter) { parCounter->fetch_add(1); }

  // Blocks rather than spins: workers may run real-time, and a spinning one could
  // keep the thread that opens the gate off its core.
  void WaitFor_(std::atomic<bool>* parGate) { parGate->wait(false); }
  // The store must come before notify_all: a waiter blocked in wait(false) only rechecks the value
  // when notified, and without the notify it would stay blocked.
  void Open_(std::atomic<bool>& parGate)
  {
    parGate = true;
    parGate.notify_all();
  }

  // Builds a deferred call that logs parText when evaluated. Callers hand the raw pointer straight
  // to a scopedptr or a push.
  TAbstractDeferredCall* LogCall_(const char* parText) { return MakeDeferredFunctionCall("", &Log_, parText); }

  // No worker: pushes stay queued, so a test sees the stacks as they are.
  struct TQueueOnlyEvaluator_ : TSoftwareCommandBufferEvaluator
  {
    // No worker threads and not forced immediate, so commands run only when a test calls an eval
    // method itself.
    TQueueOnlyEvaluator_() : TSoftwareCommandBufferEvaluator("QUEUE", false, 0, KovThreadPriority::Normal) {}
  };

  // Counts entries by popping until PopCommandIFP fails, which also leaves the stacks empty.
  uint32_t Remaining_(TPrioritizedMultiThreadedLIFOForSCBS& parStacks)
  {
    uint32_t count = 0, priority = 0;
    scopedptr<TAbstractDeferredCall> call;
    while (parStacks.PopCommandIFP(call, priority))
      ++count;
    return count;
  }

  class SCBSTest : public ::testing::Test
  {
  protected:
    // Clears whatever earlier tests left in the log.
    void SetUp() override { TakeLog_(); }
  };
}

TEST_F(SCBSTest, WorkerCountFollowsTheLogicalCoreCount)
{
  // Logical cores paired with expected workers: there is at least one worker even for zero cores,
  // and the count stops at 16, as 19 and 64 cores show.
  const std::pair<uint64_t, uint32_t> cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {5, 3}, {6, 4}, {7, 5}, {8, 5}, {12, 9}, {19, 16}, {64, 16}};
  for (auto [cores, workers] : cases)
    EXPECT_EQ(SCBSWorkerCountForLogicalCores(cores), workers) << cores;
}

TEST_F(SCBSTest, MostUrgentStackFirstNewestFirstWithinOne)
{
  TPrioritizedMultiThreadedLIFOForSCBS stacks;
  stacks.PushSingleCommand(LogCall_("p5"), TSCBSPriority{5}, true);
  stacks.PushSingleCommand(LogCall_("p3"), TSCBSPriority{3}, true);
  stacks.PushSingleCommand(LogCall_("p7"), TSCBSPriority{7}, true);
  stacks.PushSingleCommand(LogCall_("p200"), TSCBSPriority{200}, true);
  stacks.PushSingleCommand(LogCall_("undefined"), SCBS_UNDEFINED_PRIORITY, true);
  std::vector<std::pair<std::string, uint32_t>> order;
  scopedptr<TAbstractDeferredCall> call;
  uint32_t priority = 0;
  while (stacks.PopCommandIFP(call, priority))
  {
    call->VirtualEvalNow(nullptr);
    order.push_back({TakeLog_().at(0), priority});
  }
  // Lower numbers are more urgent, so stack 3 empties before 5. Priority 200 and the undefined
  // priority both end on stack 7 and report 7. Within a stack the newest push pops first, giving
  // undefined, then p200, then p7.
  const std::vector<std::pair<std::string, uint32_t>> expected = {{"p3", 3}, {"p5", 5}, {"undefined", 7}, {"p200", 7}, {"p7", 7}};
  EXPECT_EQ(order, expected);
  // After the final failed pop, the priority out-parameter reads 0.
  EXPECT_EQ(priority, 0u);
  EXPECT_TRUE(stacks.empty());
}

TEST_F(SCBSTest, ParallelBufferCountsEachCommandSequentialBufferCountsOne)
{
  TPrioritizedMultiThreadedLIFOForSCBS stacks;
  PSoftwareCommandBuffer parallel(new TSoftwareCommandBuffer(TSoftwareCommandBuffer::PARALLEL_EXEC));
  for (const char* name : {"a", "b", "c"})
    parallel->PushCommand(LogCall_(name));
  // A parallel buffer is split into one entry per command, so there are three pops.
  stacks.PushCommandBuffer(*parallel, TSCBSPriority{4});
  EXPECT_EQ(Remaining_(stacks), 3u);

  PSoftwareCommandBuffer sequential(new TSoftwareCommandBuffer(TSoftwareCommandBuffer::SEQUENTIAL_EXEC));
  for (const char* name : {"a", "b", "c"})
    sequential->PushCommand(LogCall_(name));
  stacks.PushCommandBuffer(*sequential, TSCBSPriority{4});
  scopedptr<TAbstractDeferredCall> first;
  uint32_t priority = 0;
  // A sequential buffer is held as one entry: one pop succeeds, and a second pop either fails or
  // yields no call.
  ASSERT_TRUE(stacks.PopCommandIFP(first, priority));
  EXPECT_FALSE(stacks.PopCommandIFP(first, priority) && first);
}

TEST_F(SCBSTest, EvalOneCommandHelpsOnlyUpToItsPriority)
{
  TQueueOnlyEvaluator_ evaluator;
  scopedptr<TAbstractDeferredCall> call(LogCall_("p5"));
  evaluator._PushSingleCommand(call, TSCBSPriority{5});
  // At level 2 the helper takes nothing from stack 5, reports empty and leaves the log untouched.
  // At level 5 it runs the call and returns false. At level 7 it finds the stacks empty again.
  EXPECT_TRUE(evaluator.EvalOneCommand_ReturnIfEmpty(2));
  EXPECT_TRUE(TakeLog_().empty());
  EXPECT_FALSE(evaluator.EvalOneCommand_ReturnIfEmpty(5));
  EXPECT_EQ(TakeLog_(), std::vector<std::string>{"p5"});
  EXPECT_TRUE(evaluator.EvalOneCommand_ReturnIfEmpty(7));
  // The test thread is not one of the evaluator's workers, so it has no index.
  EXPECT_EQ(evaluator.IndexFromThreadId(GetCurrentThreadIdFromTls()), 0xFFFFFFFFu);
}

TEST_F(SCBSTest, MainThreadEvalListRunsNewestFirstWithEachChain)
{
  TQueueOnlyEvaluator_ evaluator;
  scopedptr<TAbstractDeferredCall> first(LogCall_("first"));
  first->FOnAfterEval.reset(LogCall_("after first"));
  scopedptr<TAbstractDeferredCall> second(LogCall_("second"));
  // The list runs newest first, and a call's FOnAfterEval runs right after it: second, first,
  // after first. A second run finds the list empty.
  evaluator.PushInMainThreadEvalList(first);
  evaluator.PushInMainThreadEvalList(second);
  evaluator.EvalMainThreadEvalList();
  EXPECT_EQ(TakeLog_(), (std::vector<std::string>{"second", "first", "after first"}));
  evaluator.EvalMainThreadEvalList();
  EXPECT_TRUE(TakeLog_().empty());
  EXPECT_TRUE(evaluator.FCommands.empty());
}

TEST_F(SCBSTest, ForcedImmediateEvaluatorRunsBeforeThePushReturns)
{
  TSoftwareCommandBufferEvaluator evaluator("IMM", true, 8, KovThreadPriority::Normal);
  // A forced immediate evaluator starts no workers even when 8 are asked for, and a push has
  // already run on the calling thread when it returns.
  EXPECT_EQ(evaluator.WorkerCount(), 0u);
  scopedptr<TAbstractDeferredCall> call(LogCall_("now"));
  call->FOnAfterEval.reset(LogCall_("then"));
  evaluator._PushSingleCommand(call, TSCBSPriority{4});
  EXPECT_EQ(TakeLog_(), (std::vector<std::string>{"now", "then"}));
  PSoftwareCommandBuffer buffer(new TSoftwareCommandBuffer(TSoftwareCommandBuffer::PARALLEL_EXEC));
  for (const char* name : {"a", "b"})
    buffer->PushCommand(LogCall_(name));
  // The log shows the parallel commands in push order, a then b.
  evaluator.PushCommandBufferWaitForCompletion(buffer, TSCBSPriority{4});
  EXPECT_EQ(TakeLog_(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(SCBSTest, SequentialBufferRunsInOrderOnOneWorker)
{
  TSoftwareCommandBufferEvaluator evaluator("SEQ", false, 3, KovThreadPriority::Normal);
  // Each worker's thread id maps back to its own index.
  for (uint32_t i = 0; i < evaluator.WorkerCount(); ++i)
    EXPECT_EQ(evaluator.IndexFromThreadId(evaluator.FThreads[i]->ThreadId()), i);
  PSoftwareCommandBuffer buffer(new TSoftwareCommandBuffer(TSoftwareCommandBuffer::SEQUENTIAL_EXEC));
  for (const char* name : {"1", "2", "3", "4", "5"})
    buffer->PushCommand(LogCall_(name));
  evaluator.PushCommandBufferWaitForCompletion(buffer, TSCBSPriority{4});
  std::set<TThreadId> threads;
  {
    // Thread ids are copied before TakeLog_ clears them.
    std::lock_guard<std::mutex> lock(sLogMutex_);
    threads.insert(sThreads_.begin(), sThreads_.end());
  }
  EXPECT_EQ(TakeLog_(), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  // All five commands ran in order on a single thread.
  EXPECT_EQ(threads.size(), 1u);
}

TEST_F(SCBSTest, ParallelBufferWakesAsManyWorkers)
{
  TSoftwareCommandBufferEvaluator evaluator("PAR", false, 3, KovThreadPriority::Normal);
  std::atomic<int> arrived{0};
  std::atomic<bool> gate{false};
  struct TMeet
  {
    static void Run(std::atomic<int>* parArrived, std::atomic<bool>* parGate)
    {
      parArrived->fetch_add(1);
      WaitFor_(parGate);
    }
  };
  PSoftwareCommandBuffer buffer(new TSoftwareCommandBuffer(TSoftwareCommandBuffer::PARALLEL_EXEC));
  for (int i = 0; i < 3; ++i)
    buffer->PushCommand(MakeDeferredFunctionCall("", &TMeet::Run, &arrived, &gate));
  // The push blocks until the buffer completes, which cannot happen before the gate opens. It
  // therefore runs on its own thread while this one waits for the arrivals.
  std::thread waiter([&] { evaluator.PushCommandBufferWaitForCompletion(buffer, TSCBSPriority{4}); });
  // Three commands that each wait for the others can only all arrive on three workers.
  while (arrived.load() < 3)
    sched_yield();
  Open_(gate);
  waiter.join();
  EXPECT_EQ(arrived.load(), 3);
}

TEST_F(SCBSTest, ShutDownWithIdleWorkersRunsNothingFurther)
{
  // Repeated so that destruction overlaps worker start-up in several rounds.
  for (int round = 0; round < 5; ++round)
  {
    // Destroyed at once: some workers may not have reached their loop yet.
    TSoftwareCommandBufferEvaluator evaluator("IDLE", false, 4, KovThreadPriority::Normal);
  }
  // A fresh evaluator created afterwards still runs a command to completion.
  TSoftwareCommandBufferEvaluator evaluator("IDLE", false, 4, KovThreadPriority::Normal);
  std::atomic<int> counter{0};
  scopedptr<TAbstractDeferredCall> call(MakeDeferredFunctionCall("", &Increment_, &counter));
  evaluator.PushSingleCommandWaitForCompletion(call, TSCBSPriority{4});
  EXPECT_EQ(counter.load(), 1);
}

TEST_F(SCBSTest, ShutDownWithBusyWorkersDropsWhatIsStillQueued)
{
  std::atomic<int> started{0}, ran{0};
  std::atomic<bool> gate{false};
  struct TBusy
  {
    static void Run(std::atomic<int>* parStarted, std::atomic<bool>* parGate)
    {
      parStarted->fetch_add(1);
      WaitFor_(parGate);
    }
  };
  std::thread releaser;
  {
    TSoftwareCommandBufferEvaluator evaluator("BUSY", false, 2, KovThreadPriority::Normal);
    // Creates a write port paired with a single-use completion port. Pushing through it leaves
    // work queued on this evaluator when the scope ends.
    refptr<TSoftwareCommandBufferWritePort> port = TSoftwareCommandBufferWritePort::CreateWithSingleUseAutoSuicideCompletionPort(
      &evaluator, GetCurrentThreadIdFromTls(), "busy", false, {30000}, SCBS_BASELINE_PRIORITY, nullptr);
    for (int i = 0; i < 2; ++i)
      port->PushSingleCommand(MakeDeferredFunctionCall("", &TBusy::Run, &started, &gate), TSCBSPriority{4});
    // Both workers are now blocked in TBusy::Run, so the 20 priority-0 increments pushed next stay
    // queued.
    while (started.load() < 2)
      sched_yield();
    for (int i = 0; i < 20; ++i)
      port->PushSingleCommand(MakeDeferredFunctionCall("", &Increment_, &ran), TSCBSPriority{0});
    // With the write port released, destroying the evaluator at the end of the scope asks for
    // termination while both workers are still held on the gate.
    port = nullptr;
    // The gate opens only once FTerminationAsked is set, so the workers return to a system that
    // has already been asked to stop.
    releaser = std::thread([&] {
      while (evaluator.FTerminationAsked.load() == false)
        sched_yield();
      Open_(gate);
    });
  }
  releaser.join();
  // None of the queued increments ran, so shutdown dropped them.
  EXPECT_EQ(ran.load(), 0);
}

TEST_F(SCBSTest, EqualPathsAndCountersGiveEqualRandomSequences)
{
  // Builds a call with the given invoke path and enters it on this thread's call stack with the
  // given invoke id. It then draws eight values from the deterministic random source that entry
  // provides.
  auto sequence = [](std::vector<uint32_t> path, uint32_t invokeId) {
    scopedptr<TAbstractDeferredCall> call(LogCall_("r"));
    for (uint32_t v : path)
      call->FInvokePath.FData.push_back(v);
    TSCBSCallStackEntry entry(GetThreadLocalSoftwareCommandBufferSystemData(), call.get());
    entry.FInvokeId = invokeId;
    std::vector<uint32_t> values;
    for (int i = 0; i < 8; ++i)
      values.push_back(entry.ThreadLocalDeterministicRandom().RandU32());
    return values;
  };
  // The same path and id give the same values. Changing the last path element or the invoke id
  // changes them.
  EXPECT_EQ(sequence({3, 1}, 2), sequence({3, 1}, 2));
  EXPECT_NE(sequence({3, 1}, 2), sequence({3, 0}, 2));
  EXPECT_NE(sequence({3, 1}, 2), sequence({3, 1}, 3));
  TDeterministicSCBSInvokePath zero;
  // An empty path hashes to 5381.
  EXPECT_EQ(InvokePathHash(zero), 5381u);
}

// Ports

TEST_F(SCBSTest, UndefinedPriorityLandsOnThePortsStack)
{
  TQueueOnlyEvaluator_ evaluator;
  TSoftwareCommandBufferCompletionPort port(&evaluator, GetCurrentThreadIdFromTls(), "p2", {30000},
                                            TSoftwareCommandBufferCompletionPort::WORK_WHILE_WAITING,
                                            TSoftwareCommandBufferCompletionPort::DONT_REQUIRE_DETERMINISM, nullptr);
  // The port's priority, 2, becomes the stack used for commands pushed with
  // SCBS_UNDEFINED_PRIORITY.
  refptr<TSoftwareCommandBufferWritePort> writePort = port.IssueNewWritePort(TSCBSPriority{2});
  EXPECT_EQ(port.State(), 11u);
  writePort->PushSingleCommand(LogCall_("a"), SCBS_UNDEFINED_PRIORITY);
  EXPECT_FALSE(evaluator.FCommands.FPerPriorityLIFO[2].empty());
  // Critical path: priority 1, so the owner no longer helps with stack 2.
  port.SetPriority(TSCBSPriority{1});
  writePort->PushSingleCommand(LogCall_("b"), SCBS_UNDEFINED_PRIORITY);
  EXPECT_FALSE(evaluator.FCommands.FPerPriorityLIFO[1].empty());
  writePort = nullptr;
  // With the write port gone, two commands are still queued, so the pending bit stays set.
  EXPECT_NE(port.State() & TSoftwareCommandBufferCompletionPort::MASK_COMMANDS_PENDING, 0u);
  // At level 1 the first call runs b and returns false. The next finds stack 1 empty and returns
  // true without touching stack 2. Level 2 then runs a.
  EXPECT_FALSE(evaluator.EvalOneCommand_ReturnIfEmpty(1));
  EXPECT_TRUE(evaluator.EvalOneCommand_ReturnIfEmpty(1));
  EXPECT_FALSE(evaluator.EvalOneCommand_ReturnIfEmpty(2));
  EXPECT_EQ(TakeLog_(), (std::vector<std::string>{"b", "a"}));
  // Both commands have run, so the pending bit is clear.
  EXPECT_EQ(port.State() & TSoftwareCommandBufferCompletionPort::MASK_COMMANDS_PENDING, 0u);
}

TEST_F(SCBSTest, WaitOnAGroupAlreadyCompleteReturnsAndRunsTheAfterList)
{
  TSoftwareCommandBufferEvaluator evaluator("DONE", false, 2, KovThreadPriority::Normal);
  TSoftwareCommandBufferCompletionPort port(&evaluator, GetCurrentThreadIdFromTls(), "done", {30000},
                                            TSoftwareCommandBufferCompletionPort::DONT_WORK_WHILE_WAITING,
                                            TSoftwareCommandBufferCompletionPort::DONT_REQUIRE_DETERMINISM, nullptr);
  std::atomic<int> counter{0};
  refptr<TSoftwareCommandBufferWritePort> writePort = port.IssueNewWritePort(SCBS_BASELINE_PRIORITY);
  writePort->PushSingleCommand(MakeDeferredFunctionCall("", &Increment_, &counter), SCBS_UNDEFINED_PRIORITY);
  for (const char* name : {"after1", "after2"})
  {
    scopedptr<TAbstractDeferredCall> after(LogCall_(name));
    writePort->PushSingleCommandToOwnerThreadAfterWaitForCompletion(after);
  }
  writePort = nullptr;
  // Waits for the increment to run, so WaitForCompletion finds the group already complete.
  while ((port.State() & TSoftwareCommandBufferCompletionPort::MASK_COMMANDS_PENDING) != 0)
    sched_yield();
  // Even so, the wait runs the after-list on this thread in push order, and it leaves the state at
  // 0.
  port.WaitForCompletion(false);
  EXPECT_EQ(counter.load(), 1);
  EXPECT_EQ(TakeLog_(), (std::vector<std::string>{"after1", "after2"}));
  EXPECT_EQ(port.State(), 0u);
}

TEST_F(SCBSTest, DeterministicAfterListRunsInPathOrder)
{
  TQueueOnlyEvaluator_ evaluator;
  TSoftwareCommandBufferCompletionPort port(&evaluator, GetCurrentThreadIdFromTls(), "det", {30000},
                                            TSoftwareCommandBufferCompletionPort::WORK_WHILE_WAITING,
                                            TSoftwareCommandBufferCompletionPort::REQUIRE_DETERMINISM, nullptr);
  refptr<TSoftwareCommandBufferWritePort> writePort = port.IssueNewWritePort(SCBS_BASELINE_PRIORITY);
  // The after-list calls are pushed out of order. With determinism required they run sorted by
  // path: [0] first, then its extension [0,2], then [1].
  const std::vector<std::vector<uint32_t>> paths = {{1}, {0, 2}, {0}};
  const char* names[] = {"[1]", "[0,2]", "[0]"};
  for (size_t i = 0; i < paths.size(); ++i)
  {
    scopedptr<TAbstractDeferredCall> after(LogCall_(names[i]));
    for (uint32_t v : paths[i])
      after->FInvokePath.FData.push_back(v);
    writePort->PushSingleCommandToOwnerThreadAfterWaitForCompletion(after);
  }
  writePort = nullptr;
  port.WaitForCompletion(false);
  EXPECT_EQ(TakeLog_(), (std::vector<std::string>{"[0]", "[0,2]", "[1]"}));
}

namespace
{
  // Pushes two calls through the current (deterministic) write port and records their paths.
  std::vector<std::vector<uint32_t>> sPaths_;
  void PushTwoChildren_()
  {
    for (int i = 0; i < 2; ++i)
    {
      scopedptr<TAbstractDeferredCall> child(LogCall_("child"));
      TSoftwareCommandBufferWritePort::CurrentWritePort()->PushSingleCommand(child, SCBS_UNDEFINED_PRIORITY);
    }
  }
  // Records its own path when evaluated, then pushes two children through the current write port.
  struct TRecordPath_ : TAbstractDeferredCall
  {
    void VirtualEvalNow(TSoftwareCommandBufferEvaluator*) override
    {
      sPaths_.push_back(std::vector<uint32_t>(FInvokePath.FData.begin(), FInvokePath.FData.end()));
      PushTwoChildren_();
    }
  };
}

TEST_F(SCBSTest, PathsOfCallsPushedDuringOneEvaluationExtendTheParent)
{
  TSoftwareCommandBufferEvaluator evaluator("IMM", true, 0, KovThreadPriority::Normal);
  TSoftwareCommandBufferCompletionPort port(&evaluator, GetCurrentThreadIdFromTls(), "det", {30000},
                                            TSoftwareCommandBufferCompletionPort::DONT_WORK_WHILE_WAITING,
                                            TSoftwareCommandBufferCompletionPort::REQUIRE_DETERMINISM, nullptr);
  refptr<TSoftwareCommandBufferWritePort> writePort = port.IssueNewWritePort(SCBS_BASELINE_PRIORITY);
  scopedptr<TAbstractDeferredCall> parent(new TRecordPath_);
  parent->FInvokePath.FData.push_back(3);
  scopedptr<TAbstractDeferredCall> childA(new TRecordPath_), childB(new TRecordPath_);
  {
    // While the parent is on this thread's call stack, each new path is the parent's path plus a
    // running child index: childA gets {3,0} and childB gets {3,1}. The repeated call leaves
    // childB at {3,1}.
    TSCBSCallStackEntry entry(GetThreadLocalSoftwareCommandBufferSystemData(), parent.get());
    childA->GenerateInvokePathIFN();
    childB->GenerateInvokePathIFN();
    childB->GenerateInvokePathIFN();
  }
  EXPECT_EQ(std::vector<uint32_t>(childA->FInvokePath.FData.begin(), childA->FInvokePath.FData.end()), (std::vector<uint32_t>{3, 0}));
  EXPECT_EQ(std::vector<uint32_t>(childB->FInvokePath.FData.begin(), childB->FInvokePath.FData.end()), (std::vector<uint32_t>{3, 1}));
  // The predicate is true when the second call's path sorts before the first's: [3,0] before
  // [3,1], and the prefix [3] before [3,0]. Equal paths give false.
  EXPECT_TRUE(InvokePathPredicate(childB.get(), childA.get()));
  EXPECT_TRUE(InvokePathPredicate(childA.get(), parent.get()));
  EXPECT_FALSE(InvokePathPredicate(parent.get(), parent.get()));
  writePort = nullptr;
}

TEST_F(SCBSTest, NextPhaseStartsAfterTheCurrentOneAndCompletionRunsLast)
{
  TSoftwareCommandBufferEvaluator evaluator("PHASE", false, 2, KovThreadPriority::Normal);
  std::atomic<bool> gate{false};
  scopedptr<TAbstractDeferredCall> onCompletion(LogCall_("completion"));
  refptr<TSoftwareCommandBufferWritePort> writePort = TSoftwareCommandBufferWritePort::CreateWithSingleUseAutoSuicideCompletionPort(
    &evaluator, GetCurrentThreadIdFromTls(), "phases", onCompletion, false, {30000}, SCBS_BASELINE_PRIORITY, nullptr);
  struct TSlow
  {
    static void Run(std::atomic<bool>* parGate)
    {
      WaitFor_(parGate);
      Log_("phase1");
    }
  };
  // Phase 1 blocks on the gate, and phase2 is queued to start only after the current phase is
  // done.
  writePort->PushSingleCommand(MakeDeferredFunctionCall("", &TSlow::Run, &gate), SCBS_UNDEFINED_PRIORITY);
  scopedptr<TAbstractDeferredCall> next(LogCall_("phase2"));
  writePort->PushSingleCommandToRunOnNextPhase(next);
  TSoftwareCommandBufferCompletionPort* port = writePort->FCompletionPort.get();
  // Takes its own reference on the completion port paired with the write port, held for the rest
  // of the test.
  refptr<TSoftwareCommandBufferCompletionPort> keep(port);
  Open_(gate);
  // Releases the write port and blocks until both phases have finished.
  TSoftwareCommandBufferWritePort::ReleaseAndWaitForCompletion(writePort);
  // The command on completion is queued by the completion itself, so it may still be on its way.
  for (int i = 0; i < 5000; ++i)
  {
    {
      std::lock_guard<std::mutex> lock(sLogMutex_);
      if (sLog_.size() == 3)
        break;
    }
    usleep(1000);
  }
  EXPECT_EQ(TakeLog_(), (std::vector<std::string>{"phase1", "phase2", "completion"}));
}

TEST_F(SCBSTest, ParallelBufferInsideAGroupRunsTheSuccessorAfterItsCommands)
{
  TSoftwareCommandBufferEvaluator evaluator("FORK", false, 3, KovThreadPriority::Normal);
  PSoftwareCommandBuffer parallel(new TSoftwareCommandBuffer(TSoftwareCommandBuffer::PARALLEL_EXEC));
  for (int i = 0; i < 3; ++i)
    parallel->PushCommand(LogCall_("fork"));
  PSoftwareCommandBuffer sequence(new TSoftwareCommandBuffer(TSoftwareCommandBuffer::SEQUENTIAL_EXEC));
  sequence->PushCommand(LogCall_("before"));
  // The parallel buffer nests as one step of the sequence, so all three forks run after before and
  // ahead of join.
  sequence->PushCommandBuffer(parallel);
  sequence->PushCommand(LogCall_("join"));
  evaluator.PushCommandBufferWaitForCompletion(sequence, TSCBSPriority{4});
  EXPECT_EQ(TakeLog_(), (std::vector<std::string>{"before", "fork", "fork", "fork", "join"}));
}

TEST_F(SCBSTest, EagerChunkSplitsTheHintOverTheCommands)
{
  // The chunk for a hint and a command count: 10 over 4 gives 2, and the result never drops below
  // 1, even for 1 over 3 or 0 over 0.
  EXPECT_EQ(TSoftwareCommandBufferCompletionPort::OwnerThreadEagerChunk(10, 4), 2u);
  EXPECT_EQ(TSoftwareCommandBufferCompletionPort::OwnerThreadEagerChunk(1, 3), 1u);
  EXPECT_EQ(TSoftwareCommandBufferCompletionPort::OwnerThreadEagerChunk(0, 0), 1u);
}

TEST_F(SCBSTest, OwnerRunsWorkSentToItWhileItWaits)
{
  TSoftwareCommandBufferEvaluator evaluator("OWNER", false, 2, KovThreadPriority::Normal);
  const TThreadId owner = GetCurrentThreadIdFromTls();
  struct TSendToOwner
  {
    static void Run(int parCount)
    {
      PSoftwareCommandBuffer buffer(new TSoftwareCommandBuffer(TSoftwareCommandBuffer::PARALLEL_EXEC));
      for (int i = 0; i < parCount; ++i)
        buffer->PushCommand(LogCall_("owner"));
      // Sends four commands from a worker to the owner, with an eager hint of 10.
      TSoftwareCommandBufferWritePort::CurrentWritePort()->PushCommandBufferToOwnerThreadEagerEval(buffer, 10);
    }
  };
  scopedptr<TAbstractDeferredCall> call(MakeDeferredFunctionCall("", &TSendToOwner::Run, 4));
  // The owner blocks here and runs the work sent to it while it waits. Each log entry carries its
  // thread id, which shows this.
  evaluator.PushSingleCommandWaitForCompletion(call, TSCBSPriority{4});
  std::set<TThreadId> threads;
  {
    std::lock_guard<std::mutex> lock(sLogMutex_);
    threads.insert(sThreads_.begin(), sThreads_.end());
  }
  EXPECT_EQ(TakeLog_().size(), 4u);
  EXPECT_EQ(threads, std::set<TThreadId>{owner});
}

namespace
{
  // Aborts the program, naming the stuck pass, when a loop makes no progress for a
  // while: a lost wake-up leaves the owner blocked for good, and the test should
  // say so at once instead of at the test run's time limit.
  class TStallWatchdog_
  {
  public:
    // FThread is declared last, so it starts only after the other members are initialized. This
    // matters because Watch_ uses FMutex, FPass and FDone at once.
    TStallWatchdog_(const char* parWhat, int parStallSeconds) : FWhat(parWhat), FStallSeconds(parStallSeconds), FThread([this] { Watch_(); }) {}
    // FDone is set under FMutex so the watcher cannot miss it between its predicate check and its
    // wait. The watcher is then woken and joined.
    ~TStallWatchdog_()
    {
      {
        std::lock_guard<std::mutex> lock(FMutex);
        FDone = true;
      }
      FWake.notify_all();
      FThread.join();
    }
    void Progress(int parPass) { FPass.store(parPass); }

  private:
    // Checks every 200 ms. A new pass number restarts the clock, and the same pass seen for more
    // than FStallSeconds aborts the run. The message is flushed first so it is not lost.
    void Watch_()
    {
      std::unique_lock<std::mutex> lock(FMutex);
      int seen = FPass.load();
      auto since = std::chrono::steady_clock::now();
      while (!FWake.wait_for(lock, std::chrono::milliseconds(200), [this] { return FDone; }))
      {
        const int pass = FPass.load();
        const auto now = std::chrono::steady_clock::now();
        if (pass != seen)
        {
          seen = pass;
          since = now;
        }
        else if (now - since > std::chrono::seconds(FStallSeconds))
        {
          std::fprintf(stderr, "%s: pass %d still running after %d s, the owner missed its wake-up\n", FWhat, pass, FStallSeconds);
          std::fflush(stderr);
          std::abort();
        }
      }
    }

    const char* FWhat;
    const int FStallSeconds;
    std::atomic<int> FPass{0};
    std::mutex FMutex;
    std::condition_variable FWake;
    bool FDone = false;
    std::thread FThread;
  };

  // Busy-waits on the steady clock for the given number of microseconds.
  void SpinMicroseconds_(uint32_t parMicroseconds)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(parMicroseconds);
    while (std::chrono::steady_clock::now() < end)
    {
    }
  }

  struct TOwnerCase_
  {
    uint32_t FCount, FHint, FOwnerMicroseconds;
  };

  struct TSendToOwner_
  {
    static void OwnerWork(uint32_t parMicroseconds)
    {
      SpinMicroseconds_(parMicroseconds);
      Log_("owner");
    }
    // Spins a little after the push, so that over the passes the group completes at
    // every point of the owner's wake-up and of its run of the work.
    static void Run(const TOwnerCase_* parCase, uint32_t parAfterMicroseconds)
    {
      PSoftwareCommandBuffer buffer(new TSoftwareCommandBuffer(TSoftwareCommandBuffer::PARALLEL_EXEC));
      for (uint32_t i = 0; i < parCase->FCount; ++i)
        buffer->PushCommand(MakeDeferredFunctionCall("", &OwnerWork, parCase->FOwnerMicroseconds));
      TSoftwareCommandBufferWritePort::CurrentWritePort()->PushCommandBufferToOwnerThreadEagerEval(buffer, parCase->FHint);
      SpinMicroseconds_(parAfterMicroseconds);
    }
  };
}

// The group can complete while the owner wakes up, while it runs the work a
// wake-up brought it, or between two pushes below the chunk: whenever it does,
// the owner's wait must end.
TEST_F(SCBSTest, OwnerWaitEndsThroughThousandsOfGroupsSendingItWork)
{
  TSoftwareCommandBufferEvaluator evaluator("OWNERLOOP", false, 2, KovThreadPriority::Normal);
  // Commands sent, hint, microseconds each takes on the owner.
  const TOwnerCase_ cases[] = {{1, 1, 0}, {4, 10, 10}, {2, 1, 10}, {3, 100, 0}};
  const int passes = 20000;
  TStallWatchdog_ watchdog("OwnerWaitEndsThroughThousandsOfGroupsSendingItWork", 20);
  size_t expected = 0;
  for (int pass = 0; pass < passes; ++pass)
  {
    watchdog.Progress(pass);
    // Cases cycle with the pass, and the after-spin runs from 0 to 96 µs. For example, pass 5 uses
    // {4, 10, 10} and spins 5 µs.
    const TOwnerCase_& c = cases[pass % std::size(cases)];
    scopedptr<TAbstractDeferredCall> call(MakeDeferredFunctionCall("", &TSendToOwner_::Run, &c, uint32_t(pass % 97)));
    evaluator.PushSingleCommandWaitForCompletion(call, TSCBSPriority{4});
    expected += c.FCount;
  }
  std::lock_guard<std::mutex> lock(sLogMutex_);
  // Every sent command ran once, and all of them ran on this owner thread.
  EXPECT_EQ(sLog_.size(), expected);
  EXPECT_EQ(std::set<TThreadId>(sThreads_.begin(), sThreads_.end()), std::set<TThreadId>{GetCurrentThreadIdFromTls()});
}

// One command below the chunk, sent while the owner sleeps, by a command that
// cannot finish before the owner ran it.
TEST_F(SCBSTest, WorkSentBelowTheChunkWakesASleepingOwner)
{
  TSoftwareCommandBufferEvaluator evaluator("OWNERWAKE", false, 2, KovThreadPriority::Normal);
  std::atomic<bool> ran{false};
  std::atomic<bool> waitedInVain{false};
  struct TSendAndAwait
  {
    static void MarkRan(std::atomic<bool>* parRan) { parRan->store(true); }
    static void Run(std::atomic<bool>* parRan, std::atomic<bool>* parWaitedInVain)
    {
      TSoftwareCommandBufferWritePort* writePort = TSoftwareCommandBufferWritePort::CurrentWritePort();
      TSoftwareCommandBufferCompletionPort* port = writePort->FCompletionPort.get();
      // Waits until the owner is in its waiting mode, then sleeps 20 ms more so the owner is
      // asleep when the work arrives.
      while ((port->State() & TSoftwareCommandBufferCompletionPort::MASK_WAITING_MODE_ENABLED) == 0)
        usleep(1000);
      usleep(20000);
      scopedptr<TAbstractDeferredCall> mark(MakeDeferredFunctionCall("", &MarkRan, parRan));
      // The single command goes to the owner below the chunk. This command then waits up to about
      // 10 s for it, so the group cannot complete and wake the owner on its own: only the push can
      // wake it.
      writePort->PushSingleCommandToOwnerThreadEagerEval(mark, 10);
      for (int i = 0; i < 10000 && !parRan->load(); ++i)
        usleep(1000);
      // Set when the owner never ran the command during that wait.
      parWaitedInVain->store(!parRan->load());
    }
  };
  scopedptr<TAbstractDeferredCall> call(MakeDeferredFunctionCall("", &TSendAndAwait::Run, &ran, &waitedInVain));
  evaluator.PushSingleCommandWaitForCompletion(call, TSCBSPriority{4});
  EXPECT_FALSE(waitedInVain.load());
  EXPECT_TRUE(ran.load());
}

TEST_F(SCBSTest, AutoSuicidePortIsFreedByItsCompletion)
{
  TSoftwareCommandBufferEvaluator evaluator("FREE", false, 2, KovThreadPriority::Normal);
  // Counts the live completion ports in their pool: creating the pair adds one, and the port's own
  // completion must bring the count back.
  auto* pool = TPoolAllocation<TSoftwareCommandBufferCompletionPort>::Instance();
  const uint32_t before = pool->InstanceCount();
  std::atomic<int> counter{0};
  refptr<TSoftwareCommandBufferWritePort> writePort = TSoftwareCommandBufferWritePort::CreateWithSingleUseAutoSuicideCompletionPort(
    &evaluator, GetCurrentThreadIdFromTls(), "free", false, {30000}, SCBS_BASELINE_PRIORITY, nullptr);
  EXPECT_EQ(pool->InstanceCount(), before + 1);
  writePort->PushSingleCommand(MakeDeferredFunctionCall("", &Increment_, &counter), SCBS_UNDEFINED_PRIORITY);
  writePort = nullptr;
  // Polls for up to about 5 s, because the port is freed by its completion after the release
  // rather than by the release itself.
  for (int i = 0; i < 5000 && pool->InstanceCount() != before; ++i)
    usleep(1000);
  EXPECT_EQ(pool->InstanceCount(), before);
  EXPECT_EQ(counter.load(), 1);
}
