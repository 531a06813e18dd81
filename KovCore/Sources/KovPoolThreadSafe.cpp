/*
 * A pool variant shared between threads. Pages come from TRawMemoryPoolAllocatorLongLasting, page
 * creation is serialised by a critical section, and the free-list head is a pointer paired with a
 * counter, changed by compare-and-swap. A new page is pushed onto the free list without the lock
 * by pointing its last chunk at the current head. Statistics, iteration, release and discard read
 * or replace the head through the exclusive-access helpers, which expect no other thread to be
 * using the pool; the listing works as it does for the other pools.
 */
#include "KovCore/Headers/KovPool.h"

namespace Kovan
{
  // One listing and spin lock for all thread-safe pools, separate from those of TRawMemoryPool.
  TRawMemoryPoolThreadSafe* TRawMemoryPoolThreadSafe::SPoolHead = nullptr;
  TAtomicSpinLock TRawMemoryPoolThreadSafe::SPoolSpinLock;

  TRawMemoryPoolThreadSafe::TRawMemoryPoolThreadSafe(size_t chunkSize, TMemoryDomain& parDomain, const char* parTypeNameForDebug,
                                                     size_t parInitialPageSize)
    : FDomain(parDomain),
      FPageAllocCS(4000),
      FPageSize(0),
      FChunkSize(KovPoolDetail_::RoundChunkSize(chunkSize))
  {
    // Computed after FChunkSize already holds its rounded value.
    FPageSize = KovPoolDetail_::InitialPageSize(parInitialPageSize, FChunkSize);
  }

  TRawMemoryPoolThreadSafe::~TRawMemoryPoolThreadSafe()
  {
    FreeAllPages_();
  }

  void TRawMemoryPoolThreadSafe::FreeAllPages_()
  {
    // Frees pages only; the head is reset by the caller, as Discard does.
    for (const TRawMemoryPoolPage& page : FPages)
      TRawMemoryPoolAllocatorLongLasting::free(page.Pointer);
    FPages.clear();
  }

  TRawMemoryPoolPage TRawMemoryPoolThreadSafe::AllocPage()
  {
    const size_t pageSize = FPageSize;
    const size_t bytes = FChunkSize * pageSize; // bounded by the page rules
    void* page = TRawMemoryPoolAllocatorLongLasting::malloc(bytes, FDomain);
    if (page == nullptr)
      ThrowBadAlloc(bytes);
    try
    {
      FPages.push_back(TRawMemoryPoolPage{page, pageSize});
    }
    catch (...)
    {
      TRawMemoryPoolAllocatorLongLasting::free(page);
      throw;
    }
    KovPoolDetail_::ChainChunks(page, pageSize, FChunkSize);
    FPageSize = KovPoolDetail_::NextPageSize(pageSize, FChunkSize);
    return TRawMemoryPoolPage{page, pageSize};
  }

  void TRawMemoryPoolThreadSafe::AddPageToFreeList_()
  {
    TRawMemoryPoolPage page;
    {
      // Page creation, which changes FPages and FPageSize, runs under FPageAllocCS; linking the
      // page into the free list below does not.
      TCriticalSectionScopeLock lock(FPageAllocCS, "TRawMemoryPoolThreadSafe::AllocPage", false);
      page = AllocPage();
    }
    // The page's chunks are already chained, so only the last one needs to point at the old head.
    void* lastChunk = static_cast<char*>(page.Pointer) + (page.SizeInChunks - 1) * FChunkSize;
    for (;;)
    {
      const pointer_and_counter head(FNext);
      // Written before the swap, so once the head names the page its chain already continues into
      // the old list.
      StoreLink_(lastChunk, head.Pointer());
      // Succeeds only if the pointer and counter are unchanged since the read; raising the counter
      // on each swap makes a head that returned to the same pointer still fail the comparison. On
      // failure the loop rereads the head and rewrites the link.
      if (FNext.SetValueDependingOnCondition_ReturnOldValue(head, pointer_and_counter(page.Pointer, head.Counter() + 1)) == head)
        return;
      // A spin-wait hint between retries.
      __builtin_ia32_pause();
    }
  }

