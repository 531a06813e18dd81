// Fixed-size pools: chunks of one size carved from large pages, the free list kept
// in the free chunks themselves. TRawMemoryPoolThreadSafe serves any number of
// threads without a lock on the common path; TRawMemoryPool is its single-threaded
// sibling with four page sources.
#pragma once
#include <cstddef>
#include <cstdint>
#include "KovBase/AtomicNumeric.h"
#include "KovBase/MemoryDomain.h"
#include "KovCore/Headers/Allocators.h"
#include "KovCore/Headers/ContiguousVectorWithInSituStorage.h"
#include "KovCore/Headers/CriticalSection.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"

namespace Kovan
{
  struct TRawMemoryPoolPage
  {
    void* Pointer;
    size_t SizeInChunks;
  };

  struct TPoolStats
  {
    size_t UsedChunks = 0;
    size_t FreeChunks = 0;
    size_t TotalMemory = 0;
    bool Disabled = false;
  };

  // Receives each chunk in use and the caller's data.
  using TRawMemoryPoolBlockIterator = void (*)(const void* parChunk, void* parData);

  // The page rules and the exclusive-access walks every pool family shares.
  namespace KovPoolDetail_
  {
    inline constexpr size_t DEFAULT_PAGE_SIZE = 32;
    inline constexpr size_t PAGE_BYTES_FOR_SMALL_FIRST_PAGE = 16384;
    inline constexpr size_t MAX_BYTES_FOR_PAGE_GROWTH = 0x1FFFF;
    inline constexpr size_t PAGE_GROWTH_STOP_IN_CHUNKS = 4096;

    // max(8, size) up to the next multiple of 8; throws std::bad_alloc when that does not fit.
    size_t RoundChunkSize(size_t parChunkSize);
    // The page setting a new pool starts with: -1 means 32, 0 means 1, and a page that
    // would reach 16384 bytes is cut to 16384 / chunk size chunks (1 above 16384 bytes).
    size_t InitialPageSize(size_t parSetting, size_t parChunkSize);
    // The chunk count of the page after one of parPageSize chunks.
    size_t NextPageSize(size_t parPageSize, size_t parChunkSize);

    // Chains parCount chunks of parChunkSize bytes from parPage, the last linking to null.
    void ChainChunks(void* parPage, size_t parCount, size_t parChunkSize);

    inline bool PageContains(const TRawMemoryPoolPage& parPage, const void* p, size_t parChunkSize)
    {
      return static_cast<size_t>(static_cast<const char*>(p) - static_cast<const char*>(parPage.Pointer)) <
             parChunkSize * parPage.SizeInChunks;
    }

    size_t FreeListLength(const void* parHead);

    // Sorts the free chunks by page. Calls parOnPage(page, wholly free, parContext) for
    // every page in order; links the free chunks of the other pages into one list (kept
    // pages from the last to the first, each in ascending address order) and returns its
    // head. Free chunks in no page drop off the list.
    using TPageVisitor = void (*)(const TRawMemoryPoolPage& parPage, bool parWhollyFree, void* parContext);
    void* SortFreeListByPage(const TRawMemoryPoolPage* parPages, size_t parPageCount, void* parFreeHead, size_t parChunkSize,
                             TPageVisitor parOnPage, void* parContext);

    // The page release of both pools: frees through parFreePage every page whose chunks
    // are all free, keeps the others in ioPages, starts the page growth again when at
    // most one page is left, adds the bytes freed to ioReleased and returns the new
    // head of the free list.
    template <class PageVector, class FreePage>
    void* ReleaseWhollyFreePages(PageVector& ioPages, void* parFreeHead, size_t parChunkSize, size_t& ioNextPageSize,
                                 FreePage parFreePage, size_t& ioReleased)
    {
      struct TContext_
      {
        FreePage* Free;
        PageVector RemainingPages;
        size_t ChunkSize;
        size_t* Released;
      } context{&parFreePage, {}, parChunkSize, &ioReleased};

      void* newHead = SortFreeListByPage(
        ioPages.Pointer(), ioPages.size(), parFreeHead, parChunkSize,
        [](const TRawMemoryPoolPage& parPage, bool parWhollyFree, void* parContext)
        {
          TContext_& ctx = *static_cast<TContext_*>(parContext);
          if (parWhollyFree)
          {
            (*ctx.Free)(parPage.Pointer);
            *ctx.Released += parPage.SizeInChunks * ctx.ChunkSize;
          }
          else
            ctx.RemainingPages.push_back(parPage);
        },
        &context);

      ioPages.Swap(context.RemainingPages);
      if (ioPages.size() <= 1)
        ioNextPageSize = InitialPageSize(DEFAULT_PAGE_SIZE, parChunkSize);
      return newHead;
    }

