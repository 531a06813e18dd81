// The growable contiguous array of the whole program. `evector<T>` keeps its
// elements in one heap block; `TContiguousVectorWithInSituStorage<T, N>` keeps
// room for N elements inside the object and moves to a heap block only beyond N.
// No lock: callers serialise access.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "KovCore/Headers/Allocators.h"
#include "KovCore/Headers/Relocate.h"
#include "KovCore/Headers/StridedTypedMemoryView.h"

namespace Kovan
{
  // Bytes of bookkeeping the allocator adds to each block; the growth rule reads it.
  extern const size_t gSpaceNeededForAllocatorOverhead;

  // Next capacity when a vector of parCapacity elements of parSizeOfValueType
  // bytes is full. Throws std::bad_alloc when no representable size fits.
  size_t ContiguousVectorWithInSituStorage_NextCapacityForGrow(size_t parCapacity, size_t parSizeOfValueType);

  template <class T, bool IsConst, class Traits>
  using TContiguousVectorWithInSituStorageIterator = TTypedMemoryViewIterator<T, IsConst, Traits>;

  // The part of every contiguous vector that never allocates.
  template <class T, class Traits>
  class TContiguousVectorBase
    : public TVectorLikeContainerFonctionalityCompleter<TContiguousVectorBase<T, Traits>, T,
                                                        TContiguousVectorWithInSituStorageIterator<T, false, Traits>,
                                                        TContiguousVectorWithInSituStorageIterator<T, true, Traits>, true>
  {
  public:
    using iterator = TContiguousVectorWithInSituStorageIterator<T, false, Traits>;
    using const_iterator = TContiguousVectorWithInSituStorageIterator<T, true, Traits>;
    using value_type = T;

  protected:
    T* FPointer = nullptr;
    size_t FSize = 0;

    TContiguousVectorBase() noexcept = default;
    TContiguousVectorBase(const TContiguousVectorBase&) = delete;
    TContiguousVectorBase& operator=(const TContiguousVectorBase&) = delete;

  public:
    size_t size() const noexcept { return FSize; }
    T* Pointer() noexcept { return FPointer; }
    const T* Pointer() const noexcept { return FPointer; }
    iterator begin() noexcept { return iterator(FPointer); }
    iterator end() noexcept { return iterator(FPointer + FSize); }
    const_iterator begin() const noexcept { return const_iterator(FPointer); }
    const_iterator end() const noexcept { return const_iterator(FPointer + FSize); }

    // Checked access for indices that may come from outside.
    T& at(size_t i)
    {
      if (i >= FSize)
        throw std::out_of_range("vector index out of range");
      return FPointer[i];
    }
    const T& at(size_t i) const
    {
      if (i >= FSize)
        throw std::out_of_range("vector index out of range");
      return FPointer[i];
    }

    TTypedMemoryView<T> MemoryViewOverFullRange() noexcept { return TTypedMemoryView<T>(FPointer, FSize); }
    TTypedMemoryView<const T> MemoryViewOverFullRange() const noexcept { return TTypedMemoryView<const T>(FPointer, FSize); }

    // Destroys every element, last first; the storage is kept.
    void clear() noexcept
    {
      ReverseDestroyN(FPointer, FSize);
      FSize = 0;
    }

    void pop_back() noexcept
    {
      --FSize;
      FPointer[FSize].~T();
    }

    // Removes [first, last), keeping order; returns first.
    iterator erase(const_iterator first, const_iterator last)
    {
      T* f = const_cast<T*>(first.FValue);
      T* l = const_cast<T*>(last.FValue);
      if (f == l)
        return iterator(f);
      T* e = FPointer + FSize;
      T* newEnd = std::move(l, e, f);
      DestroyN(newEnd, static_cast<size_t>(e - newEnd));
      FSize = static_cast<size_t>(newEnd - FPointer);
      return iterator(f);
    }

    // Removes element index (below size()), keeping order.
    iterator erase(size_t index)
    {
      std::move(FPointer + index + 1, FPointer + FSize, FPointer + index);
      pop_back();
      return iterator(FPointer + index);
    }

    // Removes element index by moving the last element into its place.
    void erase_DontPreserveOrder(size_t index)
    {
      --FSize;
      if (index != FSize)
      {
        FPointer[index].~T();
        RelocateN_NoOverlap<T, Traits>(FPointer + index, FPointer + FSize, 1);
      }
      else
        FPointer[FSize].~T();
    }

    // Removes the first element equal to the value, without keeping order.
    template <class U>
    void RemoveNoAssert(const U& parValue)
    {
      for (size_t i = 0; i < FSize; ++i)
      {
        if (FPointer[i] == parValue)
        {
          if (i != FSize - 1)
          {
            using std::swap;
            swap(FPointer[i], FPointer[FSize - 1]);
          }
          pop_back();
          return;
        }
      }
    }
  };

