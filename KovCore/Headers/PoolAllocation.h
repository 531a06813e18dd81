// Class pools: a pooled class takes its objects' memory from a process-wide lock-free
// pool of its own (TPoolAllocation) or from the pool of its 16-byte size class within a
// region (TPoolAllocationRegionSegregated). Pools are auto-created singletons, built in
// static storage on first use (no heap memory) and destroyed by the core clean-up.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <typeinfo>
#include "KovBase/MemoryDomain.h"
#include "KovCore/Headers/Allocation.h"
#include "KovCore/Headers/KovPool.h"
#include "KovCore/Headers/Singleton.h"

namespace Kovan
{
  // The block size a pooled object of parSize bytes is served with: the next multiple of 16.
  constexpr size_t PoolSizeClass(size_t parSize) { return (parSize + 15) & ~size_t(15); }

  // Reports on standard error a pool destroyed while blocks were still handed out; a
  // mangled run-time type name is shown demangled.
  void SendPoolNotEmptyMessage(const char* parPoolName, size_t parRemainingInstances);
  void SendPoolNotEmptyMessageInThread(const char* parPoolName, size_t parRemainingInstances, uint32_t parThreadIndex);

  template <class DomainType>
  class TUntypedPoolAllocation
  {
  public:
    TUntypedPoolAllocation(size_t parSizeOfElement, const char* parTypeNameForDebug)
      : FInstanceCount(0), FPool(parSizeOfElement, DomainType::Domain, parTypeNameForDebug), FTypeName(parTypeNameForDebug)
    {
    }
    // Blocks still handed out are reported, then freed with the pages.
    ~TUntypedPoolAllocation()
    {
      const uint32_t remaining = FInstanceCount.load(std::memory_order_relaxed);
      if (remaining != 0)
        SendPoolNotEmptyMessage(FTypeName, remaining);
    }
    TUntypedPoolAllocation(const TUntypedPoolAllocation&) = delete;
    TUntypedPoolAllocation& operator=(const TUntypedPoolAllocation&) = delete;

    void* malloc()
    {
      void* p = FPool.malloc();
      FInstanceCount.fetch_add(1, std::memory_order_relaxed);
      return p;
    }
    void free(void* p)
    {
      FPool.free(p);
      FInstanceCount.fetch_sub(1, std::memory_order_relaxed);
    }

    uint32_t InstanceCount() const { return FInstanceCount.load(std::memory_order_relaxed); }
    TRawMemoryPoolThreadSafe& Pool() { return FPool; }
    size_t ElementSize() const { return FPool.ChunkSize(); }

  private:
    std::atomic<uint32_t> FInstanceCount;
    TRawMemoryPoolThreadSafe FPool;
    // A static text (a run-time type name), kept only for the not-empty report.
    const char* FTypeName;
  };

  namespace PoolAllocationDetail_
  {
    // The operations every pooled class forwards to its pool type P.
    template <class P>
    void* New(size_t parSize)
    {
      P* pool = P::Instance();
      // A class derived from a pooled class with more data would overflow the chunk; a
      // pool already destroyed by the core clean-up serves nothing.
      if (pool == nullptr || parSize > pool->ElementSize())
        ThrowBadAlloc(parSize);
      return pool->malloc();
    }
    // After the core clean-up the pool is gone and the block is left to the process.
    template <class P>
    void Delete(void* p)
    {
      if (p == nullptr)
        return;
      if (P* pool = P::InstanceIFP())
        pool->free(p);
    }
    template <class P>
    size_t ReleaseUnusedMemory()
    {
      P* pool = P::InstanceIFP();
      return pool != nullptr ? pool->Pool().ReleaseMemoryOptimized() : 0;
    }
    template <class P>
    void DiscardMemory()
    {
      P* pool = P::InstanceIFP();
      if (pool != nullptr && !pool->Pool().Pages().empty())
        pool->Pool().Discard();
    }
  }

  // The pool of one class T.
  template <class T, class DomainType = Domain::TMemoryDomainTag>
  class TPoolAllocation : public TUntypedPoolAllocation<DomainType>, public Meta::TSingleton<TPoolAllocation<T, DomainType>, true>
  {
  public:
    TPoolAllocation() : TUntypedPoolAllocation<DomainType>(PoolSizeClass(sizeof(T)), typeid(T).name()) {}
    ~TPoolAllocation() override = default;
  };

  // The pool shared by every class of one size class within the region tag type Region.
  template <size_t _instanceSize, class _typeForRegionSegregation, class DomainType = Domain::TMemoryDomainTag>
  class TPoolAllocationRegionSegregated
    : public TUntypedPoolAllocation<DomainType>,
      public Meta::TSingleton<TPoolAllocationRegionSegregated<_instanceSize, _typeForRegionSegregation, DomainType>, true>
  {
  public:
    TPoolAllocationRegionSegregated() : TUntypedPoolAllocation<DomainType>(_instanceSize, typeid(TPoolAllocationRegionSegregated).name()) {}
    ~TPoolAllocationRegionSegregated() override = default;
  };
}

// Gives the class its own operator new and delete on its class pool. Use inside the class body.
#define KOV_DECLARE_POOL_ALLOCATION(ClassName) KOV_DECLARE_POOL_ALLOCATION_ON_(ClassName, (::Kovan::TPoolAllocation<ClassName>), false)

// The same on the pool of the class's size class within the region tag type Region.
#define KOV_DECLARE_REGION_SEGREGATED_POOL_ALLOCATION(ClassName, Region)                                                              \
  KOV_DECLARE_POOL_ALLOCATION_ON_(ClassName,                                                                                          \
                                  (::Kovan::TPoolAllocationRegionSegregated<::Kovan::PoolSizeClass(sizeof(ClassName)), Region>), true)

#define KOV_POOL_TYPE_UNPAREN_(...) __VA_ARGS__
#define KOV_DECLARE_POOL_ALLOCATION_ON_(ClassName, PoolType, IsSegregated)                                                            \
public:                                                                                                                               \
  static inline ::Kovan::TMemoryDomain* MemoryDomain = &::Kovan::Domain::TMemoryDomainTag::Domain;                                    \
  static void* operator new(size_t size) { return ::Kovan::PoolAllocationDetail_::New<KOV_POOL_TYPE_UNPAREN_ PoolType>(size); }       \
  static void* operator new(size_t size, ::Kovan::TMemoryDomain&) { return operator new(size); }                                      \
  static void* operator new(size_t, void* p) { return p; }                                                                            \
  static void operator delete(void* p) { ::Kovan::PoolAllocationDetail_::Delete<KOV_POOL_TYPE_UNPAREN_ PoolType>(p); }               \
  static void operator delete(void* p, ::Kovan::TMemoryDomain&) { operator delete(p); }                                               \
  static void operator delete(void*, void*) {}                                                                                        \
  static size_t _ReleaseUnusedMemoryInPool() { return ::Kovan::PoolAllocationDetail_::ReleaseUnusedMemory<KOV_POOL_TYPE_UNPAREN_ PoolType>(); } \
  static void _DiscardPoolMemory() { ::Kovan::PoolAllocationDetail_::DiscardMemory<KOV_POOL_TYPE_UNPAREN_ PoolType>(); }              \
  static void AssertPoolIsEmpty() {}                                                                                                  \
  static bool IsPoolAllocationRegionSegregated() { return IsSegregated; }
