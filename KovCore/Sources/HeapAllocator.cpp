#include "KovCore/Headers/HeapAllocator.h"

#include "KovCore/Headers/Allocation.h"

namespace Kovan
{
  void* TFakeHeap::Alloc(size_t parSize) { return direct_malloc_for_fake_heap(parSize); }
  void TFakeHeap::Free(void* parPtr) { direct_free_for_fake_heap(parPtr); }
  void* TFakeHeap::Realloc(void* parPtr, size_t parNewSize) { return direct_realloc_for_fake_heap(parPtr, parNewSize); }

  void TFakeHeap::DumpStatistics(THeapStatistics* outStatistics) const
  {
    if (outStatistics != nullptr)
      *outStatistics = THeapStatistics{};
  }

  THeap::THeap(bool)
    : FImplementation(nullptr), FCS(nullptr), FDeferredFreeCS(4000), FBlocksWaitingForFree(nullptr), FBlockCount(0)
  {
    FImplementation = new TFakeHeap;
  }

  THeap::~THeap()
  {
    delete FImplementation;
    delete FCS;
  }

  void* THeap::LockedAlloc_(size_t parSize, TMemoryDomain& parDomain)
  {
    TCriticalSectionScopeLock lock(*FCS, "THeap::Alloc");
    return UnlockedAlloc(parSize, parDomain);
  }

  void THeap::LockedFree_(void* parPtr)
  {
    TCriticalSectionScopeLock lock(*FCS, "THeap::Free");
    UnlockedFree(parPtr);
  }

  void* THeap::LockedRealloc_(void* parPtr, size_t parNewSize, TMemoryDomain& parDomain)
  {
    TCriticalSectionScopeLock lock(*FCS, "THeap::Realloc");
    return UnlockedRealloc(parPtr, parNewSize, parDomain);
  }

  void THeap::DumpStatistics(THeapStatistics* outStatistics) const
  {
    FImplementation->DumpStatistics(outStatistics);
  }

  THeap* CreateThreadLocalHeap()
  {
    // A thread_local object: the C runtime registers its destructor for thread exit.
    static thread_local THeap sHeap(false);
    return &sHeap;
  }

  THeap* GetThreadLocalHeap() { return CreateThreadLocalHeap(); }
}
