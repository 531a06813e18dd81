/*
 * Fixed-size chunk pools carve pages from a page source into chunks kept on an intrusive free
 * list, where the first word of each free chunk links to the next. The detail helpers shared by
 * the pool kinds round chunk sizes, size the first page and grow later ones, and chain a new
 * page's chunks. They also count the free list, regroup it page by page so that wholly free pages
 * are told apart, and visit every chunk still in use. Each of the four TRawMemoryPool
 * instantiations keeps its own spin-locked, doubly linked listing of registered pools, walked to
 * release memory or to enumerate pools.
 */
#include "KovCore/Headers/KovPool.h"
#include <algorithm>
#include <new>
#include "KovCore/Headers/Sorting3.h"
#include "KovCore/Headers/StackBasedAllocator.h"

namespace Kovan
{
  namespace
  {
    // Room in place for 64 pages of 64 free chunks before any heap is touched.
    using TFreeChunkList_ = TContiguousVectorWithInSituStorage<void*, 64, thread_local_allocator<void*>>;
    using TFreeChunksPerPage_ = TContiguousVectorWithInSituStorage<TFreeChunkList_, 64, thread_local_allocator<TFreeChunkList_>>;

    // A free chunk's first pointer-sized word holds the next free chunk, or null at the end.
    void* ReadLink_(const void* parChunk) { return *static_cast<void* const*>(parChunk); }
    void WriteLink_(void* parChunk, void* parNext) { *static_cast<void**>(parChunk) = parNext; }
  }

  size_t KovPoolDetail_::RoundChunkSize(size_t parChunkSize)
  {
    // Rejects sizes whose +7 would wrap, then raises the size to at least 8 bytes so a chunk can
    // hold its link and rounds up to a multiple of 8: 5 gives 8, 13 gives 16, 24 stays 24.
    if (parChunkSize > SIZE_MAX - 7)
      ThrowBadAlloc(parChunkSize);
    const size_t size = parChunkSize < 8 ? 8 : parChunkSize;
    return (size + 7) & ~size_t(7);
  }

  size_t KovPoolDetail_::InitialPageSize(size_t parSetting, size_t parChunkSize)
  {
    // size_t(-1) asks for DEFAULT_PAGE_SIZE.
    size_t pageSize = parSetting == size_t(-1) ? DEFAULT_PAGE_SIZE : parSetting;
    // A page without chunks could never feed the free list.
    if (pageSize == 0)
      pageSize = 1;
    size_t bytes;
    // If the byte size overflows or reaches PAGE_BYTES_FOR_SMALL_FIRST_PAGE, the first page is cut
    // to as many chunks as fit in that many bytes, or to one chunk when a single chunk is larger.
    if (__builtin_mul_overflow(pageSize, parChunkSize, &bytes) || bytes >= PAGE_BYTES_FOR_SMALL_FIRST_PAGE)
      pageSize = parChunkSize <= PAGE_BYTES_FOR_SMALL_FIRST_PAGE ? PAGE_BYTES_FOR_SMALL_FIRST_PAGE / parChunkSize : 1;
    return pageSize;
  }

  size_t KovPoolDetail_::NextPageSize(size_t parPageSize, size_t parChunkSize)
  {
    // Pages stop growing once they reach PAGE_GROWTH_STOP_IN_CHUNKS chunks.
    if (parPageSize >= PAGE_GROWTH_STOP_IN_CHUNKS)
      return parPageSize;
    // About 25% growth, rounded up by the +5: 1 becomes 2, 4 becomes 6, 8 becomes 11.
    const size_t next = (5 * parPageSize + 5) / 4;
    size_t bytes;
    // A step that would overflow or pass MAX_BYTES_FOR_PAGE_GROWTH keeps the current size instead.
    if (__builtin_mul_overflow(next, parChunkSize, &bytes) || bytes > MAX_BYTES_FOR_PAGE_GROWTH)
      return parPageSize;
    return next;
  }

  void KovPoolDetail_::ChainChunks(void* parPage, size_t parCount, size_t parChunkSize)
  {
    // Links chunk i to chunk i+1 in address order and ends with null: three 16-byte chunks at P
    // give P to P+16 to P+32 to null.
    char* chunk = static_cast<char*>(parPage);
    for (size_t i = 1; i < parCount; ++i, chunk += parChunkSize)
      WriteLink_(chunk, chunk + parChunkSize);
    WriteLink_(chunk, nullptr);
  }

