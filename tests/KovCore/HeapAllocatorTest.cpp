/*
 * Tests the core heap and the allocators built on it. It covers 16-byte alignment, block counts
 * through Alloc, Realloc and Free, refusal of sizes too large to hold a header, and statistics. It
 * also covers per-thread heaps and their order at thread exit, the start-up and teardown of the
 * string, long-lasting and buddy-chunk heaps, and the allocation hooks handed to a scripting
 * library and an audio codec. Each test frees what it allocates so the counts it checks are exact.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "KovCore/Headers/Allocation.h"
#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/ForExternalLibraries.h"
#include "KovCore/Headers/HeapAllocator.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"
#include "KovCore/Headers/StackBasedAllocator.h"

using namespace Kovan;

namespace
{
  TMemoryDomain& D() { return Domain::TMemoryDomainTag::Domain; }

  // True when the low four address bits are zero.
  bool IsAligned16(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15) == 0; }

  // Sizes whose header arithmetic cannot fit: the heap must refuse them, not wrap.
  const size_t kImpossibleSizes[] = {SIZE_MAX, SIZE_MAX - 8, SIZE_MAX - 15};
}

TEST(HeapAllocatorTest, AllocCountsEveryBlockAndAlignsIt)
{
  THeap heap(false);
  std::vector<void*> blocks;
  // The sizes sit on both sides of 16 and include 0; even a zero-size request gets a non-null,
  // aligned block.
  for (size_t size : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(255), size_t(4096), size_t(1) << 20})
  {
    void* p = heap.Alloc(size, D());
    ASSERT_NE(p, nullptr) << size;
    EXPECT_TRUE(IsAligned16(p)) << size;
    // Writing every requested byte shows the block really has that much room.
    std::memset(p, 0xAB, size);
    blocks.push_back(p);
    EXPECT_EQ(heap.BlockCount(), blocks.size());
  }
  // Freeing null is accepted and leaves the count alone.
  heap.Free(nullptr);
  EXPECT_EQ(heap.BlockCount(), blocks.size());
  for (void* p : blocks)
    heap.Free(p);
  EXPECT_EQ(heap.BlockCount(), 0u);
}

TEST(HeapAllocatorTest, ReallocRulesAndCounts)
{
  THeap heap(true);

  // Realloc of null to size 0 allocates nothing and returns null.
  EXPECT_EQ(heap.Realloc(nullptr, 0, D()), nullptr);
  EXPECT_EQ(heap.BlockCount(), 0u);

  // Realloc of null to a non-zero size acts as Alloc and counts one block.
  auto* p = static_cast<unsigned char*>(heap.Realloc(nullptr, 16, D()));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(heap.BlockCount(), 1u);
  for (int i = 0; i < 16; ++i)
    p[i] = static_cast<unsigned char>(i);

  // A real resize keeps the bytes and the count; the block stays aligned.
  for (size_t size : {size_t(100), size_t(5000), size_t(1) << 20, size_t(24)})
  {
    // The sizes both grow and shrink (24 comes last). The first 16 bytes survive each move, and
    // the count stays 1.
    p = static_cast<unsigned char*>(heap.Realloc(p, size, D()));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(IsAligned16(p));
    EXPECT_EQ(heap.BlockCount(), 1u);
    for (int i = 0; i < 16; ++i)
      ASSERT_EQ(p[i], i) << size;
  }

  // Realloc to size 0 frees the block and returns null.
  EXPECT_EQ(heap.Realloc(p, 0, D()), nullptr);
  EXPECT_EQ(heap.BlockCount(), 0u);
}

TEST(HeapAllocatorTest, ImpossibleSizesThrowAndLeaveTheHeapUnchanged)
{
  THeap heap(false);
  void* keep = heap.Alloc(32, D());
  std::memset(keep, 0x5A, 32);
  for (size_t size : kImpossibleSizes)
  {
    // Alloc and both Realloc forms throw std::bad_alloc for these sizes.
    EXPECT_THROW(heap.Alloc(size, D()), std::bad_alloc) << size;
    EXPECT_THROW(heap.Realloc(nullptr, size, D()), std::bad_alloc) << size;
    EXPECT_THROW(heap.Realloc(keep, size, D()), std::bad_alloc) << size;
    // The unlocked forms report the failure as null instead.
    EXPECT_EQ(heap.UnlockedAlloc(size, D()), nullptr) << size;
    // Every failed call left the count at the one live block.
    EXPECT_EQ(heap.BlockCount(), 1u);
  }
  // The block survived every failed resize.
  for (int i = 0; i < 32; ++i)
    ASSERT_EQ(static_cast<unsigned char*>(keep)[i], 0x5A);
  heap.Free(keep);
  EXPECT_EQ(heap.BlockCount(), 0u);
}

TEST(HeapAllocatorTest, StatisticsAreAllZero)
{
  THeap heap(false);
  void* p = heap.Alloc(100, D());
  THeapStatistics stats;
  // Each field is preset to 7, so a zero afterwards shows DumpStatistics wrote it, even with a
  // block live.
  stats.TotalFreeSize = stats.TotalUsedSize = stats.LargestFreeBlock = stats.LargestUsedBlock = stats.TotalOverheadSize = 7;
  heap.DumpStatistics(&stats);
  EXPECT_EQ(stats.TotalFreeSize, 0u);
  EXPECT_EQ(stats.TotalUsedSize, 0u);
  EXPECT_EQ(stats.LargestFreeBlock, 0u);
  EXPECT_EQ(stats.LargestUsedBlock, 0u);
  EXPECT_EQ(stats.TotalOverheadSize, 0u);
  // A null target is accepted.
  heap.DumpStatistics(nullptr);
  heap.Free(p);
}

TEST(HeapAllocatorTest, ThreadLocalHeapIsPerThreadAndBlocksCrossThreads)
{
  // A thread's heap is made once: later Get calls, and CreateThreadLocalHeap too, return the same
  // one.
  THeap* mine = GetThreadLocalHeap();
  EXPECT_EQ(mine, GetThreadLocalHeap());
  EXPECT_EQ(mine, CreateThreadLocalHeap());

  THeap* theirs = nullptr;
  void* theirBlock = nullptr;
  std::thread t([&] {
    theirs = GetThreadLocalHeap();
    EXPECT_EQ(theirs, GetThreadLocalHeap());
    // The block is left allocated when the thread exits.
    theirBlock = theirs->Alloc(64, D());
  });
  t.join();
  EXPECT_NE(theirs, nullptr);
  EXPECT_NE(theirs, mine);

  // A block of the exited thread's heap goes back to the C heap through ours;
  // only our own count notices.
  const size_t before = mine->BlockCount();
  mine->Free(theirBlock);
  // Freeing a block from the other thread's heap lowers this heap's count by one.
  EXPECT_EQ(mine->BlockCount(), before - 1);
}

// A thread_local container built before the thread's heap is destroyed after it at
// thread exit; its destructor still frees into a heap that works.
TEST(HeapAllocatorTest, ThreadLocalContainerOlderThanTheHeapFreesSafelyAtThreadExit)
{
  using TVector = evector<int, thread_local_allocator_without_stacklocal<int>>;
  // Runs twice so a second thread goes through the same exit order after the first.
  for (int round = 0; round < 2; ++round)
  {
    std::thread t(
      []
      {
        static thread_local TVector sOlderThanTheHeap;
        for (int i = 0; i < 100; ++i)
          sOlderThanTheHeap.push_back(i);
        // Allocating after the thread's heap is gone works too.
        static thread_local struct TLateUser
        {
          // Runs at thread exit, possibly after the thread's heap is destroyed; the alloc and free
          // must still succeed.
          ~TLateUser() { GetThreadLocalHeap()->Free(GetThreadLocalHeap()->Alloc(32, D())); }
        } sLateUser;
        (void)sLateUser;
      });
    t.join();
  }
}

TEST(HeapAllocatorTest, SpecificHeapsLiveBetweenCreateAndDestroy)
{
  // Before creation, the three global allocator pointers are null.
  EXPECT_EQ(KovGlobal::sStringHeap, nullptr);
  EXPECT_EQ(KovGlobal::sLongLastingHeap, nullptr);
  EXPECT_EQ(KovGlobal::sBuddyChunkAllocator, nullptr);

  CreateSpecificHeapAllocators();
  ASSERT_NE(KovGlobal::sStringHeap, nullptr);
  ASSERT_NE(KovGlobal::sLongLastingHeap, nullptr);
  ASSERT_NE(KovGlobal::sBuddyChunkAllocator, nullptr);
  EXPECT_NE(KovGlobal::sStringHeap, KovGlobal::sLongLastingHeap);
  // The buddy-chunk allocator itself lives in the long-lasting heap, and holds no chunk yet.
  EXPECT_EQ(KovGlobal::sLongLastingHeap->BlockCount(), 1u);
  EXPECT_EQ(KovGlobal::sBuddyChunkAllocator->FirstChunk(), nullptr);

  {
    // Strings and long-lasting tables draw from their own heap, n x sizeof(T) bytes.
    std::basic_string<char, std::char_traits<char>, string_allocator<char>> s(200, 'x');
    std::vector<wchar_t, string_allocator<wchar_t>> w(100, L'y');
    // s and w are one block each.
    EXPECT_EQ(KovGlobal::sStringHeap->BlockCount(), 2u);
    std::vector<uint32_t, longlasting_allocator<uint32_t>> v(1000, 7u);
    // v plus the buddy-chunk allocator object make 2.
    EXPECT_EQ(KovGlobal::sLongLastingHeap->BlockCount(), 2u);
    EXPECT_TRUE(IsAligned16(s.data()));
    EXPECT_TRUE(IsAligned16(v.data()));

    // A realloc keeps one block, so the count rises from 2 to 3 and returns to 2 after StringFree.
    void* a = StringAlloc(10, D());
    a = StringRealloc(a, 1000, D());
    EXPECT_EQ(KovGlobal::sStringHeap->BlockCount(), 3u);
    StringFree(a);
    void* b = LongLastingAlloc(10, D());
    b = LongLastingRealloc(b, 1000, D());
    EXPECT_EQ(KovGlobal::sLongLastingHeap->BlockCount(), 3u);
    LongLastingFree(b);

    // Preset to 1, so a zero shows the statistics calls wrote the field.
    THeapStatistics stats{1, 1, 1, 1, 1};
    GetStringHeapStatistics(&stats);
    GetLongLastingHeapStatistics(&stats);
    EXPECT_EQ(stats.TotalUsedSize, 0u);
  }
  // Leaving the scope frees the containers; only the allocator object stays in the long-lasting
  // heap.
  EXPECT_EQ(KovGlobal::sStringHeap->BlockCount(), 0u);
  EXPECT_EQ(KovGlobal::sLongLastingHeap->BlockCount(), 1u);

  // A count whose byte size overflows is refused before it reaches the heap.
  string_allocator<wchar_t> wa;
  longlasting_allocator<uint64_t> la;
  EXPECT_THROW(wa.allocate(SIZE_MAX / 2), std::bad_alloc);
  // 2^62 uint64_t values need 2^65 bytes, past SIZE_MAX, so the request is refused before any
  // multiplication wraps.
  EXPECT_THROW(la.allocate(SIZE_MAX / 4 + 1), std::bad_alloc);

  // DestroySpecificHeapAllocators resets all three global pointers to null.
  DestroySpecificHeapAllocators();
  EXPECT_EQ(KovGlobal::sStringHeap, nullptr);
  EXPECT_EQ(KovGlobal::sLongLastingHeap, nullptr);
  EXPECT_EQ(KovGlobal::sBuddyChunkAllocator, nullptr);
  // The single-heap destroy calls can run after that with the pointers already null, and leave
  // them null.
  DestroyBuddyChunkHeap();
  DestroyLongLastingHeap();
  DestroyStringHeap();
  EXPECT_EQ(KovGlobal::sStringHeap, nullptr);

  // The pair can run again: the core clean-up and start-up are repeatable.
  CreateSpecificHeapAllocators();
  // A second create after a destroy works.
  EXPECT_NE(KovGlobal::sBuddyChunkAllocator, nullptr);
  DestroySpecificHeapAllocators();
  EXPECT_EQ(KovGlobal::sLongLastingHeap, nullptr);
}

// Counts destructor runs through the pointer it was given.
struct TLongLastingProbe
{
  int* FDestroyed;
  explicit TLongLastingProbe(int* parDestroyed) : FDestroyed(parDestroyed) {}
  ~TLongLastingProbe() { ++*FDestroyed; }
};

TEST(HeapAllocatorTest, LongLastingDeleteRunsTheDestructorAndFrees)
{
  CreateSpecificHeapAllocators();
  const size_t before = KovGlobal::sLongLastingHeap->BlockCount();
  int destroyed = 0;
  // Builds the object with placement new in long-lasting memory, adding one block.
  auto* probe = new (LongLastingAlloc(sizeof(TLongLastingProbe), D())) TLongLastingProbe(&destroyed);
  EXPECT_EQ(KovGlobal::sLongLastingHeap->BlockCount(), before + 1);
  // LongLastingDelete runs the destructor once and returns the block, so the count falls back.
  LongLastingDelete(probe);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(KovGlobal::sLongLastingHeap->BlockCount(), before);
  DestroySpecificHeapAllocators();
}

TEST(HeapAllocatorTest, ScriptingLibraryHooksUseTheirOwnHeap)
{
  EXPECT_EQ(KovGlobal::sKov_Python_Heap, nullptr);
  // The heap is built in the static storage sKov_Python_HeapStorage, so the pointer and the
  // storage share an address.
  Create_Kov_Python_SpecificHeap();
  THeap* heap = KovGlobal::sKov_Python_Heap;
  ASSERT_EQ(static_cast<void*>(heap), static_cast<void*>(KovGlobal::sKov_Python_HeapStorage));

  void* p = Kov_Python_Malloc(40);
  EXPECT_TRUE(IsAligned16(p));
  std::memset(p, 'a', 40);
  // Growing from 40 to 4000 bytes keeps the first 40.
  p = Kov_Python_Realloc(p, 4000);
  EXPECT_EQ(static_cast<char*>(p)[39], 'a');
  char* s = Kov_StrDup("hooked");
  EXPECT_STREQ(s, "hooked");
  // p and the Kov_StrDup copy are the two blocks, so the duplicate comes from the same heap.
  EXPECT_EQ(heap->BlockCount(), 2u);
  // The scripting hook throws on an impossible size, where the audio hooks return null.
  EXPECT_THROW(Kov_Python_Malloc(SIZE_MAX), std::bad_alloc);
  Kov_Python_Free(s);
  Kov_Python_Free(p);
  Kov_Python_Free(nullptr);
  EXPECT_EQ(heap->BlockCount(), 0u);

  Destroy_Kov_Python_SpecificHeap();
  EXPECT_EQ(KovGlobal::sKov_Python_Heap, nullptr);
}

TEST(HeapAllocatorTest, AudioCodecHooksUseTheCoreAllocator)
{
  // Calloc gives 4 x 8 = 32 zeroed bytes, aligned to 16.
  auto* z = static_cast<unsigned char*>(Kov_OggVorbis_Calloc(4, 8));
  ASSERT_NE(z, nullptr);
  EXPECT_TRUE(IsAligned16(z));
  for (int i = 0; i < 32; ++i)
    ASSERT_EQ(z[i], 0);
  // Core blocks: the raw C pointer lies just before the block.
  const void* raw = *(reinterpret_cast<void* const*>(z) - 1);
  // The raw C pointer is stored in the pointer-sized slot just before the block, at most 16 bytes
  // after the raw address.
  EXPECT_LE(z - static_cast<const unsigned char*>(raw), 16);
  z = static_cast<unsigned char*>(Kov_OggVorbis_Realloc(z, 1000));
  // Growing to 1000 bytes keeps the 32 zeroed bytes.
  EXPECT_EQ(z[31], 0);
  Kov_OggVorbis_Free(z);

  // SIZE_MAX / 2 x 4 exceeds SIZE_MAX, and the hook reports that as null instead of throwing; so
  // does Malloc(SIZE_MAX).
  EXPECT_EQ(Kov_OggVorbis_Calloc(SIZE_MAX / 2, 4), nullptr);
  EXPECT_EQ(Kov_OggVorbis_Malloc(SIZE_MAX), nullptr);
  // A zero-size request gets an aligned block that Free accepts.
  void* m = Kov_OggVorbis_Malloc(0);
  EXPECT_TRUE(IsAligned16(m));
  Kov_OggVorbis_Free(m);
  Kov_OggVorbis_Free(nullptr);

  // Only checks that the logging hook takes a printf-style format with arguments and returns.
  KovDebugForLibraries(0, 1, "%s %d", "ignored", 3);
}
