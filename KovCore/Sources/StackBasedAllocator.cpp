#include "KovCore/Headers/StackBasedAllocator.h"

#include <cstring>
#include <memory>

#include "KovBase/AtomicNumeric.h"
#include "KovCore/Headers/CriticalSection.h"
#include "KovCore/Headers/FixedSizeArray.h"
#include "KovCore/Headers/HeapAllocator.h"
#include "KovCore/Headers/Singleton.h"
#include "KovCore/Headers/SpecificHeapAllocators.h"
#include "KovCore/Headers/VectorWithInSituStorage.h"

namespace Kovan
{
  namespace
  {
    // Both flags are false in a new thread. Enabled: the thread may allocate from
    // chunks. Disabled: TDisable has suspended that for now.
    thread_local constinit bool gStackLocalAllocatorTLSEnabled = false;
    thread_local constinit bool gStackLocalAllocatorTLSDisabled = false;

    constexpr size_t MINIMUM_BLOCK_ = 32;
    constexpr size_t HEADER_SIZE_ = 16;
    constexpr size_t LARGEST_CHUNK_BLOCK_ = 0x80000;
    constexpr size_t CHUNK_HEAD_SIZE_ = 32;
    constexpr uint32_t CHUNK_CAPACITY_ = 0x100000;
    constexpr size_t CHUNK_ALLOCATION_ = CHUNK_HEAD_SIZE_ + CHUNK_CAPACITY_;
    constexpr uint32_t FIRST_FREE_BLOCK_ = CHUNK_CAPACITY_ - HEADER_SIZE_;
    // A free block is split only when it holds the request plus a header and a minimum block.
    constexpr size_t SPLIT_EXTRA_ = HEADER_SIZE_ + MINIMUM_BLOCK_;
    constexpr size_t CACHED_CHUNKS_ = 8;
    // Larger requests would overflow when raised to a multiple of 16 and given a header.
    constexpr size_t LARGEST_REQUEST_ = SIZE_MAX - 64;

    constexpr uint32_t HIGH_BIT_ = 0x80000000u;
    constexpr uint32_t LOW_BITS_ = 0x7FFFFFFFu;

    struct TStackLocalChunk_;

    // Precedes every block handed out. The two flag words are separate 32-bit
    // fields and FChunk stands alone, so the owner of a block may read its FChunk
    // while another thread rewrites a neighbour's links under the chunk lock.
    struct TStackLocalHeader_
    {
      uint32_t FSizeAndInUse;         // bits 0-30 payload bytes, bit 31 in use
      uint32_t FPrevOffsetAndHasNext; // bits 0-30 bytes back to the previous header, bit 31 a block follows
      TStackLocalChunk_* FChunk;      // null for a block from a heap

      uint32_t Size() const { return FSizeAndInUse & LOW_BITS_; }
      bool InUse() const { return (FSizeAndInUse & HIGH_BIT_) != 0; }
      uint32_t PrevOffset() const { return FPrevOffsetAndHasNext & LOW_BITS_; }
      bool HasNext() const { return (FPrevOffsetAndHasNext & HIGH_BIT_) != 0; }
      void SetSize(size_t s) { FSizeAndInUse = (FSizeAndInUse & HIGH_BIT_) | (static_cast<uint32_t>(s) & LOW_BITS_); }
      void SetInUse(bool b) { FSizeAndInUse = (FSizeAndInUse & LOW_BITS_) | (b ? HIGH_BIT_ : 0); }
      void SetPrevOffset(size_t o) { FPrevOffsetAndHasNext = (FPrevOffsetAndHasNext & HIGH_BIT_) | (static_cast<uint32_t>(o) & LOW_BITS_); }
      void SetHasNext(bool b) { FPrevOffsetAndHasNext = (FPrevOffsetAndHasNext & LOW_BITS_) | (b ? HIGH_BIT_ : 0); }

