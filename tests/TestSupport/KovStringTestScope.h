// Brings up what strings need (the string and long-lasting heaps, then the content
// pools) for the life of one object, and counts the pool chunks and string-heap
// blocks in use, so tests can check reference counts and sharing exactly.
#pragma once
#include <cstddef>

#include "KovCore/Headers/KovPool.h"
#include "KovCore/Headers/KovString.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"

namespace Kovan::Testing
{
  class TKovStringScope
  {
  public:
    TKovStringScope()
    {
      CreateSpecificHeapAllocators();
      TKovStrings_Startup();
    }
    ~TKovStringScope()
    {
      TKovStrings_Cleanup();
      DestroySpecificHeapAllocators();
    }
    TKovStringScope(const TKovStringScope&) = delete;
    TKovStringScope& operator=(const TKovStringScope&) = delete;

    // Bodies alive in the pool of one character type; only while no other thread uses it.
    template <class C>
    static size_t UsedBodies()
    {
      TPoolStats stats;
      TKovString<C>::sStringContentPool->GetStats(&stats);
      return stats.UsedChunks;
    }
    // Character buffers out of the string heap.
    static size_t StringHeapBlocks() { return KovGlobal::sStringHeap->BlockCount(); }
  };
}