  size_t KovPoolDetail_::FreeListLength(const void* parHead)
  {
    // Walks the whole list, so the cost grows with the number of free chunks.
    size_t count = 0;
    for (const void* chunk = parHead; chunk != nullptr; chunk = ReadLink_(chunk))
      ++count;
    return count;
  }

  void* KovPoolDetail_::SortFreeListByPage(const TRawMemoryPoolPage* parPages, size_t parPageCount, void* parFreeHead, size_t parChunkSize,
                                        TPageVisitor parOnPage, void* parContext)
  {
    // The working lists stay off the scratch chunks for the whole walk.
    TStackLocal::TDisable disableStackLocal(true);
    // One in-place bucket of free chunks per page, indexed like parPages.
    TFreeChunksPerPage_ freeBlocksPerPage;
    freeBlocksPerPage.resize(parPageCount);

    // Consecutive free chunks mostly share a page: test the last page found first.
    size_t mruPage = 0;
    for (void* chunk = parFreeHead; chunk != nullptr; chunk = ReadLink_(chunk))
    {
      // With no pages there is nowhere to put a chunk, so nothing is bucketed and the result is
      // null.
      if (parPageCount == 0)
        break;
      size_t page = mruPage;
      if (!PageContains(parPages[page], chunk, parChunkSize))
      {
        page = parPageCount;
        for (size_t i = 0; i < parPageCount; ++i)
          if (PageContains(parPages[i], chunk, parChunkSize))
          {
            page = i;
            break;
          }
        // A chunk outside every page is not bucketed and so is left out of the rebuilt list.
        if (page == parPageCount)
          continue;
      }
      freeBlocksPerPage[page].push_back(chunk);
      mruPage = page;
    }

    void* endOfPageLink = nullptr;
    lesspred lessAddress;
    for (size_t i = 0; i < parPageCount; ++i)
    {
      TFreeChunkList_& freeChunks = freeBlocksPerPage[i];
      const size_t count = freeChunks.size();
      // A page whose chunks are all free is reported with true and its chunks are not relinked, so
      // they are absent from the returned list.
      if (count == parPages[i].SizeInChunks)
      {
        parOnPage(parPages[i], true, parContext);
        continue;
      }
      parOnPage(parPages[i], false, parContext);
      if (count == 0)
        continue;
      // Free chunks are distinct addresses.
      SortHelpers::SortImpl<true>(freeChunks.begin(), freeChunks.end(), lessAddress);
      // Each page's sorted chunks are linked and set in front of the list built so far, so later
      // pages come first: free a1<a2 on page 0 and b1 on page 1 give b1, a1, a2, null.
      for (size_t j = 0; j + 1 < count; ++j)
        WriteLink_(freeChunks[j], freeChunks[j + 1]);
      WriteLink_(freeChunks[count - 1], endOfPageLink);
      endOfPageLink = freeChunks[0];
    }
    return endOfPageLink;
  }

  void KovPoolDetail_::IterateOnEachBlock(const TRawMemoryPoolPage* parPages, size_t parPageCount, void* parFreeHead, size_t parChunkSize,
                                       TRawMemoryPoolBlockIterator parIt, void* parData)
  {
    TStackLocal::TDisable disableStackLocal(true);
    evector<evector<void*>> freeBlocksPerPage;
    freeBlocksPerPage.resize(parPageCount);
    lesspred lessAddress;
    // Free chunks are bucketed by page; a chunk outside every page is ignored.
    for (void* chunk = parFreeHead; chunk != nullptr; chunk = ReadLink_(chunk))
      for (size_t i = 0; i < parPageCount; ++i)
        if (PageContains(parPages[i], chunk, parChunkSize))
        {
          freeBlocksPerPage[i].push_back(chunk);
          break;
        }

    for (size_t i = 0; i < parPageCount; ++i)
    {
      evector<void*>& freeChunks = freeBlocksPerPage[i];
      // Sorting makes the lower_bound search below valid; zero or one chunk is already sorted.
      if (freeChunks.size() >= 2)
        SortHelpers::SortImpl<true>(freeChunks.begin(), freeChunks.end(), lessAddress);
      char* chunk = static_cast<char*>(parPages[i].Pointer);
      // Every chunk slot of the page is checked against its free set, and parIt gets only the
      // chunks that are not free, in address order.
      for (size_t j = 0; j < parPages[i].SizeInChunks; ++j, chunk += parChunkSize)
      {
        auto found = std::lower_bound(freeChunks.begin(), freeChunks.end(), static_cast<void*>(chunk));
        if (found == freeChunks.end() || *found != chunk)
          parIt(chunk, parData);
      }
    }
  }
}

