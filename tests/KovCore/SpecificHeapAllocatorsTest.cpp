/*
 * Tests the buddy-chunk allocator. Requests in a middle size band are carved from large chunks
 * kept in a TBuddyChunk list, while smaller and larger requests pass through to the long-lasting
 * heap. Each chunk holds a linked sequence of 16-byte-aligned blocks, and each block's header
 * packs a next flag, a previous offset, an in-use bit and the data size into one 64-bit word. The
 * tests trace how a first chunk splits from its end, how sizes round up to 16, when a small
 * surplus is handed out whole, how free neighbours merge, first-fit reuse, when an empty second
 * chunk is kept, how foreign and null pointers are handled, the standard allocator adapter, and
 * shutdown. The fixture creates the allocators before each test and destroys them afterwards.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "KovCore/Headers/SpecificHeapAllocators.h"

using namespace Kovan;

namespace
{
  using TBlock = TBuddyChunk::BlockHeader;

  // This is the data size of the single free block that fills an empty chunk. The first split
  // below checks it: 208670672 free + 1048560 used + 32 overhead = 209719264.
  constexpr size_t kChunkData = TBuddyChunk::MaxBlockSize + TBuddyChunk::OverheadPerChunk - TBuddyChunk::OverheadPerBlock;

  // This is the memory domain passed to every Allocate call.
  TMemoryDomain& D() { return Domain::TMemoryDomainTag::Domain; }

  bool IsAligned16(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15) == 0; }

  class BuddyChunkAllocatorTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      CreateSpecificHeapAllocators();
      FAllocator = KovGlobal::sBuddyChunkAllocator;
      FLongLasting = KovGlobal::sLongLastingHeap;
    }
    void TearDown() override { DestroySpecificHeapAllocators(); }

    size_t ChunkCount() const
    {
      size_t n = 0;
      for (TBuddyChunk* c = FAllocator->FirstChunk(); c != nullptr; c = c->NextChunk())
        ++n;
      return n;
    }

    // The blocks of a chunk in order, each as (data size, in use); also checks the links.
    static std::vector<std::pair<size_t, bool>> Blocks(TBuddyChunk* chunk)
    {
      std::vector<std::pair<size_t, bool>> out;
      TBlock* prev = nullptr;
      for (TBlock* b = chunk->Head(); b != nullptr; b = b->Next())
      {
        // Each block's Prev must be the block walked just before it, and null for the head.
        EXPECT_EQ(b->Prev(), prev);
        EXPECT_TRUE(IsAligned16(b));
        out.emplace_back(size_t(b->DataSizeInBytes), b->InUse != 0);
        prev = b;
      }
      return out;
    }

    // The data of a block split from the end of an empty chunk ends exactly here.
    static const char* ChunkEnd(TBuddyChunk* chunk) { return static_cast<const char*>(chunk->Storage()) + TBuddyChunk::HeaderFootprint + kChunkData; }

    TBuddyChunkAllocator* FAllocator = nullptr;
    THeap* FLongLasting = nullptr;
  };
}

TEST(BuddyChunkHeaderTest, FieldsSitInTheirBits)
{
  // Zero-initialized so unused bits cannot change the compared word.
  TBlock h{};
  h.HasNext = 1;
  h.PrevOffset = 0x12345670;
  h.InUse = 1;
  h.DataSizeInBytes = 0x0ABCDEF0;
  uint64_t word;
  std::memcpy(&word, &h, 8);
  // Bit 0 holds HasNext, the 31 bits above it hold PrevOffset, bit 32 holds InUse, and
  // DataSizeInBytes starts at bit 33.
  EXPECT_EQ(word, 1ull | (0x12345670ull << 1) | (1ull << 32) | (0x0ABCDEF0ull << 33));
}

TEST_F(BuddyChunkAllocatorTest, SizeThresholdsPickTheSource)
{
  struct TCase
  {
    size_t Request;
    bool FromChunk;
    size_t Served; // data size of the chunk block
  };
  // 1048543 bytes still go to the heap, and 1048544 is the smallest request a chunk serves. Sizes
  // round up to 16: 1048545 becomes 1048560 and 5000001 becomes 5000016. 209715167 rounds to
  // 209715168 and is still served, but a request of 209715168 passes through.
  const TCase cases[] = {
    {1, false, 0},
    {1048543, false, 0},
    {1048544, true, 1048544},
    {1048545, true, 1048560},
    {5000001, true, 5000016},
    {209715167, true, 209715168},
    {209715168, false, 0},
    {209715200, false, 0},
  };
  // One chunk made up front, so the long-lasting heap's count only moves for pass-through requests.
  FAllocator->Deallocate(FAllocator->Allocate(2 << 20, D()));
  // This is the chunk made by the 2 MiB request above; freeing that block left the chunk in place.
  TBuddyChunk* chunk = FAllocator->FirstChunk();
  ASSERT_NE(chunk, nullptr);
  const size_t heapBlocks = FLongLasting->BlockCount();
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.Request);
    void* p = FAllocator->Allocate(c.Request, D());
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(IsAligned16(p));
    // A pass-through request adds one heap block; a chunk-served one leaves the heap count
    // unchanged.
    EXPECT_EQ(FLongLasting->BlockCount(), c.FromChunk ? heapBlocks : heapBlocks + 1);
    EXPECT_EQ(chunk->Contains(p), c.FromChunk);
    if (c.FromChunk)
    {
      EXPECT_EQ(chunk->ConsumedSizeInBytes(), c.Served);
      // The block header sits 16 bytes before the data and records the rounded size.
      EXPECT_EQ(reinterpret_cast<TBlock*>(static_cast<char*>(p) - 16)->DataSizeInBytes, c.Served);
    }
    FAllocator->Deallocate(p);
    EXPECT_EQ(FLongLasting->BlockCount(), heapBlocks);
    EXPECT_EQ(chunk->ConsumedSizeInBytes(), 0u);
  }
  EXPECT_EQ(ChunkCount(), 1u);
  // A zero-byte request returns null instead of a block.
  EXPECT_EQ(FAllocator->Allocate(0, D()), nullptr);
}

TEST_F(BuddyChunkAllocatorTest, FirstChunkSplitsFromTheEnd)
{
  EXPECT_EQ(ChunkCount(), 0u);
  const size_t heapBlocks = FLongLasting->BlockCount();
  // 1048545 rounds up to 1048560, the size expected at the chunk's end below.
  void* p = FAllocator->Allocate(1048545, D());
  ASSERT_EQ(ChunkCount(), 1u);
  // The chunk object and its storage come from the long-lasting heap.
  EXPECT_EQ(FLongLasting->BlockCount(), heapBlocks + 2);

  TBuddyChunk* chunk = FAllocator->FirstChunk();
  EXPECT_EQ(chunk->CapacityInBytes(), 209715200u);
  EXPECT_EQ(static_cast<void*>(chunk->Head()), chunk->Storage());
  // The used block is cut from the end of the free head block, so its data ends at the chunk's end
  // and the free remainder stays at the start of storage.
  EXPECT_EQ(static_cast<const char*>(p) + 1048560, ChunkEnd(chunk));
  EXPECT_EQ(Blocks(chunk), (std::vector<std::pair<size_t, bool>>{{208670672, false}, {1048560, true}}));
  EXPECT_EQ(chunk->BlockCount(), 1u);
  EXPECT_EQ(chunk->ConsumedSizeInBytes(), 1048560u);

  FAllocator->Deallocate(p);
  // Freeing merges the block back into the head, restoring one free block of kChunkData.
  EXPECT_EQ(Blocks(chunk), (std::vector<std::pair<size_t, bool>>{{209719264, false}}));
  EXPECT_EQ(chunk->BlockCount(), 0u);
  EXPECT_EQ(chunk->ConsumedSizeInBytes(), 0u);
  // The first chunk is kept for reuse.
  EXPECT_EQ(ChunkCount(), 1u);
}

TEST_F(BuddyChunkAllocatorTest, SmallSurplusTakesTheWholeBlock)
{
  struct TCase
  {
    size_t Surplus;
    bool Whole;
  };
  const size_t request = 1048576;
  // A surplus of 512 bytes or less is handed out with the block instead of being split off; 528 is
  // split and leaves a free head of 528 - 32 = 496 bytes.
  for (TCase c : {TCase{0, true}, TCase{16, true}, TCase{512, true}, TCase{528, false}})
  {
    SCOPED_TRACE(c.Surplus);
    // Leave exactly request + surplus bytes free at the head of a fresh chunk.
    const size_t remainder = request + c.Surplus;
    // The filler is cut from the end and costs one block overhead, so the free head keeps exactly
    // remainder bytes.
    void* filler = FAllocator->Allocate(kChunkData - TBuddyChunk::OverheadPerBlock - remainder, D());
    TBuddyChunk* chunk = FAllocator->FirstChunk();
    ASSERT_EQ(chunk->Head()->DataSizeInBytes, remainder);
    const size_t consumed = chunk->ConsumedSizeInBytes();

    void* p = FAllocator->Allocate(request, D());
    ASSERT_TRUE(chunk->Contains(p));
    if (c.Whole)
    {
      EXPECT_EQ(p, chunk->Head()->Data());
      // Taken whole, the head block is consumed in full, so ConsumedSizeInBytes grows by remainder
      // rather than by request.
      EXPECT_EQ(chunk->ConsumedSizeInBytes(), consumed + remainder);
      EXPECT_EQ(Blocks(chunk).size(), 2u);
    }
    else
    {
      EXPECT_EQ(chunk->ConsumedSizeInBytes(), consumed + request);
      // Split: the request comes from the head's end, the head keeps the surplus minus one 32-byte
      // overhead, and the filler follows with its own size.
      EXPECT_EQ(Blocks(chunk), (std::vector<std::pair<size_t, bool>>{{c.Surplus - 32, false}, {request, true}, {kChunkData - 32 - remainder, true}}));
    }
    FAllocator->Deallocate(p);
    FAllocator->Deallocate(filler);
    EXPECT_EQ(Blocks(chunk), (std::vector<std::pair<size_t, bool>>{{kChunkData, false}}));
  }
}

TEST_F(BuddyChunkAllocatorTest, NeighboursMergeInAnyFreeOrder)
{
  const size_t sizes[3] = {2 << 20, 3 << 20, 4 << 20};
  // The orders free the first, middle or last block first, so each free merges with no neighbour,
  // the one before, the one after, or both.
  const int orders[][3] = {{0, 1, 2}, {2, 1, 0}, {1, 0, 2}, {1, 2, 0}, {0, 2, 1}};
  for (const auto& order : orders)
  {
    void* p[3];
    for (int i = 0; i < 3; ++i)
    {
      p[i] = FAllocator->Allocate(sizes[i], D());
      // Each block is filled with its own byte, so a merge that overwrote live data would show in
      // the checks below.
      std::memset(p[i], i + 1, sizes[i]);
    }
    // Three splits cost 3 × 32 = 96 bytes of overhead, which sets the remainder size checked
    // below.
    TBuddyChunk* chunk = FAllocator->FirstChunk();
    ASSERT_EQ(ChunkCount(), 1u);
    // Each new block lies just before the previous one, the free remainder first.
    EXPECT_EQ(Blocks(chunk), (std::vector<std::pair<size_t, bool>>{
                                {kChunkData - (9 << 20) - 96, false}, {sizes[2], true}, {sizes[1], true}, {sizes[0], true}}));

    for (int k = 0; k < 3; ++k)
    {
      const int i = order[k];
      // The blocks still out are intact whatever merged around them.
      for (int j = 0; j < 3; ++j)
      {
        // freed is true when j appears among the first k entries of order.
        bool freed = false;
        for (int m = 0; m < k; ++m)
          freed |= order[m] == j;
        if (!freed)
        {
          ASSERT_EQ(static_cast<unsigned char*>(p[j])[0], j + 1);
          ASSERT_EQ(static_cast<unsigned char*>(p[j])[sizes[j] - 1], j + 1);
        }
      }
      FAllocator->Deallocate(p[i]);
    }
    // Whatever the order, all blocks merge back into one free block.
    EXPECT_EQ(Blocks(chunk), (std::vector<std::pair<size_t, bool>>{{kChunkData, false}}));
    EXPECT_EQ(chunk->BlockCount(), 0u);
  }
}

TEST_F(BuddyChunkAllocatorTest, FreedHoleIsReusedFirstFit)
{
  // Each block is cut from the end of the free head, so in address order a lies above b, which
  // lies above c.
  void* a = FAllocator->Allocate(8 << 20, D());
  void* b = FAllocator->Allocate(8 << 20, D());
  void* c = FAllocator->Allocate(8 << 20, D());
  FAllocator->Deallocate(b);
  // The head remainder still comes first, so a fitting request is carved from it ...
  void* d = FAllocator->Allocate(8 << 20, D());
  // The head still has room, so d is carved from the head below c instead of taking b's hole.
  EXPECT_LT(d, c);
  // ... and once the head is too small, the hole is found.
  TBuddyChunk* chunk = FAllocator->FirstChunk();
  // After this cut and its 32-byte overhead the head keeps 1 MiB, too small for 4 MiB, so e must
  // land in b's old hole between c and a.
  void* filler = FAllocator->Allocate(chunk->Head()->DataSizeInBytes - 32 - (1 << 20), D());
  void* e = FAllocator->Allocate(4 << 20, D());
  EXPECT_GT(e, c);
  EXPECT_LT(e, a);
  EXPECT_EQ(ChunkCount(), 1u);
  for (void* p : {a, c, d, e, filler})
    FAllocator->Deallocate(p);
  EXPECT_EQ(Blocks(chunk), (std::vector<std::pair<size_t, bool>>{{kChunkData, false}}));
}

// An emptied second chunk is kept when the first has consumed 180355072 bytes or more and is
// dropped at 180355056; a nearly full first chunk keeps it as well.
TEST_F(BuddyChunkAllocatorTest, EmptySecondChunkKeptOnlyBehindANearlyFullFirst)
{
  // 180355072 bytes is 86 percent of a chunk, 16 bytes less is 85.
  struct TCase
  {
    size_t FirstConsumed;
    bool Kept;
  };
  for (TCase c : {TCase{180355072, true}, TCase{180355056, false}, TCase{209715152, true}})
  {
    SCOPED_TRACE(c.FirstConsumed);
    void* big = FAllocator->Allocate(c.FirstConsumed, D());
    TBuddyChunk* first = FAllocator->FirstChunk();
    ASSERT_EQ(first->ConsumedSizeInBytes(), c.FirstConsumed);
    // With 180355072 consumed, the first chunk has 209719264 - 180355072 - 32 = 29364160 bytes
    // left, less than 30 MiB, so a second chunk is made.
    void* other = FAllocator->Allocate(30 << 20, D());
    ASSERT_EQ(ChunkCount(), 2u);
    EXPECT_TRUE(first->NextChunk()->Contains(other));

    const size_t heapBlocks = FLongLasting->BlockCount();
    FAllocator->Deallocate(other);
    EXPECT_EQ(ChunkCount(), c.Kept ? 2u : 1u);
    // Dropping a chunk returns both its object and its storage, which is two heap blocks.
    EXPECT_EQ(FLongLasting->BlockCount(), c.Kept ? heapBlocks : heapBlocks - 2);

    // Emptying the first chunk always lets an empty second one go; the first stays.
    FAllocator->Deallocate(big);
    EXPECT_EQ(ChunkCount(), 1u);
  }
}

TEST_F(BuddyChunkAllocatorTest, ForeignAndNullPointers)
{
  // Deallocating null has no effect.
  FAllocator->Deallocate(nullptr);
  void* chunkBlock = FAllocator->Allocate(2 << 20, D());
  const size_t heapBlocks = FLongLasting->BlockCount();
  void* foreign = FLongLasting->Alloc(100, D());
  // The pointer lies in no chunk; the unchanged heap count and chunk block count show Deallocate
  // left it alone.
  FAllocator->Deallocate(foreign);
  EXPECT_EQ(FLongLasting->BlockCount(), heapBlocks);
  EXPECT_EQ(FAllocator->FirstChunk()->BlockCount(), 1u);
  // The free functions reach the same allocator as the member calls.
  BuddyChunkFree(chunkBlock);
  EXPECT_EQ(FAllocator->FirstChunk()->BlockCount(), 0u);

  void* viaFunction = BuddyChunkAlloc(3 << 20, D());
  EXPECT_TRUE(FAllocator->FirstChunk()->Contains(viaFunction));
  BuddyChunkFree(viaFunction);
}

TEST_F(BuddyChunkAllocatorTest, AllocatorTemplateRoutesBytes)
{
  buddychunk_allocator<unsigned char> bytes;
  // allocate(0) returns null, as Allocate does.
  EXPECT_EQ(bytes.allocate(0), nullptr);
  unsigned char* big = bytes.allocate(6 << 20);
  EXPECT_TRUE(FAllocator->FirstChunk()->Contains(big));
  // 100 bytes is below the band, so the chunk still holds just the one block.
  unsigned char* small = bytes.allocate(100);
  EXPECT_EQ(FAllocator->FirstChunk()->BlockCount(), 1u);
  bytes.deallocate(small, 100);
  bytes.deallocate(big, 6 << 20);
  EXPECT_EQ(FAllocator->FirstChunk()->BlockCount(), 0u);

  // The vector grows through the allocator, so its reallocations cross from the heap band into the
  // chunk band.
  std::vector<unsigned char, buddychunk_allocator<unsigned char>> stream;
  for (int i = 0; i < (3 << 20); ++i)
    stream.push_back(static_cast<unsigned char>(i));
  EXPECT_EQ(stream[(3 << 20) - 1], static_cast<unsigned char>((3 << 20) - 1));

  buddychunk_allocator<uint64_t> words;
  // SIZE_MAX / 4 elements of 8 bytes do not fit in size_t as a byte count, and the test expects
  // std::bad_alloc.
  EXPECT_THROW(words.allocate(SIZE_MAX / 4), std::bad_alloc);
}

TEST_F(BuddyChunkAllocatorTest, ShutdownReleasesChunksStillInUse)
{
  // This nearly fills the first chunk, so the 50 MiB request needs a second one.
  FAllocator->Allocate(209715167, D());
  FAllocator->Allocate(50 << 20, D());
  ASSERT_EQ(ChunkCount(), 2u);
  const size_t heapBlocks = FLongLasting->BlockCount();
  FAllocator->Shutdown();
  EXPECT_EQ(FAllocator->FirstChunk(), nullptr);
  // Shutdown frees both chunks' objects and storage, four heap blocks in all, even though their
  // blocks are still in use.
  EXPECT_EQ(FLongLasting->BlockCount(), heapBlocks - 4);
}
