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

  namespace KovGlobal
  {
    thread_local constinit THeap* sThreadLocalHeap = nullptr;
  }

  namespace
  {
    // Clears the cached pointer when the thread's heap goes, so nothing reads a dead heap through it.
    struct TThreadLocalHeapHolder_
    {
      THeap FHeap{false};
      ~TThreadLocalHeapHolder_() { KovGlobal::sThreadLocalHeap = nullptr; }
    };
  }

  THeap* CreateThreadLocalHeap()
  {
    // A thread_local object: the C runtime registers its destructor for thread exit.
    static thread_local TThreadLocalHeapHolder_ sHeap;
    KovGlobal::sThreadLocalHeap = &sHeap.FHeap;
    return &sHeap.FHeap;
  }
}