    // Calls parIt with every chunk that is not on the free list, page by page, ascending.
    void IterateOnEachBlock(const TRawMemoryPoolPage* parPages, size_t parPageCount, void* parFreeHead, size_t parChunkSize,
                            TRawMemoryPoolBlockIterator parIt, void* parData);
  }

  // Page sources: where a pool's pages and page records come from.
  class TRawMemoryPoolAllocatorGlobal
  {
  public:
    template <class T>
    using TPageRecordAllocator = longlasting_allocator<T>;
    static void* malloc(size_t parSize, TMemoryDomain& parDomain) { return Kovan::memalign(128, parSize, parDomain); }
    static void free(void* p) { Kovan::freealign(p); }
  };

  class TRawMemoryPoolAllocatorLongLasting
  {
  public:
    template <class T>
    using TPageRecordAllocator = longlasting_allocator<T>;
    static void* malloc(size_t parSize, TMemoryDomain& parDomain) { return KovGlobal::sLongLastingHeap->Alloc(parSize, parDomain); }
    static void free(void* p) { KovGlobal::sLongLastingHeap->Free(p); }
  };

  class TRawMemoryPoolAllocatorThreadLocal
  {
  public:
    template <class T>
    using TPageRecordAllocator = allocator<T>;
    // The heap of the thread that first asks for it, kept for the pool's whole life.
    THeap* Heap()
    {
      if (FHeap == nullptr)
        FHeap = GetThreadLocalHeap();
      return FHeap;
    }
    void* malloc(size_t parSize, TMemoryDomain& parDomain) { return Heap()->Alloc(parSize, parDomain); }
    void free(void* p) { Heap()->Free(p); }
    bool IsCorrectThreadAccess() const { return true; }

  protected:
    THeap* FHeap = nullptr;
  };

  template <bool ThreadLocal, bool LongLasting>
  class TRawMemoryPoolAllocator;
  template <>
  class TRawMemoryPoolAllocator<false, false> : public TRawMemoryPoolAllocatorGlobal
  {
  };
  template <>
  class TRawMemoryPoolAllocator<false, true> : public TRawMemoryPoolAllocatorLongLasting
  {
  };
  template <bool LongLasting>
  class TRawMemoryPoolAllocator<true, LongLasting> : public TRawMemoryPoolAllocatorThreadLocal
  {
  };

  // The single-threaded pool: a plain head pointer and no lock on any path; its owner
  // serialises every use. The two flags choose the page source (see the page sources above).
  template <bool ThreadLocal, bool LongLasting>
  class TRawMemoryPool : public TRawMemoryPoolAllocator<ThreadLocal, LongLasting>
  {
    using TPageSource_ = TRawMemoryPoolAllocator<ThreadLocal, LongLasting>;

  public:
    using PageVectorType =
      TContiguousVectorWithInSituStorage<TRawMemoryPoolPage, 4, typename TPageSource_::template TPageRecordAllocator<TRawMemoryPoolPage>>;
    using TBlockIterator = TRawMemoryPoolBlockIterator;

    // parInitialPageSize -1 means 32 chunks. No page is allocated yet; the pool is not listed.
    TRawMemoryPool(size_t chunkSize, TMemoryDomain& parDomain, const char* parTypeNameForDebug = nullptr,
                   size_t parInitialPageSize = size_t(-1));
    // Hands every page back. Does not leave the listing.
    ~TRawMemoryPool();
    // Two pools must never own the same pages.
    TRawMemoryPool(const TRawMemoryPool&) = delete;
    TRawMemoryPool& operator=(const TRawMemoryPool&) = delete;

    // One chunk; never null, throws std::bad_alloc when no page can be had.
    void* malloc()
    {
      if (FNext == nullptr)
        FNext = AllocPage().Pointer;
      void* chunk = FNext;
      FNext = *static_cast<void**>(chunk);
      __builtin_prefetch(FNext);
      return chunk;
    }

