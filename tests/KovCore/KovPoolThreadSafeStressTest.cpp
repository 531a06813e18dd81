#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "KovCore/Headers/KovPool.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;

namespace Kovan
{
  // Pops with a pause between reading the head's link and the compare-and-swap.
  struct TRawMemoryPoolThreadSafeTestAccess
  {
    template <class TPause>
    static void* PopPausing(TRawMemoryPoolThreadSafe& parPool, TPause&& parPause)
    {
      return parPool.Pop_(parPause);
    }
  };
}

namespace
{
  const auto* const sEnvironment = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::LongLastingHeap);

  constexpr int THREAD_COUNT = 8;
  // Pool operations (mallocs plus frees) in all, over every thread.
  constexpr uint64_t TOTAL_OPERATIONS = 10000000;
  constexpr int BATCH = 16;

  // The chunk's second word carries the owner's claim; the pool itself only uses the first.
  std::atomic_ref<uint64_t> Claim(void* parChunk) { return std::atomic_ref<uint64_t>(static_cast<uint64_t*>(parChunk)[1]); }

  // Walks the free list with a bound, so a cycle made by a double hand-out cannot hang the test.
  size_t BoundedFreeListLength(const TRawMemoryPoolThreadSafe& parPool, size_t parBound)
  {
    size_t count = 0;
    for (void* p = parPool.GetNextPointerForExclusiveAccess(); p != nullptr && count <= parBound; p = *static_cast<void**>(p))
      ++count;
    return count;
  }

  size_t TotalChunks(const TRawMemoryPoolThreadSafe& parPool)
  {
    size_t total = 0;
    for (const TRawMemoryPoolPage& page : parPool.Pages())
      total += page.SizeInChunks;
    return total;
  }

  // Each thread takes a batch, claims every chunk with an atomic exchange that must find it
  // unclaimed, then gives the claim back and frees the batch. A chunk handed to two
  // callers at once shows up as a claim already held.
  void RunClaimingThreads(TRawMemoryPoolThreadSafe& parPool, std::atomic<uint64_t>& outDoubleHandOuts)
  {
    const uint64_t rounds = TOTAL_OPERATIONS / (2 * BATCH * THREAD_COUNT);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREAD_COUNT; ++t)
      threads.emplace_back(
        [&, t]
        {
          while (!go.load(std::memory_order_acquire))
            std::this_thread::yield();
          void* held[BATCH];
          uint64_t errors = 0;
          for (uint64_t r = 0; r < rounds; ++r)
          {
            const uint64_t token = (uint64_t(t + 1) << 56) | (r + 1);
            const int count = 1 + int(r % BATCH);
            for (int i = 0; i < count; ++i)
            {
              held[i] = parPool.malloc();
              if (Claim(held[i]).exchange(token) != 0)
                ++errors;
            }
            for (int i = 0; i < count; ++i)
            {
              if (Claim(held[i]).exchange(0) != token)
                ++errors;
              parPool.free(held[i]);
            }
          }
          outDoubleHandOuts += errors;
        });
    go.store(true, std::memory_order_release);
    for (std::thread& th : threads)
      th.join();
  }
}

// The free list is warmed up with zeroed claims, so every chunk starts unclaimed; the
// threads then churn the head hard enough for popped-and-pushed-back heads to occur.
TEST(RawMemoryPoolThreadSafeStressTest, EightThreadsNeverShareAChunk)
{
  TRawMemoryPoolThreadSafe pool(24, Domain::TMemoryDomainTag::Domain);
  std::vector<void*> warm;
  for (int i = 0; i < THREAD_COUNT * BATCH * 2; ++i)
  {
    warm.push_back(pool.malloc());
    Claim(warm.back()).store(0);
  }
  for (void* p : warm)
    pool.free(p);
  const size_t pagesBefore = pool.Pages().size();

  std::atomic<uint64_t> doubleHandOuts{0};
  RunClaimingThreads(pool, doubleHandOuts);
  EXPECT_EQ(doubleHandOuts.load(), 0u);
  // Never more than THREAD_COUNT * BATCH chunks were out, so the warm list sufficed.
  EXPECT_EQ(pool.Pages().size(), pagesBefore);

  TPoolStats stats;
  const size_t total = TotalChunks(pool);
  ASSERT_EQ(BoundedFreeListLength(pool, total), total);
  pool.GetStats(&stats);
  EXPECT_EQ(stats.UsedChunks, 0u);
  EXPECT_EQ(pool.ReleaseMemoryOptimized(), stats.TotalMemory);
}