  namespace ContiguousVectorWithInSituStorageDetail_
  {
    template <class T, size_t N, class Alloc>
    struct InSituData : public Alloc
    {
      InSituData() = default;
      explicit InSituData(const Alloc& a) : Alloc(a) {}
      alignas(T) unsigned char InSituDataAsBytes[N * sizeof(T)];
    };

    template <class T, class Alloc>
    struct InSituData<T, 0, Alloc> : public Alloc
    {
      InSituData() = default;
      explicit InSituData(const Alloc& a) : Alloc(a) {}
    };
  }

  template <class T, size_t N, class Alloc = allocator<T>, class Traits = ContainerTraits::TVectorTraits<T>>
  class TContiguousVectorWithInSituStorage : public TContiguousVectorBase<T, Traits>
  {
    using Base = TContiguousVectorBase<T, Traits>;
    using Base::FPointer;
    using Base::FSize;

  public:
    using allocator_type = typename std::allocator_traits<Alloc>::template rebind_alloc<T>;
    using typename Base::iterator;
    using typename Base::const_iterator;

  private:
    struct in_situ_allocator_dynamic_capacity : public ContiguousVectorWithInSituStorageDetail_::InSituData<T, N, allocator_type>
    {
      in_situ_allocator_dynamic_capacity() = default;
      explicit in_situ_allocator_dynamic_capacity(const allocator_type& a) : ContiguousVectorWithInSituStorageDetail_::InSituData<T, N, allocator_type>(a) {}
      size_t FDynamicCapacity = 0;
    };
    in_situ_allocator_dynamic_capacity FDynamicPart;

    allocator_type& Allocator_() noexcept { return FDynamicPart; }
    T* InSituBuffer_() noexcept
    {
      if constexpr (N > 0)
        return reinterpret_cast<T*>(FDynamicPart.InSituDataAsBytes);
      else
        return nullptr;
    }
    T* Allocate_(size_t n) { return Allocator_().allocate(n); }
    void FreeHeapBlock_() noexcept
    {
      if (FDynamicPart.FDynamicCapacity != 0)
        Allocator_().deallocate(FPointer, FDynamicPart.FDynamicCapacity);
    }
    // Moves elements between in-situ buffers. A vector on its in-situ buffer
    // never holds more than N elements; bounding the copy by N at compile time
    // lets the optimiser see that too (it otherwise unrolls the small-copy
    // loop of RelocateN_NoOverlap past the buffer and warns).
    static void RelocateInSitu_(T* parDestination, T* parSource, size_t n)
    {
      if constexpr (Traits::RELOCATE_AS_BYTES)
      {
        for (size_t i = 0; i < N && i < n; ++i)
          std::memcpy(static_cast<void*>(parDestination + i), static_cast<const void*>(parSource + i), sizeof(T));
      }
      else
        RelocateN_NoOverlap<T, Traits>(parDestination, parSource, n < N ? n : N);
    }
    // Takes o's storage and elements; o is left empty on its own buffer.
    void StealFrom_(TContiguousVectorWithInSituStorage& o) noexcept(N == 0 || std::is_nothrow_move_constructible_v<T> || Traits::RELOCATE_AS_BYTES)
    {
      if (o.FDynamicPart.FDynamicCapacity != 0)
      {
        FPointer = o.FPointer;
        FDynamicPart.FDynamicCapacity = o.FDynamicPart.FDynamicCapacity;
        o.FPointer = o.InSituBuffer_();
        o.FDynamicPart.FDynamicCapacity = 0;
      }
      else
      {
        FPointer = InSituBuffer_();
        if constexpr (N > 0)
          RelocateInSitu_(FPointer, o.FPointer, o.FSize);
      }
      FSize = o.FSize;
      o.FSize = 0;
    }
    // Copy-constructs o's elements behind this (empty) vector's, counting each
    // one as it is built so that a throwing copy leaves a consistent size.
    void CopyConstructFrom_(const TContiguousVectorWithInSituStorage& o)
    {
      if constexpr (std::is_trivially_copyable_v<T>)
      {
        if (o.FSize != 0)
          std::memcpy(static_cast<void*>(FPointer), static_cast<const void*>(o.FPointer), o.FSize * sizeof(T));
        FSize = o.FSize;
      }
      else
      {
        for (; FSize < o.FSize; ++FSize)
          ::new (static_cast<void*>(FPointer + FSize)) T(o.FPointer[FSize]);
      }
    }
    template <class U>
    iterator Insert_(size_t i, U&& parValue);

