/*
 * Sets up three process-wide allocators and routes the free functions below to them: a string
 * heap, a long-lasting heap and a buddy-chunk allocator. The buddy-chunk allocator object and all
 * its chunk storage live in the long-lasting heap, so that heap must exist before it and be
 * destroyed after it. The allocator keeps a singly linked list of TBuddyChunk under its critical
 * section, and each chunk is one storage block carved into header-prefixed blocks linked by sizes
 * and back offsets. Requests outside the chunk size range, and pointers no chunk contains, go
 * straight to the long-lasting heap.
 */
#include "KovCore/Headers/SpecificHeapAllocators.h"

#include <new>

namespace Kovan
{
  namespace KovGlobal
  {
    // Null until the matching Create function runs; the wrappers below dereference these without a
    // check, so creation must come first.
    THeap* sStringHeap = nullptr;
    THeap* sLongLastingHeap = nullptr;
    TBuddyChunkAllocator* sBuddyChunkAllocator = nullptr;
  }

  namespace
  {
    TMemoryDomain& DefaultDomain_() { return Domain::TMemoryDomainTag::Domain; }

    // Takes the pointer by reference so the global is reset, which makes a second destroy a no-op.
    void DestroyHeap_(THeap*& parHeap)
    {
      if (parHeap == nullptr)
        return;
      delete parHeap;
      parHeap = nullptr;
    }
  }

  // ---------------------------------------------------------------- specific heaps

  void CreateStringHeap() { KovGlobal::sStringHeap = new THeap(true); }
  void DestroyStringHeap() { DestroyHeap_(KovGlobal::sStringHeap); }
  void CreateLongLastingHeap() { KovGlobal::sLongLastingHeap = new THeap(true); }
  void DestroyLongLastingHeap() { DestroyHeap_(KovGlobal::sLongLastingHeap); }

  void CreateBuddyChunkHeap()
  {
    // Needs the long-lasting heap, so CreateLongLastingHeap must have run before this.
    void* mem = LongLastingAlloc(sizeof(TBuddyChunkAllocator), DefaultDomain_());
    auto* allocator = new (mem) TBuddyChunkAllocator();
    KovGlobal::sBuddyChunkAllocator = allocator;
    allocator->Start();
  }

  void DestroyBuddyChunkHeap()
  {
    TBuddyChunkAllocator* allocator = KovGlobal::sBuddyChunkAllocator;
    if (allocator == nullptr)
      return;
    // Chunks are freed before the allocator's own memory, since both come from the long-lasting
    // heap.
    allocator->Shutdown();
    LongLastingDelete(allocator);
    KovGlobal::sBuddyChunkAllocator = nullptr;
  }

  // The order matters because the buddy allocator takes its memory from the long-lasting heap.
  void CreateSpecificHeapAllocators()
  {
    CreateStringHeap();
    CreateLongLastingHeap();
    CreateBuddyChunkHeap();
  }

  // Reverse of creation: the buddy allocator must give its chunks back while the long-lasting heap
  // still exists.
  void DestroySpecificHeapAllocators()
  {
    DestroyBuddyChunkHeap();
    DestroyLongLastingHeap();
    DestroyStringHeap();
  }

  void* StringAlloc(size_t parSize, TMemoryDomain& parDomain) { return KovGlobal::sStringHeap->Alloc(parSize, parDomain); }
  void* StringRealloc(void* parPtr, size_t parNewSize, TMemoryDomain& parDomain) { return KovGlobal::sStringHeap->Realloc(parPtr, parNewSize, parDomain); }
  void StringFree(void* parPtr) { KovGlobal::sStringHeap->Free(parPtr); }
  void GetStringHeapStatistics(THeapStatistics* outStatistics) { KovGlobal::sStringHeap->DumpStatistics(outStatistics); }

  void* LongLastingAlloc(size_t parSize, TMemoryDomain& parDomain) { return KovGlobal::sLongLastingHeap->Alloc(parSize, parDomain); }
  void* LongLastingRealloc(void* parPtr, size_t parNewSize, TMemoryDomain& parDomain) { return KovGlobal::sLongLastingHeap->Realloc(parPtr, parNewSize, parDomain); }
  void LongLastingFree(void* parPtr) { KovGlobal::sLongLastingHeap->Free(parPtr); }
  void GetLongLastingHeapStatistics(THeapStatistics* outStatistics) { KovGlobal::sLongLastingHeap->DumpStatistics(outStatistics); }

