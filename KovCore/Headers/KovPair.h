// KovPair: the library's plain pair of `first` and `second`, the element of
// every hash map and the carrier of (begin, end) character ranges. Unlike
// std::pair it relocates as plain bytes whenever both members do.
#pragma once
#include <cstddef>
#include <type_traits>
#include <utility>

#include "KovCore/Headers/Relocate.h"

namespace Kovan
{
  // Both members default-constructed (value-initialised).
  struct TDefaultConstructTag {};
  // Members of plain type left uninitialised; others default-constructed.
  struct TUninitializedPodCreateTag {};
  // `first` built from the argument, `second` value-initialised: what a map
  // does for a key it has not seen yet.
  struct TFirstOnlyConstructTag {};

  template <class T1, class T2>
  struct KovPair
  {
    using first_type = T1;
    using second_type = T2;
    using TRelocateAsBytes = std::bool_constant<ContainerTraits::TVectorTraits<T1>::RELOCATE_AS_BYTES &&
                                                ContainerTraits::TVectorTraits<T2>::RELOCATE_AS_BYTES>;

    T1 first;
    T2 second;

    KovPair() = default;
    explicit KovPair(TDefaultConstructTag) : first(), second() {}
    explicit KovPair(TUninitializedPodCreateTag) {}
    KovPair(const T1& parFirst, const T2& parSecond) : first(parFirst), second(parSecond) {}

    // Each member built from its own argument (a key from a C string, a value
    // moved in); the language destroys `first` again if `second` throws.
    template <class U1, class U2>
      requires(std::is_constructible_v<T1, U1 &&> && std::is_constructible_v<T2, U2 &&>)
    KovPair(U1&& parFirst, U2&& parSecond) : first(std::forward<U1>(parFirst)), second(std::forward<U2>(parSecond))
    {
    }

    template <class U1>
    KovPair(TFirstOnlyConstructTag, U1&& parFirst) : first(std::forward<U1>(parFirst)), second()
    {
    }

    KovPair(const KovPair&) = default;
    KovPair(KovPair&&) = default;
    KovPair& operator=(const KovPair&) = default;
    KovPair& operator=(KovPair&&) = default;

    void Swap(KovPair& parOther)
    {
      using std::swap;
      swap(first, parOther.first);
      swap(second, parOther.second);
    }

    operator std::pair<T1, T2>() const { return std::pair<T1, T2>(first, second); }

    friend bool operator==(const KovPair& a, const KovPair& b) { return a.first == b.first && a.second == b.second; }
    friend bool operator!=(const KovPair& a, const KovPair& b) { return !(a == b); }
  };

  // Arrays decay to pointers, so MakePair("a", "b") gives KovPair<const char*, const char*>.
  template <class T>
  struct array_to_ptr_ifp
  {
    using type = std::remove_cv_t<T>;
  };
  template <class T, size_t N>
  struct array_to_ptr_ifp<T[N]>
  {
    using type = T*;
  };
  template <class T, size_t N>
  struct array_to_ptr_ifp<const T[N]>
  {
    using type = const T*;
  };

  template <class A, class B>
  inline KovPair<typename array_to_ptr_ifp<const A>::type, typename array_to_ptr_ifp<const B>::type> MakePair(const A& a, const B& b)
  {
    return KovPair<typename array_to_ptr_ifp<const A>::type, typename array_to_ptr_ifp<const B>::type>(a, b);
  }
}
