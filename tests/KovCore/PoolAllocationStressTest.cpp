/*
 * Checks a class pool under concurrent use. Eight threads wait on one atomic flag, then each
 * allocates 20000 pooled objects in batches of 32, checking and freeing each batch before starting
 * the next. Each thread's first new races to create the pool, and the pool pointer that thread
 * sees right after is kept per thread. After all threads join, the test requires one pool shared
 * by all, a live instance count of zero and no chunk still in use.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "KovCore/Headers/PoolAllocation.h"
#include "KovCore/Headers/Singleton.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;

namespace
{
  const auto* const sEnvironment = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Singletons);

  struct TPooledObject
  {
    // Written with the thread index, so a chunk handed to two threads at once shows up as a wrong
    // owner.
    uint64_t Owner;
    uint64_t Serial;
    KOV_DECLARE_POOL_ALLOCATION(TPooledObject)
  };
}

// Eight threads race to create the pool with their first new, then churn objects: one
// pool is built, each object keeps what its owner wrote, and the count ends at zero.
TEST(PoolAllocationStressTest, ConcurrentFirstUseAndChurnShareOnePoolAndKeepAnExactCount)
{
  constexpr int THREADS = 8;
  std::atomic<bool> go{false};
  std::vector<TPoolAllocation<TPooledObject>*> seen(THREADS, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back(
      [&, t]
      {
        // Spins until the release store below, so all eight threads reach their first new close
        // together.
        while (!go.load(std::memory_order_acquire))
          std::this_thread::yield();
        std::vector<TPooledObject*> held;
        for (uint64_t i = 0; i < 20000; ++i)
        {
          TPooledObject* object = new TPooledObject{uint64_t(t), i};
          if (i == 0)
            seen[t] = TPoolAllocation<TPooledObject>::InstanceIFP();
          held.push_back(object);
          if (held.size() == 32)
          {
            for (TPooledObject* p : held)
            {
              EXPECT_EQ(p->Owner, uint64_t(t));
              delete p;
            }
            held.clear();
          }
        }
        // 20000 is exactly 625 batches of 32, so this loop finds nothing left to free with the
        // current count.
        for (TPooledObject* p : held)
          delete p;
      });
  go.store(true, std::memory_order_release);
  for (std::thread& th : threads)
    th.join();

  TPoolAllocation<TPooledObject>* pool = TPoolAllocation<TPooledObject>::InstanceIFP();
  ASSERT_NE(pool, nullptr);
  for (TPoolAllocation<TPooledObject>* p : seen)
    EXPECT_EQ(p, pool);
  EXPECT_EQ(pool->InstanceCount(), 0u);
  TPoolStats stats;
  pool->Pool().GetStats(&stats);
  EXPECT_EQ(stats.UsedChunks, 0u);
}