namespace Kovan
{
  // Each instantiation gets its own listing head and lock, so the four pool kinds are listed
  // apart.
  template <bool ThreadLocal, bool LongLasting>
  TRawMemoryPool<ThreadLocal, LongLasting>* TRawMemoryPool<ThreadLocal, LongLasting>::SPoolHead = nullptr;
  template <bool ThreadLocal, bool LongLasting>
  TAtomicSpinLock TRawMemoryPool<ThreadLocal, LongLasting>::SPoolSpinLock;

  template <bool ThreadLocal, bool LongLasting>
  TRawMemoryPool<ThreadLocal, LongLasting>::TRawMemoryPool(size_t chunkSize, TMemoryDomain& parDomain, const char* parTypeNameForDebug,
                                                           size_t parInitialPageSize)
    : FDomain(parDomain),
      FNext(nullptr),
      FPageSize(0),
      FChunkSize(KovPoolDetail_::RoundChunkSize(chunkSize))
  {
    // Computed in the body, after FChunkSize already holds its rounded value.
    FPageSize = KovPoolDetail_::InitialPageSize(parInitialPageSize, FChunkSize);
  }

  template <bool ThreadLocal, bool LongLasting>
  TRawMemoryPool<ThreadLocal, LongLasting>::~TRawMemoryPool()
  {
    FreeAllPages_();
  }

  template <bool ThreadLocal, bool LongLasting>
  void TRawMemoryPool<ThreadLocal, LongLasting>::FreeAllPages_()
  {
    // Frees every page through the same source that allocated it; FNext is reset because the
    // chunks it leads to are gone.
    for (const TRawMemoryPoolPage& page : FPages)
      PageSource_().free(page.Pointer);
    FPages.clear();
    FNext = nullptr;
  }

  template <bool ThreadLocal, bool LongLasting>
  TRawMemoryPoolPage TRawMemoryPool<ThreadLocal, LongLasting>::AllocPage()
  {
    const size_t pageSize = FPageSize;
    const size_t bytes = FChunkSize * pageSize; // bounded by the page rules
    void* page = PageSource_().malloc(bytes, FDomain);
    if (page == nullptr)
      ThrowBadAlloc(bytes);
    try
    {
      // The page is recorded before its chunks are chained; if recording throws, the fresh page
      // goes back to the source and nothing else has changed.
      FPages.push_back(TRawMemoryPoolPage{page, pageSize});
    }
    catch (...)
    {
      PageSource_().free(page);
      throw;
    }
    KovPoolDetail_::ChainChunks(page, pageSize, FChunkSize);
    // Only a recorded page advances the growth. FNext is not touched here, and the returned chain
    // is left for the caller to link.
    FPageSize = KovPoolDetail_::NextPageSize(pageSize, FChunkSize);
    return TRawMemoryPoolPage{page, pageSize};
  }

  template <bool ThreadLocal, bool LongLasting>
  size_t TRawMemoryPool<ThreadLocal, LongLasting>::ReleaseMemoryOptimized()
  {
    size_t released = 0;
    // ReleaseWhollyFreePages gets the page records, the free list and a callback that frees one
    // page; its returned head replaces FNext and released receives its count.
    FNext = KovPoolDetail_::ReleaseWhollyFreePages(
      FPages, FNext, FChunkSize, FPageSize, [this](void* parPage) { PageSource_().free(parPage); }, released);
    return released;
  }

  template <bool ThreadLocal, bool LongLasting>
  void TRawMemoryPool<ThreadLocal, LongLasting>::Discard()
  {
    FreeAllPages_();
  }

  template <bool ThreadLocal, bool LongLasting>
  void TRawMemoryPool<ThreadLocal, LongLasting>::GetStats(TPoolStats* outStats) const
  {
    size_t total = 0;
    for (const TRawMemoryPoolPage& page : FPages)
      total += page.SizeInChunks * FChunkSize;
    outStats->FreeChunks = KovPoolDetail_::FreeListLength(FNext);
    outStats->TotalMemory = total;
    // Pages of 10 and 12 chunks of 16 bytes give 352 bytes, or 22 chunks; with 5 on the free list,
    // 17 are used.
    outStats->UsedChunks = total / FChunkSize - outStats->FreeChunks;
    outStats->Disabled = false;
  }

