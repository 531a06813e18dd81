// The process-wide heaps that live from core start-up to core clean-up: the
// string heap, the long-lasting heap and the buddy-chunk allocator for large
// buffers that grow and shrink often, with the allocator templates over them.
#pragma once
#include <cstddef>
#include <cstdint>
#include "KovCore/Headers/Allocators.h"
#include "KovCore/Headers/HeapAllocator.h"

namespace Kovan
{
  class TBuddyChunkAllocator;

  namespace KovGlobal
  {
    // Null outside the core start-up and clean-up.
    extern THeap* sStringHeap;
    extern THeap* sLongLastingHeap;
    extern TBuddyChunkAllocator* sBuddyChunkAllocator;
  }

  // String heap, long-lasting heap, buddy-chunk allocator, in that order; destroyed in reverse.
  void CreateSpecificHeapAllocators();
  void DestroySpecificHeapAllocators();

  // Each destroy step does nothing when its pointer is already null.
  void CreateStringHeap();
  void DestroyStringHeap();
  void CreateLongLastingHeap();
  void DestroyLongLastingHeap();
  void CreateBuddyChunkHeap();
  void DestroyBuddyChunkHeap();

  void* StringAlloc(size_t parSize, TMemoryDomain& parDomain);
  void* StringRealloc(void* parPtr, size_t parNewSize, TMemoryDomain& parDomain);
  void StringFree(void* parPtr);
  void GetStringHeapStatistics(THeapStatistics* outStatistics);

  void* LongLastingAlloc(size_t parSize, TMemoryDomain& parDomain);
  void* LongLastingRealloc(void* parPtr, size_t parNewSize, TMemoryDomain& parDomain);
  void LongLastingFree(void* parPtr);
  void GetLongLastingHeapStatistics(THeapStatistics* outStatistics);

  // Destroys an object placed in the long-lasting heap and frees its memory there.
  template <class T>
  void LongLastingDelete(T* ptr)
  {
    if (ptr == nullptr)
      return;
    ptr->~T();
    LongLastingFree(ptr);
  }

  void* BuddyChunkAlloc(size_t parSize, TMemoryDomain& parDomain);
  void BuddyChunkFree(void* parPtr);

  void DumpSpecificAllocatorsMemoryState(const char* parFileName);

  // One 200 MiB chunk carved into blocks, first fit, neighbours merged on free.
  class TBuddyChunk
  {
  public:
    static constexpr size_t MinBlockSize = 1048576;
    static constexpr size_t MaxBlockSize = 209715200;
    static constexpr size_t HeaderFootprint = 16;
    static constexpr size_t FooterFootprint = 16;
    static constexpr size_t OverheadPerBlock = HeaderFootprint + FooterFootprint;
    static constexpr size_t OverheadPerChunk = 4096;
    // A free block is split only when it exceeds the request by more than this.
    static constexpr size_t SplitOverhead = 512;

    // The first word of a block's 16-byte header; the data starts 16 bytes after it
    // and the next header lies OverheadPerBlock + DataSizeInBytes after it.
    struct BlockHeader
    {
      uint64_t HasNext : 1;
      uint64_t PrevOffset : 31; // bytes back to the previous header; 0 for the first block
      uint64_t InUse : 1;
      uint64_t DataSizeInBytes : 31;

      void* Data() { return reinterpret_cast<char*>(this) + HeaderFootprint; }
      BlockHeader* Next() { return HasNext ? reinterpret_cast<BlockHeader*>(reinterpret_cast<char*>(this) + OverheadPerBlock + DataSizeInBytes) : nullptr; }
      BlockHeader* Prev() { return PrevOffset != 0 ? reinterpret_cast<BlockHeader*>(reinterpret_cast<char*>(this) - PrevOffset) : nullptr; }
    };
    static_assert(sizeof(BlockHeader) == 8);

    explicit TBuddyChunk(size_t capacityInBytes);
    ~TBuddyChunk() {}
    TBuddyChunk(const TBuddyChunk&) = delete;
    TBuddyChunk& operator=(const TBuddyChunk&) = delete;

    // Takes capacity + OverheadPerChunk bytes from the long-lasting heap as one free block.
    void Start();
    void Shutdown();
    bool Contains(void* p) const;
    // size must be a multiple of 16; null when 0, not started or no free block is large enough.
    void* Allocate(size_t sizeInBytes);
    void Deallocate(void* ptr);

