/*
 * Stress tests for three concurrent containers of deferred calls: the thread-safe stack, the
 * prioritized stacks and the call queue. Each call adds one to its own atomic slot when it runs.
 * After the threads join and any leftovers are drained, every slot must be exactly 1, so a lost
 * call or one run twice fails the test. The stack tests push 8 × 20000 = 160000 calls, and the
 * queue test uses a quarter of that, 40000.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "KovCore/Headers/DeferredCall.h"
#include "KovCore/Headers/MultiThreadSoftwareCommandBufferSystem.h"
#include "Sequencing/Headers/DeferredCaller.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;

namespace
{
  ::testing::Environment* const sCore = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Full);

  constexpr int THREADS = 8;
  constexpr int CALLS_PER_THREAD = 20000;

  // Each evaluation adds one to the call's own slot, so a count other than 1 exposes a lost or
  // duplicated call.
  void Mark_(std::atomic<uint8_t>* parSlot) { parSlot->fetch_add(1); }
}

// Pushers and poppers on one stack: every call comes out exactly once, whatever
// the interleaving (the change counter keeps a recycled head from matching).
TEST(DeferredCallStressTest, ThreadSafeStackHandsEachCallToOnePopper)
{
  TAbstractDeferredCallThreadSafeStack stack;
  // Each call's slot is t * CALLS_PER_THREAD + i, so no two calls share a slot.
  std::vector<std::atomic<uint8_t>> seen(THREADS * CALLS_PER_THREAD);
  std::atomic<int> popped{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      // Holds the popped call; reset destroys it before the next pop can reuse the holder.
      scopedptr<TAbstractDeferredCall> call;
      for (int i = 0; i < CALLS_PER_THREAD; ++i)
      {
        stack.push(MakeDeferredFunctionCall("", &Mark_, &seen[size_t(t) * CALLS_PER_THREAD + i]));
        // Pop about as often as we push, so calls recycle through the pool while others race.
        if (stack.PopIFP(call))
        {
          call->VirtualEvalNow(nullptr);
          call.reset();
          popped.fetch_add(1);
        }
      }
    });
  for (std::thread& t : threads)
    t.join();
  scopedptr<TAbstractDeferredCall> call;
  // Drains whatever the threads left behind; only this thread runs now.
  while (stack.PopIFP(call))
  {
    call->VirtualEvalNow(nullptr);
    popped.fetch_add(1);
  }
  call.reset();
  EXPECT_EQ(popped.load(), THREADS * CALLS_PER_THREAD);
  for (auto& slot : seen)
    ASSERT_EQ(slot.load(), 1);
}

TEST(DeferredCallStressTest, PriorityStacksCountEveryCommandOnce)
{
  TPrioritizedMultiThreadedLIFOForSCBS stacks;
  std::vector<std::atomic<uint8_t>> seen(THREADS * CALLS_PER_THREAD);
  std::atomic<int> popped{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      scopedptr<TAbstractDeferredCall> call;
      uint32_t priority = 0;
      for (int i = 0; i < CALLS_PER_THREAD; ++i)
      {
        // i % 9 spreads the pushes over priorities 0 to 8.
        stacks.PushSingleCommand(MakeDeferredFunctionCall("", &Mark_, &seen[size_t(t) * CALLS_PER_THREAD + i]), TSCBSPriority{uint32_t(i % 9)}, true);
        // PopCommandIFP also writes the popped call's priority into priority, which this test does
        // not check.
        if (stacks.PopCommandIFP(call, priority))
        {
          call->VirtualEvalNow(nullptr);
          call.reset();
          popped.fetch_add(1);
        }
      }
    });
  for (std::thread& t : threads)
    t.join();
  scopedptr<TAbstractDeferredCall> call;
  uint32_t priority = 0;
  while (stacks.PopCommandIFP(call, priority))
  {
    call->VirtualEvalNow(nullptr);
    popped.fetch_add(1);
  }
  call.reset();
  EXPECT_EQ(popped.load(), THREADS * CALLS_PER_THREAD);
  // After the drain no priority level may still hold a command.
  EXPECT_TRUE(stacks.empty());
  for (auto& slot : seen)
    ASSERT_EQ(slot.load(), 1);
}

TEST(DeferredCallStressTest, QueueAppendedFromManyThreadsRunsEachCallOnce)
{
  TDeferredCallQueue queue;
  std::vector<std::atomic<uint8_t>> seen(THREADS * CALLS_PER_THREAD / 4);
  std::atomic<bool> done{false};
  // The executor runs the queue until done is set, then once more for any calls appended after its
  // last pass; the appenders have all joined before done is set.
  std::thread executor([&] {
    while (!done.load())
      queue.Execute();
    queue.Execute();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      // Thread t appends the indices with i % THREADS == t, so the 40000 slots are split between
      // the threads and each one is appended once.
      for (size_t i = 0; i < seen.size(); ++i)
        if (int(i % THREADS) == t)
          queue.Append(MakeDeferredFunctionCall("", &Mark_, &seen[i]));
    });
  for (std::thread& t : threads)
    t.join();
  done = true;
  executor.join();
  for (auto& slot : seen)
    ASSERT_EQ(slot.load(), 1);
}