  void TRawMemoryPoolThreadSafe::SetNextPointerForExclusiveAccess(void* p)
  {
    const pointer_and_counter head(FNext);
    // A single attempt whose result is ignored, so p is stored only if no other thread moved the
    // head since the read.
    FNext.SetValueDependingOnCondition_ReturnOldValue(head, pointer_and_counter(p, head.Counter() + 1));
  }

  size_t TRawMemoryPoolThreadSafe::ReleaseMemoryOptimized()
  {
    size_t released = 0;
    void* newHead = KovPoolDetail_::ReleaseWhollyFreePages(
      FPages, GetNextPointerForExclusiveAccess(), FChunkSize, FPageSize,
      [](void* parPage) { TRawMemoryPoolAllocatorLongLasting::free(parPage); }, released);
    SetNextPointerForExclusiveAccess(newHead);
    return released;
  }

  void TRawMemoryPoolThreadSafe::Discard()
  {
    FreeAllPages_();
    // Pages go first, then the head is cleared so that no chunk of a freed page stays reachable.
    SetNextPointerForExclusiveAccess(nullptr);
  }

  void TRawMemoryPoolThreadSafe::GetStats(TPoolStats* outStats) const
  {
    size_t total = 0;
    for (const TRawMemoryPoolPage& page : FPages)
      total += page.SizeInChunks * FChunkSize;
    // Counts by walking the list from the head, which holds still only while no thread allocates
    // or frees.
    outStats->FreeChunks = KovPoolDetail_::FreeListLength(GetNextPointerForExclusiveAccess());
    outStats->TotalMemory = total;
    outStats->UsedChunks = total / FChunkSize - outStats->FreeChunks;
    outStats->Disabled = false;
  }

  void TRawMemoryPoolThreadSafe::IterateOnEachBlock(TBlockIterator parIt, void* parData) const
  {
    KovPoolDetail_::IterateOnEachBlock(FPages.Pointer(), FPages.size(), GetNextPointerForExclusiveAccess(), FChunkSize, parIt, parData);
  }

  void TRawMemoryPoolThreadSafe::RegisterPoolInListing()
  {
    TAtomicSpinLock::TLock lock(SPoolSpinLock);
    FPoolNext = SPoolHead;
    if (FPoolNext != nullptr)
      FPoolNext->FPoolPrev = this;
    SPoolHead = this;
  }

  void TRawMemoryPoolThreadSafe::UnregisterPoolInListing()
  {
    TAtomicSpinLock::TLock lock(SPoolSpinLock);
    if (FPoolNext != nullptr)
      FPoolNext->FPoolPrev = FPoolPrev;
    if (FPoolPrev != nullptr)
      FPoolPrev->FPoolNext = FPoolNext;
    if (SPoolHead == this)
      SPoolHead = FPoolNext;
    FPoolPrev = nullptr;
    FPoolNext = nullptr;
  }

  void TRawMemoryPoolThreadSafe::PoolListing_ReleaseMemoryOptimized()
  {
    TAtomicSpinLock::TLock lock(SPoolSpinLock);
    for (TRawMemoryPoolThreadSafe* pool = SPoolHead; pool != nullptr; pool = pool->FPoolNext)
      pool->ReleaseMemoryOptimized();
  }

  size_t TRawMemoryPoolThreadSafe::PoolListing_ReturnCount(TRawMemoryPoolThreadSafe** outPools, size_t parCapacity)
  {
    TAtomicSpinLock::TLock lock(SPoolSpinLock);
    size_t count = 0;
    // Fills at most parCapacity entries and returns how many were written.
    for (TRawMemoryPoolThreadSafe* pool = SPoolHead; pool != nullptr && count < parCapacity; pool = pool->FPoolNext)
      outPools[count++] = pool;
    return count;
  }

  // Separate from RawMemoryPool_ReleaseMemoryOptimized, which does not reach these pools.
  void RawMemoryPoolThreadSafe_ReleaseMemoryOptimized()
  {
    TRawMemoryPoolThreadSafe::PoolListing_ReleaseMemoryOptimized();
  }
}
