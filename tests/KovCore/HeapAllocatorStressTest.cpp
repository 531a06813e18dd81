/*
 * Stress-tests the allocators from several threads. Churn makes random allocations and frees while
 * at most 8 blocks are live, writes a tag byte at both ends of each block, and checks both tags
 * before freeing. The first test runs on each thread's own heap and expects its block count back
 * at zero. The second shares the string heap and the buddy-chunk allocator across threads, then
 * checks the first chunk is empty again.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "KovCore/Headers/HeapAllocator.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"

using namespace Kovan;

namespace
{
  // The memory domain every allocation in these tests is charged to.
  TMemoryDomain& D() { return Domain::TMemoryDomainTag::Domain; }

  constexpr int kThreads = 4;

  // One live block: its pointer, the size requested, and the tag byte written to its first and
  // last byte.
  struct TOwnedBlock
  {
    unsigned char* FPtr;
    size_t FSize;
    unsigned char FTag;
  };

  // Only the two end bytes are checked: a block overlapping another, or written over, changes at
  // least one of them. Needs FSize of at least 1, which every min size here gives.
  bool Intact(const TOwnedBlock& b) { return b.FPtr[0] == b.FTag && b.FPtr[b.FSize - 1] == b.FTag; }

  template <class TAlloc, class TFree>
  void Churn(unsigned seed, int rounds, size_t minSize, size_t maxSize, TAlloc alloc, TFree free)
  {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> size(minSize, maxSize);
    std::vector<TOwnedBlock> live;
    for (int i = 0; i < rounds; ++i)
    {
      // An empty list forces an allocation, and 8 live blocks force a free. In between, a coin
      // flip decides.
      if (live.size() < 8 && (live.empty() || rng() % 2 == 0))
      {
        TOwnedBlock b{nullptr, size(rng), static_cast<unsigned char>(rng())};
        b.FPtr = static_cast<unsigned char*>(alloc(b.FSize));
        b.FPtr[0] = b.FPtr[b.FSize - 1] = b.FTag;
        live.push_back(b);
      }
      else
      {
        // Removes block k by moving the last one into its slot; the order of live blocks does not
        // matter.
        size_t k = rng() % live.size();
        ASSERT_TRUE(Intact(live[k]));
        free(live[k].FPtr);
        live[k] = live.back();
        live.pop_back();
      }
    }
    // Frees whatever is left, so each call ends with all its blocks returned.
    for (const TOwnedBlock& b : live)
    {
      ASSERT_TRUE(Intact(b));
      free(b.FPtr);
    }
  }
}

TEST(HeapAllocatorStressTest, EachThreadCountsItsOwnHeap)
{
  std::vector<std::thread> threads;
  // Starts at 1, so a thread that never stores its count fails the check.
  std::vector<size_t> counts(kThreads, 1);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &counts] {
      // Each thread churns only its own heap, so its count must return to zero with no
      // interference from the others.
      THeap* heap = GetThreadLocalHeap();
      Churn(
        100 + t, 20000, 1, 512, [heap](size_t n) { return heap->Alloc(n, D()); }, [heap](void* p) { heap->Free(p); });
      counts[t] = heap->BlockCount();
    });
  for (auto& th : threads)
    th.join();
  for (size_t c : counts)
    EXPECT_EQ(c, 0u);
}

TEST(HeapAllocatorStressTest, SharedHeapsAndBuddyChunksUnderContention)
{
  // Creates the shared string heap and buddy-chunk allocator that StringAlloc and BuddyChunkAlloc
  // draw from.
  CreateSpecificHeapAllocators();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // Every thread mixes string blocks, pass-through and chunk-served buddy blocks.
      Churn(
        200 + t, 4000, 1, 300, [](size_t n) { return StringAlloc(n, D()); }, [](void* p) { StringFree(p); });
      // Large blocks of 512 KiB up to 4 MiB go through the buddy-chunk allocator.
      Churn(
        300 + t, 400, 512 << 10, 4 << 20, [](size_t n) { return BuddyChunkAlloc(n, D()); }, [](void* p) { BuddyChunkFree(p); });
    });
  for (auto& th : threads)
    th.join();

  // After every thread is done, the allocator holds one chunk with no blocks and no bytes in use;
  // its head has no successor and no further chunk follows.
  TBuddyChunk* first = KovGlobal::sBuddyChunkAllocator->FirstChunk();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->BlockCount(), 0u);
  EXPECT_EQ(first->ConsumedSizeInBytes(), 0u);
  EXPECT_EQ(first->Head()->Next(), nullptr);
  EXPECT_EQ(first->NextChunk(), nullptr);
  DestroySpecificHeapAllocators();
}
