/*
 * Tests per-class pool allocation: the pool a class's first new creates, the element size it
 * rounds to and the size of its first page, and the size-class pools that classes of a region
 * share. It also covers the allocator that gives standard containers their nodes from those pools,
 * and how a pool behaves when a request is refused or the pool is destroyed. Each test uses its
 * own template arguments, so no test sees a pool that another test built.
 */
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <new>
#include <string>

#include "KovCore/Headers/PoolAllocation.h"
#include "KovCore/Headers/Singleton.h"
#include "KovCore/Headers/SingletonPoolAllocator.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"
#include "TestSupport/CoreTestEnvironment.h"

using namespace Kovan;

namespace
{
  const auto* const sEnvironment = Testing::AddCoreTestEnvironment(Testing::ECoreTestLevel::Singletons);

  // Every test uses classes of its own: a class pool is created once per process.
  template <int Tag, size_t Size>
  struct TPooled
  {
    // Size sets the element size: 40 becomes 48 bytes and 1000 becomes 1008, a multiple of 16 in
    // both cases.
    char Data[Size];
    KOV_DECLARE_POOL_ALLOCATION(TPooled)
  };

  struct TCallRegion
  {
  };
  template <size_t Size>
  struct TCall
  {
    char Data[Size];
    // Classes of this region share one pool per size class, so TCall<88> and TCall<96> both land
    // in the 96-byte pool.
    KOV_DECLARE_REGION_SEGREGATED_POOL_ALLOCATION(TCall, TCallRegion)
  };

  template <class T>
  using TPoolOf = TPoolAllocation<T>;

  template <class T>
  size_t FirstPageChunks()
  {
    // Needs a pool that exists and has at least one page; it reads the chunk count of the first
    // page.
    return TPoolOf<T>::InstanceIFP()->Pool().Pages()[0].SizeInChunks;
  }
}

TEST(PoolAllocationTest, FirstNewCreatesThePoolAndFollowingNewsShareItsFirstPage)
{
  using T = TPooled<1, 40>;
  EXPECT_EQ(TPoolOf<T>::InstanceIFP(), nullptr);
  // Neither a null delete nor a release creates the pool.
  delete static_cast<T*>(nullptr);
  // Release returns the bytes it freed; with no pool there is nothing to free, so it returns 0.
  EXPECT_EQ(T::_ReleaseUnusedMemoryInPool(), 0u);
  T::_DiscardPoolMemory();
  EXPECT_EQ(TPoolOf<T>::InstanceIFP(), nullptr);

  T* a = new T;
  TPoolOf<T>* pool = TPoolOf<T>::InstanceIFP();
  ASSERT_NE(pool, nullptr);
  EXPECT_TRUE(pool->FWasAutoCreated);
  // 40 bytes rounded up to 16 gives 48, and with 48-byte chunks the first page holds 32 of them.
  EXPECT_EQ(pool->ElementSize(), 48u);
  EXPECT_EQ(FirstPageChunks<T>(), 32u);
  T* b = new T;
  // On a fresh page, consecutive news are handed out in address order, one chunk apart.
  EXPECT_EQ(reinterpret_cast<char*>(b), reinterpret_cast<char*>(a) + 48);
  EXPECT_EQ(pool->InstanceCount(), 2u);
  EXPECT_FALSE(T::IsPoolAllocationRegionSegregated());
  EXPECT_EQ(T::MemoryDomain, &Domain::TMemoryDomainTag::Domain);

  delete a;
  delete b;
  EXPECT_EQ(pool->InstanceCount(), 0u);
  // Both chunks are free, so the whole first page goes: 32 chunks of 48 bytes, 1536 bytes, leaving
  // no page.
  EXPECT_EQ(T::_ReleaseUnusedMemoryInPool(), 32u * 48u);
  EXPECT_TRUE(pool->Pool().Pages().empty());
  T* c = new T;
  // A new after the release builds a first page of the same 32 chunks again.
  EXPECT_EQ(FirstPageChunks<T>(), 32u);
  delete c;
  T::_DiscardPoolMemory();
  EXPECT_TRUE(pool->Pool().Pages().empty());
}

TEST(PoolAllocationTest, LargeElementsStartWithSmallerPages)
{
  using T = TPooled<2, 1000>;
  T* a = new T;
  EXPECT_EQ(TPoolOf<T>::InstanceIFP()->ElementSize(), 1008u);
  // A 1008-byte element gets a first page of 16 chunks instead of 32.
  EXPECT_EQ(FirstPageChunks<T>(), 16u);
  delete a;
}