      char* Payload() { return reinterpret_cast<char*>(this) + HEADER_SIZE_; }
      TStackLocalHeader_* Next() { return HasNext() ? reinterpret_cast<TStackLocalHeader_*>(Payload() + Size()) : nullptr; }
      TStackLocalHeader_* Prev() { return PrevOffset() != 0 ? reinterpret_cast<TStackLocalHeader_*>(reinterpret_cast<char*>(this) - PrevOffset()) : nullptr; }

      static TStackLocalHeader_* Of(void* parPayload) { return reinterpret_cast<TStackLocalHeader_*>(static_cast<char*>(parPayload) - HEADER_SIZE_); }

      // Absorbs the following block, which must exist.
      void AbsorbNext()
      {
        TStackLocalHeader_* next = Next();
        SetSize(Size() + HEADER_SIZE_ + next->Size());
        SetHasNext(next->HasNext());
        if (TStackLocalHeader_* after = Next())
          after->SetPrevOffset(Size() + HEADER_SIZE_);
      }
      // A free block follows: absorb it.
      void MergeRightIfUnused()
      {
        TStackLocalHeader_* next = Next();
        if (!InUse() && next != nullptr && !next->InUse())
          AbsorbNext();
      }
      // Keeps parSize bytes; the rest, behind a new header, becomes a free block, which is returned.
      TStackLocalHeader_* SplitLeft(size_t parSize)
      {
        auto* rest = reinterpret_cast<TStackLocalHeader_*>(Payload() + parSize);
        rest->FSizeAndInUse = static_cast<uint32_t>(Size() - parSize - HEADER_SIZE_);
        rest->FPrevOffsetAndHasNext = static_cast<uint32_t>(parSize + HEADER_SIZE_) | (HasNext() ? HIGH_BIT_ : 0);
        rest->FChunk = FChunk;
        SetSize(parSize);
        SetHasNext(true);
        if (TStackLocalHeader_* after = rest->Next())
          after->SetPrevOffset(rest->Size() + HEADER_SIZE_);
        return rest;
      }
      // Gives the last parSize bytes, behind a new header, away as a free block.
      void SplitRight(size_t parSize)
      {
        const size_t keep = Size() - parSize - HEADER_SIZE_;
        auto* tail = reinterpret_cast<TStackLocalHeader_*>(Payload() + keep);
        tail->FSizeAndInUse = static_cast<uint32_t>(parSize);
        tail->FPrevOffsetAndHasNext = static_cast<uint32_t>(keep + HEADER_SIZE_) | (HasNext() ? HIGH_BIT_ : 0);
        tail->FChunk = FChunk;
        SetSize(keep);
        SetHasNext(true);
        if (TStackLocalHeader_* after = tail->Next())
          after->SetPrevOffset(parSize + HEADER_SIZE_);
      }
    };
    static_assert(sizeof(TStackLocalHeader_) == HEADER_SIZE_);

    // The head of a chunk; its block area follows at CHUNK_HEAD_SIZE_ in the same allocation.
    struct TStackLocalChunk_
    {
      TAtomicSpinLock FBarrier;  // guards every header of the chunk
      TStackLocalHeader_* FMru;  // where the next search starts
      uint32_t FUsedCount;
      uint32_t FCapacity;

      char* AreaBegin() { return reinterpret_cast<char*>(this) + CHUNK_HEAD_SIZE_; }
      TStackLocalHeader_* First() { return reinterpret_cast<TStackLocalHeader_*>(AreaBegin()); }
      bool Contains(const void* p)
      {
        const uintptr_t begin = reinterpret_cast<uintptr_t>(AreaBegin());
        const uintptr_t q = reinterpret_cast<uintptr_t>(p);
        return begin <= q && q < begin + FCapacity;
      }

      // The whole area as one free block. Only for a chunk without a block in use.
      void ResetToOneFreeBlock()
      {
        TStackLocalHeader_* first = First();
        first->FSizeAndInUse = FIRST_FREE_BLOCK_;
        first->FPrevOffsetAndHasNext = 0;
        first->FChunk = this;
        FMru = first;
      }

