#include "KovCore/Headers/HeapAllocator.h"

#include "KovBase/AtomicNumeric.h"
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

  namespace
  {
    // Storage whose object is built at compile time and never destroyed, so a heap
    // used by a late destructor still has it.
    template <class T>
    union TNeverDestroyed_
    {
      T FValue;
      constexpr TNeverDestroyed_() : FValue() {}
      ~TNeverDestroyed_() {}
    };

    constinit TNeverDestroyed_<TFakeHeap> gSharedImplementation_;
  }

  THeap::THeap(bool)
    : FImplementation(&gSharedImplementation_.FValue), FCS(nullptr), FDeferredFreeCS(4000), FBlocksWaitingForFree(nullptr),
      FBlockCount(0)
  {
  }

  THeap::~THeap()
  {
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
    // A thread's heap, never destroyed; while no thread owns it, it waits on the free list.
    struct TThreadHeapSlot_
    {
      THeap FHeap{false};
      TThreadHeapSlot_* FNextFree = nullptr;
    };

    constinit TAtomicSpinLock gFreeThreadHeapsLock_;
    constinit TThreadHeapSlot_* gFreeThreadHeaps_ = nullptr;

    TThreadHeapSlot_* TakeThreadHeap_()
    {
      {
        TAtomicSpinLock::TLock lock(gFreeThreadHeapsLock_);
        if (TThreadHeapSlot_* slot = gFreeThreadHeaps_)
        {
          gFreeThreadHeaps_ = slot->FNextFree;
          slot->FNextFree = nullptr;
          return slot;
        }
      }
      return new TThreadHeapSlot_;
    }

    void GiveBackThreadHeap_(TThreadHeapSlot_* parSlot)
    {
      TAtomicSpinLock::TLock lock(gFreeThreadHeapsLock_);
      parSlot->FNextFree = gFreeThreadHeaps_;
      gFreeThreadHeaps_ = parSlot;
    }

    // Set once the thread's exit handlers have given its heap back.
    thread_local constinit bool sThreadHeapGone_ = false;

    // The heap of code that runs on a thread after its own heap was given back; never destroyed.
    THeap* ExitingThreadsHeap_()
    {
      static THeap* const sHeap = new THeap(false);
      return sHeap;
    }

    // Gives the thread's heap back when the thread ends.
    struct TThreadLocalHeapHolder_
    {
      TThreadHeapSlot_* FSlot = TakeThreadHeap_();
      ~TThreadLocalHeapHolder_()
      {
        KovGlobal::sThreadLocalHeap = nullptr;
        sThreadHeapGone_ = true;
        GiveBackThreadHeap_(FSlot);
      }
    };
  }

  THeap* CreateThreadLocalHeap()
  {
    if (sThreadHeapGone_)
      return ExitingThreadsHeap_();
    // A thread_local object: the C runtime registers its destructor for thread exit.
    static thread_local TThreadLocalHeapHolder_ sHolder;
    KovGlobal::sThreadLocalHeap = &sHolder.FSlot->FHeap;
    return &sHolder.FSlot->FHeap;
  }
}
