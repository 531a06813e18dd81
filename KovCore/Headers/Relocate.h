// How container elements move between blocks and are destroyed in bulk.
// `ContainerTraits::TVectorTraits<T>` decides per type whether an element moves
// as plain bytes or by move construction plus destruction; every container uses
// `RelocateN_NoOverlap`, `DestroyN` and `ReverseDestroyN` to honour that choice.
#pragma once
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace Kovan
{
  namespace ContainerTraits
  {
    namespace RelocateDetail_
    {
      template <class T, class = void>
      struct TDeclaredRelocation_ : std::integral_constant<bool, std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>> {};

      // A type may state its own mode with a member
      // `using TRelocateAsBytes = std::true_type;` (or false_type).
      template <class T>
      struct TDeclaredRelocation_<T, std::void_t<typename T::TRelocateAsBytes>> : std::integral_constant<bool, T::TRelocateAsBytes::value> {};
    }

    // Relocation mode of T. Bitwise: the bytes are copied and the old copy is
    // abandoned without a destructor call. Element-wise: move-construct at the
    // new place, then destroy the old one. Scalars, pointers and trivially
    // copyable types are bitwise by default; specialise this template (or give
    // the type a TRelocateAsBytes member) to change a type's mode.
    template <class T>
    struct TVectorTraits
    {
      static constexpr bool RELOCATE_AS_BYTES = RelocateDetail_::TDeclaredRelocation_<T>::value;
    };

    template <class A, class B>
    struct TVectorTraits<std::pair<A, B>>
    {
      static constexpr bool RELOCATE_AS_BYTES = TVectorTraits<A>::RELOCATE_AS_BYTES && TVectorTraits<B>::RELOCATE_AS_BYTES;
    };

    // An allocator copied into a new owner (copy, move, swap, assignment) must
    // not carry per-object cached state over: an allocator with such state
    // exposes `ResetCachedState()`, and this is where every container calls it.
    template <class Alloc>
    inline Alloc CopyAllocatorWithoutCachedState(const Alloc& parAllocator)
    {
      Alloc result(parAllocator);
      if constexpr (requires(Alloc& a) { a.ResetCachedState(); })
        result.ResetCachedState();
      return result;
    }

    template <class Alloc>
    inline void AssignAllocatorWithoutCachedState(Alloc& outAllocator, const Alloc& parAllocator)
    {
      if constexpr (!std::is_empty_v<Alloc>)
      {
        outAllocator = parAllocator;
        if constexpr (requires(Alloc& a) { a.ResetCachedState(); })
          outAllocator.ResetCachedState();
      }
    }
  }

  // Destroys p[0] .. p[n - 1] in ascending order.
  template <class T>
  inline void DestroyN(T* p, size_t n) noexcept
  {
    if constexpr (!std::is_trivially_destructible_v<T>)
      for (size_t i = 0; i < n; ++i)
        p[i].~T();
  }

  // Destroys p[n - 1] down to p[0].
  template <class T>
  inline void ReverseDestroyN(T* p, size_t n) noexcept
  {
    if constexpr (!std::is_trivially_destructible_v<T>)
      while (n > 0)
        p[--n].~T();
  }

  // Moves n elements from `parObjectsToBeMoved` to `parDestination` (ranges do
  // not overlap); afterwards the source range is raw memory.
  // When an element-wise type's move may throw, elements are copied into the
  // destination first and the sources destroyed only once all copies exist,
  // so a throwing copy leaves the source range intact.
  template <class T, class Traits = ContainerTraits::TVectorTraits<T>>
  inline void RelocateN_NoOverlap(T* parDestination, T* parObjectsToBeMoved, size_t n)
  {
    if constexpr (Traits::RELOCATE_AS_BYTES)
    {
      if (n < 9)
      {
        for (size_t i = 0; i < n; ++i)
          std::memcpy(static_cast<void*>(parDestination + i), static_cast<const void*>(parObjectsToBeMoved + i), sizeof(T));
      }
      else
        std::memcpy(static_cast<void*>(parDestination), static_cast<const void*>(parObjectsToBeMoved), n * sizeof(T));
    }
    else if constexpr (std::is_nothrow_move_constructible_v<T>)
    {
      for (size_t i = 0; i < n; ++i)
      {
        ::new (static_cast<void*>(parDestination + i)) T(std::move(parObjectsToBeMoved[i]));
        parObjectsToBeMoved[i].~T();
      }
    }
    else
    {
      size_t built = 0;
      try
      {
        for (; built < n; ++built)
          ::new (static_cast<void*>(parDestination + built)) T(std::move_if_noexcept(parObjectsToBeMoved[built]));
      }
      catch (...)
      {
        DestroyN(parDestination, built);
        throw;
      }
      DestroyN(parObjectsToBeMoved, n);
    }
  }
}