      // First fit from FMru onwards, never wrapping; the caller holds FBarrier.
      TStackLocalHeader_* AllocateIFP(size_t parSize)
      {
        TStackLocalHeader_* h = FMru;
        while (h != nullptr && (h->InUse() || h->Size() < parSize))
          h = h->Next();
        if (h == nullptr)
          return nullptr;
        if (h->Size() >= parSize + SPLIT_EXTRA_)
          FMru = h->SplitLeft(parSize);
        h->SetInUse(true);
        ++FUsedCount;
        return h;
      }
    };
    static_assert(sizeof(TStackLocalChunk_) <= CHUNK_HEAD_SIZE_);

    TMemoryDomain& DefaultDomain_() { return Domain::TMemoryDomainTag::Domain; }

    // The chunks a thread allocates from, oldest first.
    class TStackLocalAllocator_
    {
    public:
      TStackLocalAllocator_() = default;
      ~TStackLocalAllocator_();
      TStackLocalAllocator_(const TStackLocalAllocator_&) = delete;
      TStackLocalAllocator_& operator=(const TStackLocalAllocator_&) = delete;

      // Null when no chunk can be had (no chunk cache).
      TStackLocalHeader_* Allocate(size_t parSize);
      void Deallocate(TStackLocalHeader_* parHeader);
      void ReleaseUnusedChunks();
      bool Contains(const void* p);

      TVectorWithInSituStorage<TStackLocalChunk_*, 8, thread_local_allocator<TStackLocalChunk_*>> FChunks;
    };

    // Recycles empty chunks between threads and keeps those of ended threads whose
    // blocks are still in use. Lives in static storage; delete frees nothing.
    class TStackLocalChunkAllocator_ : public Meta::TSingleton<TStackLocalChunkAllocator_, false>
    {
    public:
      TStackLocalChunkAllocator_() : FCs(4000), FInUse(0) {}
      ~TStackLocalChunkAllocator_() override;

      static void* operator new(size_t);
      static void operator delete(void*) {}

      // An empty chunk from the cache or the long-lasting heap, counted as in use.
      TStackLocalChunk_* AllocateChunk();
      // Takes a chunk whose lock the caller holds; releases that lock.
      void DeallocateChunk(TStackLocalChunk_* parChunk);
      // A chunk with blocks still in use, whose lock the caller holds.
      void RegisterPendingChunk(TStackLocalChunk_* parChunk);
      void UpdatePendingChunks();
      void ReleaseUnusedChunks();

      CSHandle::TCriticalSection FCs;
      size_t FInUse;
      TMaxSizedArray<TStackLocalChunk_*, CACHED_CHUNKS_> FAvailables;
      TVectorWithInSituStorage<TStackLocalChunk_*, 8, allocator<TStackLocalChunk_*>> FPendings;
    };

    alignas(TStackLocalChunkAllocator_) unsigned char TStackLocalChunkAllocator__Storage[sizeof(TStackLocalChunkAllocator_)];

    TStackLocalChunkAllocator_* Cache_() { return TStackLocalChunkAllocator_::InstanceIFP(); }

    // Gives an empty chunk, whose lock the caller holds, to the cache; without a
    // cache its memory goes straight back to the long-lasting heap.
    void ReturnEmptyChunk_(TStackLocalChunk_* parChunk)
    {
      if (TStackLocalChunkAllocator_* cache = Cache_())
      {
        cache->DeallocateChunk(parChunk);
        return;
      }
      parChunk->FBarrier.Unlock();
      if (KovGlobal::sLongLastingHeap != nullptr)
        LongLastingFree(parChunk);
    }

    // ------------------------------------------------------------ per-thread state

    thread_local constinit TStackLocalAllocator_* sStackLocalAllocator = nullptr;
    // Set once the thread's exit handlers have destroyed the allocator for good.
    thread_local constinit bool sStackLocalAllocatorGone_ = false;

    void DestroyThreadLocalStackLocalAllocator_()
    {
      TStackLocalAllocator_* a = sStackLocalAllocator;
      sStackLocalAllocator = nullptr;
      delete a;
    }

