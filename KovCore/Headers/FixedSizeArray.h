// Arrays that live entirely inside their owner and never allocate:
// `TFixedSizeArray` holds exactly N elements, `TMaxSizedArray` up to N with a
// count, and `TFixedSizeArrayWithConstructorsControl` exactly N over raw room
// whose construction and destruction its owner may take over.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "KovCore/Headers/Relocate.h"
#include "KovCore/Headers/StridedTypedMemoryView.h"

namespace Kovan
{
  // Exactly N elements, constructed with the array and destroyed with it from
  // the last to the first. An aggregate: `data` is the element array.
  template <class T, size_t N, class Traits = ContainerTraits::TVectorTraits<T>>
  struct TFixedSizeArray
  {
    // A zero-length built-in array is not valid standard C++, and front() and back() assume at
    // least one element, so N of zero is stopped at compile time with a readable message.
    static_assert(N > 0, "a fixed array holds at least one element");
    using value_type = T;
    using iterator = TTypedMemoryViewIterator<T, false, Traits>;
    using const_iterator = TTypedMemoryViewIterator<T, true, Traits>;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    // Public, so the type stays an aggregate: `TFixedSizeArray<int, 3> a{1, 2, 3};` fills data
    // through brace elision, with no constructor involved.
    T data[N];

    // Static and constexpr, so the count can be used in constant expressions without an object.
    static constexpr size_t size() noexcept { return N; }
    static constexpr size_t SizeInBytes() noexcept { return N * sizeof(T); }

    // Unchecked: for indices the program computes itself.
    T& operator[](size_t i) noexcept { return data[i]; }
    const T& operator[](size_t i) const noexcept { return data[i]; }
    // Checked forms for indices that come from outside.
    T& at(size_t i)
    {
      // The index is unsigned, so one comparison rejects every bad value; a negative int converted
      // to size_t becomes huge and fails here too. With N = 4, at(4) throws and at(3) returns the
      // last element.
      if (i >= N)
        throw std::out_of_range("fixed array index out of range");
      return data[i];
    }
    const T& at(size_t i) const
    {
      if (i >= N)
        throw std::out_of_range("fixed array index out of range");
      return data[i];
    }
    // Probing without throwing: with N = 4, ElementPtrIFP(4) is nullptr, while ElementPtrIFP(3)
    // points at the last element.
    T* ElementPtrIFP(size_t i) noexcept { return i < N ? data + i : nullptr; }
    const T* ElementPtrIFP(size_t i) const noexcept { return i < N ? data + i : nullptr; }

    T* Pointer() noexcept { return data; }
    const T* Pointer() const noexcept { return data; }
    iterator begin() noexcept { return iterator(data); }
    // End is one past data[N - 1]; the iterators wrap the raw pointers with the Traits given to
    // the array.
    iterator end() noexcept { return iterator(data + N); }
    const_iterator begin() const noexcept { return const_iterator(data); }
    const_iterator end() const noexcept { return const_iterator(data + N); }
    reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
    reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
    const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }
    T& front() noexcept { return data[0]; }
    const T& front() const noexcept { return data[0]; }
    T& back() noexcept { return data[N - 1]; }
    const T& back() const noexcept { return data[N - 1]; }

    // The assert rejects types whose objects may not be overwritten byte by byte, such as one
    // holding a virtual table or owning a resource.
    void SetToZero() noexcept
    {
      static_assert(std::is_trivially_copyable_v<T>, "only plain data may be zeroed as bytes");
      std::memset(static_cast<void*>(data), 0, sizeof(data));
    }
    // Storage is inline, so this is N element swaps, not a pointer exchange; each element's own
    // swap runs.
    void Swap(TFixedSizeArray& o) { std::swap_ranges(data, data + N, o.data); }

