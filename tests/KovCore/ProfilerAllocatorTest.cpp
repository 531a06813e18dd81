/*
 * Tests the allocation profiler: byte counts formatted as text, the counts and times that Alloc
 * and Free scope objects add to a profiler, its printed summary, and the two process-wide
 * profilers under concurrent scopes. Each Alloc or Free object times the scope it lives in.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "KovCore/Headers/ProfilerAllocator.h"
#include "TestSupport/KovStringTestScope.h"

using namespace Kovan;

namespace
{
  void SpinFor(double parSeconds)
  {
    // Busy-waits on the high-performance counter, so the scope lasts at least the given time
    // without giving up the thread.
    THighPerformanceCounter start = GetHighPerformanceCounter();
    while (GetHighPerformanceDeltaTimeInSec(start, GetHighPerformanceCounter()) < parSeconds)
    {
    }
  }
}

TEST(ProfilerAllocatorTest, BytesToStringTable)
{
  Testing::TKovStringScope strings;
  // A unit is used only above 1024 of the unit below: 1024 stays in bytes and 1025 becomes 1.00
  // KiB. ~0ull is 2^64 - 1, or 2^24 TiB, so the text is cut to 13 characters. With 0 decimals the
  // value is rounded, so 1536 bytes, which is 1.5 KiB, prints as 2 KiB.
  struct { uint64_t bytes; int decimals; const char* text; } cases[] = {
    {0, 0, "0 byte"},
    {1024, 0, "1024 byte"},
    {1025, 2, "1.00 KiB"},
    {1536, 1, "1.5 KiB"},
    {0x100000, 0, "1024 KiB"},
    {0x100001, 1, "1.0 MiB"},
    {0x40000000, 0, "1024 MiB"},
    {0x40000001, 2, "1.00 GiB"},
    {0x10000000000ull, 0, "1024 GiB"},
    {0x10000000001ull, 3, "1.000 TiB"},
    {1536, 20, "1.50000000 Ki"}, // the 8-decimal pattern, cut to 13 characters
    {1025, 8, "1.00097656 Ki"},
    {~0ull, 2, "16777216.00 T"},
    // Negative decimal counts are clamped to 0.
    {1536, -1, "2 KiB"},
    {1536, INT_MIN, "2 KiB"},
    {100, -5, "100 byte"},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(std::to_string(c.bytes) + " / " + std::to_string(c.decimals));
    // Each case is checked on its own under SCOPED_TRACE, so a failure names its byte count and
    // decimals.
    EXPECT_STREQ(BytesToString(c.bytes, c.decimals).c_str(), c.text);
  }
}

TEST(ProfilerAllocatorTest, CountsTimesAndSlowAllocations)
{
  Testing::TKovStringScope strings;
  TProfilerAllocator profiler("Test Profiler");
  {
    TProfilerAllocator::Alloc slow(profiler);
    SpinFor(0.0002);
  }
  EXPECT_EQ(profiler.FNumAlloc.load(), 1u);
  // FNumLockAlloc counted the 0.2 ms scope; the quick scopes below show it counts only scopes that
  // pass some time limit.
  EXPECT_EQ(profiler.FNumLockAlloc.load(), 1u);
  EXPECT_GE(profiler.FTimeAllocInSec, 0.0002);

  // Quick scopes: a preempted one may rarely pass the limit, never all of them.
  for (int i = 0; i < 5; ++i)
    TProfilerAllocator::Alloc quick(profiler);
  EXPECT_EQ(profiler.FNumAlloc.load(), 6u);
  EXPECT_LT(profiler.FNumLockAlloc.load(), 6u);

  {
    TProfilerAllocator::Free free(profiler);
    SpinFor(0.0003);
  }
  EXPECT_EQ(profiler.FNumFree.load(), 1u);
  EXPECT_GE(profiler.FTimeFreeInSec, 0.0003);
  EXPECT_EQ(profiler.FNumAlloc.load(), 6u);

  // A fixed state gives a fixed text.
  profiler.FNumLockAlloc = 1;
  profiler.FTimeAllocInSec = 0.00025;
  profiler.FTimeFreeInSec = 0.0123456789;
  // 0.00025 s prints as 0.25 ms, and 0.0123456789 s as 12.3457 ms, six significant digits. The
  // number in brackets is FNumLockAlloc.
  EXPECT_STREQ(profiler.Print().c_str(),
               "Test Profiler : \n"
               "    Allocation : 6 (1) --- Time : 0.25 ms.\n"
               "    Free : 1 --- Time : 12.3457 ms.\n");
}

TEST(ProfilerAllocatorTest, ProcessWideProfilersAndConcurrentScopes)
{
  TProfilerAllocator& global = TProfilerAllocator::GetProfilerAllocator();
  TProfilerAllocator& local = TProfilerAllocator::GetProfilerLocalAllocator();
  EXPECT_EQ(global.FName, "Profiler Allocator");
  EXPECT_EQ(local.FName, "Profiler Local Allocator");
  EXPECT_EQ(&global, &TProfilerAllocator::GetProfilerAllocator());

  // Counts are compared as differences, since the process-wide profiler may carry counts from
  // earlier tests.
  const uint32_t allocsBefore = global.FNumAlloc.load();
  const uint32_t freesBefore = global.FNumFree.load();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&global] {
      for (int i = 0; i < 1000; ++i)
      {
        TProfilerAllocator::Alloc a(global);
        TProfilerAllocator::Free f(global);
      }
    });
  for (std::thread& t : threads)
    t.join();
  // 4 threads times 1000 iterations; exact totals show that concurrent scopes lose no increment.
  EXPECT_EQ(global.FNumAlloc.load() - allocsBefore, 4000u);
  EXPECT_EQ(global.FNumFree.load() - freesBefore, 4000u);
}
