// The core start-up the benchmarks share: the heaps and the string content pools,
// brought up once per process by whichever case needs them first.
#pragma once
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"

namespace KovBench
{
  // Always true; returns a value so that a namespace-scope constant can start strings eagerly.
  inline bool StartStringsOnce()
  {
    static const bool sUp = []
    {
      Kovan::CreateSpecificHeapAllocators();
      Kovan::TKovStrings_Startup();
      return true;
    }();
    return sUp;
  }
}
