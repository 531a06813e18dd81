// Non-owning views over a counted run of elements, their pointer iterator, and
// the vocabulary (begin/end, front/back, find, comparisons) shared by every
// vector-like container. The iterator is also the iterator of the hash containers.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>

namespace Kovan
{
  // Empty tag used as the default Traits, so iterators of every container without its own traits
  // share one type and can be compared and subtracted with one another.
  struct TDefaultContainerTraits_ {};

  // Random-access (contiguous) iterator over elements of type T; IsConst gives
  // const access. Traits only tells iterators of different containers apart.
  template <class T, bool IsConst, class Traits = TDefaultContainerTraits_>
  class TTypedMemoryViewIterator
  {
  public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::contiguous_iterator_tag;
    using value_type = std::remove_cv_t<T>;
    using element_type = std::conditional_t<IsConst, const T, T>;
    using difference_type = ptrdiff_t;
    using pointer = element_type*;
    using reference = element_type&;

    // The only state of the iterator, left public so the conversion between the const and mutable
    // forms can read it; a default-made iterator holds null.
    pointer FValue = nullptr;

    constexpr TTypedMemoryViewIterator() noexcept = default;
    // Explicit, so a bare pointer never turns into an iterator by accident.
    constexpr explicit TTypedMemoryViewIterator(pointer parValue) noexcept : FValue(parValue) {}
    // A mutable iterator converts to a const one.
    template <bool OtherConst, class = std::enable_if_t<IsConst && !OtherConst>>
    constexpr TTypedMemoryViewIterator(const TTypedMemoryViewIterator<T, OtherConst, Traits>& parOther) noexcept : FValue(parOther.FValue) {}

    // None of the access operators check bounds: dereferencing null, end() or an index outside the
    // run is undefined.
    constexpr reference operator*() const noexcept { return *FValue; }
    constexpr pointer operator->() const noexcept { return FValue; }
    constexpr reference operator[](difference_type n) const noexcept { return FValue[n]; }

    constexpr TTypedMemoryViewIterator& operator++() noexcept { ++FValue; return *this; }
    constexpr TTypedMemoryViewIterator operator++(int) noexcept { auto r = *this; ++FValue; return r; }
    constexpr TTypedMemoryViewIterator& operator--() noexcept { --FValue; return *this; }
    constexpr TTypedMemoryViewIterator operator--(int) noexcept { auto r = *this; --FValue; return r; }
    constexpr TTypedMemoryViewIterator& operator+=(difference_type n) noexcept { FValue += n; return *this; }
    constexpr TTypedMemoryViewIterator& operator-=(difference_type n) noexcept { FValue -= n; return *this; }
    // Stepping is plain pointer arithmetic, which holds only because the elements are contiguous.
    constexpr TTypedMemoryViewIterator operator+(difference_type n) const noexcept { return TTypedMemoryViewIterator(FValue + n); }
    constexpr TTypedMemoryViewIterator operator-(difference_type n) const noexcept { return TTypedMemoryViewIterator(FValue - n); }
    friend constexpr TTypedMemoryViewIterator operator+(difference_type n, const TTypedMemoryViewIterator& it) noexcept { return it + n; }

    // Works across constness but not across Traits: a mutable and a const iterator over the same
    // run subtract, so end() - begin() over 5 elements gives 5.
    template <bool C>
    constexpr difference_type operator-(const TTypedMemoryViewIterator<T, C, Traits>& o) const noexcept { return FValue - o.FValue; }
    template <bool C>
    constexpr bool operator==(const TTypedMemoryViewIterator<T, C, Traits>& o) const noexcept { return FValue == o.FValue; }
    template <bool C>
    constexpr bool operator!=(const TTypedMemoryViewIterator<T, C, Traits>& o) const noexcept { return FValue != o.FValue; }
    template <bool C>
    constexpr bool operator<(const TTypedMemoryViewIterator<T, C, Traits>& o) const noexcept { return FValue < o.FValue; }
    template <bool C>
    constexpr bool operator<=(const TTypedMemoryViewIterator<T, C, Traits>& o) const noexcept { return FValue <= o.FValue; }
    template <bool C>
    constexpr bool operator>(const TTypedMemoryViewIterator<T, C, Traits>& o) const noexcept { return FValue > o.FValue; }
    template <bool C>
    constexpr bool operator>=(const TTypedMemoryViewIterator<T, C, Traits>& o) const noexcept { return FValue >= o.FValue; }
  };