    // Destroys the thread's allocator when the thread ends.
    struct TStackLocalAllocatorOwner_
    {
      ~TStackLocalAllocatorOwner_()
      {
        DestroyThreadLocalStackLocalAllocator_();
        sStackLocalAllocatorGone_ = true;
      }
    };

    // Null once the thread's exit handlers have run.
    TStackLocalAllocator_* CreateThreadLocalStackLocalAllocator_()
    {
      if (sStackLocalAllocatorGone_)
        return nullptr;
      // The thread's heap must outlive the allocator, whose chunk list may hold a
      // block of it: thread exit destroys in reverse order of construction.
      (void)GetThreadLocalHeap();
      static thread_local TStackLocalAllocatorOwner_ sOwner;
      (void)sOwner;
      gStackLocalAllocatorTLSEnabled = false;
      auto* created = new TStackLocalAllocator_();
      DestroyThreadLocalStackLocalAllocator_();
      sStackLocalAllocator = created;
      gStackLocalAllocatorTLSEnabled = true;
      return created;
    }

    TStackLocalAllocator_* GetThreadLocalStackLocalAllocatorIFP_() { return sStackLocalAllocator; }

    TStackLocalAllocator_* GetThreadLocalStackLocalAllocator_()
    {
      TStackLocalAllocator_* a = sStackLocalAllocator;
      return a != nullptr ? a : CreateThreadLocalStackLocalAllocator_();
    }

    // ------------------------------------------------------------ chunk release

    // Marks a chunk block free, merges it with free neighbours and returns whether
    // its chunk became empty. An empty chunk is one free block again with FMru at its start.
    bool ReleaseChunkBlock_(TStackLocalHeader_* parHeader)
    {
      TStackLocalChunk_* chunk = parHeader->FChunk;
      TAtomicSpinLock::TLock lock(chunk->FBarrier);
      // A block released twice would corrupt the count.
      if (!parHeader->InUse())
        return false;
      parHeader->SetInUse(false);
      if (--chunk->FUsedCount == 0)
      {
        // Tails given away by Realloc are not merged on their own, so rebuild the area.
        chunk->ResetToOneFreeBlock();
        return true;
      }
      TStackLocalHeader_* current = parHeader;
      current->MergeRightIfUnused();
      TStackLocalHeader_* prev = current->Prev();
      if (prev != nullptr && !prev->InUse())
      {
        prev->AbsorbNext();
        current = prev;
      }
      if (current < chunk->FMru)
        chunk->FMru = current;
      return false;
    }
  }

  // -------------------------------------------------------------- TStackLocalAllocator_

  TStackLocalHeader_* TStackLocalAllocator_::Allocate(size_t parSize)
  {
    for (size_t i = FChunks.size(); i-- > 0;)
    {
      TStackLocalChunk_* chunk = FChunks[i];
      TAtomicSpinLock::TLock lock(chunk->FBarrier);
      if (TStackLocalHeader_* h = chunk->AllocateIFP(parSize))
        return h;
    }
    TStackLocalChunkAllocator_* cache = Cache_();
    if (cache == nullptr)
      return nullptr;
    TStackLocalChunk_* chunk = cache->AllocateChunk();
    try
    {
      FChunks.push_back(chunk);
    }
    catch (...)
    {
      chunk->FBarrier.Lock();
      cache->DeallocateChunk(chunk);
      throw;
    }
    TAtomicSpinLock::TLock lock(chunk->FBarrier);
    TStackLocalHeader_* h = chunk->AllocateIFP(parSize);
    if (h == nullptr)
      ThrowBadAlloc(parSize);
    return h;
  }

  void TStackLocalAllocator_::Deallocate(TStackLocalHeader_* parHeader)
  {
    const size_t chunkCount = FChunks.size();
    if (ReleaseChunkBlock_(parHeader) && chunkCount > 1)
      ReleaseUnusedChunks();
  }

