/*
 * Counts and times allocations and frees against named profiler objects, and formats byte counts
 * and profiler totals as text. An Alloc or Free scope object counts one call when it is
 * constructed and times itself until it is destroyed. Its destructor then adds the measured
 * seconds to the profiler's running total under that profiler's own critical section. Allocations
 * slower than SLOW_ALLOCATION_MS are also counted apart and shown in parentheses by Print. Two
 * process-wide profilers are reached through function-local statics, each created on its first
 * call.
 */
#include "KovCore/Headers/ProfilerAllocator.h"

#include <cstdio>

#include "KovCore/Headers/StackBasedAllocator.h"
#include "KovCore/Headers/StringStream.h"

namespace Kovan
{
  // Picks the largest binary unit that the count strictly exceeds, so exactly 1024 stays in bytes
  // ("1024.00 byte" with 2 decimals), while 1536 with 1 decimal becomes 1536/1024 = "1.5 KiB".
  estring BytesToString(uint64_t parBytes, int parDecimals)
  {
    constexpr int maxDecimalCount = 8;
    constexpr size_t maxCount = 14;
    // Out-of-range counts are clamped, never used as they come.
    const int decimals = parDecimals < 0 ? 0 : (parDecimals > maxDecimalCount ? maxDecimalCount : parDecimals);

    const char* unit = "byte";
    double factor = 1.0;
    if (parBytes > 0x10000000000ull)
    {
      unit = "TiB";
      factor = 1.0 / 1099511627776.0;
    }
    else if (parBytes > 0x40000000ull)
    {
      unit = "GiB";
      factor = 1.0 / 1073741824.0;
    }
    else if (parBytes > 0x100000ull)
    {
      unit = "MiB";
      factor = 1.0 / 1048576.0;
    }
    else if (parBytes > 1024ull)
    {
      unit = "KiB";
      factor = 1.0 / 1024.0;
    }

    // With the terminator the text holds 13 characters; snprintf cuts anything longer, as can
    // happen with many decimals.
    char text[maxCount];
    std::snprintf(text, sizeof(text), "%.*f %s", decimals, static_cast<double>(parBytes) * factor, unit);
    return estring(text);
  }

  TProfilerAllocator::TProfilerAllocator(const std::string& parName)
    : FName(parName), FNumAlloc(0), FNumFree(0), FNumLockAlloc(0), FTimerAllocCriticalSection(4000), FTimerFreeCriticalSection(4000),
      FTimeAllocInSec(0.0), FTimeFreeInSec(0.0)
  {
  }

  TProfilerAllocator::~TProfilerAllocator() = default;

  // Builds the text in a stream backed by thread_local_allocator, then copies it into an estring
  // with an explicit length. Times are kept in seconds and shown in milliseconds.
  estring TProfilerAllocator::Print() const
  {
    basic_ostringstream<char, std::char_traits<char>, thread_local_allocator<char>> stream;
    stream << FName << " : \n";
    stream << "    Allocation : " << FNumAlloc.load() << " (" << FNumLockAlloc.load() << ") --- Time : " << FTimeAllocInSec * 1000.0
           << " ms.\n";
    stream << "    Free : " << FNumFree.load() << " --- Time : " << FTimeFreeInSec * 1000.0 << " ms.\n";
    const auto text = stream.str();
    return estring(text.c_str(), text.size());
  }

  TProfilerAllocator& TProfilerAllocator::GetProfilerAllocator()
  {
    static TProfilerAllocator sProfiler("Profiler Allocator");
    return sProfiler;
  }

  TProfilerAllocator& TProfilerAllocator::GetProfilerLocalAllocator()
  {
    static TProfilerAllocator sProfiler("Profiler Local Allocator");
    return sProfiler;
  }

  // The count rises on entry, so it includes allocations still in progress; starting the timer
  // after the increment keeps the counter's cost out of the measured time.
  TProfilerAllocator::Alloc::Alloc(TProfilerAllocator& parProfiler) : FProfiler(parProfiler)
  {
    FProfiler.FNumAlloc.fetch_add(1);
    FTimer.Start();
  }

  // The counters are atomics and need no lock, but the double totals are plain sums, so they are
  // added under the critical section. For example, 0.002 s is 2 ms and is compared with
  // SLOW_ALLOCATION_MS.
  TProfilerAllocator::Alloc::~Alloc()
  {
    FTimer.Stop();
    const double seconds = FTimer.GetCurrentTimeInSec();
    if (seconds * 1000.0 > SLOW_ALLOCATION_MS)
      FProfiler.FNumLockAlloc.fetch_add(1);
    TCriticalSectionScopeLock lock(FProfiler.FTimerAllocCriticalSection);
    FProfiler.FTimeAllocInSec += seconds;
  }

  TProfilerAllocator::Free::Free(TProfilerAllocator& parProfiler) : FProfiler(parProfiler)
  {
    FProfiler.FNumFree.fetch_add(1);
    FTimer.Start();
  }

  // Same as Alloc's destructor, except that frees have no slow count.
  TProfilerAllocator::Free::~Free()
  {
    FTimer.Stop();
    const double seconds = FTimer.GetCurrentTimeInSec();
    TCriticalSectionScopeLock lock(FProfiler.FTimerFreeCriticalSection);
    FProfiler.FTimeFreeInSec += seconds;
  }
}