  // Adds the shared vocabulary to a container that provides begin(), end()
  // (const and non-const) and size(). With _propagateConstnessToContent false
  // (views), a const container still hands out mutable elements.
  template <class Derived, class ValueType, class Iterator, class ConstIterator, bool _propagateConstnessToContent>
  class TVectorLikeContainerFonctionalityCompleter
  {
  public:
    using value_type = ValueType;
    using iterator = Iterator;
    using const_iterator = std::conditional_t<_propagateConstnessToContent, ConstIterator, Iterator>;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;
    using reference = typename std::iterator_traits<iterator>::reference;
    using const_reference = typename std::iterator_traits<const_iterator>::reference;
    using size_type = size_t;
    using difference_type = ptrdiff_t;

  private:
    // The static cast is valid only while Derived really inherits from this completer.
    Derived& Self_() noexcept { return static_cast<Derived&>(*this); }
    const Derived& Self_() const noexcept { return static_cast<const Derived&>(*this); }

  public:
    // Built from end(), so the first dereference of rbegin() yields the element just before end(),
    // the same one back() gives.
    reverse_iterator rbegin() noexcept { return reverse_iterator(Self_().end()); }
    reverse_iterator rend() noexcept { return reverse_iterator(Self_().begin()); }
    const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(Self_().end()); }
    const_reverse_iterator rend() const noexcept { return const_reverse_iterator(Self_().begin()); }

    // Defined through size() alone, so a view with a non-null pointer and a count of 0 is empty.
    bool empty() const noexcept { return Self_().size() == 0; }

    // Unchecked: the index must be below size().
    reference operator[](size_t i) noexcept { return Self_().begin()[static_cast<difference_type>(i)]; }
    // Goes through the const begin(), so in a view it still hands out a mutable element when
    // constness is not propagated.
    const_reference operator[](size_t i) const noexcept { return Self_().begin()[static_cast<difference_type>(i)]; }
    reference front() noexcept { return *Self_().begin(); }
    const_reference front() const noexcept { return *Self_().begin(); }
    // On an empty container end() - 1 steps before begin(), so back() and front() require at least
    // one element.
    reference back() noexcept { return *(Self_().end() - 1); }
    const_reference back() const noexcept { return *(Self_().end() - 1); }

    // First element equal to the value, end() when there is none.
    template <class U>
    iterator find(const U& parValue) noexcept
    {
      // Linear scan using the element's operator== against U; the first match wins, so with
      // duplicates the earliest position is returned.
      iterator it = Self_().begin(), e = Self_().end();
      for (; it != e; ++it)
        if (*it == parValue)
          break;
      return it;
    }
    template <class U>
    const_iterator find(const U& parValue) const noexcept
    {
      // Same scan through the const iterators, for the const find that Contains relies on.
      const_iterator it = Self_().begin(), e = Self_().end();
      for (; it != e; ++it)
        if (*it == parValue)
          break;
      return it;
    }
    template <class U>
    bool Contains(const U& parValue) const noexcept { return find(parValue) != Self_().end(); }

    friend bool operator==(const Derived& a, const Derived& b)
    {
      // Sizes are compared first, which lets the three-iterator std::equal never read past b's
      // end: {1,2} against {1,2,3} is false without looking at any element.
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }
    friend bool operator!=(const Derived& a, const Derived& b) { return !(a == b); }
    friend bool operator<(const Derived& a, const Derived& b)
    {
      // A proper prefix orders first, so {1,2} < {1,2,3} is true, while {2} < {1,5} is false
      // because the first elements already decide.
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
  };