  template <bool ThreadLocal, bool LongLasting>
  void TRawMemoryPool<ThreadLocal, LongLasting>::IterateOnEachBlock(TBlockIterator parIt, void* parData) const
  {
    KovPoolDetail_::IterateOnEachBlock(FPages.Pointer(), FPages.size(), FNext, FChunkSize, parIt, parData);
  }

  template <bool ThreadLocal, bool LongLasting>
  void TRawMemoryPool<ThreadLocal, LongLasting>::Swap(TRawMemoryPool& other)
  {
    std::swap(FNext, other.FNext);
    std::swap(FPageSize, other.FPageSize);
    std::swap(FChunkSize, other.FChunkSize);
    FPages.Swap(other.FPages);
    // Pages go back to the heap they came from.
    if constexpr (ThreadLocal)
      std::swap(this->FHeap, other.FHeap);
  }

  template <bool ThreadLocal, bool LongLasting>
  void TRawMemoryPool<ThreadLocal, LongLasting>::RegisterPoolInListing()
  {
    // Pushes this pool at the head of the doubly linked listing under the listing's spin lock.
    TAtomicSpinLock::TLock lock(SPoolSpinLock);
    FPoolNext = SPoolHead;
    if (FPoolNext != nullptr)
      FPoolNext->FPoolPrev = this;
    SPoolHead = this;
  }

  template <bool ThreadLocal, bool LongLasting>
  void TRawMemoryPool<ThreadLocal, LongLasting>::UnregisterPoolInListing()
  {
    TAtomicSpinLock::TLock lock(SPoolSpinLock);
    // Unlinks from both neighbours and moves the head on if this pool was first; the cleared links
    // make a second call harmless.
    if (FPoolNext != nullptr)
      FPoolNext->FPoolPrev = FPoolPrev;
    if (FPoolPrev != nullptr)
      FPoolPrev->FPoolNext = FPoolNext;
    if (SPoolHead == this)
      SPoolHead = FPoolNext;
    FPoolPrev = nullptr;
    FPoolNext = nullptr;
  }

  template <bool ThreadLocal, bool LongLasting>
  void TRawMemoryPool<ThreadLocal, LongLasting>::PoolListing_ReleaseMemoryOptimized()
  {
    // The spin lock is held across every pool's release, so registration and unregistration wait
    // for the whole walk.
    TAtomicSpinLock::TLock lock(SPoolSpinLock);
    for (TRawMemoryPool* pool = SPoolHead; pool != nullptr; pool = pool->FPoolNext)
      pool->ReleaseMemoryOptimized();
  }

  template <bool ThreadLocal, bool LongLasting>
  size_t TRawMemoryPool<ThreadLocal, LongLasting>::PoolListing_ReturnCount(TRawMemoryPool** outPools, size_t parCapacity)
  {
    TAtomicSpinLock::TLock lock(SPoolSpinLock);
    size_t count = 0;
    // Fills at most parCapacity entries and returns how many were written, not how many pools are
    // listed.
    for (TRawMemoryPool* pool = SPoolHead; pool != nullptr && count < parCapacity; pool = pool->FPoolNext)
      outPools[count++] = pool;
    return count;
  }

  // These explicit instantiations emit this file's member definitions for the four pool kinds.
  template class TRawMemoryPool<false, false>;
  template class TRawMemoryPool<false, true>;
  template class TRawMemoryPool<true, false>;
  template class TRawMemoryPool<true, true>;

  constinit uint32_t sRawMemoryPoolLeakReportCount = 0;

  // Covers only the four TRawMemoryPool listings; thread-safe pools have
  // RawMemoryPoolThreadSafe_ReleaseMemoryOptimized.
  void RawMemoryPool_ReleaseMemoryOptimized()
  {
    TRawMemoryPool<false, false>::PoolListing_ReleaseMemoryOptimized();
    TRawMemoryPool<false, true>::PoolListing_ReleaseMemoryOptimized();
    TRawMemoryPool<true, false>::PoolListing_ReleaseMemoryOptimized();
    TRawMemoryPool<true, true>::PoolListing_ReleaseMemoryOptimized();
  }
}
