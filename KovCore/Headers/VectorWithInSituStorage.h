// A segmented small vector: the first N elements live inside the object for
// good (their addresses never change), further elements in one heap block.
// Use it where early elements must not move; otherwise prefer
// TContiguousVectorWithInSituStorage, which keeps all elements contiguous.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "KovCore/Headers/Allocation.h"
#include "KovCore/Headers/Allocators.h"
#include "KovCore/Headers/Relocate.h"
#include "KovCore/Headers/StridedTypedMemoryView.h"

namespace Kovan
{
  // Declared ahead so the iterator can name its container type before the container is defined.
  template <class T, size_t N, class Alloc = allocator<T>>
  class TVectorWithInSituStorage;

  // Iterator by container and index, so it survives growth.
  template <class T, size_t N, class Alloc, bool IsConst>
  class TVectorWithInSituStorageIterator
  {
    using TContainer = std::conditional_t<IsConst, const TVectorWithInSituStorage<T, N, Alloc>, TVectorWithInSituStorage<T, N, Alloc>>;

  public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = ptrdiff_t;
    using pointer = std::conditional_t<IsConst, const T*, T*>;
    using reference = std::conditional_t<IsConst, const T&, T&>;

    // Holds the container and an index rather than a raw pointer; each access goes through the
    // container's operator[], so the iterator stays usable after growth moves the heap part, as
    // long as the index stays below size().
    TContainer* FContainer = nullptr;
    size_t FIndex = 0;

    TVectorWithInSituStorageIterator() noexcept = default;
    TVectorWithInSituStorageIterator(TContainer* parContainer, size_t parIndex) noexcept : FContainer(parContainer), FIndex(parIndex) {}
    // Enabled only for converting a mutable iterator into a const one, never the reverse.
    template <bool OtherConst, class = std::enable_if_t<IsConst && !OtherConst>>
    TVectorWithInSituStorageIterator(const TVectorWithInSituStorageIterator<T, N, Alloc, OtherConst>& o) noexcept
      : FContainer(o.FContainer), FIndex(o.FIndex)
    {
    }

    // Each access resolves the slot again: with N = 4, index 5 reads heap element 1.
    reference operator*() const noexcept { return (*FContainer)[FIndex]; }
    pointer operator->() const noexcept { return &(*FContainer)[FIndex]; }
    reference operator[](difference_type n) const noexcept { return (*FContainer)[FIndex + n]; }
    TVectorWithInSituStorageIterator& operator++() noexcept { ++FIndex; return *this; }
    TVectorWithInSituStorageIterator operator++(int) noexcept { auto r = *this; ++FIndex; return r; }
    TVectorWithInSituStorageIterator& operator--() noexcept { --FIndex; return *this; }
    TVectorWithInSituStorageIterator operator--(int) noexcept { auto r = *this; --FIndex; return r; }
    TVectorWithInSituStorageIterator& operator+=(difference_type n) noexcept { FIndex += n; return *this; }
    TVectorWithInSituStorageIterator& operator-=(difference_type n) noexcept { FIndex -= n; return *this; }
    TVectorWithInSituStorageIterator operator+(difference_type n) const noexcept { return {FContainer, FIndex + n}; }
    TVectorWithInSituStorageIterator operator-(difference_type n) const noexcept { return {FContainer, FIndex - n}; }
    friend TVectorWithInSituStorageIterator operator+(difference_type n, const TVectorWithInSituStorageIterator& it) noexcept { return it + n; }
    difference_type operator-(const TVectorWithInSituStorageIterator& o) const noexcept
    {
      // Both indices are made signed before subtracting, so an earlier iterator minus a later one
      // gives a negative distance instead of wrapping.
      return static_cast<difference_type>(FIndex) - static_cast<difference_type>(o.FIndex);
    }
    // Equality also compares the container; the orderings below compare indices only and assume
    // both iterators come from the same container.
    bool operator==(const TVectorWithInSituStorageIterator& o) const noexcept { return FIndex == o.FIndex && FContainer == o.FContainer; }
    bool operator!=(const TVectorWithInSituStorageIterator& o) const noexcept { return !(*this == o); }
    bool operator<(const TVectorWithInSituStorageIterator& o) const noexcept { return FIndex < o.FIndex; }
    bool operator<=(const TVectorWithInSituStorageIterator& o) const noexcept { return FIndex <= o.FIndex; }
    bool operator>(const TVectorWithInSituStorageIterator& o) const noexcept { return FIndex > o.FIndex; }
    bool operator>=(const TVectorWithInSituStorageIterator& o) const noexcept { return FIndex >= o.FIndex; }
  };

