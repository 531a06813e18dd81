/*
 * Tests the TRawMemoryPool family. The typed test runs the four combinations of its two flags
 * through the same page sizes, release, iteration and stats. The plain tests cover emptiness,
 * Discard, page alignment of the <false, false> pool, which thread's heap a <true, false> pool
 * takes pages from, Swap, and the process-wide release over registered pools. With 24-byte chunks
 * the first three pages hold 32, 41 and 52 chunks.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <type_traits>
#include <vector>

#include "KovCore/Headers/HeapAllocator.h"
#include "KovCore/Headers/KovPool.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"
#include "TestSupport/CoreTestEnvironment.h"
#include "TestSupport/PoolTestHelpers.h"

using namespace Kovan;

namespace
{
  const auto* const sEnvironment = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::LongLastingHeap);

  TMemoryDomain& Dom() { return Domain::TMemoryDomainTag::Domain; }

  using Testing::FillPages;
  using Testing::PageSizes;

  // Two pools owning the same pages would free them twice.
  static_assert(!std::is_copy_constructible_v<TRawMemoryPool<false, true>> && !std::is_copy_assignable_v<TRawMemoryPool<false, true>>);
  static_assert(!std::is_copy_constructible_v<TRawMemoryPoolThreadSafe> && !std::is_copy_assignable_v<TRawMemoryPoolThreadSafe>);
}

template <class Pool>
class RawMemoryPoolFamilyTest : public ::testing::Test
{
};
using TFamilies = ::testing::Types<TRawMemoryPool<false, false>, TRawMemoryPool<false, true>, TRawMemoryPool<true, false>, TRawMemoryPool<true, true>>;
TYPED_TEST_SUITE(RawMemoryPoolFamilyTest, TFamilies);

TYPED_TEST(RawMemoryPoolFamilyTest, SharesThePageRulesReleaseAndIterationOfTheLockFreePool)
{
  TypeParam pool(24, Dom());
  EXPECT_TRUE(pool.empty());
  std::vector<void*> chunks = FillPages(pool, 3);
  EXPECT_EQ(PageSizes(pool), (std::vector<size_t>{32, 41, 52}));
  for (size_t i = 0; i < 32; ++i)
    EXPECT_EQ(chunks[i], static_cast<char*>(pool.Pages()[0].Pointer) + 24 * i);

  // Keep chunk 40 (second page) and chunk 1 (first page) in use.
  for (size_t i = 0; i < chunks.size(); ++i)
    if (i != 1 && i != 40)
      pool.free(chunks[i]);
  std::vector<const void*> inUse;
  pool.IterateOnEachBlock([](const void* p, void* data) { static_cast<std::vector<const void*>*>(data)->push_back(p); }, &inUse);
  EXPECT_EQ(inUse, (std::vector<const void*>{chunks[1], chunks[40]}));
  TPoolStats stats;
  pool.GetStats(&stats);
  EXPECT_EQ(stats.UsedChunks, 2u);
  // 125 chunks in three pages minus the two kept gives 123 free; memory is (32 + 41 + 52) × 24 =
  // 768 + 984 + 1248 = 3000 bytes.
  EXPECT_EQ(stats.FreeChunks, 123u);
  EXPECT_EQ(stats.TotalMemory, 3000u);

  // Only the third page is wholly free, so only its 52 × 24 = 1248 bytes come back; the pages
  // holding chunks 1 and 40 stay.
  EXPECT_EQ(pool.ReleaseMemoryOptimized(), 52u * 24u);
  EXPECT_EQ(PageSizes(pool), (std::vector<size_t>{32, 41}));
  // Kept pages from the last to the first, ascending within each.
  EXPECT_EQ(pool.malloc(), chunks[32]);
  EXPECT_EQ(pool.malloc(), chunks[33]);

  pool.free(chunks[32]);
  pool.free(chunks[33]);
  pool.free(chunks[1]);
  pool.free(chunks[40]);
  // Both remaining pages are now wholly free, returning (32 + 41) × 24 = 1752 bytes; with no page
  // left the next page size falls back to the first size of 32.
  EXPECT_EQ(pool.ReleaseMemoryOptimized(), (32u + 41u) * 24u);
  EXPECT_TRUE(pool.empty());
  EXPECT_EQ(pool.PageSize(), 32u);
}

TEST(RawMemoryPoolTest, ReleaseOfThreeWhollyFreePagesReturns3000)
{
  TRawMemoryPool<false, true> pool(24, Dom());
  for (void* p : FillPages(pool, 3))
    pool.free(p);
  EXPECT_EQ(pool.ReleaseMemoryOptimized(), 3000u);
  EXPECT_TRUE(pool.empty());
  // With no pages the free list head is null.
  EXPECT_EQ(pool.GetNextPointerForExclusiveAccess(), nullptr);
}

TEST(RawMemoryPoolTest, StaysNonEmptyUntilItsPagesGoAndDiscardKeepsTheGrownSetting)
{
  TRawMemoryPool<false, true> pool(24, Dom());
  EXPECT_TRUE(pool.empty());
  void* p = pool.malloc();
  EXPECT_FALSE(pool.empty());
  pool.free(p);
  // Freeing the only chunk leaves its page in place; empty() stays false until the page itself is
  // released or discarded.
  EXPECT_FALSE(pool.empty());

  FillPages(pool, 2);
  pool.Discard();
  EXPECT_TRUE(pool.empty());
  EXPECT_EQ(pool.GetNextPointerForExclusiveAccess(), nullptr);
  pool.malloc();
  // Discard dropped the pages of 32 and 41 chunks but kept the grown setting, so the next page
  // holds 52 chunks.
  EXPECT_EQ(PageSizes(pool), (std::vector<size_t>{52}));
}

TEST(RawMemoryPoolTest, GlobalFamilyPagesAre128ByteAligned)
{
  TRawMemoryPool<false, false> pool(40, Dom());
  FillPages(pool, 5);
  for (const TRawMemoryPoolPage& page : pool.Pages())
    EXPECT_EQ(reinterpret_cast<uintptr_t>(page.Pointer) % 128, 0u);
}

TEST(RawMemoryPoolTest, ThreadLocalPoolTakesPagesFromTheHeapOfTheThreadThatFirstNeedsOne)
{
  TRawMemoryPool<true, false> pool(24, Dom());
  THeap* mainHeap = GetThreadLocalHeap();
  const size_t mainBlocks = mainHeap->BlockCount();
  THeap* workerHeap = nullptr;
  size_t workerBlocksBefore = 0, workerBlocksAfter = 0;
  std::thread worker(
    [&]
    {
      workerHeap = GetThreadLocalHeap();
      workerBlocksBefore = workerHeap->BlockCount();
      pool.malloc();
      workerBlocksAfter = workerHeap->BlockCount();
      // Hand the page back while this thread's heap still exists.
      pool.Discard();
    });
  worker.join();
  EXPECT_NE(workerHeap, mainHeap);
  // The page came from the worker's heap, which gained one block, while the main thread's heap
  // gained none.
  EXPECT_EQ(workerBlocksAfter, workerBlocksBefore + 1);
  EXPECT_EQ(mainHeap->BlockCount(), mainBlocks);
}

// The pool keeps the heap of a thread that has ended; destroying the pool later
// still hands its pages back through that heap.
TEST(RawMemoryPoolTest, ThreadLocalPoolOutlivesTheThreadWhoseHeapItKeeps)
{
  // Two rounds, so a second pool and a second worker run after the first pool has been deleted.
  for (int round = 0; round < 2; ++round)
  {
    auto* pool = new TRawMemoryPool<true, false>(24, Dom());
    THeap* workerHeap = nullptr;
    std::thread worker(
      [&]
      {
        workerHeap = GetThreadLocalHeap();
        pool->malloc();
      });
    worker.join();
    // The pool took its page from the worker's heap and still reports that heap after the worker
    // has ended.
    EXPECT_EQ(pool->Heap(), workerHeap);
    pool->malloc();
    delete pool;
  }
}

TEST(RawMemoryPoolTest, SwapExchangesChunksAndSettingsButNotDomains)
{
  TMemoryDomain otherDomain;
  TRawMemoryPool<false, true> a(24, Dom());
  // b uses another domain, a name and a first-page setting of 8 chunks, so its pages differ from
  // a's.
  TRawMemoryPool<false, true> b(64, otherDomain, "b", 8);
  void* fromA = a.malloc();
  a.free(fromA);
  b.malloc();
  const std::vector<size_t> pagesA = PageSizes(a), pagesB = PageSizes(b);
  a.Swap(b);
  EXPECT_EQ(a.ChunkSize(), 64u);
  EXPECT_EQ(b.ChunkSize(), 24u);
  EXPECT_EQ(PageSizes(a), pagesB);
  EXPECT_EQ(PageSizes(b), pagesA);
  // a's freed chunk now heads b's free list, so it is the first chunk b hands out.
  EXPECT_EQ(b.malloc(), fromA);
  // Domains stay with their objects; only chunks, pages and settings were exchanged.
  EXPECT_EQ(&a.Domain(), &Dom());
  EXPECT_EQ(&b.Domain(), &otherDomain);
}

TEST(RawMemoryPoolTest, ProcessWideReleaseWalksTheListedPoolsOfEveryFamily)
{
  // Nothing listed: nothing happens.
  RawMemoryPool_ReleaseMemoryOptimized();

  TRawMemoryPool<false, false> global(24, Dom());
  TRawMemoryPool<true, true> local(24, Dom());
  TRawMemoryPool<false, true> unlisted(24, Dom());
  global.free(global.malloc());
  local.free(local.malloc());
  unlisted.free(unlisted.malloc());
  global.RegisterPoolInListing();
  local.RegisterPoolInListing();
  using TLocalPool = TRawMemoryPool<true, true>;
  TLocalPool* listed[2] = {};
  // Each family has its own listing: the <true, true> listing holds local only, since global is
  // listed in the <false, false> one.
  EXPECT_EQ(TLocalPool::PoolListing_ReturnCount(listed, 2), 1u);
  EXPECT_EQ(listed[0], &local);

  // The release walks the listings of every family, emptying global and local, while unlisted,
  // never registered, keeps its page.
  RawMemoryPool_ReleaseMemoryOptimized();
  EXPECT_TRUE(global.empty());
  EXPECT_TRUE(local.empty());
  EXPECT_FALSE(unlisted.empty());
  global.UnregisterPoolInListing();
  local.UnregisterPoolInListing();
  // Unregistering removes the pool, leaving its family's listing empty.
  EXPECT_EQ(TLocalPool::PoolListing_ReturnCount(listed, 2), 0u);
}
