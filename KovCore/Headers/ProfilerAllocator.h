// Memory reporting: the text of a byte count, and an allocation profiler that counts
// and times allocations and frees. A caller brackets one allocation (or one free)
// with a scope object of the profiler it reports to.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "KovCore/Headers/CriticalSection.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/Timers.h"

namespace Kovan
{
  // The count in byte, KiB, MiB, GiB or TiB (each limit itself belongs to the smaller
  // unit) with parDecimals digits after the point, clamped to 0..8; at most 13 characters.
  estring BytesToString(uint64_t parBytes, int parDecimals);

  class TProfilerAllocator
  {
  public:
    // An allocation slower than this counts as one that waited for a lock.
    static constexpr double SLOW_ALLOCATION_MS = 0.1;

    explicit TProfilerAllocator(const std::string& parName);
    ~TProfilerAllocator();
    TProfilerAllocator(const TProfilerAllocator&) = delete;
    TProfilerAllocator& operator=(const TProfilerAllocator&) = delete;

    // The counters and times as three lines of text; reads them without locking.
    estring Print() const;

    // The two process-wide profilers, created on first use and destroyed at exit.
    static TProfilerAllocator& GetProfilerAllocator();
    static TProfilerAllocator& GetProfilerLocalAllocator();

    // Times one allocation from construction to destruction.
    class Alloc
    {
    public:
      explicit Alloc(TProfilerAllocator& parProfiler);
      ~Alloc();
      Alloc(const Alloc&) = delete;
      Alloc& operator=(const Alloc&) = delete;

    private:
      TProfilerAllocator& FProfiler;
      TSimplePerformanceTimer FTimer;
    };

    // Times one free from construction to destruction.
    class Free
    {
    public:
      explicit Free(TProfilerAllocator& parProfiler);
      ~Free();
      Free(const Free&) = delete;
      Free& operator=(const Free&) = delete;

    private:
      TProfilerAllocator& FProfiler;
      TSimplePerformanceTimer FTimer;
    };

    std::string FName;
    std::atomic<uint32_t> FNumAlloc;
    std::atomic<uint32_t> FNumFree;
    std::atomic<uint32_t> FNumLockAlloc;
    CSHandle::TCriticalSection FTimerAllocCriticalSection;
    CSHandle::TCriticalSection FTimerFreeCriticalSection;
    double FTimeAllocInSec;
    double FTimeFreeInSec;
  };
}