  template <class T, size_t N, class Alloc>
  class TVectorWithInSituStorage
    : public TVectorLikeContainerFonctionalityCompleter<TVectorWithInSituStorage<T, N, Alloc>, T,
                                                        TVectorWithInSituStorageIterator<T, N, Alloc, false>,
                                                        TVectorWithInSituStorageIterator<T, N, Alloc, true>, true>
  {
    static_assert(N > 0, "the segmented vector keeps at least one element in place");

  public:
    using allocator_type = typename std::allocator_traits<Alloc>::template rebind_alloc<T>;
    using iterator = TVectorWithInSituStorageIterator<T, N, Alloc, false>;
    using const_iterator = TVectorWithInSituStorageIterator<T, N, Alloc, true>;

  private:
    // The allocator is a base of the struct holding the heap pointer, so an empty allocator adds
    // no size through the empty base optimisation.
    struct allocator_dynamic_data : public allocator_type
    {
      T* FPointer = nullptr;
    };

    // Raw storage for N elements; only the first min(FSize, N) slots hold live objects, built with
    // placement new and destroyed explicitly.
    alignas(T) unsigned char FInSituDataAsBytes[N * sizeof(T)];
    allocator_dynamic_data FDynamicPart;
    // FSize counts all elements, FCapacity only the heap slots, so the total capacity is N +
    // FCapacity.
    size_t FSize = 0;
    size_t FCapacity = 0;

    // std::launder is needed because the objects were placement-constructed inside the byte array,
    // so the array's address cannot be used directly as a pointer to them.
    T* InSitu_() noexcept { return std::launder(reinterpret_cast<T*>(FInSituDataAsBytes)); }
    const T* InSitu_() const noexcept { return std::launder(reinterpret_cast<const T*>(FInSituDataAsBytes)); }
    // Maps a logical index to its storage with no bounds check: with N = 4, index 6 is FPointer +
    // 2.
    T* Slot_(size_t i) noexcept { return i < N ? InSitu_() + i : FDynamicPart.FPointer + (i - N); }
    allocator_type& Allocator_() noexcept { return FDynamicPart; }
    // Live heap elements; zero while everything fits in place.
    size_t HeapCount_() const noexcept { return FSize > N ? FSize - N : 0; }
    // Only frees the block; callers destroy the heap elements first, as the destructor does with
    // clear().
    void ReleaseHeapPart_() noexcept
    {
      if (FDynamicPart.FPointer != nullptr)
        Allocator_().deallocate(FDynamicPart.FPointer, FCapacity);
      FDynamicPart.FPointer = nullptr;
      FCapacity = 0;
    }
    // Whether p lies in the heap part, whose elements move when it grows.
    bool InHeapPart_(const T* p) const noexcept
    {
      // std::less gives a total order even for a p outside the block, where the built-in < on
      // unrelated pointers is unspecified.
      const std::less<const T*> before;
      return FDynamicPart.FPointer != nullptr && !before(p, FDynamicPart.FPointer) && before(p, FDynamicPart.FPointer + FCapacity);
    }
    void AppendCopy_(const T& parValue)
    {
      // Grows only when full: with N = 4 and FCapacity = 4, the ninth element calls grow(), which
      // makes the total 16, a 12-slot heap block.
      if (FSize >= N + FCapacity)
        grow();
      ::new (static_cast<void*>(Slot_(FSize))) T(parValue);
      ++FSize;
    }
    void CopyFrom_(const TVectorWithInSituStorage& o);

  public:
    TVectorWithInSituStorage() noexcept = default;
    TVectorWithInSituStorage(const TVectorWithInSituStorage& o)
      : FDynamicPart{ContainerTraits::CopyAllocatorWithoutCachedState(static_cast<const allocator_type&>(o.FDynamicPart))}
    {
      // A half-built object gets no destructor call, so on a throwing copy the elements already
      // built are destroyed and the block freed here before rethrowing.
      try
      {
        CopyFrom_(o);
      }
      catch (...)
      {
        clear();
        ReleaseHeapPart_();
        throw;
      }
    }
    // Self-assignment is skipped because CopyFrom_ clears this first, which would destroy the
    // source.
    TVectorWithInSituStorage& operator=(const TVectorWithInSituStorage& o)
    {
      if (this != &o)
        CopyFrom_(o);
      return *this;
    }
    // Elements are destroyed before the block holding some of them is freed.
    ~TVectorWithInSituStorage()
    {
      clear();
      ReleaseHeapPart_();
    }

    size_t size() const noexcept { return FSize; }
    size_t capacity() const noexcept { return N + FCapacity; }
    // Unchecked; i must be below size().
    T& operator[](size_t i) noexcept { return *Slot_(i); }
    const T& operator[](size_t i) const noexcept { return i < N ? InSitu_()[i] : FDynamicPart.FPointer[i - N]; }
    iterator begin() noexcept { return iterator(this, 0); }
    iterator end() noexcept { return iterator(this, FSize); }
    const_iterator begin() const noexcept { return const_iterator(this, 0); }
    const_iterator end() const noexcept { return const_iterator(this, FSize); }

    void push_back(const T& parValue)
    {
      // A copy is taken only when growth is due and the value lies in the heap part; in-situ
      // values never move, so they are passed on directly.
      if (FSize >= N + FCapacity && InHeapPart_(std::addressof(parValue)))
      {
        T copy(parValue);  // the growth moves the heap part the value lies in
        AppendCopy_(copy);
        return;
      }
      AppendCopy_(parValue);
    }
    // The returned reference stays valid for an in-place slot; for a heap slot, until the next
    // growth.
    T& push_back_default_construct_return_back()
    {
      if (FSize >= N + FCapacity)
        grow();
      T* p = ::new (static_cast<void*>(Slot_(FSize))) T();
      ++FSize;
      return *p;
    }
    // Requires a non-empty vector.
    void pop_back() noexcept
    {
      --FSize;
      Slot_(FSize)->~T();
    }
    // Destroys every element, last first; the heap part is kept.
    void clear() noexcept
    {
      // Heap elements go first, then in-place ones, so destruction runs in reverse index order
      // overall.
      ReverseDestroyN(FDynamicPart.FPointer, HeapCount_());
      ReverseDestroyN(InSitu_(), std::min(FSize, N));
      FSize = 0;
    }

    // Removes element i, keeping order.
    void erase(size_t i)
    {
      // Shifts by move assignment across the boundary: with N = 4, FSize = 6 and i = 1, in-place 2
      // and 3 move to 1 and 2, heap[0] to in-place 3, heap[1] to heap[0], then pop_back destroys
      // the moved-from last slot. Requires i < size().
      T* heap = FDynamicPart.FPointer;
      const size_t heapCount = HeapCount_();
      if (i < N)
      {
        T* inSitu = InSitu_();
        std::move(inSitu + i + 1, inSitu + std::min(FSize, N), inSitu + i);
        if (heapCount != 0)
        {
          inSitu[N - 1] = std::move(heap[0]);
          std::move(heap + 1, heap + heapCount, heap);
        }
      }
      else
        std::move(heap + (i - N) + 1, heap + heapCount, heap + (i - N));
      pop_back();
    }

    // Doubles the total capacity (2 when there is none).
    void grow()
    {
      size_t target;
      // An overflowing doubled capacity is reported as bad_alloc instead of wrapping to a small
      // size.
      if (__builtin_mul_overflow(N + FCapacity, size_t(2), &target))
        ThrowBadAlloc(SIZE_MAX);
      reserve(target == 0 ? 2 : target);
    }

    // Makes the total capacity at least n: the heap part becomes exactly n - N.
    void reserve(size_t n)
    {
      // Never shrinks. With N = 4, reserve(10) allocates a 6-slot heap block.
      if (N + FCapacity >= n)
        return;
      const size_t heapCount = n - N;
      // The new block is allocated before the old one is touched, so a failed allocation leaves
      // the vector unchanged.
      T* part = Allocator_().allocate(heapCount);
      if (FDynamicPart.FPointer != nullptr)
      {
        try
        {
          // If relocation throws, the new block is freed and the old one stays in place as the
          // owner.
          RelocateN_NoOverlap(part, FDynamicPart.FPointer, HeapCount_());
        }
        catch (...)
        {
          Allocator_().deallocate(part, heapCount);
          throw;
        }
        // The old block is freed with its old capacity, the size it was allocated with.
        Allocator_().deallocate(FDynamicPart.FPointer, FCapacity);
      }
      FDynamicPart.FPointer = part;
      FCapacity = heapCount;
    }

    // Growing default-constructs the new elements (pointers become null) and
    // sizes the heap part exactly; shrinking destroys the tail, keeping the heap part.
    void resize(size_t n)
    {
      // Shrinking destroys from the end, one element at a time.
      while (FSize > n)
        pop_back();
      // With N = 4 and no heap part, resize(10) reserves exactly 10, a 6-slot heap block.
      if (n > N + FCapacity)
        reserve(n);
      for (; FSize < n; ++FSize)
        ::new (static_cast<void*>(Slot_(FSize))) T();
    }

    // Inserts the elements of [first, last) before index where. In the middle
    // the whole content is rebuilt in a temporary and assigned back, so the
    // heap part ends up exactly as large as the new size needs.
    template <class Iterator>
    void insert(size_t where, Iterator first, Iterator last)
    {
      // Appending: if any source element lies in this vector's heap part, growth could move it
      // mid-copy, so the range is first copied into a temporary.
      if (where >= FSize)
      {
        const size_t count = static_cast<size_t>(std::distance(first, last));
        bool aliases = false;
        for (Iterator it = first; it != last && !aliases; ++it)
          aliases = InHeapPart_(std::addressof(*it));
        if (aliases)
        {
          TVectorWithInSituStorage copy;
          for (; first != last; ++first)
            copy.AppendCopy_(*first);
          for (size_t i = 0; i < count; ++i)
            AppendCopy_(copy[i]);
          return;
        }
        for (; first != last; ++first)
          AppendCopy_(*first);
        return;
      }
      // The prefix, the new range and the suffix are appended in order to a fresh vector, which is
      // then copied back.
      TVectorWithInSituStorage rebuilt;
      for (size_t i = 0; i < where; ++i)
        rebuilt.AppendCopy_(*Slot_(i));
      for (; first != last; ++first)
        rebuilt.AppendCopy_(*first);
      for (size_t i = where; i < FSize; ++i)
        rebuilt.AppendCopy_(*Slot_(i));
      *this = rebuilt;
    }

    // Exchanges contents; in-situ elements are swapped or relocated, heap parts change owner.
    void swap(TVectorWithInSituStorage& o)
    {
      if (this == &o)
        return;
      // Only in-place elements need per-element work; heap blocks are exchanged by pointer.
      const size_t mine = std::min(FSize, N), theirs = std::min(o.FSize, N);
      const size_t common = std::min(mine, theirs);
      for (size_t i = 0; i < common; ++i)
      {
        using std::swap;
        swap(InSitu_()[i], o.InSitu_()[i]);
      }
      // The side with more in-place elements relocates its surplus into the other's free slots:
      // with 3 against 1, slot 0 is swapped and slots 1 and 2 are relocated.
      if (mine > common)
        RelocateN_NoOverlap(o.InSitu_() + common, InSitu_() + common, mine - common);
      else if (theirs > common)
        RelocateN_NoOverlap(InSitu_() + common, o.InSitu_() + common, theirs - common);
      std::swap(FDynamicPart.FPointer, o.FDynamicPart.FPointer);
      std::swap(FCapacity, o.FCapacity);
      std::swap(FSize, o.FSize);
      // The allocators are exchanged through a temporary after the blocks, so each block stays
      // with the allocator that allocated it.
      allocator_type saved(Allocator_());
      ContainerTraits::AssignAllocatorWithoutCachedState(Allocator_(), o.Allocator_());
      ContainerTraits::AssignAllocatorWithoutCachedState(o.Allocator_(), saved);
    }
  };