  void TStackLocalAllocator_::ReleaseUnusedChunks()
  {
    for (size_t i = 0; i < FChunks.size();)
    {
      TStackLocalChunk_* chunk = FChunks[i];
      chunk->FBarrier.Lock();
      if (chunk->FUsedCount != 0)
      {
        chunk->FBarrier.Unlock();
        ++i;
        continue;
      }
      const size_t last = FChunks.size() - 1;
      if (i != last)
        FChunks[i] = FChunks[last];
      FChunks.pop_back();
      ReturnEmptyChunk_(chunk);
    }
  }

  bool TStackLocalAllocator_::Contains(const void* p)
  {
    for (size_t i = 0; i < FChunks.size(); ++i)
      if (FChunks[i]->Contains(p))
        return true;
    return false;
  }

  TStackLocalAllocator_::~TStackLocalAllocator_()
  {
    ReleaseUnusedChunks();
    TStackLocalChunkAllocator_* cache = Cache_();
    for (size_t i = 0; i < FChunks.size(); ++i)
    {
      TStackLocalChunk_* chunk = FChunks[i];
      if (cache == nullptr)
      {
        // Without a cache nothing can keep a chunk pending: only empty ones go back.
        chunk->FBarrier.Lock();
        if (chunk->FUsedCount == 0)
          ReturnEmptyChunk_(chunk);
        else
          chunk->FBarrier.Unlock();
        continue;
      }
      TCriticalSectionScopeLock csLock(cache->FCs);
      chunk->FBarrier.Lock();
      if (chunk->FUsedCount != 0)
      {
        cache->RegisterPendingChunk(chunk);
        chunk->FBarrier.Unlock();
      }
      else
        cache->DeallocateChunk(chunk);
    }
    // The list's own destructor returns its heap part.
    FChunks.clear();
  }

  // -------------------------------------------------------------- TStackLocalChunkAllocator_

  void* TStackLocalChunkAllocator_::operator new(size_t) { return TStackLocalChunkAllocator__Storage; }

  TStackLocalChunkAllocator_::~TStackLocalChunkAllocator_()
  {
    ReleaseUnusedChunks();
    // Pending chunks that still hold live blocks are not given back; the list's
    // heap part goes with its destructor.
    FPendings.clear();
    FAvailables.clear();
  }

  TStackLocalChunk_* TStackLocalChunkAllocator_::AllocateChunk()
  {
    TCriticalSectionScopeLock csLock(FCs);
    UpdatePendingChunks();
    TStackLocalChunk_* chunk;
    if (!FAvailables.empty())
    {
      chunk = FAvailables.back();
      FAvailables.pop_back();
    }
    else
    {
      void* memory = LongLastingAlloc(CHUNK_ALLOCATION_, DefaultDomain_());
      chunk = ::new (memory) TStackLocalChunk_();
      chunk->FUsedCount = 0;
      chunk->FCapacity = CHUNK_CAPACITY_;
      chunk->ResetToOneFreeBlock();
    }
    ++FInUse;
    return chunk;
  }

  void TStackLocalChunkAllocator_::DeallocateChunk(TStackLocalChunk_* parChunk)
  {
    TCriticalSectionScopeLock csLock(FCs);
    --FInUse;
    if (FAvailables.size() < CACHED_CHUNKS_)
    {
      FAvailables.push_back(parChunk);
      parChunk->FBarrier.Unlock();
      return;
    }
    parChunk->FBarrier.Unlock();
    LongLastingFree(parChunk);
  }

  void TStackLocalChunkAllocator_::RegisterPendingChunk(TStackLocalChunk_* parChunk)
  {
    TCriticalSectionScopeLock csLock(FCs);
    try
    {
      FPendings.push_back(parChunk);
    }
    catch (...)
    {
      // Out of memory while a thread ends: the chunk stays with its live blocks
      // and is never reused, which costs memory but no block.
    }
  }