  // May return long-lasting heap memory for out-of-range sizes; BuddyChunkFree tells the two apart
  // by chunk address.
  void* BuddyChunkAlloc(size_t parSize, TMemoryDomain& parDomain) { return KovGlobal::sBuddyChunkAllocator->Allocate(parSize, parDomain); }
  void BuddyChunkFree(void* parPtr) { KovGlobal::sBuddyChunkAllocator->Deallocate(parPtr); }

  void DumpSpecificAllocatorsMemoryState(const char*) {}

  // ---------------------------------------------------------------- one chunk

  TBuddyChunk::TBuddyChunk(size_t capacityInBytes)
    : FCapacityInBytes(capacityInBytes), FHead(nullptr), FStorage(nullptr), FBlockCount(0), FConsumedSizeInBytes(0), FNextChunk(nullptr)
  {
  }

  void TBuddyChunk::Start()
  {
    // The first header sits at the start of the storage and covers the whole area as one free
    // block.
    const size_t storageSize = FCapacityInBytes + OverheadPerChunk;
    FStorage = LongLastingAlloc(storageSize, DefaultDomain_());
    FHead = new (FStorage) BlockHeader{};
    FHead->DataSizeInBytes = storageSize - OverheadPerBlock;
  }

  void TBuddyChunk::Shutdown()
  {
    LongLastingFree(FStorage);
    FHead = nullptr;
    FStorage = nullptr;
  }

  bool TBuddyChunk::Contains(void* p) const
  {
    if (FStorage == nullptr)
      return false;
    const char* begin = static_cast<const char*>(FStorage) + HeaderFootprint;
    const char* end = static_cast<const char*>(FStorage) + FCapacityInBytes + OverheadPerChunk - OverheadPerBlock;
    const char* q = static_cast<const char*>(p);
    return begin <= q && q <= end;
  }

  // First fit, walking headers from FHead with Next(); null means this chunk has no free block
  // large enough, and the caller tries the next chunk.
  void* TBuddyChunk::Allocate(size_t sizeInBytes)
  {
    if (sizeInBytes == 0 || FHead == nullptr)
      return nullptr;

    BlockHeader* block = FHead;
    while (block != nullptr && (block->InUse || block->DataSizeInBytes < sizeInBytes))
      block = block->Next();
    if (block == nullptr)
      return nullptr;

    if (block->DataSizeInBytes > sizeInBytes + SplitOverhead)
    {
      // Take the allocation from the end, so the free remainder keeps its place.
      char* oldHeader = reinterpret_cast<char*>(block);
      // Example: free data of 1000 and a request of 96 put the tail header 904 bytes in, with 96
      // data bytes, and leave the front block 1000 - 96 - OverheadPerBlock bytes.
      const size_t newOffset = block->DataSizeInBytes - sizeInBytes;
      BlockHeader* tail = new (oldHeader + newOffset) BlockHeader{};
      tail->DataSizeInBytes = sizeInBytes;
      tail->PrevOffset = newOffset;
      tail->HasNext = block->HasNext;
      // The following block's back offset must point at the new tail, or a later merge through
      // Prev() would reach the wrong header.
      if (BlockHeader* after = tail->Next())
        after->PrevOffset = reinterpret_cast<char*>(after) - reinterpret_cast<char*>(tail);
      block->DataSizeInBytes = block->DataSizeInBytes - sizeInBytes - OverheadPerBlock;
      block->HasNext = 1;
      block = tail;
    }

    block->InUse = 1;
    ++FBlockCount;
    // Counts data bytes only; the allocator's release sweep reads this to judge how full a chunk
    // is.
    FConsumedSizeInBytes += block->DataSizeInBytes;
    return block->Data();
  }

  // rhs must directly follow lhs; rhs's header bytes become part of lhs's data.
  void TBuddyChunk::CollapseBlocks_(BlockHeader* lhs, BlockHeader* rhs)
  {
    lhs->DataSizeInBytes = lhs->DataSizeInBytes + rhs->DataSizeInBytes + OverheadPerBlock;
    lhs->HasNext = rhs->HasNext;
    if (BlockHeader* after = lhs->Next())
      after->PrevOffset = reinterpret_cast<char*>(after) - reinterpret_cast<char*>(lhs);
  }

  void TBuddyChunk::Deallocate(void* ptr)
  {
    if (ptr == nullptr)
      return;
    BlockHeader* block = reinterpret_cast<BlockHeader*>(static_cast<char*>(ptr) - HeaderFootprint);
    block->InUse = 0;
    --FBlockCount;
    FConsumedSizeInBytes -= block->DataSizeInBytes;

    // Merging backwards first makes block the start of the merged run, so the forward merge then
    // extends that run.
    if (BlockHeader* prev = block->Prev(); prev != nullptr && !prev->InUse)
    {
      CollapseBlocks_(prev, block);
      block = prev;
    }
    if (BlockHeader* next = block->Next(); next != nullptr && !next->InUse)
      CollapseBlocks_(block, next);
  }