  public:
    TContiguousVectorWithInSituStorage() noexcept { FPointer = InSituBuffer_(); }
    explicit TContiguousVectorWithInSituStorage(const allocator_type& parAllocator) noexcept
      : FDynamicPart(ContainerTraits::CopyAllocatorWithoutCachedState(parAllocator))
    {
      FPointer = InSituBuffer_();
    }

    // Exact copy: the storage holds the source's size, not its capacity
    // (the in-situ buffer when the elements fit in it).
    TContiguousVectorWithInSituStorage(const TContiguousVectorWithInSituStorage& o)
      : FDynamicPart(ContainerTraits::CopyAllocatorWithoutCachedState(static_cast<const allocator_type&>(o.FDynamicPart)))
    {
      FPointer = InSituBuffer_();
      if (o.FSize > N)
      {
        FPointer = Allocate_(o.FSize);
        FDynamicPart.FDynamicCapacity = o.FSize;
      }
      try
      {
        CopyConstructFrom_(o);
      }
      catch (...)
      {
        Clear_ReleaseMemory();
        throw;
      }
    }

    TContiguousVectorWithInSituStorage(TContiguousVectorWithInSituStorage&& o) noexcept(noexcept(StealFrom_(o)))
      : FDynamicPart(ContainerTraits::CopyAllocatorWithoutCachedState(static_cast<const allocator_type&>(o.FDynamicPart)))
    {
      StealFrom_(o);
    }

    ~TContiguousVectorWithInSituStorage() { Clear_ReleaseMemory(); }

    TContiguousVectorWithInSituStorage& operator=(const TContiguousVectorWithInSituStorage& o)
    {
      if (this == &o)
        return *this;
      this->clear();
      if (capacity() < o.FSize || o.capacity() < capacity() / 2)
        reserveWithNewAllocator(o.FSize, o.Allocator());
      else
        ContainerTraits::AssignAllocatorWithoutCachedState(Allocator_(), o.Allocator());
      CopyConstructFrom_(o);
      return *this;
    }

    TContiguousVectorWithInSituStorage& operator=(TContiguousVectorWithInSituStorage&& o) noexcept(noexcept(StealFrom_(o)))
    {
      if (this == &o)
        return *this;
      Clear_ReleaseMemory();
      ContainerTraits::AssignAllocatorWithoutCachedState(Allocator_(), o.Allocator());
      StealFrom_(o);
      return *this;
    }

    // Destroys the elements last first and returns the heap block; the vector
    // is left empty on its in-situ buffer.
    void Clear_ReleaseMemory() noexcept
    {
      this->clear();
      FreeHeapBlock_();
      FDynamicPart.FDynamicCapacity = 0;
      FPointer = InSituBuffer_();
    }

    size_t capacity() const noexcept { return FDynamicPart.FDynamicCapacity != 0 ? FDynamicPart.FDynamicCapacity : N; }
    static constexpr size_t InSituStorageSize() noexcept { return N; }
    bool IsUsingInSituStorage() const noexcept { return FDynamicPart.FDynamicCapacity == 0; }
    const allocator_type& Allocator() const noexcept { return FDynamicPart; }

