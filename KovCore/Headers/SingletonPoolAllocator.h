// A standard-library allocator for list and map nodes: each node comes from the shared
// pool of its 16-byte size class, so the nodes of every container of one node size
// share one lock-free pool.
#pragma once
#include <cstddef>
#include "KovCore/Headers/Allocators.h"
#include "KovCore/Headers/PoolAllocation.h"

namespace Kovan
{
  // The region tag of the container-node pools.
  struct singleton_pool_allocator_type_for_segregation
  {
  };

  template <class T, class DomainType = Domain::TMemoryDomainTag>
  class singleton_pool_allocator : public allocator_base_for_type_dependent_only_funcs<T>
  {
  public:
    using TPool = TPoolAllocationRegionSegregated<PoolSizeClass(sizeof(T)), singleton_pool_allocator_type_for_segregation, DomainType>;

    template <class U>
    struct rebind { using other = singleton_pool_allocator<U, DomainType>; };

    singleton_pool_allocator() noexcept = default;
    template <class U>
    singleton_pool_allocator(const singleton_pool_allocator<U, DomainType>&) noexcept {}

    // One node at a time: a request for more than one element cannot fit a chunk.
    T* allocate(size_t n)
    {
      TPool* pool = TPool::Instance();
      if (n > 1 || pool == nullptr)
        ThrowBadAlloc(CheckedArrayBytes(n, PoolSizeClass(sizeof(T))));
      return static_cast<T*>(pool->malloc());
    }
    T* allocate(size_t n, const void*) { return allocate(n); }
    // After the core clean-up the pool is gone and the node is left to the process.
    void deallocate(T* p, size_t) noexcept
    {
      if (p == nullptr)
        return;
      if (TPool* pool = TPool::InstanceIFP())
        pool->free(p);
    }

    template <class U>
    bool operator==(const singleton_pool_allocator<U, DomainType>&) const noexcept { return true; }
  };
}