  // ---------------------------------------------------------------- the allocator

  TBuddyChunkAllocator::TBuddyChunkAllocator() : FCS(4000), FChunks(nullptr) {}

  void TBuddyChunkAllocator::Start()
  {
    FCS.Enter("TBuddyChunkAllocator::Start");
    FCS.Leave();
  }

  void TBuddyChunkAllocator::DeleteChunk_(TBuddyChunk* parChunk)
  {
    parChunk->Shutdown();
    LongLastingDelete(parChunk);
  }

  // Every chunk has MaxBlockSize capacity; if Start throws, the chunk's own memory is returned and
  // the exception passes on.
  TBuddyChunk* TBuddyChunkAllocator::NewChunk_(TMemoryDomain& parMemoryDomain)
  {
    void* mem = LongLastingAlloc(sizeof(TBuddyChunk), parMemoryDomain);
    auto* chunk = new (mem) TBuddyChunk(TBuddyChunk::MaxBlockSize);
    try
    {
      chunk->Start();
    }
    catch (...)
    {
      LongLastingDelete(chunk);
      throw;
    }
    return chunk;
  }

  void TBuddyChunkAllocator::Shutdown()
  {
    TCriticalSectionScopeLock lock(FCS, "TBuddyChunkAllocator::Shutdown");
    // The list is detached under the lock before any chunk is freed.
    TBuddyChunk* chunk = FChunks;
    FChunks = nullptr;
    while (chunk != nullptr)
    {
      TBuddyChunk* next = chunk->FNextChunk;
      DeleteChunk_(chunk);
      chunk = next;
    }
  }

  void* TBuddyChunkAllocator::Allocate(size_t sizeInBytes, TMemoryDomain& parMemoryDomain)
  {
    if (sizeInBytes == 0)
      return nullptr;
    // Example: with 100 bytes inside the range, the rounding below gives 112.
    if (sizeInBytes < TBuddyChunk::MinBlockSize - TBuddyChunk::OverheadPerBlock ||
        sizeInBytes >= TBuddyChunk::MaxBlockSize - TBuddyChunk::OverheadPerBlock)
      return LongLastingAlloc(sizeInBytes, parMemoryDomain);

    const size_t size = (sizeInBytes + 15) & ~size_t(15);
    TCriticalSectionScopeLock lock(FCS, "TBuddyChunkAllocator::Allocate");
    // link trails the last next pointer, so a new chunk is appended at the tail and older chunks
    // keep being searched first.
    TBuddyChunk** link = &FChunks;
    for (TBuddyChunk* chunk = FChunks; chunk != nullptr; chunk = chunk->FNextChunk)
    {
      if (void* p = chunk->Allocate(size))
        return p;
      link = &chunk->FNextChunk;
    }
    TBuddyChunk* chunk = NewChunk_(parMemoryDomain);
    *link = chunk;
    return chunk->Allocate(size);
  }

  void TBuddyChunkAllocator::Deallocate(void* ptr)
  {
    if (ptr == nullptr)
      return;
    TCriticalSectionScopeLock lock(FCS, "TBuddyChunkAllocator::Deallocate");

    // A pointer inside no chunk is taken to be one of the long-lasting heap blocks handed out for
    // out-of-range sizes.
    TBuddyChunk* owner = FChunks;
    while (owner != nullptr && !owner->Contains(ptr))
      owner = owner->FNextChunk;
    if (owner == nullptr)
    {
      LongLastingFree(ptr);
      return;
    }
    owner->Deallocate(ptr);

    // An empty chunk goes back unless the chunk before it is nearly full, in
    // which case it is likely to be needed again soon. The first chunk stays.
    if (FChunks == nullptr)
      return;
    TBuddyChunk* prev = FChunks;
    TBuddyChunk* chunk = prev->FNextChunk;
    while (chunk != nullptr)
    {
      TBuddyChunk* next = chunk->FNextChunk;
      // Example: a previous chunk with a capacity of 1000 and 900 bytes consumed is at 90%, so an
      // empty chunk after it is kept. When a chunk is removed, prev stays in place, so the next
      // chunk is checked against the same predecessor.
      if (chunk->FBlockCount == 0 && prev->FConsumedSizeInBytes * 100 / prev->FCapacityInBytes <= 85)
      {
        prev->FNextChunk = next;
        DeleteChunk_(chunk);
      }
      else
        prev = chunk;
      chunk = next;
    }
  }
}