TEST(PoolAllocationTest, SizeClassesShareOnePoolPerSixteenBytesWithinARegion)
{
  TCall<88>* a = new TCall<88>;
  TCall<96>* b = new TCall<96>;
  TCall<112>* c = new TCall<112>;
  TCall<120>* d = new TCall<120>;
  using T96 = TPoolAllocationRegionSegregated<96, TCallRegion>;
  using T112 = TPoolAllocationRegionSegregated<112, TCallRegion>;
  using T128 = TPoolAllocationRegionSegregated<128, TCallRegion>;
  EXPECT_EQ(T96::InstanceIFP()->InstanceCount(), 2u);
  EXPECT_EQ(T112::InstanceIFP()->InstanceCount(), 1u);
  EXPECT_EQ(T128::InstanceIFP()->InstanceCount(), 1u);
  EXPECT_EQ(T128::InstanceIFP()->ElementSize(), 128u);
  EXPECT_TRUE(TCall<88>::IsPoolAllocationRegionSegregated());
  EXPECT_TRUE(T96::InstanceIFP()->Pool().PageContains(T96::InstanceIFP()->Pool().Pages()[0], a));
  delete a;
  delete b;
  delete c;
  delete d;
  EXPECT_EQ(T96::InstanceIFP()->InstanceCount(), 0u);
  // Only the 96-byte pool is released here, and its page held 32 chunks of 96 bytes.
  EXPECT_EQ(TCall<96>::_ReleaseUnusedMemoryInPool(), 32u * 96u);
}

TEST(PoolAllocationTest, ContainerNodesComeFromTheirSizeClassPool)
{
  EXPECT_EQ(PoolSizeClass(24), 32u);
  EXPECT_EQ(PoolSizeClass(56), 64u);
  EXPECT_EQ(PoolSizeClass(64), 64u);
  // PoolSizeClass rounds up to the next multiple of 16: 24 becomes 32 and 65 becomes 80, while 64
  // stays 64.
  EXPECT_EQ(PoolSizeClass(65), 80u);
  using TNodePool32 = TPoolAllocationRegionSegregated<32, singleton_pool_allocator_type_for_segregation>;
  {
    // A list node of one pointer element is 24 bytes: the 32-byte pool.
    std::list<void*, singleton_pool_allocator<void*>> list;
    list.push_back(nullptr);
    list.push_back(nullptr);
    ASSERT_NE(TNodePool32::InstanceIFP(), nullptr);
    EXPECT_EQ(TNodePool32::InstanceIFP()->InstanceCount(), 2u);
    std::map<int, int, std::less<int>, singleton_pool_allocator<std::pair<const int, int>>> map;
    for (int i = 0; i < 100; ++i)
      map[i] = i;
    EXPECT_EQ(map.size(), 100u);
  }
  // Leaving the scope destroys both containers, and each list node goes back to the 32-byte pool.
  EXPECT_EQ(TNodePool32::InstanceIFP()->InstanceCount(), 0u);

  // One node at a time: a request for two cannot fit a chunk.
  singleton_pool_allocator<char[40]> alloc;
  EXPECT_THROW(alloc.allocate(2), std::bad_alloc);
  // Giving back a null pointer must not fail.
  alloc.deallocate(nullptr, 1);
}

TEST(PoolAllocationTest, DerivedClassTooLargeForTheChunkIsRefused)
{
  using TBase = TPooled<3, 16>;
  struct TDerived : TBase
  {
    char More[64];
  };
  // TDerived inherits the 16-byte class's new, which is then asked for 80 bytes, more than one
  // chunk, so it throws bad_alloc. The base class still allocates and frees normally.
  EXPECT_THROW(new TDerived, std::bad_alloc);
  delete new TBase;
}

TEST(PoolAllocationTest, DestroyedPoolReportsLiveBlocksAndLaterDeletesLeakInsteadOfCrashing)
{
  using T = TPooled<4, 24>;
  T* a = new T;
  T* b = new T;
  (void)b;
  ::testing::internal::CaptureStderr();
  // Destroying the singleton while two blocks are still live writes a report to stderr, which is
  // captured here. Block b is never freed.
  Meta::TSingleton<TPoolOf<T>, true>::Destroy();
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("le pool "), std::string::npos) << report;
  EXPECT_NE(report.find("TPooled<4, 24"), std::string::npos) << report;
  EXPECT_NE(report.find(" contient encore 2 blocs lors de sa destruction!\n"), std::string::npos) << report;
  // After destruction the pool is gone: InstanceIFP gives null, and the calls below do not rebuild
  // it.
  EXPECT_EQ(TPoolOf<T>::InstanceIFP(), nullptr);

  // The pool is gone for good: the block is not touched, and nothing new is served.
  delete a;
  EXPECT_EQ(T::_ReleaseUnusedMemoryInPool(), 0u);
  EXPECT_THROW(new T, std::bad_alloc);
}
