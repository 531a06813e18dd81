// Counting heaps: an object that hands out and takes back blocks, counts the
// blocks it has out and throws std::bad_alloc when it cannot serve a non-empty
// request. Every heap draws its blocks from the core allocator's C-heap path.
#pragma once
#include <atomic>
#include <cstddef>
#include "KovBase/MemoryDomain.h"
#include "KovCore/Headers/Allocation.h"
#include "KovCore/Headers/CriticalSection.h"

namespace Kovan
{
  struct THeapStatistics
  {
    size_t TotalFreeSize = 0;
    size_t TotalUsedSize = 0;
    size_t LargestFreeBlock = 0;
    size_t LargestUsedBlock = 0;
    size_t TotalOverheadSize = 0;
  };

  class TAbstractHeap
  {
  public:
    virtual ~TAbstractHeap() = default;
    // Null when the memory is not there; a failed real resize throws.
    virtual void* Alloc(size_t parSize) = 0;
    virtual void Free(void* parPtr) = 0;
    virtual void* Realloc(void* parPtr, size_t parNewSize) = 0;
    virtual void DumpStatistics(THeapStatistics* outStatistics) const = 0;
  };

  // The only implementation: the core allocator's blocks with their 16-byte header.
  // Stateless; every heap shares one instance that is never destroyed.
  class TFakeHeap final : public TAbstractHeap
  {
  public:
    void* Alloc(size_t parSize) override;
    void Free(void* parPtr) override;
    void* Realloc(void* parPtr, size_t parNewSize) override;
    void DumpStatistics(THeapStatistics* outStatistics) const override;
  };

  class THeap
  {
  public:
    // parLocked is accepted for the locked heaps and changes nothing: no heap takes a lock.
    explicit THeap(bool parLocked);
    ~THeap();
    THeap(const THeap&) = delete;
    THeap& operator=(const THeap&) = delete;

    // Throws std::bad_alloc when a non-zero size cannot be served; size 0 yields a valid block.
    void* Alloc(size_t parSize, TMemoryDomain& parDomain)
    {
      void* p = FCS == nullptr ? UnlockedAlloc(parSize, parDomain) : LockedAlloc_(parSize, parDomain);
      if (p == nullptr && parSize != 0)
        ThrowBadAlloc(parSize);
      return p;
    }
    // Null does nothing.
    void Free(void* parPtr)
    {
      if (FCS == nullptr)
        UnlockedFree(parPtr);
      else
        LockedFree_(parPtr);
    }
    // Size 0 frees and returns null; a null pointer allocates; failures throw std::bad_alloc.
    void* Realloc(void* parPtr, size_t parNewSize, TMemoryDomain& parDomain)
    {
      void* p = FCS == nullptr ? UnlockedRealloc(parPtr, parNewSize, parDomain) : LockedRealloc_(parPtr, parNewSize, parDomain);
      if (p == nullptr && parNewSize != 0)
        ThrowBadAlloc(parNewSize);
      return p;
    }

    // The same work without the lock and without the heap's own out-of-memory exception.
    void* UnlockedAlloc(size_t parSize, TMemoryDomain&)
    {
      void* p = FImplementation->Alloc(parSize);
      if (p != nullptr)
        CountBlock_(+1);
      return p;
    }
    void UnlockedFree(void* parPtr)
    {
      if (parPtr == nullptr)
        return;
      CountBlock_(-1);
      FImplementation->Free(parPtr);
    }
    void* UnlockedRealloc(void* parPtr, size_t parNewSize, TMemoryDomain& parDomain)
    {
      if (parNewSize == 0)
      {
        UnlockedFree(parPtr);
        return nullptr;
      }
      if (parPtr == nullptr)
        return UnlockedAlloc(parNewSize, parDomain);
      return FImplementation->Realloc(parPtr, parNewSize);
    }

    void DumpStatistics(THeapStatistics* outStatistics) const;
    void FlushDeferredDesalloc() {}

    // Blocks handed out by this heap and not yet freed through it.
    size_t BlockCount() const { return FBlockCount.load(std::memory_order_relaxed); }

  private:
    void* LockedAlloc_(size_t parSize, TMemoryDomain& parDomain);
    void LockedFree_(void* parPtr);
    void* LockedRealloc_(void* parPtr, size_t parNewSize, TMemoryDomain& parDomain);
    // A plain counter: exact while one thread at a time uses the heap, and never a data race.
    void CountBlock_(ptrdiff_t parDelta) { FBlockCount.store(FBlockCount.load(std::memory_order_relaxed) + parDelta, std::memory_order_relaxed); }

    // The shared never-destroyed implementation, not owned.
    TAbstractHeap* FImplementation;
    // Prepared for a locked heap; no constructor sets it.
    CSHandle::TCriticalSection* FCS;
    // Prepared for deferred frees, which no operation performs.
    CSHandle::TCriticalSection FDeferredFreeCS;
    [[maybe_unused]] void* FBlocksWaitingForFree;
    std::atomic<size_t> FBlockCount;
  };

  namespace KovGlobal
  {
    // The calling thread's heap once built; constant-initialised, so reading it costs no TLS wrapper.
    extern thread_local constinit THeap* sThreadLocalHeap;
  }

  // The calling thread's heap, built on its first use. A heap outlives its thread, as a
  // pool or a container may still hold or free into it: at the thread's exit it is kept
  // for a later thread, and code that runs after that on the exiting thread gets a
  // process-wide heap. Any heap frees any heap's blocks; only the counts then differ.
  THeap* CreateThreadLocalHeap();
  inline THeap* GetThreadLocalHeap()
  {
    THeap* heap = KovGlobal::sThreadLocalHeap;
    return heap != nullptr ? heap : CreateThreadLocalHeap();
  }
}