// Threads that find the list empty together each add a page; every chunk of every page
// must still end on the free list exactly once.
TEST(RawMemoryPoolThreadSafeStressTest, ConcurrentGrowthLosesAndDuplicatesNoChunk)
{
  for (int round = 0; round < 20; ++round)
  {
    TRawMemoryPoolThreadSafe pool(64, Domain::TMemoryDomainTag::Domain, "stress", 4);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::vector<std::vector<void*>> taken(THREAD_COUNT);
    for (int t = 0; t < THREAD_COUNT; ++t)
      threads.emplace_back(
        [&, t]
        {
          while (!go.load(std::memory_order_acquire))
            std::this_thread::yield();
          for (int i = 0; i < 200; ++i)
          {
            void* p = pool.malloc();
            // Plain writes: a chunk given to two threads is a data race the sanitizer reports.
            static_cast<uint64_t*>(p)[1] = uint64_t(t);
            taken[t].push_back(p);
            if (i % 3 == 0)
            {
              EXPECT_EQ(static_cast<uint64_t*>(taken[t].front())[1], uint64_t(t));
              pool.free(taken[t].front());
              taken[t].erase(taken[t].begin());
            }
          }
        });
    go.store(true, std::memory_order_release);
    for (std::thread& th : threads)
      th.join();

    size_t held = 0;
    for (int t = 0; t < THREAD_COUNT; ++t)
      for (void* p : taken[t])
      {
        EXPECT_EQ(static_cast<uint64_t*>(p)[1], uint64_t(t));
        ++held;
      }
    const size_t total = TotalChunks(pool);
    ASSERT_EQ(BoundedFreeListLength(pool, total) + held, total);
    std::vector<const void*> inUse;
    pool.IterateOnEachBlock([](const void* p, void* data) { static_cast<std::vector<const void*>*>(data)->push_back(p); }, &inUse);
    EXPECT_EQ(inUse.size(), held);
  }
}

// A popper preempted between reading the head's link and its compare-and-swap, while
// the head changes 65,536 times and comes back to the same chunk with another link:
// the swap must fail rather than install the stale link. Chunks: A B C D E F G H.
TEST(RawMemoryPoolThreadSafeStressTest, PopperPausedAcrossManyHeadChangesInstallsNoStaleLink)
{
  TRawMemoryPoolThreadSafe pool(64, Domain::TMemoryDomainTag::Domain, "paused", 8);
  pool.free(pool.malloc());
  ASSERT_EQ(TotalChunks(pool), 8u);

  std::atomic<int> stage{0};
  void* popped = nullptr;
  std::thread popper(
    [&]
    {
      popped = TRawMemoryPoolThreadSafeTestAccess::PopPausing(
        pool,
        [&]
        {
          // Only the first attempt waits; it has read head A and A's link B.
          if (stage.load() != 0)
            return;
          stage.store(1);
          while (stage.load() != 2)
            std::this_thread::yield();
        });
    });
  while (stage.load() != 1)
    std::this_thread::yield();

  void* a = pool.malloc();
  void* b = pool.malloc();
  void* c = pool.malloc();
  void* d = pool.malloc();
  pool.free(c);
  pool.free(a); // A -> C -> E ...; B and D stay out. Six head changes so far.
  constexpr int HEAD_CHANGES = 65536;
  for (int i = 0; i < (HEAD_CHANGES - 6) / 2; ++i)
    pool.free(pool.malloc());
  stage.store(2);
  popper.join();

  EXPECT_EQ(popped, a);
  // The rest of the free list: C, E, F, G, H, each once, and never B or D.
  std::vector<void*> rest;
  for (int i = 0; i < 5; ++i)
    rest.push_back(pool.malloc());
  for (void* p : rest)
  {
    EXPECT_NE(p, b) << "chunk B handed out twice";
    EXPECT_NE(p, d) << "chunk D handed out twice";
    EXPECT_NE(p, a);
  }
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(std::adjacent_find(rest.begin(), rest.end()), rest.end());
  EXPECT_EQ(pool.GetNextPointerForExclusiveAccess(), nullptr);
}
