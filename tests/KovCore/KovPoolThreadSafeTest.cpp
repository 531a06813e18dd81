/*
 * Tests TRawMemoryPoolThreadSafe from a single thread, together with pointer_and_counter, the
 * pointer-plus-counter word used for its free-list head, and the KovPoolDetail_ rules that size
 * chunks and pages. The tests cover chunk and first-page sizes, page growth up to a stop point,
 * hand-out order and reuse, stats, release of wholly free pages and the rebuilt free list,
 * iteration over chunks in use, Discard, and the listing of registered pools.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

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

  // Reads the free-chunk count through GetStats.
  size_t FreeChunks(const TRawMemoryPoolThreadSafe& parPool)
  {
    TPoolStats stats;
    parPool.GetStats(&stats);
    return stats.FreeChunks;
  }
}

TEST(PointerAndCounterTest, KeepsWholePointerAndSixtyFourBitCounter)
{
  int object = 0;
  const pointer_and_counter a(&object, 65535);
  EXPECT_EQ(a.Pointer(), &object);
  EXPECT_EQ(a.Counter(), 65535u);
  // Past 16 bits the counter keeps counting; it is what tells a returned head apart.
  const pointer_and_counter next(a.Pointer(), a.Counter() + 1);
  EXPECT_EQ(next.Counter(), 65536u);
  EXPECT_NE(next, pointer_and_counter(&object, 0));
  // A pointer with all top bits set and a counter of all ones must both round-trip unchanged, so
  // neither field loses bits to the other.
  const pointer_and_counter high(reinterpret_cast<void*>(0xFFFF123456789ABCull), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(high.Pointer(), reinterpret_cast<void*>(0xFFFF123456789ABCull));
  EXPECT_EQ(high.Counter(), 0xFFFFFFFFFFFFFFFFull);

  atomic_pointer_and_counter head;
  // A default-constructed atomic word reads as a default pointer_and_counter.
  EXPECT_EQ(pointer_and_counter(head), pointer_and_counter());
  const pointer_and_counter stale(nullptr, 7);
  // A failed compare-and-swap leaves the word and reports what it found.
  EXPECT_EQ(head.SetValueDependingOnCondition_ReturnOldValue(stale, a), pointer_and_counter());
  EXPECT_EQ(pointer_and_counter(head), pointer_and_counter());
  // The first argument is the expected value and the second the new one: head holds the default,
  // so a is stored and the old default is returned.
  EXPECT_EQ(head.SetValueDependingOnCondition_ReturnOldValue(pointer_and_counter(), a), pointer_and_counter());
  EXPECT_EQ(pointer_and_counter(head), a);
  // Same pointer, counter 65,536 changes later: a 16-bit tag would have matched.
  EXPECT_EQ(head.SetValueDependingOnCondition_ReturnOldValue(pointer_and_counter(&object, 65535 + 65536), next), a);
  // Plain assignment stores the whole pair at once.
  head = high;
  EXPECT_EQ(pointer_and_counter(head), high);
}

TEST(PoolPageRulesTest, ChunkAndFirstPageSizes)
{
  // Each case holds the requested chunk size, the first-page setting (size_t(-1) for the default),
  // the expected chunk size and the expected first page in chunks.
  struct TCase
  {
    size_t ChunkIn, Setting, Chunk, FirstPage;
  };
  // Chunk sizes round up to a multiple of 8, never below 8: 0 and 1 give 8, 9 gives 16, 513 gives
  // 520. First pages hold 32 chunks by default, never more than 16384 bytes, and at least one
  // chunk: 31 × 520 = 16120 fits where 32 would not, 16 × 1000 = 16000, a 20000-byte chunk still
  // gets one, and a setting of 1000 for 24-byte chunks gives 682 because 682 × 24 = 16368 while
  // 683 × 24 = 16392. A setting of 0 still gives one chunk.
  const TCase cases[] = {
    {0, size_t(-1), 8, 32},       {1, size_t(-1), 8, 32},     {9, size_t(-1), 16, 32},    {24, size_t(-1), 24, 32},
    {512, size_t(-1), 512, 32},   {513, size_t(-1), 520, 31}, {1024, 32, 1024, 16},       {1000, size_t(-1), 1000, 16},
    {20000, 32, 20000, 1},        {16384, 32, 16384, 1},      {24, 512, 24, 512},         {24, 1000, 24, 682},
    {24, 0, 24, 1},
  };
  for (const TCase& c : cases)
  {
    TRawMemoryPoolThreadSafe pool(c.ChunkIn, Dom(), "test", c.Setting);
    EXPECT_EQ(pool.ChunkSize(), c.Chunk) << c.ChunkIn;
    EXPECT_EQ(pool.PageSize(), c.FirstPage) << c.ChunkIn << " " << c.Setting;
    // Building a pool allocates no page.
    EXPECT_TRUE(pool.Pages().empty());
  }
  // A chunk size this close to SIZE_MAX makes the constructor throw std::bad_alloc instead of
  // building a pool.
  EXPECT_THROW(TRawMemoryPoolThreadSafe(SIZE_MAX - 3, Dom()), std::bad_alloc);
}

TEST(PoolPageRulesTest, PageSizesGrowByAQuarterUntilTheirStopPoint)
{
  // For 24-byte chunks each page is about a quarter larger than the last (32 to 41, 41 to 52)
  // until NextPageSize returns 4803 again and growth stops.
  const std::vector<size_t> expected24 = {32,  41,  52,  66,  83,   105,  132,  166,  208,  261,  327,  410,
                                          513, 642, 803, 1005, 1257, 1572, 1966, 2458, 3073, 3842, 4803, 4803};
  std::vector<size_t> seq = {32};
  while (seq.size() < expected24.size())
    seq.push_back(KovPoolDetail_::NextPageSize(seq.back(), 24));
  EXPECT_EQ(seq, expected24);

  struct TCase
  {
    size_t Chunk, First, Stop;
  };
  // Larger chunks stop at fewer chunks per page, and start from the first-page rule: 1000 gives
  // 16, 20000 gives 1.
  const TCase stops[] = {{8, 32, 4803}, {24, 32, 4803}, {32, 32, 3842}, {64, 32, 1966}, {112, 32, 1005},
                         {176, 32, 642}, {224, 32, 513}, {1000, 16, 115}, {20000, 1, 5}};
  for (const TCase& c : stops)
  {
    size_t size = KovPoolDetail_::InitialPageSize(size_t(-1), c.Chunk);
    EXPECT_EQ(size, c.First) << c.Chunk;
    // Steps NextPageSize until it returns its own input, which is the stop point.
    for (size_t next = KovPoolDetail_::NextPageSize(size, c.Chunk); next != size; next = KovPoolDetail_::NextPageSize(size, c.Chunk))
      size = next;
    EXPECT_EQ(size, c.Stop) << c.Chunk;
  }

  // The pool itself follows the same rule page after page.
  TRawMemoryPoolThreadSafe pool(24, Dom());
  FillPages(pool, 3);
  EXPECT_EQ(PageSizes(pool), (std::vector<size_t>{32, 41, 52}));
  // After three pages the next page setting is 66, the fourth size of the sequence.
  EXPECT_EQ(pool.PageSize(), 66u);
  pool.Discard();
}

TEST(RawMemoryPoolThreadSafeTest, HandsOutDistinctChunksOfOnePageAndReusesFreedOnesFirst)
{
  TRawMemoryPoolThreadSafe pool(24, Dom());
  std::vector<void*> chunks;
  for (int i = 0; i < 32; ++i)
    chunks.push_back(pool.malloc());
  ASSERT_EQ(pool.Pages().size(), 1u);
  const TRawMemoryPoolPage page = pool.Pages()[0];
  // The first page is carved in address order, one chunk every 24 bytes.
  for (size_t i = 0; i < chunks.size(); ++i)
    EXPECT_EQ(chunks[i], static_cast<char*>(page.Pointer) + 24 * i);
  EXPECT_EQ(FreeChunks(pool), 0u);

  pool.free(chunks[5]);
  pool.free(chunks[9]);
  // Freed chunks come back last in, first out: 9 was freed after 5, so it comes first.
  EXPECT_EQ(pool.malloc(), chunks[9]);
  EXPECT_EQ(pool.malloc(), chunks[5]);
  // An empty list grows by a new page, not by reusing chunks in use.
  void* fresh = pool.malloc();
  ASSERT_EQ(pool.Pages().size(), 2u);
  // PageContains tells which page a chunk lies in.
  EXPECT_TRUE(pool.PageContains(pool.Pages()[1], fresh));
  EXPECT_FALSE(pool.PageContains(pool.Pages()[0], fresh));
  pool.Discard();
}

TEST(RawMemoryPoolThreadSafeTest, StatsOfNewAndUsedPool)
{
  TRawMemoryPoolThreadSafe pool(24, Dom());
  TPoolStats stats;
  // Fields preset to junk show that GetStats overwrites each one, Disabled included.
  stats.UsedChunks = stats.FreeChunks = stats.TotalMemory = 99;
  stats.Disabled = true;
  pool.GetStats(&stats);
  EXPECT_EQ(stats.UsedChunks, 0u);
  EXPECT_EQ(stats.FreeChunks, 0u);
  EXPECT_EQ(stats.TotalMemory, 0u);
  EXPECT_FALSE(stats.Disabled);

  std::vector<void*> chunks = FillPages(pool, 2);
  pool.free(chunks[3]);
  pool.GetStats(&stats);
  // Two pages of 32 and 41 chunks: (32 + 41) × 24 = 1752 bytes, one free chunk and 73 − 1 = 72
  // used.
  EXPECT_EQ(stats.TotalMemory, (32u + 41u) * 24u);
  EXPECT_EQ(stats.FreeChunks, 1u);
  EXPECT_EQ(stats.UsedChunks, 72u);
  pool.Discard();
}

TEST(RawMemoryPoolThreadSafeTest, ReleaseOfWhollyFreePagesReturnsTheirBytesAndResetsPageSize)
{
  TRawMemoryPoolThreadSafe pool(24, Dom());
  std::vector<void*> chunks = FillPages(pool, 3);
  ASSERT_EQ(chunks.size(), 32u + 41u + 52u);
  for (void* p : chunks)
    pool.free(p);
  // Every page is wholly free, so all (32 + 41 + 52) × 24 = 3000 bytes come back.
  EXPECT_EQ(pool.ReleaseMemoryOptimized(), 3000u);
  EXPECT_TRUE(pool.Pages().empty());
  EXPECT_EQ(pool.GetNextPointerForExclusiveAccess(), nullptr);
  // With no page left the setting falls back to the first size of 32, and the next page again
  // holds 32 chunks.
  EXPECT_EQ(pool.PageSize(), 32u);
  pool.malloc();
  EXPECT_EQ(PageSizes(pool), (std::vector<size_t>{32}));
  pool.Discard();
}

TEST(RawMemoryPoolThreadSafeTest, ReleaseKeepsPagesInUseAndRebuildsTheirFreeListInAddressOrder)
{
  TRawMemoryPoolThreadSafe pool(24, Dom());
  std::vector<void*> chunks = FillPages(pool, 2);
  // Free a few chunks of the first page in scrambled order, and the whole second page.
  const size_t firstPageFree[] = {17, 3, 30, 8};
  for (size_t i : firstPageFree)
    pool.free(chunks[i]);
  for (size_t i = 32; i < chunks.size(); ++i)
    pool.free(chunks[i]);

  // Only the second page is wholly free, returning 41 × 24 = 984 bytes; the first page still has
  // chunks in use.
  EXPECT_EQ(pool.ReleaseMemoryOptimized(), 41u * 24u);
  EXPECT_EQ(PageSizes(pool), (std::vector<size_t>{32}));
  // With one page kept, the setting falls back to 32 instead of staying at the grown 52.
  EXPECT_EQ(pool.PageSize(), 32u);
  // The kept page's free chunks come back in ascending address order, not in the last-in,
  // first-out order 8, 30, 3, 17 of their frees.
  for (size_t i : {3, 8, 17, 30})
    EXPECT_EQ(pool.malloc(), chunks[i]);
  // Those four were the only free chunks of the kept page.
  EXPECT_EQ(pool.GetNextPointerForExclusiveAccess(), nullptr);
  pool.Discard();
}

TEST(RawMemoryPoolThreadSafeTest, ReleaseWithSeveralKeptPagesListsLastPageFirst)
{
  TRawMemoryPoolThreadSafe pool(64, Dom());
  std::vector<void*> chunks = FillPages(pool, 3);
  // Pages of 32, 41 and 52 chunks: keep all three, with free chunks in the first and third.
  pool.free(chunks[2]);
  pool.free(chunks[1]);
  pool.free(chunks[80]);
  pool.free(chunks[75]);
  // No page is wholly free, so no bytes come back, yet the free list is still rebuilt.
  EXPECT_EQ(pool.ReleaseMemoryOptimized(), 0u);
  EXPECT_EQ(PageSizes(pool), (std::vector<size_t>{32, 41, 52}));
  // More than one page left: the grown page setting stays.
  EXPECT_EQ(pool.PageSize(), 66u);
  // The last kept page's free chunks head the list in ascending order, then the first page's.
  for (size_t i : {75, 80, 1, 2})
    EXPECT_EQ(pool.malloc(), chunks[i]);
  pool.Discard();
}

TEST(RawMemoryPoolThreadSafeTest, IterateReportsChunksInUsePageByPage)
{
  TRawMemoryPoolThreadSafe pool(24, Dom());
  void* a = pool.malloc();
  void* b = pool.malloc();
  void* c = pool.malloc();
  pool.free(b);
  std::vector<const void*> seen;
  pool.IterateOnEachBlock([](const void* p, void* data) { static_cast<std::vector<const void*>*>(data)->push_back(p); }, &seen);
  // b was freed, so only a and c are reported, in address order.
  EXPECT_EQ(seen, (std::vector<const void*>{a, c}));

  // Across pages, in page order and ascending within a page.
  std::vector<void*> more = FillPages(pool, 2);
  for (void* p : more)
    if (p != more[0] && p != more.back())
      pool.free(p);
  seen.clear();
  pool.IterateOnEachBlock([](const void* p, void* data) { static_cast<std::vector<const void*>*>(data)->push_back(p); }, &seen);
  // more[0] reuses b's freed chunk, since freed chunks come back first, and b lies between a and c
  // on the first page; so only the address order of those three is fixed, followed by more.back()
  // on the second page.
  std::vector<const void*> expected = {a, c, more[0], more.back()};
  std::sort(expected.begin(), expected.begin() + 3);
  EXPECT_EQ(seen, expected);
  pool.Discard();
}

TEST(RawMemoryPoolThreadSafeTest, DiscardDropsEveryPageAndKeepsTheGrownSetting)
{
  TRawMemoryPoolThreadSafe pool(24, Dom());
  FillPages(pool, 2);
  pool.Discard();
  EXPECT_TRUE(pool.Pages().empty());
  EXPECT_EQ(pool.GetNextPointerForExclusiveAccess(), nullptr);
  pool.malloc();
  // Discard dropped the pages of 32 and 41 chunks, yet the next page holds 52.
  EXPECT_EQ(PageSizes(pool), (std::vector<size_t>{52}));
}

TEST(RawMemoryPoolThreadSafeTest, ListingWalksRegisteredPoolsOnly)
{
  TRawMemoryPoolThreadSafe a(24, Dom()), b(32, Dom()), c(40, Dom());
  TRawMemoryPoolThreadSafe* listed[4] = {};
  // Building a pool does not register it.
  EXPECT_EQ(TRawMemoryPoolThreadSafe::PoolListing_ReturnCount(listed, 4), 0u);
  a.RegisterPoolInListing();
  b.RegisterPoolInListing();
  c.RegisterPoolInListing();
  EXPECT_EQ(TRawMemoryPoolThreadSafe::PoolListing_ReturnCount(listed, 4), 3u);
  // The listing returns the most recently registered pool first.
  EXPECT_EQ(listed[0], &c);
  EXPECT_EQ(listed[1], &b);
  EXPECT_EQ(listed[2], &a);
  // With room for two entries it writes two and returns 2, although three pools are registered.
  EXPECT_EQ(TRawMemoryPoolThreadSafe::PoolListing_ReturnCount(listed, 2), 2u);

  b.UnregisterPoolInListing();
  c.UnregisterPoolInListing();
  EXPECT_EQ(TRawMemoryPoolThreadSafe::PoolListing_ReturnCount(listed, 4), 1u);
  EXPECT_EQ(listed[0], &a);

  a.free(a.malloc());
  b.free(b.malloc());
  // Only a is still registered, so only its wholly free page is released; b keeps its page.
  RawMemoryPoolThreadSafe_ReleaseMemoryOptimized();
  EXPECT_TRUE(a.Pages().empty());
  EXPECT_EQ(b.Pages().size(), 1u);
  a.UnregisterPoolInListing();
  EXPECT_EQ(TRawMemoryPoolThreadSafe::PoolListing_ReturnCount(listed, 4), 0u);
}
