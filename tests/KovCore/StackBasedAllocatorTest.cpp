/*
 * Unit tests of the scratch allocator TStackLocal and of thread_local_allocator, which check block
 * layout directly by decoding the 16-byte header in front of each returned pointer. Every test
 * runs on the StackLocalTest fixture. It records the long-lasting heap's block count, so a test
 * can count how many chunks were taken from that heap or given back to it. A block comes from a
 * per-thread chunk only when the thread is enabled and the request allows it; otherwise it comes
 * from the heap, with a null chunk pointer in its header. WalkChunk is called after many steps to
 * confirm that a chunk's blocks still tile its whole area with correct back links.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"
#include "KovCore/Headers/StackBasedAllocator.h"
#include "KovCore/Headers/ThreadIdFuncs.h"
#include "TestSupport/StackLocalTestFixture.h"

using namespace Kovan;

namespace
{
  TMemoryDomain& D() { return Domain::TMemoryDomainTag::Domain; }

  // Size of the chunk head in front of the first block header; the chunk's block area of CAPACITY
  // bytes follows it.
  constexpr size_t CHUNK_HEAD = 32;
  constexpr size_t CAPACITY = 0x100000;
  // Payload of the single free block that covers an empty chunk: CAPACITY minus one 16-byte
  // header, 0x100000 - 16.
  constexpr uint32_t FIRST_FREE = 0xFFFF0;

  // The 16 bytes in front of every block, decoded.
  struct THeader
  {
    uint32_t Size;
    bool InUse;
    uint32_t PrevOffset;
    bool HasNext;
    const char* Chunk;
  };

  // Word 0 holds the size in its low 31 bits and the in-use flag in bit 31, and word 1 holds the
  // back offset and the has-next flag in the same way. Bytes 8 to 15 hold the owning chunk's
  // address, which the tests expect to be null for heap blocks.
  THeader HeaderAt(const void* parHeader)
  {
    uint32_t w[2];
    const char* chunk;
    std::memcpy(w, parHeader, 8);
    std::memcpy(&chunk, static_cast<const char*>(parHeader) + 8, 8);
    return THeader{w[0] & 0x7FFFFFFFu, (w[0] >> 31) != 0, w[1] & 0x7FFFFFFFu, (w[1] >> 31) != 0, chunk};
  }
  THeader HeaderOf(const void* p) { return HeaderAt(static_cast<const char*>(p) - 16); }
  const char* ChunkOf(const void* p) { return HeaderOf(p).Chunk; }
  // The first payload follows the chunk head and the first block's 16-byte header.
  char* FirstPayload(const char* parChunk) { return const_cast<char*>(parChunk) + CHUNK_HEAD + 16; }

  // Walks a chunk's blocks and checks that they tile its area with consistent back
  // links; returns the headers in address order.
  std::vector<THeader> WalkChunk(const char* parChunk)
  {
    std::vector<THeader> blocks;
    const char* h = parChunk + CHUNK_HEAD;
    // The first block has nothing before it, so its PrevOffset must be 0.
    size_t previousSpan = 0;
    for (;;)
    {
      THeader b = HeaderAt(h);
      EXPECT_EQ(b.Chunk, parChunk);
      // Each back link equals the span (header plus payload) of the block before it; after
      // Scratch(32) in a fresh chunk, the second header's PrevOffset is 16 + 32 = 48.
      EXPECT_EQ(b.PrevOffset, previousSpan);
      EXPECT_EQ(b.Size % 16, 0u);
      blocks.push_back(b);
      previousSpan = 16 + b.Size;
      h += previousSpan;
      if (!b.HasNext)
        break;
      // Stops a walk whose has-next flags run beyond the area, so a broken chain fails the test
      // instead of reading foreign memory.
      if (h >= parChunk + CHUNK_HEAD + CAPACITY)
      {
        ADD_FAILURE() << "block chain runs past the chunk";
        break;
      }
    }
    // The last block must end exactly at the area's end; for a fresh chunk holding one 32-byte
    // block, 48 + 16 + (FIRST_FREE - 48) = 0x100000.
    EXPECT_EQ(h, parChunk + CHUNK_HEAD + CAPACITY);
    return blocks;
  }

  // Chunks are taken from this heap, so tests compare its block count with FBaseBlocks to count
  // chunks.
  size_t LongLastingBlocks() { return KovGlobal::sLongLastingHeap->BlockCount(); }

  // Thread-local scope with the use-stack flag set is the only kind of request that the tests see
  // served from a chunk.
  void* Scratch(size_t n) { return TStackLocal::Allocate(TStackLocal::ThreadLocal, n, true, D()); }
  void Free(void* p) { TStackLocal::Deallocate(TStackLocal::ThreadLocal, p); }

  // Each test starts with a fresh chunk cache and an enabled main thread without chunks.
  class StackLocalTest : public Testing::TStackLocalTestFixture<>
  {
  protected:
    void SetUp() override
    {
      TStackLocalTestFixture::SetUp();
      // Taken after the fixture's setup, so only chunks created by the test itself show up as
      // differences.
      FBaseBlocks = LongLastingBlocks();
    }
    void TearDown() override
    {
      TStackLocalTestFixture::TearDown();
      // After teardown, scratch memory must be unavailable again.
      EXPECT_FALSE(TStackLocal::IsAvailable());
    }
    size_t FBaseBlocks = 0;
  };

  TEST_F(StackLocalTest, SizesAreRaisedToTheMinimumAndToMultiplesOf16)
  {
    // A zero-byte request gives null on both the chunk path and the heap path.
    EXPECT_EQ(TStackLocal::Allocate(TStackLocal::ThreadLocal, 0, true, D()), nullptr);
    EXPECT_EQ(TStackLocal::Allocate(TStackLocal::Global, 0, false, D()), nullptr);
    const struct
    {
      size_t Request;
      uint32_t Payload;
    } cases[] = {{1, 32}, {16, 32}, {31, 32}, {32, 32}, {33, 48}, {48, 48}, {49, 64}, {1000, 1008}};
    for (const auto& c : cases)
      for (int path = 0; path < 3; ++path)
      {
        // Path 0 asks for a chunk, path 1 asks for thread-local memory without the use-stack flag,
        // and path 2 uses the global scope; only path 0 expects a chunk pointer.
        const auto scope = path == 2 ? TStackLocal::Global : TStackLocal::ThreadLocal;
        void* p = TStackLocal::Allocate(scope, c.Request, path == 0, D());
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        const THeader h = HeaderOf(p);
        EXPECT_EQ(h.Size, c.Payload) << c.Request;
        EXPECT_TRUE(h.InUse);
        EXPECT_EQ(h.Chunk != nullptr, path == 0) << c.Request << " path " << path;
        std::memset(p, 0xA5, c.Request);
        TStackLocal::Deallocate(scope, p);
      }
  }

  TEST_F(StackLocalTest, OnlyBlocksUpTo512KiBWithUseStackOnAnEnabledThreadUseChunks)
  {
    const struct
    {
      size_t Request;
      bool UseStack;
      uint32_t Payload;
      // 0x80000 - 15 rounds up to exactly 0x80000 and still fits a chunk, while 0x80001 rounds to
      // 0x80010, over the limit, and goes to the heap.
      bool FromChunk;
    } cases[] = {
      {0x80000 - 15, true, 0x80000, true},
      {0x80000, true, 0x80000, true},
      {0x80001, true, 0x80010, false},
      {64, false, 64, false},
    };
    for (const auto& c : cases)
    {
      void* p = TStackLocal::Allocate(TStackLocal::ThreadLocal, c.Request, c.UseStack, D());
      const THeader h = HeaderOf(p);
      EXPECT_EQ(h.Size, c.Payload) << c.Request;
      EXPECT_EQ(h.Chunk != nullptr, c.FromChunk) << c.Request;
      // Each block is freed before the next request, so a chunk block is always the first in its
      // chunk; heap blocks show a back link of 0 too.
      EXPECT_EQ(h.PrevOffset, 0u);
      EXPECT_EQ(IsPointerOnStack(p), c.FromChunk);
      Free(p);
    }

    // A thread that never ran Startup_Thread uses its heap, and sees no chunk of the main thread.
    void* mine = Scratch(64);
    // IsPointerOnStack only knows the calling thread's chunks, so the main thread's chunk block is
    // not recognised in this thread.
    std::thread([mine]
    {
      void* p = Scratch(64);
      EXPECT_EQ(ChunkOf(p), nullptr);
      EXPECT_FALSE(IsPointerOnStack(p));
      EXPECT_FALSE(IsPointerOnStack(mine));
      Free(p);
    }).join();
    int onMachineStack = 0;
    EXPECT_TRUE(IsPointerOnStack(mine));
    // A local variable is not reported: only chunk memory counts as on the stack here.
    EXPECT_FALSE(IsPointerOnStack(&onMachineStack));
    Free(mine);

    // After Cleanup_Thread the main thread is no longer enabled, so even scratch requests go to
    // the heap.
    TStackLocal::Cleanup_Thread();
    void* p = Scratch(64);
    EXPECT_EQ(ChunkOf(p), nullptr);
    Free(p);
  }

  TEST_F(StackLocalTest, WithoutTheChunkCacheScratchRequestsFallBackToTheHeap)
  {
    // Without the chunk cache, a scratch request becomes a plain 64-byte heap block.
    TStackLocal::Cleanup();
    EXPECT_FALSE(TStackLocal::IsAvailable());
    void* p = Scratch(64);
    EXPECT_EQ(ChunkOf(p), nullptr);
    EXPECT_EQ(HeaderOf(p).Size, 64u);
    Free(p);
    TStackLocal::ReleaseUnusedMemory();
    // Startup restores the cache, and the thread, still enabled, gets chunks again.
    TStackLocal::Startup();
    EXPECT_TRUE(TStackLocal::IsAvailable());
    p = Scratch(64);
    EXPECT_NE(ChunkOf(p), nullptr);
    Free(p);
  }

  TEST_F(StackLocalTest, AFreshChunkIsSplitRightAfterItsHead)
  {
    void* p = Scratch(32);
    const char* chunk = ChunkOf(p);
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(p, FirstPayload(chunk));
    // The first scratch request on a thread without chunks takes exactly one chunk from the
    // long-lasting heap.
    EXPECT_EQ(LongLastingBlocks(), FBaseBlocks + 1);
    const std::vector<THeader> blocks = WalkChunk(chunk);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_TRUE(blocks[0].InUse);
    EXPECT_EQ(blocks[0].Size, 32u);
    EXPECT_FALSE(blocks[1].InUse);
    // The remainder loses the first block's 32 bytes and its 16-byte header: FIRST_FREE - 48.
    EXPECT_EQ(blocks[1].Size, FIRST_FREE - 48);
    // The next search starts at the remainder.
    void* q = Scratch(32);
    // q follows p's 32 bytes and the remainder's old header, at p + 48.
    EXPECT_EQ(q, static_cast<char*>(p) + 48);
    Free(p);
    Free(q);
  }

  TEST_F(StackLocalTest, AFreeBlockIsSplitOnlyWhenItHoldsTheRequestPlus48)
  {
    // A 256-byte hole below a live guard block, found first after the release.
    for (const auto& c : {std::pair<size_t, uint32_t>{224, 256}, std::pair<size_t, uint32_t>{208, 208}})
    {
      void* hole = Scratch(256);
      // The live guard keeps the freed hole from merging with the free rest of the chunk, so the
      // hole stays at 256 bytes.
      void* guard = Scratch(64);
      Free(hole);
      void* p = Scratch(c.first);
      ASSERT_EQ(p, hole);
      // A split needs room for the request plus a new header and a minimum 32-byte block: 256 <
      // 224 + 48, so all 256 bytes are given, while 208 + 48 = 256 just fits and leaves a 32-byte
      // free rest at p + 208.
      EXPECT_EQ(HeaderOf(p).Size, c.second);
      if (c.second == 208)
      {
        const THeader rest = HeaderAt(static_cast<char*>(p) + 208);
        EXPECT_FALSE(rest.InUse);
        EXPECT_EQ(rest.Size, 32u);
      }
      WalkChunk(ChunkOf(p));
      Free(p);
      Free(guard);
    }
  }

  TEST_F(StackLocalTest, ReleasedBlocksMergeWithFreeNeighboursInEveryOrder)
  {
    // Blocks a, b, c of 64, 128 and 256 bytes before a live guard; free them in each order.
    const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 1, 0}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}};
    for (const auto& order : orders)
    {
      void* blocks[3] = {Scratch(64), Scratch(128), Scratch(256)};
      void* guard = Scratch(32);
      const char* chunk = ChunkOf(blocks[0]);
      for (int i : order)
        Free(blocks[i]);
      const std::vector<THeader> walk = WalkChunk(chunk);
      // Three blocks remain: the merged hole, the live guard and the free rest of the chunk.
      ASSERT_EQ(walk.size(), 3u);
      EXPECT_FALSE(walk[0].InUse);
      // The merge also absorbs the two inner headers: 64 + 128 + 256 + 2 * 16 = 480.
      EXPECT_EQ(walk[0].Size, 64u + 128 + 256 + 32);
      EXPECT_TRUE(walk[1].InUse);
      // The search restarts at the merged block.
      void* again = Scratch(64);
      EXPECT_EQ(again, blocks[0]);
      Free(again);
      // Freeing the guard merges the free blocks on both of its sides, so the chunk is again one
      // free block.
      Free(guard);
      // The chunk is empty again: one free block, searched from its start.
      const std::vector<THeader> empty = WalkChunk(chunk);
      ASSERT_EQ(empty.size(), 1u);
      EXPECT_EQ(empty[0].Size, FIRST_FREE);
      EXPECT_FALSE(empty[0].InUse);
      void* first = Scratch(32);
      EXPECT_EQ(first, FirstPayload(chunk));
      Free(first);
    }
  }

  TEST_F(StackLocalTest, AnEmptiedChunkIsOneFreeBlockEvenAfterAShrinkingRealloc)
  {
    void* p = Scratch(1024);
    const char* chunk = ChunkOf(p);
    // A shrinking Realloc keeps the block at its address.
    ASSERT_EQ(TStackLocal::Realloc(TStackLocal::ThreadLocal, p, 256, 1024, D()), p);
    // The given-away tail stays apart from the free rest behind it.
    EXPECT_EQ(WalkChunk(chunk).size(), 3u);
    Free(p);
    const std::vector<THeader> blocks = WalkChunk(chunk);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].Size, FIRST_FREE);
    // A full 512 KiB block fits at the chunk's start only because everything merged back into one
    // free block.
    void* big = Scratch(0x80000);
    EXPECT_EQ(big, FirstPayload(chunk));
    Free(big);
  }

  TEST_F(StackLocalTest, ReallocKeepsLargeEnoughChunkBlocksInPlace)
  {
    // 497 rounds to 512; for each of these sizes the block keeps all 1024 bytes and the guard
    // still sits right behind it.
    for (size_t newSize : {497u, 512u, 1000u, 1024u})
    {
      void* p = Scratch(1024);
      void* guard = Scratch(32);
      EXPECT_EQ(TStackLocal::Realloc(TStackLocal::ThreadLocal, p, newSize, 1024, D()), p);
      const THeader h = HeaderOf(p);
      EXPECT_EQ(h.Size, 1024u) << newSize;
      EXPECT_TRUE(h.InUse);
      EXPECT_EQ(static_cast<char*>(p) + 1024 + 16, guard);
      Free(p);
      Free(guard);
    }

    // Shrinking to 256 keeps 752 bytes and gives a 256-byte tail away.
    void* p = Scratch(1024);
    void* guard = Scratch(32);
    // The tail's header and 256-byte payload come off the end of the old block: 1024 - 256 - 16 =
    // 752.
    EXPECT_EQ(TStackLocal::Realloc(TStackLocal::ThreadLocal, p, 256, 1024, D()), p);
    EXPECT_EQ(HeaderOf(p).Size, 752u);
    const THeader tail = HeaderAt(static_cast<char*>(p) + 752);
    EXPECT_FALSE(tail.InUse);
    EXPECT_EQ(tail.Size, 256u);
    // Back links follow the new spans: 16 + 752 = 768 for the tail and 16 + 256 = 272 for the
    // guard.
    EXPECT_EQ(tail.PrevOffset, 768u);
    EXPECT_EQ(HeaderOf(guard).PrevOffset, 272u);
    WalkChunk(ChunkOf(p));
    Free(p);
    Free(guard);
  }

  TEST_F(StackLocalTest, ReallocGrowsIntoAFreeNeighbourOrMovesToTheHeap)
  {
    // The byte pattern depends on the index, so bytes copied to a wrong offset are caught.
    auto fill = [](void* p, size_t n) { for (size_t i = 0; i < n; ++i) static_cast<unsigned char*>(p)[i] = static_cast<unsigned char>(i * 7); };
    auto same = [](const void* p, size_t n)
    {
      for (size_t i = 0; i < n; ++i)
        if (static_cast<const unsigned char*>(p)[i] != static_cast<unsigned char>(i * 7))
          return false;
      return true;
    };

    // Into the free rest of the chunk: the surplus is given back.
    void* p = Scratch(1024);
    fill(p, 1024);
    // 4000 is already a multiple of 16, so the block grows from the free rest to exactly 4000
    // bytes at the same address.
    EXPECT_EQ(TStackLocal::Realloc(TStackLocal::ThreadLocal, p, 4000, 1024, D()), p);
    EXPECT_EQ(HeaderOf(p).Size, 4000u);
    EXPECT_TRUE(same(p, 1024));
    void* behind = Scratch(32);
    // The new block lies at p + 4000 + 16, right behind the grown block's payload.
    EXPECT_EQ(behind, static_cast<char*>(p) + 4000 + 16) << "the search goes on behind the grown block";
    EXPECT_EQ(WalkChunk(ChunkOf(p)).size(), 3u);
    Free(p);
    Free(behind);

    // Into a freed neighbour too small to split again: it is absorbed whole.
    void* a = Scratch(1024);
    void* b = Scratch(64);
    void* c = Scratch(64);
    Free(b);
    fill(a, 1024);
    // The room needed, 1088, fits in a plus b's header and payload, 1104; the 16 bytes left over
    // cannot hold a header and a 32-byte block, so a absorbs them and c's back link becomes 1104 +
    // 16 = 1120.
    EXPECT_EQ(TStackLocal::Realloc(TStackLocal::ThreadLocal, a, 1088, 1024, D()), a);
    EXPECT_EQ(HeaderOf(a).Size, 1024u + 16 + 64);
    EXPECT_EQ(HeaderOf(c).PrevOffset, 1024u + 16 + 64 + 16);

    // No free neighbour: the block moves to the heap with its content.
    void* moved = TStackLocal::Realloc(TStackLocal::ThreadLocal, a, 5000, 1024, D());
    EXPECT_NE(moved, a);
    EXPECT_EQ(ChunkOf(moved), nullptr);
    EXPECT_EQ(HeaderOf(moved).Size, 5008u);
    EXPECT_TRUE(same(moved, 1024));
    Free(moved);

    // Disabled, a block does not grow in place although it could.
    void* d = Scratch(64);
    void* e = Scratch(64);
    Free(e);
    {
      // While disabled, Realloc moves d to the heap even though the freed e behind it would let it
      // grow.
      TStackLocal::TDisable off(true);
      void* m = TStackLocal::Realloc(TStackLocal::ThreadLocal, d, 96, 64, D());
      EXPECT_EQ(ChunkOf(m), nullptr);
      Free(m);
    }
    Free(c);
  }

  TEST_F(StackLocalTest, ReallocOfHeapBlocksAndOfNull)
  {
    for (auto scope : {TStackLocal::ThreadLocal, TStackLocal::Global})
    {
      // Realloc of null acts as an allocation, and for both scopes it comes from the heap.
      void* p = TStackLocal::Realloc(scope, nullptr, 100, 0, D());
      EXPECT_EQ(ChunkOf(p), nullptr);
      std::memset(p, 0x3C, 100);
      // A heap block grows on the heap, keeping its first 100 bytes; 40000 is a multiple of 16, so
      // the header shows it unchanged.
      p = TStackLocal::Realloc(scope, p, 40000, 100, D());
      const THeader h = HeaderOf(p);
      EXPECT_EQ(h.Chunk, nullptr);
      EXPECT_EQ(h.Size, 40000u);
      EXPECT_TRUE(h.InUse);
      EXPECT_EQ(static_cast<unsigned char*>(p)[99], 0x3C);
      TStackLocal::Deallocate(scope, p);
    }
  }

  TEST_F(StackLocalTest, ACopyNeverReadsPastTheOldBlock)
  {
    // The caller's old size overstates the block; only the block's own bytes are copied.
    void* p = Scratch(64);
    void* guard = Scratch(64);
    std::memset(p, 0x11, 64);
    // The guard stops p from growing in place, so Realloc must copy; the 64 bytes must survive
    // although the caller claims an old size of 1 MiB.
    void* q = TStackLocal::Realloc(TStackLocal::ThreadLocal, p, 4096, 1 << 20, D());
    EXPECT_EQ(static_cast<unsigned char*>(q)[63], 0x11);
    Free(q);
    Free(guard);
  }

  TEST_F(StackLocalTest, HugeRequestsThrowInsteadOfWrapping)
  {
    // Rounding these sizes up to 16 would wrap to a small number; both paths must throw instead.
    EXPECT_THROW(TStackLocal::Allocate(TStackLocal::ThreadLocal, SIZE_MAX - 8, true, D()), std::bad_alloc);
    EXPECT_THROW(TStackLocal::Allocate(TStackLocal::Global, SIZE_MAX, false, D()), std::bad_alloc);
    void* p = Scratch(64);
    EXPECT_THROW(TStackLocal::Realloc(TStackLocal::ThreadLocal, p, SIZE_MAX - 3, 64, D()), std::bad_alloc);
    // A failed Realloc leaves the old block and its size as they were.
    EXPECT_EQ(HeaderOf(p).Size, 64u);
    Free(p);
    // An unknown scope value throws as well, and deallocating null must not throw.
    EXPECT_THROW(TStackLocal::Allocate(static_cast<TStackLocal::TScope>(7), 64, false, D()), std::bad_alloc);
    TStackLocal::Deallocate(TStackLocal::ThreadLocal, nullptr);
  }

  TEST_F(StackLocalTest, EmptyChunksGoToTheCacheAndTheNinthToTheLongLastingHeap)
  {
    // One 512 KiB block fills a chunk: ten blocks, ten chunks.
    std::vector<void*> blocks;
    for (int i = 0; i < 10; ++i)
      blocks.push_back(Scratch(0x80000));
    std::vector<const char*> chunks;
    for (void* p : blocks)
      chunks.push_back(ChunkOf(p));
    EXPECT_EQ(LongLastingBlocks(), FBaseBlocks + 10);

    // Nine chunks are given back: eight stay cached, the ninth is freed. The last
    // chunk stays with the thread.
    for (void* p : blocks)
      Free(p);
    // Of the ten chunks, the thread keeps one and the cache keeps eight, so only one goes back to
    // the heap.
    EXPECT_EQ(LongLastingBlocks(), FBaseBlocks + 9);

    // The thread's own chunk and the eight cached ones serve the next nine chunk
    // requests without the heap; the tenth needs a new chunk.
    blocks.clear();
    for (int i = 0; i < 9; ++i)
      blocks.push_back(Scratch(0x80000));
    EXPECT_EQ(LongLastingBlocks(), FBaseBlocks + 9);
    blocks.push_back(Scratch(0x80000));
    EXPECT_EQ(LongLastingBlocks(), FBaseBlocks + 10);
    for (void* p : blocks)
      Free(p);

    TStackLocal::ReleaseUnusedMemory();
    // ReleaseUnusedMemory returns both the cached chunks and the thread's emptied chunk, bringing
    // the count back to the baseline.
    EXPECT_EQ(LongLastingBlocks(), FBaseBlocks);
  }

  TEST_F(StackLocalTest, OnlyAThreadWithSeveralChunksGivesAnEmptyOneBack)
  {
    void* a = Scratch(0x80000);
    Free(a);
    // Freeing the only block leaves its chunk with the thread, so the count stays at one extra
    // chunk.
    EXPECT_EQ(LongLastingBlocks(), FBaseBlocks + 1);
    void* again = Scratch(0x80000);
    EXPECT_EQ(again, a) << "a single empty chunk stays with the thread";

    // One 512 KiB block fills a chunk, so b needs a second chunk.
    void* b = Scratch(0x80000);
    const char* second = ChunkOf(b);
    EXPECT_NE(second, ChunkOf(again));
    Free(b);
    // The second chunk went to the cache: the next chunk request takes it back from there.
    void* c = Scratch(0x80000);
    EXPECT_EQ(ChunkOf(c), second);
    // Only two chunks were ever taken from the heap.
    EXPECT_EQ(LongLastingBlocks(), FBaseBlocks + 2);
    Free(c);
    Free(again);
  }

  TEST_F(StackLocalTest, AnEndedThreadsChunkWithLiveBlocksStaysPendingUntilEmpty)
  {
    void* orphan = nullptr;
    std::thread([&orphan]
    {
      TStackLocal::Startup_Thread();
      orphan = Scratch(100);
      std::memset(orphan, 0x5A, 100);
      // The thread ends while its block is still live; the test then expects the block's bytes to
      // be intact.
      TStackLocal::Cleanup_Thread();
    }).join();
    const char* pending = ChunkOf(orphan);
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(orphan)[99], 0x5A);

    // While its block lives, the chunk is not handed to anyone.
    void* mine = Scratch(0x80000);
    EXPECT_NE(ChunkOf(mine), pending);

    // Released from this thread, the chunk is moved to the cache at the next chunk request.
    Free(orphan);
    void* next = Scratch(0x80000);
    EXPECT_EQ(ChunkOf(next), pending);
    // Two extra chunks: mine's chunk and the former pending one, reused for next without a new
    // allocation.
    EXPECT_EQ(LongLastingBlocks(), FBaseBlocks + 2);
    Free(next);
    Free(mine);
  }

  TEST_F(StackLocalTest, DisableGuardsNest)
  {
    auto fromChunk = []
    {
      void* p = Scratch(64);
      const bool r = ChunkOf(p) != nullptr;
      Free(p);
      return r;
    };
    EXPECT_TRUE(fromChunk());
    {
      TStackLocal::TDisable outer(true);
      // Disabled reports the new state and WasEnabled the state before the guard.
      EXPECT_TRUE(outer.Disabled);
      EXPECT_TRUE(outer.WasEnabled);
      EXPECT_FALSE(fromChunk());
      {
        // An inner TDisable(false) re-enables chunks for its scope; its WasEnabled is false
        // because the outer guard disabled them, and the outer state comes back when it ends.
        TStackLocal::TDisable inner(false);
        EXPECT_FALSE(inner.WasEnabled);
        EXPECT_TRUE(fromChunk());
      }
      EXPECT_FALSE(fromChunk());
    }
    EXPECT_TRUE(fromChunk());
  }

  TEST_F(StackLocalTest, ScopedBuffersUseTheMachineStackBelowTheLimitElseAChunk)
  {
    // The macro gives a buffer for up to 16400 bytes and null above that, including for a size
    // near SIZE_MAX.
    EXPECT_NE(KOV_STACKLOCAL_ALLOCA_IFP(16400), nullptr);
    EXPECT_EQ(KOV_STACKLOCAL_ALLOCA_IFP(16401), nullptr);
    EXPECT_EQ(KOV_STACKLOCAL_ALLOCA_IFP(SIZE_MAX - 3), nullptr);

    {
      TTypedMemoryViewForAlloca<uint32_t> small(100, KOV_STACKLOCAL_ALLOCA_IFP(100 * sizeof(uint32_t)));
      // With a buffer given, the view uses that external memory, which is 16-byte aligned and not
      // in any chunk.
      EXPECT_TRUE(small.External());
      EXPECT_EQ(small.Count(), 100u);
      EXPECT_EQ(small.size(), 100u);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(small.Data()) % 16, 0u);
      EXPECT_FALSE(IsPointerOnStack(small.Data()));
      for (uint32_t i = 0; i < 100; ++i)
        small[i] = i;
      EXPECT_EQ(small.back(), 99u);
    }
    void* hole;
    {
      // 40000 bytes is over the limit, so the view gets null and allocates its own storage from a
      // chunk.
      TTypedMemoryViewForAlloca<uint64_t> large(5000, KOV_STACKLOCAL_ALLOCA_IFP(5000 * sizeof(uint64_t)));
      EXPECT_FALSE(large.External());
      EXPECT_TRUE(IsPointerOnStack(large.Data()));
      large[4999] = 1;
      hole = large.Data();
    }
    // The destructor gave the block back.
    void* p = Scratch(5000 * sizeof(uint64_t));
    // The same address comes back, showing the view's destructor freed its block and the search
    // found that hole first.
    EXPECT_EQ(p, hole);
    Free(p);
    // SIZE_MAX / 4 elements of 8 bytes overflow the byte count, and the constructor throws
    // instead.
    EXPECT_THROW(TStackLocal::TAllocation<uint64_t>(SIZE_MAX / 4, nullptr), std::bad_alloc);
  }

  // ------------------------------------------------------------------ thread_local_allocator

  using TScratchVector = TContiguousVectorWithInSituStorage<int, 4, thread_local_allocator<int>>;

  // The tests expect this word to be 0 until the first allocation, and then the object's address
  // XOR the thread id, with bit 0 replaced by whether the object lies in one of that thread's
  // chunks.
  const uint64_t& StateWord(const TScratchVector& v) { return v.Allocator().FThisPtrThreadIdAndIsOnStack; }

  // Unset, or computed for this very object on this thread: never a word carried over.
  bool StateIsUnsetOrOwn(const TScratchVector& v)
  {
    const uint64_t word = StateWord(v);
    const uint64_t key = reinterpret_cast<uintptr_t>(&v.Allocator()) ^ GetCurrentThreadIdFromTls();
    return word == 0 || word == ((key & ~uint64_t(1)) | (IsPointerOnStack(&v.Allocator()) ? 1 : 0));
  }

  void Fill(TScratchVector& v, int n)
  {
    for (int i = 0; i < n; ++i)
      v.push_back(i);
  }

  // A vector whose object lies in one of this thread's chunks.
  struct TVectorInChunk
  {
    // The vector object is placed in a scratch block, so its allocator sees itself inside a chunk.
    TScratchVector* V = ::new (Scratch(sizeof(TScratchVector))) TScratchVector();
    ~TVectorInChunk()
    {
      // The vector is destroyed before its chunk block is freed, because the destructor still runs
      // on that memory.
      V->~TScratchVector();
      Free(V);
    }
  };

  TEST_F(StackLocalTest, AVectorTakesChunkMemoryOnlyWhenItsObjectLiesInAChunk)
  {
    TScratchVector onMachineStack;
    // 100 elements exceed the 4 in-situ slots, so the vector must allocate storage.
    Fill(onMachineStack, 100);
    EXPECT_EQ(ChunkOf(onMachineStack.Pointer()), nullptr);
    EXPECT_EQ(StateWord(onMachineStack) & 1, 0u);

    TVectorInChunk inChunk;
    Fill(*inChunk.V, 100);
    EXPECT_TRUE(IsPointerOnStack(inChunk.V->Pointer()));
    const uint64_t key = reinterpret_cast<uintptr_t>(&inChunk.V->Allocator()) ^ GetCurrentThreadIdFromTls();
    // In a chunk, the word is the key with bit 0 set.
    EXPECT_EQ(StateWord(*inChunk.V), (key & ~uint64_t(1)) | 1);

    // Another thread recomputes the answer: the object is in none of its chunks.
    std::thread([&inChunk]
    {
      TStackLocal::Startup_Thread();
      // Growing to 500 elements forces an allocation in this thread, whose chunks do not hold the
      // object, so new storage comes from the heap and the flag is cleared.
      Fill(*inChunk.V, 400);
      EXPECT_EQ(ChunkOf(inChunk.V->Pointer()), nullptr);
      EXPECT_EQ(StateWord(*inChunk.V) & 1, 0u);
      TStackLocal::Cleanup_Thread();
    }).join();
    // Back on the main thread, the word no longer matches this thread, so the next allocation
    // decides again and takes chunk memory.
    inChunk.V->Clear_ReleaseMemory();
    Fill(*inChunk.V, 100);
    EXPECT_NE(ChunkOf(inChunk.V->Pointer()), nullptr);
  }

  TEST_F(StackLocalTest, CopiedMovedSwappedAndAssignedVectorsStartWithAnUnsetState)
  {
    const std::pair<const char*, std::function<void(TScratchVector&, TScratchVector&)>> operations[] = {
      {"copy construct", [](TScratchVector& src, TScratchVector& dst) { dst.~TScratchVector(); ::new (&dst) TScratchVector(src); }},
      {"move construct", [](TScratchVector& src, TScratchVector& dst) { dst.~TScratchVector(); ::new (&dst) TScratchVector(std::move(src)); }},
      {"copy assign", [](TScratchVector& src, TScratchVector& dst) { dst = src; }},
      {"move assign", [](TScratchVector& src, TScratchVector& dst) { dst = std::move(src); }},
      {"swap", [](TScratchVector& src, TScratchVector& dst) { dst.Swap(src); }},
    };
    for (const auto& [name, operation] : operations)
    {
      TVectorInChunk source;
      Fill(*source.V, 50);
      TScratchVector target;
      Fill(target, 20);
      // Both words are set before the operation, so an unset target word can only come from the
      // operation itself.
      ASSERT_NE(StateWord(*source.V), 0u);
      ASSERT_NE(StateWord(target), 0u);
      const uint64_t sourceWord = StateWord(*source.V);
      operation(*source.V, target);
      // The target must never inherit the source's word, which would carry a chunk flag computed
      // for a different object.
      EXPECT_NE(StateWord(target), sourceWord) << name;
      EXPECT_TRUE(StateIsUnsetOrOwn(target)) << name;
      // The next allocation decides by where the object lies: the machine stack here.
      target.Clear_ReleaseMemory();
      Fill(target, 100);
      EXPECT_EQ(ChunkOf(target.Pointer()), nullptr) << name;
      EXPECT_NE(StateWord(target), 0u) << name;
      EXPECT_EQ(StateWord(target) & 1, 0u) << name;
      source.V->Clear_ReleaseMemory();
      Fill(*source.V, 100);
      EXPECT_NE(ChunkOf(source.V->Pointer()), nullptr) << name;
    }
  }

  TEST_F(StackLocalTest, TheAllocatorWithoutStackLocalAlwaysUsesTheHeap)
  {
    using TVector = evector<int, thread_local_allocator_without_stacklocal<int>>;
    // The object lies in a chunk, yet this allocator still takes its storage from the heap.
    auto* v = ::new (Scratch(sizeof(TVector))) TVector();
    ASSERT_TRUE(IsPointerOnStack(v));
    for (int i = 0; i < 100; ++i)
      v->push_back(i);
    EXPECT_EQ(ChunkOf(v->Pointer()), nullptr);
    // The heap storage still carries a 16-byte header that is marked in use.
    EXPECT_TRUE(HeaderOf(v->Pointer()).InUse);
    v->~TVector();
    Free(v);
  }
}