    void push_back(const T& parValue)
    {
      if (FSize == capacity()) [[unlikely]]
      {
        // Copied before the growth releases the block, which may hold the value.
        T copy(parValue);
        grow();
        ::new (static_cast<void*>(FPointer + FSize)) T(std::move(copy));
        ++FSize;
        return;
      }
      ::new (static_cast<void*>(FPointer + FSize)) T(parValue);
      ++FSize;
    }

    T& push_back_default_construct_return_back()
    {
      if (FSize == capacity()) [[unlikely]]
        grow();
      T* p = ::new (static_cast<void*>(FPointer + FSize)) T();
      ++FSize;
      return *p;
    }

    // Counts a new last slot and returns it unconstructed; the caller must
    // construct the element there before anything else touches the vector.
    T* _push_back_unitialized_object_return_ptr()
    {
      if (FSize == capacity()) [[unlikely]]
        grow();
      return FPointer + FSize++;
    }

    // Inserts a copy of the value before where; the value may be an element
    // of this vector.
    iterator insert(const_iterator where, const T& parValue)
    {
      const size_t i = static_cast<size_t>(where.FValue - FPointer);
      const std::less<const T*> before;
      const T* v = std::addressof(parValue);
      if (!before(v, FPointer) && before(v, FPointer + FSize))
      {
        T copy(parValue);
        return Insert_(i, std::move(copy));
      }
      return Insert_(i, parValue);
    }

    [[gnu::noinline]] void grow() { InternalReserve(ContiguousVectorWithInSituStorage_NextCapacityForGrow(capacity(), sizeof(T))); }
    void reserve(size_t n) { InternalReserve(n); }

    // Reallocates to exactly n elements when n exceeds the capacity; never shrinks.
    void InternalReserve(size_t n)
    {
      if (capacity() >= n)
        return;
      T* block = Allocate_(n);
      try
      {
        RelocateN_NoOverlap<T, Traits>(block, FPointer, FSize);
      }
      catch (...)
      {
        Allocator_().deallocate(block, n);
        throw;
      }
      FreeHeapBlock_();
      FPointer = block;
      FDynamicPart.FDynamicCapacity = n;
    }

    // As InternalReserve, for an empty vector: no element is moved. A vector
    // that is not empty takes the moving path instead.
    void reserve_AssumeEmpty(size_t n)
    {
      if (FSize != 0)
      {
        InternalReserve(n);
        return;
      }
      if (capacity() >= n)
        return;
      T* block = Allocate_(n);
      FreeHeapBlock_();
      FPointer = block;
      FDynamicPart.FDynamicCapacity = n;
    }

    // Adopts the allocator and moves the elements into storage for exactly n
    // elements (the in-situ buffer when n is 0); n below size() counts as size().
    void reserveWithNewAllocator(size_t n, const allocator_type& parAllocator)
    {
      if (n < FSize)
        n = FSize;
      allocator_type oldAllocator(Allocator_());
      const size_t oldCapacity = FDynamicPart.FDynamicCapacity;
      T* oldPointer = FPointer;
      ContainerTraits::AssignAllocatorWithoutCachedState(Allocator_(), parAllocator);
      T* target = InSituBuffer_();
      if (n != 0)
      {
        try
        {
          target = Allocate_(n);
          RelocateN_NoOverlap<T, Traits>(target, oldPointer, FSize);
        }
        catch (...)
        {
          if (target != InSituBuffer_())
            Allocator_().deallocate(target, n);
          ContainerTraits::AssignAllocatorWithoutCachedState(Allocator_(), oldAllocator);
          throw;
        }
      }
      else if constexpr (N > 0)
      {
        if (target != oldPointer)
          RelocateN_NoOverlap<T, Traits>(target, oldPointer, FSize);
      }
      if (oldCapacity != 0)
        oldAllocator.deallocate(oldPointer, oldCapacity);
      FPointer = target;
      FDynamicPart.FDynamicCapacity = n;
    }

