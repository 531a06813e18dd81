// A test allocator that counts its blocks (process-wide, per Tag) and carries a
// cached-state word like the thread-local allocator, so tests can check that
// containers never copy that word into a new owner.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace KovTest
{
  struct TAllocationCounts
  {
    int64_t Allocations = 0;
    int64_t Deallocations = 0;
    int64_t LiveBlocks = 0;
    size_t LastAllocationCount = 0;  // elements asked for by the last allocate
  };

  struct TDefaultAllocTag_ {};

  template <class T, class Tag = TDefaultAllocTag_>
  class TCountingAllocator
  {
  public:
    using value_type = T;
    template <class U>
    struct rebind { using other = TCountingAllocator<U, Tag>; };

    static TAllocationCounts& Counts()
    {
      static TAllocationCounts sCounts;
      return sCounts;
    }
    static void Reset() { Counts() = TAllocationCounts(); }

    TCountingAllocator() noexcept = default;
    template <class U>
    TCountingAllocator(const TCountingAllocator<U, Tag>& o) noexcept : FCachedState(o.FCachedState) {}

    T* allocate(size_t n)
    {
      if (n > SIZE_MAX / sizeof(T))
        throw std::bad_alloc();
      void* p = std::malloc(n * sizeof(T));
      if (p == nullptr)
        throw std::bad_alloc();
      if (FCachedState == 0)
        FCachedState = reinterpret_cast<uintptr_t>(this) | 1;
      ++Counts().Allocations;
      ++Counts().LiveBlocks;
      Counts().LastAllocationCount = n;
      return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) noexcept
    {
      ++Counts().Deallocations;
      --Counts().LiveBlocks;
      std::free(p);
    }

    void ResetCachedState() noexcept { FCachedState = 0; }
    uintptr_t CachedState() const noexcept { return FCachedState; }

    template <class U>
    bool operator==(const TCountingAllocator<U, Tag>&) const noexcept { return true; }

    uintptr_t FCachedState = 0;
  };
}