    TTypedMemoryView<T> MemoryViewOverFullRange() noexcept { return TTypedMemoryView<T>(data, N); }
    TTypedMemoryView<const T> MemoryViewOverFullRange() const noexcept { return TTypedMemoryView<const T>(data, N); }
    // [parFirst, parFirst + parCount), clipped to the array.
    TTypedMemoryView<T> SubRangeMemoryView(size_t parFirst, size_t parCount) noexcept { return MemoryViewOverFullRange().SubRange(parFirst, parCount); }
    TTypedMemoryView<const T> SubRangeMemoryView(size_t parFirst, size_t parCount) const noexcept { return MemoryViewOverFullRange().SubRange(parFirst, parCount); }

    // Compares the elements in order; only arrays with the same T and N can be compared.
    friend bool operator==(const TFixedSizeArray& a, const TFixedSizeArray& b) { return std::equal(a.data, a.data + N, b.data); }
    friend bool operator!=(const TFixedSizeArray& a, const TFixedSizeArray& b) { return !(a == b); }
  };

  // Exactly N elements over raw room. With both flags false the elements are
  // constructed and destroyed like those of TFixedSizeArray; a true flag leaves
  // that step to the owner.
  template <class T, size_t N, bool _DoNotDefaultConstructElements, bool _DoNotDestroyElements>
  class TFixedSizeArrayWithConstructorsControl
  {
    static_assert(N > 0, "a fixed array holds at least one element");

  public:
    // TDummy_ has T's size and alignment but no constructor, so FDataAsDummies is room for N
    // objects that exist only once something builds them there.
    struct alignas(T) TDummy_
    {
      unsigned char bytes[sizeof(T)];
    };
    TDummy_ FDataAsDummies[N];

    TFixedSizeArrayWithConstructorsControl()
    {
      // `if constexpr` removes the loop when the flag is set, so T then needs no default
      // constructor.
      if constexpr (!_DoNotDefaultConstructElements)
      {
        // built counts the elements constructed so far. With N = 5, if T() throws at index 2, only
        // elements 0 and 1 are destroyed before the exception continues.
        size_t built = 0;
        try
        {
          for (; built < N; ++built)
            ::new (static_cast<void*>(Pointer() + built)) T();
        }
        catch (...)
        {
          ReverseDestroyN(Pointer(), built);
          // A constructor that exits by exception leaves no object and its destructor never runs,
          // so this catch is the only cleanup.
          throw;
        }
      }
    }
    // Copying exists only when both flags are false, because only then is every element sure to be
    // constructed on both sides and destroyed later.
    TFixedSizeArrayWithConstructorsControl(const TFixedSizeArrayWithConstructorsControl& o)
      requires(!_DoNotDefaultConstructElements && !_DoNotDestroyElements)
    {
      size_t built = 0;
      try
      {
        for (; built < N; ++built)
          ::new (static_cast<void*>(Pointer() + built)) T(o[built]);
      }
      catch (...)
      {
        ReverseDestroyN(Pointer(), built);
        throw;
      }
    }
    // Assigns element over element, which relies on both arrays holding N live objects.
    TFixedSizeArrayWithConstructorsControl& operator=(const TFixedSizeArrayWithConstructorsControl& o)
      requires(!_DoNotDefaultConstructElements && !_DoNotDestroyElements)
    {
      if (this != &o)
        std::copy(o.Pointer(), o.Pointer() + N, Pointer());
      return *this;
    }
    ~TFixedSizeArrayWithConstructorsControl()
    {
      // With _DoNotDestroyElements set, destroying whatever the owner built is left to the owner.
      if constexpr (!_DoNotDestroyElements)
        ReverseDestroyN(Pointer(), N);
    }

    static constexpr size_t size() noexcept { return N; }
    // std::launder gives a pointer through which the objects created by placement new in the byte
    // storage may be reached.
    T* Pointer() noexcept { return std::launder(reinterpret_cast<T*>(FDataAsDummies)); }
    const T* Pointer() const noexcept { return std::launder(reinterpret_cast<const T*>(FDataAsDummies)); }
    T& operator[](size_t i) noexcept { return Pointer()[i]; }
    const T& operator[](size_t i) const noexcept { return Pointer()[i]; }
    T* begin() noexcept { return Pointer(); }
    T* end() noexcept { return Pointer() + N; }
    const T* begin() const noexcept { return Pointer(); }
    const T* end() const noexcept { return Pointer() + N; }
  };

  // Up to N elements inside the object, with a count; never allocates. Adding
  // beyond N throws std::length_error instead of writing past the room.
  template <class T, size_t N, class Traits = ContainerTraits::TVectorTraits<T>>
  class TMaxSizedArray
    : public TVectorLikeContainerFonctionalityCompleter<TMaxSizedArray<T, N, Traits>, T, TTypedMemoryViewIterator<T, false, Traits>,
                                                        TTypedMemoryViewIterator<T, true, Traits>, true>
  {
  public:
    using iterator = TTypedMemoryViewIterator<T, false, Traits>;
    using const_iterator = TTypedMemoryViewIterator<T, true, Traits>;

  private:
    // Raw bytes aligned as T: only slots [0, FSize) hold live objects, the rest are unconstructed.
    alignas(T) unsigned char dataasbytes[N * sizeof(T)];
    // Invariant: FSize is at most N and counts exactly the constructed slots.
    size_t FSize = 0;

    T* Data_() noexcept { return std::launder(reinterpret_cast<T*>(dataasbytes)); }
    const T* Data_() const noexcept { return std::launder(reinterpret_cast<const T*>(dataasbytes)); }
    // Takes the size the change would reach. With N = 4 and FSize = 4, push_back checks 5 > 4 and
    // throws before the storage is touched.
    void CheckRoomFor_(size_t n) const
    {
      if (n > N)
        throw std::length_error("bounded array is full");
    }
    // FSize grows after each successful copy, starting from the current count, so if the third
    // copy throws FSize is 2 and clear() destroys exactly those two.
    void CopyFrom_(const TMaxSizedArray& o)
    {
      for (; FSize < o.FSize; ++FSize)
        ::new (static_cast<void*>(Data_() + FSize)) T(o.Data_()[FSize]);
    }

  public:
    TMaxSizedArray() noexcept = default;
    TMaxSizedArray(const TMaxSizedArray& o)
    {
      try
      {
        CopyFrom_(o);
      }
      catch (...)
      {
        // The destructor does not run for a constructor that throws, so the elements copied so far
        // are destroyed here.
        clear();
        throw;
      }
    }
    // The source keeps its count and its moved-from elements, which its own destructor still
    // destroys.
    TMaxSizedArray(TMaxSizedArray&& o) noexcept(std::is_nothrow_move_constructible_v<T>)
    {
      for (; FSize < o.FSize; ++FSize)
        ::new (static_cast<void*>(Data_() + FSize)) T(std::move(o.Data_()[FSize]));
    }
    TMaxSizedArray& operator=(const TMaxSizedArray& o)
    {
      if (this != &o)
      {
        // Old elements go first, so if a copy throws this array holds only the elements copied so
        // far.
        clear();
        CopyFrom_(o);
      }
      return *this;
    }
    TMaxSizedArray& operator=(TMaxSizedArray&& o) noexcept(std::is_nothrow_move_constructible_v<T>)
    {
      if (this != &o)
      {
        clear();
        // As in the move constructor, the source keeps its count and its moved-from elements.
        for (; FSize < o.FSize; ++FSize)
          ::new (static_cast<void*>(Data_() + FSize)) T(std::move(o.Data_()[FSize]));
      }
      return *this;
    }
    // Destroys from the last element to the first.
    ~TMaxSizedArray() { clear(); }

    size_t size() const noexcept { return FSize; }
    static constexpr size_t capacity() noexcept { return N; }
    size_t SizeInBytes() const noexcept { return FSize * sizeof(T); }
    T* Pointer() noexcept { return Data_(); }
    const T* Pointer() const noexcept { return Data_(); }
    iterator begin() noexcept { return iterator(Data_()); }
    iterator end() noexcept { return iterator(Data_() + FSize); }
    const_iterator begin() const noexcept { return const_iterator(Data_()); }
    const_iterator end() const noexcept { return const_iterator(Data_() + FSize); }

    // Checked forms for indices that come from outside.
    T& at(size_t i)
    {
      if (i >= FSize)
        throw std::out_of_range("bounded array index out of range");
      return Data_()[i];
    }
    const T& at(size_t i) const
    {
      if (i >= FSize)
        throw std::out_of_range("bounded array index out of range");
      return Data_()[i];
    }
    T* ElementPtrIFP(size_t i) noexcept { return i < FSize ? Data_() + i : nullptr; }
    const T* ElementPtrIFP(size_t i) const noexcept { return i < FSize ? Data_() + i : nullptr; }

    void push_back(const T& parValue)
    {
      // The count grows only after the copy constructor returns, so a throwing copy leaves the
      // array unchanged.
      CheckRoomFor_(FSize + 1);
      ::new (static_cast<void*>(Data_() + FSize)) T(parValue);
      ++FSize;
    }
    T& push_back_default_construct_return_back()
    {
      CheckRoomFor_(FSize + 1);
      T* p = ::new (static_cast<void*>(Data_() + FSize)) T();
      ++FSize;
      return *p;
    }
    // Counts a new last slot and returns it unconstructed for the caller to build.
    T* _push_back_unitialized_object_return_ptr()
    {
      // FSize already counts the slot, so the caller must construct an object there before
      // clear(), pop_back() or the destructor reaches it.
      CheckRoomFor_(FSize + 1);
      return Data_() + FSize++;
    }

    void pop_back() noexcept
    {
      // Requires FSize above 0; decrementing first makes FSize the index of the last element.
      --FSize;
      Data_()[FSize].~T();
    }
    // Removes element i, keeping order.
    void eraseAtIndex(size_t i)
    {
      // Moves [i + 1, FSize) down by one. {a, b, c, d} with i = 1 becomes {a, c, d, moved-from d},
      // and pop_back then destroys that last slot.
      std::move(Data_() + i + 1, Data_() + FSize, Data_() + i);
      pop_back();
    }
    void pop_front() { eraseAtIndex(0); }
    // Removes element i by moving the last element into its place.
    void eraseAtIndex_DontPreserveOrder(size_t i)
    {
      // {a, b, c, d} with i = 1 becomes {a, d, c}; when i is the last index the element is simply
      // popped, avoiding a self-move.
      if (i != FSize - 1)
        Data_()[i] = std::move(Data_()[FSize - 1]);
      pop_back();
    }

    void resize(size_t n)
    {
      // Checked before any change, so a too large n throws with the array untouched; growing
      // default-constructs at the end and shrinking pops from the end.
      CheckRoomFor_(n);
      for (; FSize < n; ++FSize)
        ::new (static_cast<void*>(Data_() + FSize)) T();
      while (FSize > n)
        pop_back();
    }
    void clear() noexcept
    {
      // Destroys the FSize live elements before the count drops to 0.
      ReverseDestroyN(Data_(), FSize);
      FSize = 0;
    }
    // Assigns the value to every element present.
    void Fill(const T& parValue) { std::fill(Data_(), Data_() + FSize, parValue); }
    // Zeroes the bytes of every element present.
    void Zero() noexcept
    {
      static_assert(std::is_trivially_copyable_v<T>, "only plain data may be zeroed as bytes");
      // Only the FSize live elements are zeroed; the unused room is left as it is.
      std::memset(static_cast<void*>(Data_()), 0, FSize * sizeof(T));
    }

    // The views cover only the live elements, never the unconstructed room beyond FSize.
    TTypedMemoryView<T> MemoryViewOverFullRange() noexcept { return TTypedMemoryView<T>(Data_(), FSize); }
    TTypedMemoryView<const T> MemoryViewOverFullRange() const noexcept { return TTypedMemoryView<const T>(Data_(), FSize); }
    TTypedMemoryView<T> SubRangeMemoryView(size_t parFirst, size_t parCount) noexcept { return MemoryViewOverFullRange().SubRange(parFirst, parCount); }
    TTypedMemoryView<const T> SubRangeMemoryView(size_t parFirst, size_t parCount) const noexcept { return MemoryViewOverFullRange().SubRange(parFirst, parCount); }
  };
}