    // Growing default-constructs the new elements (exact reallocation, not
    // the growth rule); shrinking destroys the tail, last first.
    void resize(size_t n)
    {
      if (n > FSize)
      {
        if (n > capacity())
          InternalReserve(n);
        for (; FSize < n; ++FSize)
          ::new (static_cast<void*>(FPointer + FSize)) T();
      }
      else if (n < FSize)
      {
        ReverseDestroyN(FPointer + n, FSize - n);
        FSize = n;
      }
    }

    void Swap(TContiguousVectorWithInSituStorage& o);
  };

  template <class T, class Alloc = allocator<T>, class Traits = ContainerTraits::TVectorTraits<T>>
  using evector = TContiguousVectorWithInSituStorage<T, 0, Alloc, Traits>;

  template <class T, size_t N, class Alloc, class Traits>
  template <class U>
  auto TContiguousVectorWithInSituStorage<T, N, Alloc, Traits>::Insert_(size_t i, U&& parValue) -> iterator
  {
    if (FSize == capacity())
      grow();
    T* p = FPointer + i;
    if (i == FSize)
    {
      ::new (static_cast<void*>(p)) T(std::forward<U>(parValue));
    }
    else if constexpr (Traits::RELOCATE_AS_BYTES)
    {
      const size_t tail = FSize - i;
      std::memmove(static_cast<void*>(p + 1), static_cast<const void*>(p), tail * sizeof(T));
      try
      {
        ::new (static_cast<void*>(p)) T(std::forward<U>(parValue));
      }
      catch (...)
      {
        std::memmove(static_cast<void*>(p), static_cast<const void*>(p + 1), tail * sizeof(T));
        throw;
      }
    }
    else
    {
      T* last = FPointer + FSize - 1;
      ::new (static_cast<void*>(last + 1)) T(std::move(*last));
      ++FSize;
      std::move_backward(p, last, last + 1);
      *p = std::forward<U>(parValue);
      return iterator(p);
    }
    ++FSize;
    return iterator(p);
  }

  template <class T, size_t N, class Alloc, class Traits>
  void TContiguousVectorWithInSituStorage<T, N, Alloc, Traits>::Swap(TContiguousVectorWithInSituStorage& o)
  {
    if (this == &o)
      return;
    const bool mineOnHeap = FDynamicPart.FDynamicCapacity != 0;
    const bool otherOnHeap = o.FDynamicPart.FDynamicCapacity != 0;
    if (mineOnHeap && otherOnHeap)
    {
      std::swap(FPointer, o.FPointer);
      std::swap(FDynamicPart.FDynamicCapacity, o.FDynamicPart.FDynamicCapacity);
      std::swap(FSize, o.FSize);
    }
    else if (mineOnHeap || otherOnHeap)
    {
      TContiguousVectorWithInSituStorage& a = mineOnHeap ? *this : o;  // holds the heap block
      TContiguousVectorWithInSituStorage& b = mineOnHeap ? o : *this;
      // b is on its in-situ buffer, so it holds at most N elements.
      if constexpr (N > 0)
        RelocateInSitu_(a.InSituBuffer_(), b.FPointer, b.FSize);
      b.FPointer = a.FPointer;
      b.FDynamicPart.FDynamicCapacity = a.FDynamicPart.FDynamicCapacity;
      a.FPointer = a.InSituBuffer_();
      a.FDynamicPart.FDynamicCapacity = 0;
      std::swap(FSize, o.FSize);
    }
    else if constexpr (N > 0)
    {
      TContiguousVectorWithInSituStorage& longer = FSize >= o.FSize ? *this : o;
      TContiguousVectorWithInSituStorage& shorter = FSize >= o.FSize ? o : *this;
      const size_t common = shorter.FSize;
      for (size_t i = 0; i < common; ++i)
      {
        using std::swap;
        swap(FPointer[i], o.FPointer[i]);
      }
      RelocateN_NoOverlap<T, Traits>(shorter.FPointer + common, longer.FPointer + common, std::min(longer.FSize, N) - common);
      std::swap(FSize, o.FSize);
    }
    allocator_type mine(Allocator_());
    ContainerTraits::AssignAllocatorWithoutCachedState(Allocator_(), o.Allocator());
    ContainerTraits::AssignAllocatorWithoutCachedState(o.Allocator_(), mine);
  }
}
