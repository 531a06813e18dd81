#include <gtest/gtest.h>

#include <atomic>
#include <thread>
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

  constexpr int THREADS = 8;
  constexpr int ROUNDS = 60;
  constexpr int FAN_OUT = 6;

  // A leaf counts itself; a node pushes FAN_OUT leaves through the current write port.
  void Leaf_(std::atomic<int>* parCounter) { parCounter->fetch_add(1); }
  void Node_(std::atomic<int>* parCounter)
  {
    PSoftwareCommandBuffer children(new TSoftwareCommandBuffer(TSoftwareCommandBuffer::PARALLEL_EXEC));
    for (int i = 0; i < FAN_OUT; ++i)
      children->PushCommand(MakeDeferredFunctionCall("", &Leaf_, parCounter));
    TSoftwareCommandBufferWritePort::CurrentWritePort()->PushCommandBuffer(children, SCBS_UNDEFINED_PRIORITY);
  }

  // Work a group sends back to the thread that waits on it.
  struct TOwnerTally_
  {
    TThreadId FOwner;
    std::atomic<int> FRan{0};
    std::atomic<int> FElsewhere{0};
  };
  void OnOwner_(TOwnerTally_* parTally)
  {
    if (GetCurrentThreadIdFromTls() != parTally->FOwner)
      parTally->FElsewhere.fetch_add(1);
    parTally->FRan.fetch_add(1);
  }
  void SendToOwner_(TOwnerTally_* parTally, uint32_t parHint)
  {
    PSoftwareCommandBuffer work(new TSoftwareCommandBuffer(TSoftwareCommandBuffer::PARALLEL_EXEC));
    for (int i = 0; i < FAN_OUT / 2; ++i)
      work->PushCommand(MakeDeferredFunctionCall("", &OnOwner_, parTally));
    TSoftwareCommandBufferWritePort::CurrentWritePort()->PushCommandBufferToOwnerThreadEagerEval(work, parHint);
  }
}

// Eight threads wait on their own groups while the workers run every group's
// commands and the commands those push: each wait returns with its whole tree done.
TEST(SoftwareCommandBufferPortsStressTest, NestedGroupsFromEightThreadsCompleteWhole)
{
  TSoftwareCommandBufferEvaluator evaluator("STRESS", false, 4, KovThreadPriority::Normal);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < ROUNDS; ++round)
      {
        std::atomic<int> counter{0};
        PSoftwareCommandBuffer buffer(
          new TSoftwareCommandBuffer(round % 2 == 0 ? TSoftwareCommandBuffer::PARALLEL_EXEC : TSoftwareCommandBuffer::SEQUENTIAL_EXEC));
        for (int i = 0; i < FAN_OUT; ++i)
          buffer->PushCommand(MakeDeferredFunctionCall("", &Node_, &counter));
        evaluator.PushCommandBufferWaitForCompletion(buffer, TSCBSPriority{uint32_t((t + round) % 8)});
        if (counter.load() != FAN_OUT * FAN_OUT)
          failures.fetch_add(1);
      }
    });
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
}

// Eight owners whose groups send them work, with chunks from one command to more
// than are sent, while they also help the workers: every wait ends, and all the
// work sent to an owner ran on it.
TEST(SoftwareCommandBufferPortsStressTest, OwnersRunAllTheWorkTheirGroupsSendThem)
{
  TSoftwareCommandBufferEvaluator evaluator("OWNERS", false, 4, KovThreadPriority::Normal);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < ROUNDS; ++round)
      {
        TOwnerTally_ tally;
        tally.FOwner = GetCurrentThreadIdFromTls();
        PSoftwareCommandBuffer buffer(new TSoftwareCommandBuffer(TSoftwareCommandBuffer::PARALLEL_EXEC));
        for (int i = 0; i < FAN_OUT; ++i)
          buffer->PushCommand(MakeDeferredFunctionCall("", &SendToOwner_, &tally, uint32_t(1 + round % 12)));
        evaluator.PushCommandBufferWaitForCompletion(buffer, SCBS_BASELINE_PRIORITY);
        if (tally.FRan.load() != FAN_OUT * (FAN_OUT / 2) || tally.FElsewhere.load() != 0)
          failures.fetch_add(1);
      }
    });
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
}

// Auto-suicide ports released and waited on from eight threads, with a command on
// completion and a next phase: every port is freed, every phase runs.
TEST(SoftwareCommandBufferPortsStressTest, AutoSuicidePortsWithPhasesFromEightThreads)
{
  std::atomic<int> counter{0};
  {
    TSoftwareCommandBufferEvaluator evaluator("PHASES", false, 4, KovThreadPriority::Normal);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
      threads.emplace_back([&] {
        for (int round = 0; round < ROUNDS; ++round)
        {
          scopedptr<TAbstractDeferredCall> onCompletion(MakeDeferredFunctionCall("", &Leaf_, &counter));
          refptr<TSoftwareCommandBufferWritePort> writePort = TSoftwareCommandBufferWritePort::CreateWithSingleUseAutoSuicideCompletionPort(
            &evaluator, GetCurrentThreadIdFromTls(), "stress", onCompletion, false, {30000}, SCBS_BASELINE_PRIORITY, nullptr);
          for (int i = 0; i < FAN_OUT; ++i)
            writePort->PushSingleCommand(MakeDeferredFunctionCall("", &Node_, &counter), SCBS_UNDEFINED_PRIORITY);
          scopedptr<TAbstractDeferredCall> next(MakeDeferredFunctionCall("", &Node_, &counter));
          writePort->PushSingleCommandToRunOnNextPhase(next);
          TSoftwareCommandBufferWritePort::ReleaseAndWaitForCompletion(writePort);
        }
      });
    for (std::thread& t : threads)
      t.join();
    // The commands on completion are queued by the completions; the shut-down below
    // drops any still queued, so wait for them first.
    const int expected = THREADS * ROUNDS * ((FAN_OUT + 1) * FAN_OUT + 1);
    for (int i = 0; i < 10000 && counter.load() != expected; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(counter.load(), expected);
  }
}

// Evaluators built and destroyed while other threads wait on groups of another one.
TEST(SoftwareCommandBufferPortsStressTest, ShutDownsWhileOtherGroupsRun)
{
  TSoftwareCommandBufferEvaluator shared("SHARED", false, 2, KovThreadPriority::Normal);
  std::atomic<bool> stop{false};
  std::atomic<int> counter{0};
  std::thread busy([&] {
    while (!stop.load())
    {
      PSoftwareCommandBuffer buffer(new TSoftwareCommandBuffer(TSoftwareCommandBuffer::PARALLEL_EXEC));
      for (int i = 0; i < FAN_OUT; ++i)
        buffer->PushCommand(MakeDeferredFunctionCall("", &Node_, &counter));
      shared.PushCommandBufferWaitForCompletion(buffer, SCBS_BASELINE_PRIORITY);
    }
  });
  for (int round = 0; round < 20; ++round)
  {
    TSoftwareCommandBufferEvaluator shortLived("SHORT", false, 3, KovThreadPriority::Normal);
    std::atomic<int> local{0};
    PSoftwareCommandBuffer buffer(new TSoftwareCommandBuffer(TSoftwareCommandBuffer::PARALLEL_EXEC));
    for (int i = 0; i < FAN_OUT; ++i)
      buffer->PushCommand(MakeDeferredFunctionCall("", &Leaf_, &local));
    shortLived.PushCommandBufferWaitForCompletion(buffer, SCBS_BASELINE_PRIORITY);
    EXPECT_EQ(local.load(), FAN_OUT);
  }
  stop = true;
  busy.join();
}
