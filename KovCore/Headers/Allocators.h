// The allocator templates that containers and strings name in their types.
// Each is stateless and routes a request to the core entry points; the heap-backed
// families (string, long-lasting, buddy chunks) live in SpecificHeapAllocators.h.
#pragma once
#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include "KovCore/Headers/Allocation.h"

namespace Kovan
{
  // The members every allocator family shares that depend only on T.
  template <class T>
  struct allocator_base_for_type_dependent_only_funcs
  {
    using value_type = T;
    using pointer = T*;
    using const_pointer = const T*;
    using reference = T&;
    using const_reference = const T&;
    using size_type = size_t;
    using difference_type = ptrdiff_t;
    using is_always_equal = std::true_type;

    static T* address(T& x) noexcept { return std::addressof(x); }
    static const T* address(const T& x) noexcept { return std::addressof(x); }
    template <class U>
    static void destroy(U* p) { p->~U(); }
    static constexpr size_t max_size() noexcept { return std::numeric_limits<size_t>::max() / (sizeof(T) ? sizeof(T) : 1); }
  };

  template <class T, class DomainType = Domain::TMemoryDomainTag>
  class allocator_without_stacklocal : public allocator_base_for_type_dependent_only_funcs<T>
  {
  public:
    template <class U>
    struct rebind { using other = allocator_without_stacklocal<U, DomainType>; };

    allocator_without_stacklocal() noexcept = default;
    template <class U>
    allocator_without_stacklocal(const allocator_without_stacklocal<U, DomainType>&) noexcept {}

    T* allocate(size_t n)
    {
      return static_cast<T*>(malloc_for_kovan_allocator(MALLOC_TYPE, CheckedArrayBytes(n, sizeof(T)), DomainType::Domain));
    }
    T* allocate(size_t n, const void*) { return allocate(n); }
    void deallocate(T* p, size_t) noexcept { Kovan::free(p); }

    template <class U>
    bool operator==(const allocator_without_stacklocal<U, DomainType>&) const noexcept { return true; }
  };

  template <class T, class DomainType = Domain::TMemoryDomainTag>
  class allocator : public allocator_without_stacklocal<T, DomainType>
  {
  public:
    template <class U>
    struct rebind { using other = allocator<U, DomainType>; };

    allocator() noexcept = default;
    template <class U>
    allocator(const allocator<U, DomainType>&) noexcept {}

    template <class U>
    bool operator==(const allocator<U, DomainType>&) const noexcept { return true; }
  };
}