  void TStackLocalChunkAllocator_::UpdatePendingChunks()
  {
    TCriticalSectionScopeLock csLock(FCs);
    size_t kept = 0;
    const size_t count = FPendings.size();
    for (size_t i = 0; i < count; ++i)
    {
      TStackLocalChunk_* chunk = FPendings[i];
      chunk->FBarrier.Lock();
      if (chunk->FUsedCount != 0)
      {
        chunk->FBarrier.Unlock();
        FPendings[kept++] = chunk;
      }
      else
        DeallocateChunk(chunk);
    }
    while (FPendings.size() > kept)
      FPendings.pop_back();
  }

  void TStackLocalChunkAllocator_::ReleaseUnusedChunks()
  {
    TCriticalSectionScopeLock csLock(FCs);
    UpdatePendingChunks();
    while (!FAvailables.empty())
    {
      TStackLocalChunk_* chunk = FAvailables.back();
      FAvailables.pop_back();
      LongLastingFree(chunk);
    }
  }

  // -------------------------------------------------------------- TStackLocal

  void* TStackLocal::Allocate(TScope parScope, size_t parSize, bool parUseStack, TMemoryDomain& parDomain)
  {
    if (parSize == 0)
      return nullptr;
    if (parSize > LARGEST_REQUEST_)
      ThrowBadAlloc(parSize);
    const size_t size = parSize < MINIMUM_BLOCK_ ? MINIMUM_BLOCK_ : (parSize + 15) & ~size_t(15);
    if (size <= LARGEST_CHUNK_BLOCK_ && parUseStack && gStackLocalAllocatorTLSEnabled && !gStackLocalAllocatorTLSDisabled)
    {
      if (TStackLocalAllocator_* a = GetThreadLocalStackLocalAllocator_())
        if (TStackLocalHeader_* h = a->Allocate(size))
          return h->Payload();
    }
    void* raw;
    if (parScope == ThreadLocal)
      raw = GetThreadLocalHeap()->Alloc(size + HEADER_SIZE_, parDomain);
    else if (parScope == Global)
      raw = Kovan::malloc(MALLOC_TYPE, size + HEADER_SIZE_, parDomain);
    else
      raw = nullptr;
    if (raw == nullptr)
      ThrowBadAlloc(parSize);
    auto* h = static_cast<TStackLocalHeader_*>(raw);
    h->FSizeAndInUse = static_cast<uint32_t>(size & LOW_BITS_) | HIGH_BIT_;
    h->FPrevOffsetAndHasNext = 0;
    h->FChunk = nullptr;
    return h->Payload();
  }

  void TStackLocal::Deallocate(TScope parScope, void* parPtr, size_t)
  {
    if (parPtr == nullptr)
      return;
    TStackLocalHeader_* h = TStackLocalHeader_::Of(parPtr);
    if (h->FChunk != nullptr)
    {
      TStackLocalAllocator_* a = GetThreadLocalStackLocalAllocatorIFP_();
      if (a == nullptr)
      {
        // Releasing must not fail: without memory for an allocator, free the block alone.
        try
        {
          a = CreateThreadLocalStackLocalAllocator_();
        }
        catch (const std::bad_alloc&)
        {
        }
      }
      if (a != nullptr)
        a->Deallocate(h);
      else
        ReleaseChunkBlock_(h);
      return;
    }
    if (parScope == ThreadLocal)
      GetThreadLocalHeap()->Free(h);
    else if (parScope == Global)
      Kovan::free(h);
  }