  // The heap part is sized to exactly what the new size needs beyond N and
  // dropped when the elements fit in place.
  template <class T, size_t N, class Alloc>
  void TVectorWithInSituStorage<T, N, Alloc>::CopyFrom_(const TVectorWithInSituStorage& o)
  {
    // Existing elements are destroyed first; the block is replaced only when its size differs from
    // the source's needs, e.g. with N = 4 a source of 10 elements needs exactly 6 heap slots.
    clear();
    const size_t heapCount = o.FSize > N ? o.FSize - N : 0;
    if (heapCount != FCapacity)
    {
      ReleaseHeapPart_();
      if (heapCount != 0)
      {
        FDynamicPart.FPointer = Allocator_().allocate(heapCount);
        FCapacity = heapCount;
      }
    }
    // Trivially copyable elements are copied in bulk, one memcpy per part.
    if constexpr (std::is_trivially_copyable_v<T>)
    {
      const size_t inSitu = std::min(o.FSize, N);
      if (inSitu != 0)
        std::memcpy(static_cast<void*>(InSitu_()), static_cast<const void*>(o.InSitu_()), inSitu * sizeof(T));
      if (heapCount != 0)
        std::memcpy(static_cast<void*>(FDynamicPart.FPointer), static_cast<const void*>(o.FDynamicPart.FPointer), heapCount * sizeof(T));
      FSize = o.FSize;
    }
    else
    {
      // Otherwise each element is copy-constructed in order; FSize rises with each, so if a copy
      // throws, the elements already built are counted and get destroyed.
      for (; FSize < o.FSize; ++FSize)
        ::new (static_cast<void*>(Slot_(FSize))) T(o[FSize]);
    }
  }
}
