/*
 * Checks the core allocator entry points. Each returns a 16-byte aligned block whose preceding 8
 * bytes hold the raw C pointer. Frees accept null. realloc, memalign and calloc follow their own
 * size and alignment rules. Impossible sizes give null or throw bad_alloc depending on the entry
 * point. Also fixes the guarded-block layout and a few global counters and switches.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "KovCore/Headers/Allocation.h"
#include "KovCore/Headers/Allocators.h"

using namespace Kovan;

namespace
{
  bool IsAligned(const void* p, uintptr_t a) { return (reinterpret_cast<uintptr_t>(p) % a) == 0; }

  // The raw C pointer sits in the 8 bytes before the block, at most 16 bytes below it.
  void ExpectCoreHeader(const void* p)
  {
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(IsAligned(p, 16));
    const void* raw = *(static_cast<void* const*>(p) - 1);
    auto delta = static_cast<const char*>(p) - static_cast<const char*>(raw);
    EXPECT_GT(delta, 0);
    EXPECT_LE(delta, 16);
  }
}

TEST(AllocationTest, EveryEntryPointReturnsAlignedBlockWithHeader)
{
  TMemoryDomain& d = Domain::TMemoryDomainTag::Domain;
  // The sizes cover zero, both sides of the 16-byte alignment and a full megabyte.
  for (size_t size : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(100), size_t(4096), size_t(1) << 20})
  {
    void* a = Kovan::malloc(MALLOC_TYPE, size, d);
    ExpectCoreHeader(a);
    void* b = malloc_for_kovan_allocator(MALLOC_TYPE, size, d);
    ExpectCoreHeader(b);
    void* c = malloc_for_new(NEW_TYPE, size, false, d);
    ExpectCoreHeader(c);
    // realloc on null allocates; size + 1 keeps the request above zero, since realloc(nullptr, 0)
    // returns null.
    void* e = Kovan::realloc(nullptr, size + 1);
    ExpectCoreHeader(e);
    // Each block is released through the free that matches its entry point.
    Kovan::free(MALLOC_TYPE, a);
    Kovan::free(b);
    free_for_delete(NEW_TYPE, c);
    Kovan::free(e);
  }
  char* s = Kovan::strdup("abc");
  ExpectCoreHeader(s);
  EXPECT_STREQ(s, "abc");
  Kovan::free(s);
}

TEST(AllocationTest, NullFreesDoNothing)
{
  Kovan::free(MALLOC_TYPE, nullptr);
  free_for_delete(NEW_TYPE, nullptr);
  freealign(nullptr);
}

TEST(AllocationTest, ReallocRules)
{
  EXPECT_EQ(Kovan::realloc(nullptr, 0), nullptr);
  char* p = static_cast<char*>(Kovan::realloc(nullptr, 8));
  ExpectCoreHeader(p);
  std::memcpy(p, "01234567", 8);
  // Grow through many sizes so the C heap moves the block at least once.
  for (size_t size = 16; size <= (size_t(1) << 22); size *= 2)
  {
    p = static_cast<char*>(Kovan::realloc(p, size));
    ExpectCoreHeader(p);
    ASSERT_EQ(std::memcmp(p, "01234567", 8), 0) << size;
  }
  EXPECT_EQ(Kovan::realloc(p, 0), nullptr);  // frees p; ASan reports a leak otherwise
}

TEST(AllocationTest, MemalignRules)
{
  void* a = memalign(4096, 100);
  EXPECT_TRUE(IsAligned(a, 4096));
  void* b = memalign(1, 100);
  // Alignment 1 still gives at least 8-byte alignment.
  EXPECT_TRUE(IsAligned(b, 8));
  // A zero size still gives a 64-aligned pointer that freealign takes back.
  void* c = memalign(64, 0);
  EXPECT_TRUE(IsAligned(c, 64));
  std::memset(a, 0xAB, 100);
  std::memset(b, 0xCD, 100);
  freealign(a);
  freealign(b);
  freealign(c);
  EXPECT_THROW(memalign(48, 10), std::bad_alloc);  // not a power of two
}

TEST(AllocationTest, CallocZeroesAndChecksOverflow)
{
  auto* p = static_cast<unsigned char*>(Kovan::calloc(4, 8));
  ExpectCoreHeader(p);
  for (int i = 0; i < 32; ++i)
    EXPECT_EQ(p[i], 0);
  Kovan::free(p);
  // SIZE_MAX / 2 times 3 overflows size_t, and calloc returns null instead of allocating a wrapped
  // small size.
  EXPECT_EQ(Kovan::calloc(SIZE_MAX / 2, 3), nullptr);
}

TEST(AllocationTest, ImpossibleSizes)
{
  TMemoryDomain& d = Domain::TMemoryDomainTag::Domain;
  // SIZE_MAX - 4 leaves no room for the header: malloc, and malloc_for_new with the throw flag
  // false, return null, while the other entry points throw.
  EXPECT_EQ(Kovan::malloc(MALLOC_TYPE, SIZE_MAX - 4, d), nullptr);
  EXPECT_EQ(malloc_for_new(NEW_TYPE, SIZE_MAX - 4, false, d), nullptr);
  EXPECT_THROW(malloc_for_new(NEW_TYPE, SIZE_MAX - 4, true, d), std::bad_alloc);
  EXPECT_THROW(malloc_for_kovan_allocator(MALLOC_TYPE, SIZE_MAX - 4, d), std::bad_alloc);
  EXPECT_THROW(memalign(16, SIZE_MAX - 4), std::bad_alloc);
  void* p = Kovan::malloc(8);
  EXPECT_THROW(Kovan::realloc(p, SIZE_MAX - 4), std::bad_alloc);
  Kovan::free(p);  // still valid after the failed resize
  allocator<uint64_t> alloc;
  EXPECT_THROW(alloc.allocate(SIZE_MAX / 4), std::bad_alloc);  // n x sizeof(T) overflows
}

TEST(AllocationTest, AllocatorTemplateAsksForElementBytes)
{
  allocator<uint32_t> alloc;
  uint32_t* p = alloc.allocate(10);
  ExpectCoreHeader(p);
  for (uint32_t i = 0; i < 10; ++i)
    p[i] = i;
  alloc.deallocate(p, 10);
  // The allocator template holds no data members.
  static_assert(std::is_empty_v<allocator<uint32_t>>);
}

TEST(AllocationTest, GuardedBlockLayout)
{
  unsigned char buf[64] = {};
  // For size 10: bytes 0-7 hold the size, bytes 8-15 hold two guard words, the payload is at
  // 16-25, and one more guard word sits at 26-29, right after it.
  void* payload = malloc_gard(buf, 10);
  EXPECT_EQ(payload, buf + 16);
  uint64_t size;
  uint32_t g1, g2, g3;
  std::memcpy(&size, buf, 8);
  std::memcpy(&g1, buf + 8, 4);
  std::memcpy(&g2, buf + 12, 4);
  std::memcpy(&g3, buf + 26, 4);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(g1, 0xDEADBEEFu);
  EXPECT_EQ(g2, 0xDEADBEEFu);
  EXPECT_EQ(g3, 0xDEADBEEFu);
}

TEST(AllocationTest, SmallHooksAndCounters)
{
  TAllocCallstackHelper::SetAllocCallStackLogging(true);
  // Asking for logging does not make the query report true.
  EXPECT_FALSE(TAllocCallstackHelper::IsAllocCallStackLoggingEnabled());
  uint32_t before = TrackedVirtualAllocMemory();
  AddTrackedVirtualAllocMemory(5);
  AddTrackedVirtualAllocMemory(-2);
  EXPECT_EQ(TrackedVirtualAllocMemory(), before + 3);
  size_t n = 99;
  // EachMemoryDomain lists no domains: it returns null and sets the count to 0.
  EXPECT_EQ(EachMemoryDomain(n), nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_STREQ(Domain::TMemoryDomainTag::Domain.FName, "AllDomain");
  EXPECT_TRUE(Domain::TMemoryDomainTag::Domain.FAllocTrackingEnabled);
}