  void* TStackLocal::Realloc(TScope parScope, void* parPtr, size_t parNewSize, size_t parOldSize, TMemoryDomain& parDomain)
  {
    if (parPtr == nullptr)
      return Allocate(parScope, parNewSize, false, parDomain);
    if (parNewSize > LARGEST_REQUEST_)
      ThrowBadAlloc(parNewSize);
    const size_t n = (parNewSize + 15) & ~size_t(15);
    TStackLocalHeader_* h = TStackLocalHeader_::Of(parPtr);

    if (h->FChunk == nullptr)
    {
      void* raw;
      if (parScope == ThreadLocal)
        raw = GetThreadLocalHeap()->Realloc(h, n + HEADER_SIZE_, parDomain);
      else if (parScope == Global)
        raw = Kovan::realloc(h, n + HEADER_SIZE_, parDomain);
      else
        raw = nullptr;
      if (raw == nullptr)
        ThrowBadAlloc(parNewSize);
      h = static_cast<TStackLocalHeader_*>(raw);
      h->FSizeAndInUse = static_cast<uint32_t>(n & LOW_BITS_) | HIGH_BIT_;
      h->FPrevOffsetAndHasNext = 0;
      h->FChunk = nullptr;
      return h->Payload();
    }

    size_t copySize;
    {
      TStackLocalChunk_* chunk = h->FChunk;
      TAtomicSpinLock::TLock lock(chunk->FBarrier);
      const size_t size = h->Size();
      if (size >= n)
      {
        if (size >= 2 * n + HEADER_SIZE_)
          h->SplitRight(n);
        return parPtr;
      }
      TStackLocalHeader_* next = h->Next();
      if (next != nullptr && !next->InUse() && size + next->Size() >= n && !gStackLocalAllocatorTLSDisabled)
      {
        const bool mruWasNext = chunk->FMru == next;
        h->AbsorbNext();
        if (mruWasNext)
          chunk->FMru = h;
        // Give the surplus back rather than letting one block swallow the chunk.
        if (h->Size() >= n + SPLIT_EXTRA_)
        {
          TStackLocalHeader_* rest = h->SplitLeft(n);
          if (mruWasNext)
            chunk->FMru = rest;
        }
        return parPtr;
      }
      // The caller's old size is trusted only as far as the block reaches.
      copySize = parOldSize < size ? parOldSize : size;
    }
    void* moved = Allocate(parScope, n, false, parDomain);
    std::memcpy(moved, parPtr, copySize);
    Deallocate(parScope, parPtr);
    return moved;
  }

  bool TStackLocal::IsAvailable() { return Cache_() != nullptr; }

  void TStackLocal::ReleaseUnusedMemory()
  {
    if (gStackLocalAllocatorTLSEnabled)
      if (TStackLocalAllocator_* a = GetThreadLocalStackLocalAllocatorIFP_())
        a->ReleaseUnusedChunks();
    if (TStackLocalChunkAllocator_* cache = Cache_())
      cache->ReleaseUnusedChunks();
  }

  void TStackLocal::Startup()
  {
    if (Cache_() == nullptr)
      new TStackLocalChunkAllocator_();
  }

  void TStackLocal::Cleanup()
  {
    DestroyThreadLocalStackLocalAllocator_();
    TStackLocalChunkAllocator_::Destroy();
  }

  void TStackLocal::Startup_Thread() { gStackLocalAllocatorTLSEnabled = true; }

  void TStackLocal::Cleanup_Thread()
  {
    if (!gStackLocalAllocatorTLSEnabled)
      return;
    ReleaseUnusedMemory();
    gStackLocalAllocatorTLSEnabled = false;
  }

  void TStackLocal::DumpMemoryState(const char*) {}

  TStackLocal::TDisable::TDisable(bool disableIfTrue) : Disabled(disableIfTrue), WasEnabled(!gStackLocalAllocatorTLSDisabled)
  {
    gStackLocalAllocatorTLSDisabled = disableIfTrue;
  }

  TStackLocal::TDisable::~TDisable() { gStackLocalAllocatorTLSDisabled = !WasEnabled; }

  bool IsPointerOnStack(const void* p)
  {
    if (!gStackLocalAllocatorTLSEnabled)
      return false;
    TStackLocalAllocator_* a = GetThreadLocalStackLocalAllocatorIFP_();
    return a != nullptr && a->Contains(p);
  }

  bool TIsOnStack::PackThisPtrThreadIdAndIsOnStack_(uint64_t parKey)
  {
    const bool onStack = IsPointerOnStack(this);
    FThisPtrThreadIdAndIsOnStack = (parKey & ~uint64_t(1)) | (onStack ? 1 : 0);
    return onStack;
  }
}