    // p must be a chunk of this pool that is in use.
    void free(void* p)
    {
      *static_cast<void**>(p) = FNext;
      FNext = p;
    }

    // Frees the wholly free pages and returns the bytes released.
    size_t ReleaseMemoryOptimized();
    // Frees every page at once, whatever is in use; the grown page setting stays.
    void Discard();
    void GetStats(TPoolStats* outStats) const;
    // Every chunk in use, page by page in ascending address order.
    void IterateOnEachBlock(TBlockIterator parIt, void* parData) const;
    // True when the pool has no page (not when no chunk is in use).
    bool empty() const { return FPages.empty(); }
    // Exchanges chunks, settings and pages (with the heap they came from); domains and listing links stay.
    void Swap(TRawMemoryPool& other);

    bool PageContains(const TRawMemoryPoolPage& page, const void* p) const { return KovPoolDetail_::PageContains(page, p, FChunkSize); }
    void* GetNextPointerForExclusiveAccess() const { return FNext; }
    void SetNextPointerForExclusiveAccess(void* p) { FNext = p; }

    TMemoryDomain& Domain() const { return FDomain; }
    size_t ChunkSize() const { return FChunkSize; }
    size_t PageSize() const { return FPageSize; }
    const PageVectorType& Pages() const { return FPages; }

    void RegisterPoolInListing();
    void UnregisterPoolInListing();
    static void PoolListing_ReleaseMemoryOptimized();
    // Writes at most parCapacity listed pools from the head; returns how many it wrote.
    static size_t PoolListing_ReturnCount(TRawMemoryPool** outPools, size_t parCapacity);

  private:
    TRawMemoryPoolPage AllocPage();
    void FreeAllPages_();
    TPageSource_& PageSource_() { return *this; }

    TMemoryDomain& FDomain;
    void* FNext;
    size_t FPageSize;
    size_t FChunkSize;
    PageVectorType FPages;
    TRawMemoryPool* FPoolPrev = nullptr;
    TRawMemoryPool* FPoolNext = nullptr;

    static TRawMemoryPool* SPoolHead;
    static TAtomicSpinLock SPoolSpinLock;
  };

  extern template class TRawMemoryPool<false, false>;
  extern template class TRawMemoryPool<false, true>;
  extern template class TRawMemoryPool<true, false>;
  extern template class TRawMemoryPool<true, true>;

  // ReleaseMemoryOptimized on every listed raw pool of the four families, one listing after the other.
  void RawMemoryPool_ReleaseMemoryOptimized();
  // Leak reports of raw pools made so far. Constant-initialised to 0, so it reads
  // right from load time on, before any static initialiser runs.
  extern uint32_t sRawMemoryPoolLeakReportCount;

  // The lock-free pool. malloc and free may run on any number of threads at once; the
  // operations marked "exclusive" need every other user of the pool to stay away.
  class TRawMemoryPoolThreadSafe : public TRawMemoryPoolAllocator<false, true>
  {
  public:
    using PageVectorType = TContiguousVectorWithInSituStorage<TRawMemoryPoolPage, 4, longlasting_allocator<TRawMemoryPoolPage>>;
    using TBlockIterator = TRawMemoryPoolBlockIterator;

    // parInitialPageSize -1 means 32 chunks. No page is allocated yet.
    TRawMemoryPoolThreadSafe(size_t chunkSize, TMemoryDomain& parDomain, const char* parTypeNameForDebug = nullptr,
                             size_t parInitialPageSize = size_t(-1));
    // Frees every page, whatever is still in use. Does not leave the listing.
    ~TRawMemoryPoolThreadSafe();
    // Two pools must never own the same pages.
    TRawMemoryPoolThreadSafe(const TRawMemoryPoolThreadSafe&) = delete;
    TRawMemoryPoolThreadSafe& operator=(const TRawMemoryPoolThreadSafe&) = delete;

    // One chunk; never null, throws std::bad_alloc when no page can be had.
    void* malloc()
    {
      return Pop_([] {});
    }