    size_t CapacityInBytes() const { return FCapacityInBytes; }
    BlockHeader* Head() const { return FHead; }
    void* Storage() const { return FStorage; }
    size_t BlockCount() const { return FBlockCount; }
    size_t ConsumedSizeInBytes() const { return FConsumedSizeInBytes; }
    TBuddyChunk* NextChunk() const { return FNextChunk; }

  private:
    friend class TBuddyChunkAllocator;
    // Merges rhs into lhs, the block just before it.
    static void CollapseBlocks_(BlockHeader* lhs, BlockHeader* rhs);

    const size_t FCapacityInBytes;
    BlockHeader* FHead;
    void* FStorage;
    size_t FBlockCount;
    size_t FConsumedSizeInBytes;
    TBuddyChunk* FNextChunk;
  };

  // Serves requests of about 1 MiB to 200 MiB from chunks kept for reuse; smaller
  // and larger ones pass to the long-lasting heap. Every change runs under FCS.
  class TBuddyChunkAllocator
  {
  public:
    TBuddyChunkAllocator();
    ~TBuddyChunkAllocator() = default;
    TBuddyChunkAllocator(const TBuddyChunkAllocator&) = delete;
    TBuddyChunkAllocator& operator=(const TBuddyChunkAllocator&) = delete;

    void Start();
    // Frees every chunk; blocks still in use are lost with them.
    void Shutdown();
    // Null for size 0; throws std::bad_alloc when memory runs out.
    void* Allocate(size_t sizeInBytes, TMemoryDomain& parMemoryDomain);
    // Null does nothing; a pointer no chunk contains goes back to the long-lasting heap.
    void Deallocate(void* ptr);

    TBuddyChunk* FirstChunk() const { return FChunks; }

  private:
    TBuddyChunk* NewChunk_(TMemoryDomain& parMemoryDomain);
    static void DeleteChunk_(TBuddyChunk* parChunk);

    CSHandle::TCriticalSection FCS;
    TBuddyChunk* FChunks;
  };

  template <class T, class DomainType = Domain::TMemoryDomainTag>
  class string_allocator : public allocator_base_for_type_dependent_only_funcs<T>
  {
  public:
    template <class U>
    struct rebind { using other = string_allocator<U, DomainType>; };

    string_allocator() noexcept = default;
    template <class U>
    string_allocator(const string_allocator<U, DomainType>&) noexcept {}

    T* allocate(size_t n) { return static_cast<T*>(KovGlobal::sStringHeap->Alloc(CheckedArrayBytes(n, sizeof(T)), DomainType::Domain)); }
    T* allocate(size_t n, const void*) { return allocate(n); }
    void deallocate(T* p, size_t) noexcept { KovGlobal::sStringHeap->Free(p); }

    template <class U>
    bool operator==(const string_allocator<U, DomainType>&) const noexcept { return true; }
  };

  template <class T, class DomainType = Domain::TMemoryDomainTag>
  class longlasting_allocator : public allocator_base_for_type_dependent_only_funcs<T>
  {
  public:
    template <class U>
    struct rebind { using other = longlasting_allocator<U, DomainType>; };

    longlasting_allocator() noexcept = default;
    template <class U>
    longlasting_allocator(const longlasting_allocator<U, DomainType>&) noexcept {}

    T* allocate(size_t n) { return static_cast<T*>(KovGlobal::sLongLastingHeap->Alloc(CheckedArrayBytes(n, sizeof(T)), DomainType::Domain)); }
    T* allocate(size_t n, const void*) { return allocate(n); }
    void deallocate(T* p, size_t) noexcept { KovGlobal::sLongLastingHeap->Free(p); }

    template <class U>
    bool operator==(const longlasting_allocator<U, DomainType>&) const noexcept { return true; }
  };

  template <class T, class DomainType = Domain::TMemoryDomainTag>
  class buddychunk_allocator : public allocator_base_for_type_dependent_only_funcs<T>
  {
  public:
    template <class U>
    struct rebind { using other = buddychunk_allocator<U, DomainType>; };

    buddychunk_allocator() noexcept = default;
    template <class U>
    buddychunk_allocator(const buddychunk_allocator<U, DomainType>&) noexcept {}

    // 0 elements give null.
    T* allocate(size_t n) { return static_cast<T*>(KovGlobal::sBuddyChunkAllocator->Allocate(CheckedArrayBytes(n, sizeof(T)), DomainType::Domain)); }
    T* allocate(size_t n, const void*) { return allocate(n); }
    void deallocate(T* p, size_t) { KovGlobal::sBuddyChunkAllocator->Deallocate(p); }

    template <class U>
    bool operator==(const buddychunk_allocator<U, DomainType>&) const noexcept { return true; }
  };
}