  // A non-owning view of FCount elements at FData. It never frees anything;
  // a const view still gives mutable access to the elements it sees.
  template <class T, class Traits = TDefaultContainerTraits_>
  class TTypedMemoryView
    : public TVectorLikeContainerFonctionalityCompleter<TTypedMemoryView<T, Traits>, std::remove_cv_t<T>,
                                                        TTypedMemoryViewIterator<T, false, Traits>,
                                                        TTypedMemoryViewIterator<T, true, Traits>, false>
  {
  public:
    using iterator = TTypedMemoryViewIterator<T, false, Traits>;
    using const_iterator = iterator;
    using TRawByte = std::conditional_t<std::is_const_v<T>, const uint8_t, uint8_t>;

    // The first element seen; the view never frees it.
    T* FData = nullptr;
    // The number of elements, not bytes.
    size_t FCount = 0;

    constexpr TTypedMemoryView() noexcept = default;
    constexpr TTypedMemoryView(T* parData, size_t parCount) noexcept : FData(parData), FCount(parCount) {}
    // A view of T converts to a view of const T.
    template <class U, class = std::enable_if_t<std::is_same_v<const U, T> && !std::is_same_v<U, T>>>
    constexpr TTypedMemoryView(const TTypedMemoryView<U, Traits>& parOther) noexcept : FData(parOther.FData), FCount(parOther.FCount) {}

    T* Data() const noexcept { return FData; }
    T* Pointer() const noexcept { return FData; }
    size_t size() const noexcept { return FCount; }
    iterator begin() const noexcept { return iterator(FData); }
    iterator end() const noexcept { return iterator(FData + FCount); }
    // Tests the pointer only: a view with data and a count of 0 is true, and SetToNothing makes it
    // false.
    explicit operator bool() const noexcept { return FData != nullptr; }
    // The byte length of the run, for example 3 uint32_t give 12.
    size_t SizeInBytes() const noexcept { return FCount * sizeof(T); }

    TTypedMemoryView<TRawByte> AsRawMemoryView() const noexcept
    {
      // Keeps constness through TRawByte, so a view of const T becomes a view of const bytes and
      // never a writable one.
      return TTypedMemoryView<TRawByte>(reinterpret_cast<TRawByte*>(FData), SizeInBytes());
    }

    // The elements [parFirst, parFirst + parCount), clipped to the view.
    TTypedMemoryView SubRange(size_t parFirst, size_t parCount) const noexcept
    {
      // Clipping the start first keeps FCount - parFirst from going below zero in the next test.
      if (parFirst > FCount)
        parFirst = FCount;
      // Example with 10 elements: SubRange(8, 5) cuts the count to 2 and shows elements 8 and 9;
      // SubRange(12, 1) clips the start to 10 and gives an empty view at the end.
      if (parCount > FCount - parFirst)
        parCount = FCount - parFirst;
      return TTypedMemoryView(FData + parFirst, parCount);
    }
    // As SubRange, but an empty result is this whole view.
    TTypedMemoryView SubRange_SelfIfEmpty(size_t parFirst, size_t parCount) const noexcept
    {
      TTypedMemoryView r = SubRange(parFirst, parCount);
      // An empty result falls back to the whole view, so SubRange_SelfIfEmpty(12, 1) on 10
      // elements returns all 10 rather than nothing.
      return r.FCount == 0 ? *this : r;
    }
    // Same result as SubRange, under the name other containers use.
    TTypedMemoryView SubRangeMemoryView(size_t parFirst, size_t parCount) const noexcept { return SubRange(parFirst, parCount); }
    // The view is already the full range, so it returns a copy of itself.
    TTypedMemoryView MemoryViewOverFullRange() const noexcept { return *this; }

    template <class U>
    void Fill(const U& parValue) const
    {
      for (size_t i = 0; i < FCount; ++i)
        FData[i] = parValue;
    }
    // Only forgets the run; the elements themselves are left untouched.
    void SetToNothing() noexcept
    {
      FData = nullptr;
      FCount = 0;
    }
  };
}