    // p must be a chunk of this pool that is in use.
    void free(void* p)
    {
      for (;;)
      {
        const pointer_and_counter head(FNext);
        // The compare-and-swap below publishes the link: a thread that sees p at the head sees its link.
        StoreLink_(p, head.Pointer());
        if (FNext.SetValueDependingOnCondition_ReturnOldValue(head, pointer_and_counter(p, head.Counter() + 1)) == head)
          return;
        __builtin_ia32_pause();
      }
    }

    // Exclusive: frees the wholly free pages and returns the bytes released.
    size_t ReleaseMemoryOptimized();
    // Exclusive: frees every page at once, whatever is in use.
    void Discard();
    // Exclusive.
    void GetStats(TPoolStats* outStats) const;
    // Exclusive: every chunk in use, page by page in ascending address order.
    void IterateOnEachBlock(TBlockIterator parIt, void* parData) const;

    bool PageContains(const TRawMemoryPoolPage& page, const void* p) const { return KovPoolDetail_::PageContains(page, p, FChunkSize); }
    void* GetNextPointerForExclusiveAccess() const { return pointer_and_counter(FNext).Pointer(); }
    // Exclusive: one compare-and-swap, no retry.
    void SetNextPointerForExclusiveAccess(void* p);

    TMemoryDomain& Domain() const { return FDomain; }
    size_t ChunkSize() const { return FChunkSize; }
    size_t PageSize() const { return FPageSize; }
    const PageVectorType& Pages() const { return FPages; }

    void RegisterPoolInListing();
    void UnregisterPoolInListing();
    // Under the listing lock, ReleaseMemoryOptimized on every listed pool.
    static void PoolListing_ReleaseMemoryOptimized();
    // Writes at most parCapacity listed pools from the head; returns how many it wrote.
    static size_t PoolListing_ReturnCount(TRawMemoryPoolThreadSafe** outPools, size_t parCapacity);

  private:
    // Tests reach Pop_ with a pause; nothing else does.
    friend struct TRawMemoryPoolThreadSafeTestAccess;

    // The pop loop. parBetweenLinkAndSwap runs after the link is read and before the
    // compare-and-swap: malloc passes a no-op, which compiles away.
    template <class TPause>
    void* Pop_(TPause&& parBetweenLinkAndSwap)
    {
      for (;;)
      {
        const pointer_and_counter head(FNext);
        void* chunk = head.Pointer();
        if (chunk == nullptr)
        {
          AddPageToFreeList_();
          continue;
        }
        // Another thread may take this chunk meanwhile; the link read is then stale and
        // the compare-and-swap below fails, as the counter has moved on.
        void* next = LoadLink_(chunk);
        __builtin_prefetch(next);
        parBetweenLinkAndSwap();
        if (FNext.SetValueDependingOnCondition_ReturnOldValue(head, pointer_and_counter(next, head.Counter() + 1)) == head)
          return chunk;
        __builtin_ia32_pause();
      }
    }

    // A pop may read the link of a chunk that another thread has just taken and is
    // filling; the value is then discarded by the failing compare-and-swap. That read
    // is hidden from ThreadSanitizer, which would otherwise pair it with the new
    // owner's plain writes; races between owners stay visible.
    __attribute__((no_sanitize("thread"))) static void* LoadLink_(void* parChunk)
    {
      return reinterpret_cast<void*>(__atomic_load_n(static_cast<uintptr_t*>(parChunk), __ATOMIC_RELAXED));
    }
    static void StoreLink_(void* parChunk, void* parNext)
    {
      std::atomic_ref<uintptr_t>(*static_cast<uintptr_t*>(parChunk)).store(reinterpret_cast<uintptr_t>(parNext), std::memory_order_relaxed);
    }

    // The slow path of malloc: one new page, spliced in front of the free list.
    void AddPageToFreeList_();
    TRawMemoryPoolPage AllocPage();
    void FreeAllPages_();

    TMemoryDomain& FDomain;
    atomic_pointer_and_counter FNext;
    CSHandle::TCriticalSection FPageAllocCS;
    size_t FPageSize;
    size_t FChunkSize;
    PageVectorType FPages;
    TRawMemoryPoolThreadSafe* FPoolPrev = nullptr;
    TRawMemoryPoolThreadSafe* FPoolNext = nullptr;

    static TRawMemoryPoolThreadSafe* SPoolHead;
    static TAtomicSpinLock SPoolSpinLock;
  };

  void RawMemoryPoolThreadSafe_ReleaseMemoryOptimized();
}
